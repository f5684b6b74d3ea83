#include "import/source.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <limits>

#include "common/errors.h"
#include "common/text.h"

namespace tgrid::import {

namespace {

const std::vector<std::string> tas_standard_names = {"air_temperature"};
const std::vector<std::string> tas_usual_names = {"tas", "tmp", "t2m", "tmean", "tavg"};
const std::vector<std::string> pr_standard_names = {
    "precipitation_flux", "precipitation_amount", "lwe_thickness_of_precipitation_amount"};
const std::vector<std::string> pr_usual_names = {"pr", "pre", "prcp", "precip", "tp"};

bool contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

enum class role { none, time, lat, lon };

bool is_lat_units(const std::string& u) {
  static const std::vector<std::string> names = {"degrees_north", "degree_north", "degree_n",
                                                 "degrees_n",     "degreen",      "degreesn"};
  return contains(names, lower(u));
}

bool is_lon_units(const std::string& u) {
  static const std::vector<std::string> names = {"degrees_east", "degree_east", "degree_e",
                                                 "degrees_e",    "degreee",     "degreese"};
  return contains(names, lower(u));
}

// What a coordinate variable stands for, by axis, standard_name or units.
role role_of(const nc::file& f, int var) {
  std::string axis = lower(f.text_attribute(var, "axis").value_or(""));
  std::string sn = lower(f.text_attribute(var, "standard_name").value_or(""));
  std::string units = f.text_attribute(var, "units").value_or("");
  if (axis == "t" || sn == "time" || lower(units).find(" since ") != std::string::npos)
    return role::time;
  if (sn == "latitude" || is_lat_units(units) || (axis == "y" && sn.empty())) return role::lat;
  if (sn == "longitude" || is_lon_units(units) || (axis == "x" && sn.empty())) return role::lon;
  return role::none;
}

bool is_default_fill_type(nc_type t) { return t != NC_BYTE && t != NC_CHAR && t != NC_UBYTE; }

double default_fill(nc_type t) {
  switch (t) {
    case NC_SHORT: return NC_FILL_SHORT;
    case NC_USHORT: return NC_FILL_USHORT;
    case NC_INT: return NC_FILL_INT;
    case NC_UINT: return NC_FILL_UINT;
    case NC_INT64: return static_cast<double>(NC_FILL_INT64);
    case NC_UINT64: return static_cast<double>(NC_FILL_UINT64);
    case NC_FLOAT: return NC_FILL_FLOAT;
    default: return NC_FILL_DOUBLE;
  }
}

}  // namespace

source::source(quantity q, const source_options& opt, const units::system& units)
    : what(q), option(q == quantity::temperature ? "tas" : "pr"), file(nc::file::open(opt.file)) {
  find_variable(opt.var);
  find_axes();
  read_packing();
  set_units(opt.units, units);
  chunks_ = file.chunking(var);
}

std::string source::where() const {
  return file.path().string() + ": variable '" + var_name + "'";
}

std::size_t source::outer_length() const {
  if (stations) return lat.size();
  return lat_outer ? lat.size() : lon.size();
}

std::size_t source::inner_length() const {
  if (stations) return 1;
  return lat_outer ? lon.size() : lat.size();
}

void source::find_variable(const std::optional<std::string>& name) {
  std::vector<std::string> all;
  for (int v : file.variables()) all.push_back(file.variable_name(v));
  const bool tas = what == quantity::temperature;
  if (name) {
    auto v = file.find_variable(*name);
    if (!v)
      throw input_error(file.path().string() + ": no variable '" + *name + "' (--" + option +
                        "-var); its variables: " + join(all));
    var = *v;
    var_name = *name;
    return;
  }
  const auto& standard = tas ? tas_standard_names : pr_standard_names;
  const auto& usual = tas ? tas_usual_names : pr_usual_names;
  std::vector<int> found;
  for (int v : file.variables()) {
    if (file.variable_dims(v).size() < 2) continue;
    std::string sn = file.text_attribute(v, "standard_name").value_or("");
    if (contains(standard, sn) || contains(usual, file.variable_name(v))) found.push_back(v);
  }
  const std::string kind = tas ? "temperature" : "precipitation";
  const std::string rule = "standard_name " + join(standard, " or ") + ", or named " +
                           join(usual, ", ");
  if (found.empty())
    throw input_error(file.path().string() + ": no " + kind + " variable (" + rule +
                      "); its variables: " + join(all) + "; name one with --" + option + "-var");
  if (found.size() > 1) {
    std::vector<std::string> names;
    for (int v : found) names.push_back(file.variable_name(v));
    throw input_error(file.path().string() + ": several " + kind + " variables: " +
                      join(names) + "; name one with --" + option + "-var");
  }
  var = found[0];
  var_name = file.variable_name(var);
}

void source::find_axes() {
  dims_ = file.variable_dims(var);
  int time_var = -1, lat_var = -1, lon_var = -1;
  int pos_lat = -1, pos_lon = -1, pos_station = -1;
  for (std::size_t p = 0; p < dims_.size(); ++p) {
    int d = dims_[p];
    const std::string dname = file.dim_name(d);
    auto coord = file.coordinate_variable(d);
    role r = coord ? role_of(file, *coord) : role::none;
    if (!coord && lower(dname) == "time")
      throw input_error(where() + ": its time dimension has no coordinate variable 'time'");
    if (coord) {
      std::string sn = lower(file.text_attribute(*coord, "standard_name").value_or(""));
      if (sn == "projection_x_coordinate" || sn == "projection_y_coordinate" ||
          sn == "grid_latitude" || sn == "grid_longitude")
        throw input_error(where() + ": dimension '" + dname + "' is a " + sn +
                          "; only regular latitude-longitude grids and station collections "
                          "can be read");
    }
    auto twice = [&](const std::string& what_axis) {
      throw input_error(where() + ": two " + what_axis + " dimensions");
    };
    if (r == role::time) {
      if (pos_time_ >= 0) twice("time");
      pos_time_ = static_cast<int>(p);
      time_var = *coord;
    } else if (r == role::lat) {
      if (pos_lat >= 0) twice("latitude");
      pos_lat = static_cast<int>(p);
      lat_var = *coord;
    } else if (r == role::lon) {
      if (pos_lon >= 0) twice("longitude");
      pos_lon = static_cast<int>(p);
      lon_var = *coord;
    } else {
      // A station dimension: latitude and longitude variables over it alone.
      int slat = -1, slon = -1;
      for (int v : file.variables()) {
        auto vd = file.variable_dims(v);
        if (vd.size() != 1 || vd[0] != d) continue;
        role vr = role_of(file, v);
        if (vr == role::lat) slat = v;
        if (vr == role::lon) slon = v;
      }
      if (slat >= 0 && slon >= 0 && file.dim_length(d) > 0) {
        if (pos_station >= 0) twice("station");
        pos_station = static_cast<int>(p);
        lat_var = slat;
        lon_var = slon;
      } else if (file.dim_length(d) != 1) {
        throw input_error(where() + ": dimension '" + dname + "' (length " +
                          std::to_string(file.dim_length(d)) +
                          ") is neither time, latitude, longitude nor a station dimension; "
                          "only dimensions of length 1 can be added");
      }
    }
  }
  if (pos_time_ < 0) throw input_error(where() + ": no time dimension");
  if (pos_station >= 0) {
    if (pos_lat >= 0 || pos_lon >= 0)
      throw input_error(where() + ": both a station dimension and latitude/longitude axes");
    stations = true;
    station_dim = file.dim_name(dims_[static_cast<std::size_t>(pos_station)]);
    pos_outer_ = pos_station;
    for (int v : file.variables()) {
      auto vd = file.variable_dims(v);
      if (vd.empty() || vd[0] != dims_[static_cast<std::size_t>(pos_station)]) continue;
      if (file.text_attribute(v, "cf_role").value_or("") != "timeseries_id") continue;
      try {
        station_ids = file.read_strings(v);
      } catch (const input_error&) {
        station_ids.clear();
      }
    }
  } else {
    if (pos_lat < 0 || pos_lon < 0)
      throw input_error(where() + ": no " + std::string(pos_lat < 0 ? "latitude" : "longitude") +
                        " dimension (found by axis, standard_name or units) and no station "
                        "dimension with lat(station), lon(station)");
    lat_outer = pos_lat < pos_lon;
    pos_lat_ = pos_lat;
    pos_lon_ = pos_lon;
    pos_outer_ = lat_outer ? pos_lat : pos_lon;
    pos_inner_ = lat_outer ? pos_lon : pos_lat;
  }
  lat = file.read_all(lat_var);
  lon = file.read_all(lon_var);
  lat_type = file.variable_type(lat_var);
  lon_type = file.variable_type(lon_var);
  lat_name = file.variable_name(lat_var);
  lon_name = file.variable_name(lon_var);
  read_time(time_var);
}

void source::read_time(int time_var) {
  const std::string tname = file.path().string() + ": time variable '" +
                            file.variable_name(time_var) + "'";
  auto units = file.text_attribute(time_var, "units");
  if (!units) throw input_error(tname + " has no units");
  calendar_text = file.text_attribute(time_var, "calendar").value_or("standard");
  auto c = cf::parse_calendar(calendar_text);
  if (!c) throw input_error(tname + ": calendar '" + calendar_text + "' is not a CF calendar");
  cal = *c;
  std::string why;
  auto tu = cf::parse_time_units(*units, cal, why);
  if (!tu) throw input_error(tname + ": units '" + *units + "': " + why);
  std::vector<double> t = file.read_all(time_var);
  months = t.size();
  if (t.empty()) throw input_error(tname + " has no steps");
  long prev = 0;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (!std::isfinite(t[i]))
      throw input_error(tname + ": step " + std::to_string(i) + " has no value");
    cf::date d = cf::date_of_value(cal, *tu, t[i]);
    long m = static_cast<long>(d.year) * 12 + (d.month - 1);
    if (i == 0) {
      first_year = d.year;
      first_month = d.month;
    } else if (m == prev) {
      throw input_error(tname + ": month " + month_text(d.year, d.month) +
                        " appears twice (steps " + std::to_string(i - 1) + " and " +
                        std::to_string(i) + "); the series must be monthly");
    } else if (m < prev) {
      throw input_error(tname + ": step " + std::to_string(i) + " (" +
                        month_text(d.year, d.month) + ") comes before the step above it; "
                        "the months must be in order");
    } else if (m != prev + 1) {
      long gap = prev + 1;
      throw input_error(tname + ": month " +
                        month_text(static_cast<int>(gap / 12), static_cast<int>(gap % 12) + 1) +
                        " is missing (a gap before step " + std::to_string(i) +
                        "); the months must be consecutive");
    }
    prev = m;
  }
}

void source::read_packing() {
  if (auto v = file.number_attribute(var, "scale_factor")) scale_ = (*v)[0];
  if (auto v = file.number_attribute(var, "add_offset")) offset_ = (*v)[0];
  nc_type t = file.variable_type(var);
  if (t == NC_CHAR || t == NC_STRING)
    throw input_error(where() + " holds text, not numbers");
  if (auto v = file.number_attribute(var, "_FillValue")) missing_.push_back((*v)[0]);
  else if (is_default_fill_type(t)) missing_.push_back(default_fill(t));
  if (auto v = file.number_attribute(var, "missing_value"))
    missing_.insert(missing_.end(), v->begin(), v->end());
  if (auto v = file.number_attribute(var, "valid_range"); v && v->size() >= 2) {
    valid_min_ = (*v)[0];
    valid_max_ = (*v)[1];
  }
  if (auto v = file.number_attribute(var, "valid_min")) valid_min_ = (*v)[0];
  if (auto v = file.number_attribute(var, "valid_max")) valid_max_ = (*v)[0];
}

void source::set_units(const std::optional<std::string>& given, const units::system& sys) {
  auto attr = file.text_attribute(var, "units");
  const bool tas = what == quantity::temperature;
  if (given) units_text = *given;
  else if (attr && !attr->empty()) units_text = *attr;
  else
    throw input_error(where() + " has no units; give them with --" + option + "-units");
  const std::string from = given ? "--" + option + "-units '" + units_text + "'"
                                 : "units '" + units_text + "'";
  units::unit u = sys.parse(units_text);
  if (!u)
    throw input_error(where() + ": " + from + " cannot be read as a unit" +
                      (given ? "" : "; give the right ones with --" + option + "-units"));
  if (tas) {
    auto c = sys.conversion(u, sys.parse("degC"));
    if (!c)
      throw input_error(where() + ": " + from + " is not a temperature (convertible to degC)" +
                        (given ? "" : "; give the right ones with --tas-units"));
    factor_ = c->factor;
    add_ = c->offset;
    return;
  }
  if (auto c = sys.conversion(u, sys.parse("mm"))) {
    factor_ = c->factor;
    return;
  }
  // Water: 1 kg m-2 is 1 mm.
  if (auto c = sys.conversion(u, sys.parse("kg m-2"))) {
    factor_ = c->factor;
    return;
  }
  const bool per_month = lower(units_text).find("mon") != std::string::npos;
  if (per_month) {
    // An amount per month as it stands, whatever length UDUNITS gives a month.
    auto c = sys.conversion(u, sys.parse("mm/month"));
    if (!c) c = sys.conversion(u, sys.parse("kg m-2 month-1"));
    if (c) {
      factor_ = c->factor;
      return;
    }
  }
  auto c = sys.conversion(u, sys.parse("mm/s"));
  if (!c) c = sys.conversion(u, sys.parse("kg m-2 s-1"));
  if (!c)
    throw input_error(where() + ": " + from +
                      " is neither a precipitation amount (mm, m, kg m-2, mm/month) nor a rate "
                      "(kg m-2 s-1, mm/day)" +
                      (given ? "" : "; give the right ones with --pr-units"));
  factor_ = c->factor;
  rate_ = true;
}

std::string source::read_on_axes_of(const source& other) {
  if (stations || other.stations) return "";
  lat_outer = other.lat_outer;
  pos_outer_ = lat_outer ? pos_lat_ : pos_lon_;
  pos_inner_ = lat_outer ? pos_lon_ : pos_lat_;
  auto map_axis = [&](const std::vector<double>& mine, const std::vector<double>& theirs,
                      bool turn, const char* word, std::vector<std::size_t>& map) -> std::string {
    auto norm = [turn](double v) {
      if (!turn) return v;
      double r = std::fmod(v, 360.0);
      return r < 0 ? r + 360.0 : r;
    };
    bool same = mine == theirs;
    if (same) return "";
    std::vector<std::pair<double, std::size_t>> sorted;
    for (std::size_t j = 0; j < mine.size(); ++j) sorted.emplace_back(norm(mine[j]), j);
    std::sort(sorted.begin(), sorted.end());
    map.assign(theirs.size(), 0);
    for (std::size_t i = 0; i < theirs.size(); ++i) {
      double v = norm(theirs[i]);
      auto it = std::lower_bound(sorted.begin(), sorted.end(), std::make_pair(v, std::size_t(0)));
      if (it == sorted.end() || it->first != v) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.17g", theirs[i]);
        map.clear();
        return std::string(word) + " " + buf + " (index " + std::to_string(i) + ") is not in " +
               file.path().string();
      }
      map[i] = it->second;
    }
    return "";
  };
  std::string why = map_axis(lat, other.lat, false, "latitude", lat_map_);
  if (why.empty()) why = map_axis(lon, other.lon, true, "longitude", lon_map_);
  return why;
}

std::size_t source::outer_chunk() const {
  return chunks_.empty() ? 1 : chunks_[static_cast<std::size_t>(pos_outer_)];
}

void source::read_band(std::size_t o0, std::size_t on, std::size_t t0, std::size_t nt,
                       std::vector<double>& raw, std::vector<float>& buf,
                       const std::function<void(std::size_t)>& step) const {
  const std::size_t ni = inner_length();
  buf.resize(on * ni * nt);
  if (buf.empty()) return;
  // Runs of whole time chunks, some 64 months, so that the transpose below
  // works on blocks; all months in one read where the storage is contiguous.
  std::size_t run = t0 + nt;
  if (!chunks_.empty()) {
    const std::size_t tc = std::max<std::size_t>(1, chunks_[static_cast<std::size_t>(pos_time_)]);
    const std::size_t step_bytes = std::max<std::size_t>(1, on * ni * sizeof(double));
    std::size_t steps = std::min<std::size_t>(64, (std::size_t(512) << 20) / step_bytes);
    run = tc * std::max<std::size_t>(1, steps / tc);
  }
  if (!chunks_.empty()) {
    std::size_t per_chunk = sizeof(double), n_chunks = 1;
    for (std::size_t p = 0; p < dims_.size(); ++p) {
      per_chunk *= chunks_[p];
      std::size_t span = p == static_cast<std::size_t>(pos_outer_)   ? on
                         : p == static_cast<std::size_t>(pos_inner_) ? ni
                                                                     : 1;
      if (p != static_cast<std::size_t>(pos_time_)) n_chunks *= (span + chunks_[p] - 1) / chunks_[p] + 1;
    }
    file.set_chunk_cache(var, std::min<std::size_t>(per_chunk * n_chunks, std::size_t(1) << 30));
  }
  std::vector<double> month_factor(nt, factor_);
  if (rate_) {
    for (std::size_t k = 0; k < nt; ++k) {
      long m = static_cast<long>(first_year) * 12 + (first_month - 1) + static_cast<long>(t0 + k);
      int days = cf::days_in_month(cal, static_cast<int>(m / 12), static_cast<int>(m % 12) + 1);
      month_factor[k] = factor_ * 86400.0 * days;
    }
  }
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const auto& outer_map = stations ? lat_map_ : (lat_outer ? lat_map_ : lon_map_);
  const auto& inner_map = stations ? lon_map_ : (lat_outer ? lon_map_ : lat_map_);
  auto outer_at = [&](std::size_t o) { return outer_map.empty() ? o : outer_map[o]; };
  auto inner_at = [&](std::size_t i) { return inner_map.empty() || stations ? i : inner_map[i]; };
  std::size_t lo = outer_at(o0), hi = outer_at(o0);
  for (std::size_t o = o0; o < o0 + on; ++o) {
    lo = std::min(lo, outer_at(o));
    hi = std::max(hi, outer_at(o));
  }
  const std::size_t rows = hi - lo + 1;
  std::vector<std::size_t> cell_offset;
  for (std::size_t k0 = 0; k0 < nt;) {
    // The first run ends at a chunk boundary of the file's time axis.
    std::size_t kn = std::min(nt - k0, run - (t0 + k0) % run);
    std::vector<std::size_t> start(dims_.size(), 0), count(dims_.size(), 1);
    start[static_cast<std::size_t>(pos_time_)] = t0 + k0;
    count[static_cast<std::size_t>(pos_time_)] = kn;
    start[static_cast<std::size_t>(pos_outer_)] = lo;
    count[static_cast<std::size_t>(pos_outer_)] = rows;
    if (pos_inner_ >= 0) count[static_cast<std::size_t>(pos_inner_)] = ni;
    raw.resize(rows * ni * kn);
    file.read(var, start, count, raw.data());
    std::vector<std::size_t> stride(dims_.size(), 1);
    for (std::size_t p = dims_.size() - 1; p > 0; --p) stride[p - 1] = stride[p] * count[p];
    const std::size_t st = stride[static_cast<std::size_t>(pos_time_)];
    const std::size_t so = stride[static_cast<std::size_t>(pos_outer_)];
    const std::size_t si = pos_inner_ >= 0 ? stride[static_cast<std::size_t>(pos_inner_)] : 0;
    // A blocked transpose: the file is time-major, the band cell-major.
    const std::size_t cells = on * ni;
    cell_offset.resize(cells);
    for (std::size_t o = 0; o < on; ++o)
      for (std::size_t i = 0; i < ni; ++i)
        cell_offset[o * ni + i] = (outer_at(o0 + o) - lo) * so + inner_at(i) * si;
    constexpr std::size_t block = 64;
    for (std::size_t c0 = 0; c0 < cells; c0 += block) {
      const std::size_t c1 = std::min(cells, c0 + block);
      for (std::size_t b0 = 0; b0 < kn; b0 += block) {
        const std::size_t b1 = std::min(kn, b0 + block);
        for (std::size_t c = c0; c < c1; ++c) {
          float* out = buf.data() + c * nt + k0;
          const double* in = raw.data() + cell_offset[c];
          for (std::size_t k = b0; k < b1; ++k) {
            double r = in[k * st];
            bool missing = std::isnan(r) || (valid_min_ && r < *valid_min_) ||
                           (valid_max_ && r > *valid_max_);
            for (double m : missing_) missing = missing || r == m;
            out[k] = missing ? nan
                             : static_cast<float>((r * scale_ + offset_) * month_factor[k0 + k] +
                                                  add_);
          }
        }
      }
    }
    k0 += kn;
    if (step) step(k0);
  }
}

}  // namespace tgrid::import
