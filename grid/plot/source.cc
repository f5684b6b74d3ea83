#include "plot/source.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <memory>
#include <numeric>

#include "common/errors.h"
#include "common/result_table.h"
#include "common/tile_check.h"
#include "common/workdir.h"
#include "nc/calendar.h"
#include "nc/netcdf.h"

namespace tgrid {

namespace {

const float nan_f = std::numeric_limits<float>::quiet_NaN();

// Each cell's values on the common monthly axis, moved out of the table's blocks.
struct table_values {
  int months = 0;
  std::vector<std::vector<float>> cells;
};

void serve_from_memory(plot_source& src, std::shared_ptr<table_values> t) {
  src.month_values = [t](int step) {
    std::vector<float> out(t->cells.size());
    for (std::size_t c = 0; c < t->cells.size(); ++c) out[c] = t->cells[c][step];
    return out;
  };
  src.cell_series = [t](std::size_t c) { return t->cells[c]; };
}

// The blocks of a result table on one monthly axis from the first block year;
// their values are moved out, their headers and places stay.
void take_blocks(plot_source& src, std::vector<result_block>& blocks,
                 const std::filesystem::path& table) {
  if (blocks.empty()) throw input_error(table.string() + ": no cells in the result table");
  int first = blocks[0].first_year, last = first;
  for (const auto& b : blocks) {
    first = std::min(first, b.first_year);
    last = std::max(last, b.first_year + b.years() - 1);
  }
  auto t = std::make_shared<table_values>();
  t->months = (last - first + 1) * 12;
  t->cells.reserve(blocks.size());
  for (auto& b : blocks) {
    std::vector<float> v = std::move(b.values);
    v.insert(v.begin(), static_cast<std::size_t>(b.first_year - first) * 12, nan_f);
    v.resize(t->months, nan_f);
    t->cells.push_back(std::move(v));
  }
  src.first = {first, 1};
  src.months = t->months;
  src.interval = blocks[0].interval;
  serve_from_memory(src, t);
}

void check_interval(plot_source& src, std::optional<int> interval) {
  if (interval && src.interval && *interval != src.interval)
    throw input_error(src.file + ": holds SPEI at " + std::to_string(src.interval) +
                      " months, not --interval " + std::to_string(*interval));
  if (interval && !src.interval) src.interval = *interval;
}

plot_source load_table(const std::filesystem::path& table, std::optional<int> interval) {
  plot_source src;
  src.file = table.string();
  auto blocks = read_result_table(table);
  take_blocks(src, blocks, table);
  for (const auto& b : blocks) {
    plot_cell c;
    c.lon = b.lon;
    c.lat = b.lat;
    src.cells.push_back(c);
  }
  size_cells_from_spacing(src.cells);
  check_interval(src, interval);
  return src;
}

double parse_coordinate(const std::string& text, const std::filesystem::path& file, long cell) {
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0')
    throw input_error(file.string() + ": cell " + std::to_string(cell) + ": '" + text +
                      "' is not a coordinate");
  return v;
}

// Cell edges halfway between neighbouring axis values, the ends mirrored.
std::vector<double> edges(const std::vector<double>& c) {
  std::vector<double> e(c.size() + 1);
  if (c.size() == 1) {
    e[0] = c[0] - 0.5;
    e[1] = c[0] + 0.5;
    return e;
  }
  for (std::size_t i = 1; i < c.size(); ++i) e[i] = (c[i - 1] + c[i]) / 2;
  e[0] = c[0] - (e[1] - c[0]);
  e[c.size()] = c.back() + (c.back() - e[c.size() - 1]);
  return e;
}

// The numbers of a geometry.txt value, blank-separated.
std::vector<double> axis_values(const keyvalues& kv, const std::string& key, const fs::path& file) {
  std::vector<double> v;
  std::string text = kv.get(key, file);
  const char* p = text.c_str();
  for (;;) {
    while (*p == ' ' || *p == '\t') ++p;
    if (!*p) break;
    char* end = nullptr;
    double x = std::strtod(p, &end);
    if (end == p) throw input_error(file.string() + ": '" + key + "' holds a value that is not a number");
    v.push_back(x);
    p = end;
  }
  return v;
}

// A regular axis step from the cells' positions on it: the widest span over
// the difference of their indices.
double axis_step(const std::vector<double>& coord, const std::vector<long>& index) {
  std::size_t lo = 0, hi = 0;
  for (std::size_t i = 0; i < index.size(); ++i) {
    if (index[i] < index[lo]) lo = i;
    if (index[i] > index[hi]) hi = i;
  }
  if (index[hi] == index[lo]) return 0;
  return std::fabs((coord[hi] - coord[lo]) / static_cast<double>(index[hi] - index[lo]));
}

plot_source load_workdir(const std::filesystem::path& root, std::optional<int> interval) {
  if (!interval)
    throw usage_error("a work directory needs --interval K (the SPEI scale to plot)");
  workdir wd = open_workdir(root);
  keyvalues info = read_keyvalues(wd.info());
  manifest m = read_manifest(wd.manifest());
  fs::path table = wd.merged_table(*interval);
  if (!fs::exists(table))
    throw input_error(root.string() + ": no merged result table " + table.filename().string() +
                      "; run 'tarnovex-grid merge " + root.string() + " --interval " +
                      std::to_string(*interval) + "' first");
  plot_source src;
  src.file = table.string();
  auto blocks = read_result_table(table);
  if (blocks.size() != m.rows.size())
    throw input_error(table.string() + ": " + std::to_string(blocks.size()) +
                      " cells, but the manifest lists " + std::to_string(m.rows.size()));
  take_blocks(src, blocks, table);
  check_interval(src, interval);
  std::vector<double> lons, lats;
  for (std::size_t i = 0; i < m.rows.size(); ++i) {
    const auto& row = m.rows[i];
    plot_cell c;
    c.lon = parse_coordinate(row.lon, wd.manifest(), row.cell);
    c.lat = parse_coordinate(row.lat, wd.manifest(), row.cell);
    // The table writes coordinates to four decimals.
    if (std::fabs(c.lon - blocks[i].lon) > 6e-4 || std::fabs(c.lat - blocks[i].lat) > 6e-4) {
      char at[64];
      std::snprintf(at, sizeof at, "%.4f %.4f", blocks[i].lon, blocks[i].lat);
      throw input_error(table.string() + ": cell " + std::to_string(i + 1) + " is at " + at +
                        ", the manifest's cell " + std::to_string(row.cell) + " at " + row.lon +
                        " " + row.lat);
    }
    src.cells.push_back(c);
    lons.push_back(c.lon);
    lats.push_back(c.lat);
  }
  // The tiles the table was merged from, where they are still there, by the
  // rule merge and export go by.
  std::error_code tiles_ec;
  if (fs::exists(wd.run_dir(1, *interval), tiles_ec)) {
    const workdir_info wi = read_workdir_info(wd);
    std::vector<tile_results> checked;
    for (int t = 1; t <= m.tiles(); ++t) {
      checked.push_back(check_tile_results(wd, wi, m, t, *interval));
      if (!checked.back().good())
        throw input_error(root.string() + ": tile " + tile_name(t) + ": " +
                          checked.back().problems.front() + "; run and merge it again");
    }
    if (std::string mixed = reference_mismatch(checked); !mixed.empty())
      throw input_error(root.string() + ": " + mixed + "; run them again with one --reference");
  }
  const std::string kind = info.get_or("kind", "");
  std::error_code ec;
  if (kind == "grid" && m.index_names.size() == 2 && fs::exists(wd.geometry(), ec)) {
    // The source's axes: each cell is drawn between the midpoints to its neighbours.
    keyvalues g = read_keyvalues(wd.geometry());
    std::vector<double> late = edges(axis_values(g, "lat", wd.geometry()));
    std::vector<double> lone = edges(axis_values(g, "lon", wd.geometry()));
    for (std::size_t i = 0; i < m.rows.size(); ++i) {
      long li = m.rows[i].index.at(0), lj = m.rows[i].index.at(1);
      if (li < 0 || lj < 0 || li + 1 >= static_cast<long>(late.size()) ||
          lj + 1 >= static_cast<long>(lone.size()))
        throw input_error(wd.manifest().string() + ": cell " + std::to_string(m.rows[i].cell) +
                          " has no place on the axes of " + wd.geometry().string());
      plot_cell& c = src.cells[i];
      c.west = std::min(lone[lj], lone[lj + 1]);
      c.east = std::max(lone[lj], lone[lj + 1]);
      c.south = std::min(late[li], late[li + 1]);
      c.north = std::max(late[li], late[li + 1]);
      c.size = std::max(c.east - c.west, c.north - c.south);
    }
    return src;
  }
  if (kind == "grid" && m.index_names.size() == 2) {
    std::vector<long> lat_i, lon_i;
    for (const auto& row : m.rows) {
      lat_i.push_back(row.index.at(0));
      lon_i.push_back(row.index.at(1));
    }
    double dx = axis_step(lons, lon_i), dy = axis_step(lats, lat_i);
    if (dx == 0) dx = dy;
    if (dy == 0) dy = dx;
    if (dx > 0) {
      for (auto& c : src.cells) {
        c.west = c.lon - dx / 2;
        c.east = c.lon + dx / 2;
        c.south = c.lat - dy / 2;
        c.north = c.lat + dy / 2;
        c.size = std::max(dx, dy);
      }
      return src;
    }
  }
  src.stations = kind != "grid";
  size_cells_from_spacing(src.cells);
  return src;
}

bool is_netcdf(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  char magic[4] = {};
  in.read(magic, 4);
  if (in.gcount() < 4) return false;
  return (magic[0] == 'C' && magic[1] == 'D' && magic[2] == 'F') ||
         (magic[0] == '\x89' && magic[1] == 'H' && magic[2] == 'D' && magic[3] == 'F');
}

enum class axis_kind { none, time, lat, lon };

axis_kind kind_of(const nc::file& nc, int var) {
  std::string units = nc.text_attribute(var, "units").value_or("");
  std::string sn = nc.text_attribute(var, "standard_name").value_or("");
  std::string axis = nc.text_attribute(var, "axis").value_or("");
  if (units.find(" since ") != std::string::npos || sn == "time" || axis == "T")
    return axis_kind::time;
  if (sn == "latitude" || axis == "Y" || units == "degrees_north") return axis_kind::lat;
  if (sn == "longitude" || axis == "X" || units == "degrees_east") return axis_kind::lon;
  return axis_kind::none;
}

std::vector<float> read_floats(const nc::file& f, int var, const std::vector<std::size_t>& start,
                               const std::vector<std::size_t>& count) {
  std::size_t n = 1;
  for (std::size_t c : count) n *= c;
  std::vector<double> d(n);
  if (n) f.read(var, start, count, d.data());
  return std::vector<float>(d.begin(), d.end());
}

std::optional<double> first_number(const nc::file& f, int var, const std::string& att) {
  auto v = f.number_attribute(var, att);
  if (!v || v->empty()) return std::nullopt;
  return v->front();
}

struct nc_values {
  std::shared_ptr<nc::file> nc;
  int var = -1;
  int time_pos = 0;      // position of the time dimension among the variable's
  std::vector<std::size_t> shape;
  std::vector<std::size_t> cell_offset;  // per plot cell: its offset in one time slab
  float fill = 1e30f;
  bool has_fill = false, has_missing = false;
  float missing = 1e30f;
  double scale = 1, offset = 0;

  float clean(float v) const {
    if (std::isnan(v) || (has_fill && v == fill) || (has_missing && v == missing) ||
        std::fabs(v) >= 1e20f)
      return nan_f;
    return static_cast<float>(v * scale + offset);
  }
  std::vector<float> slab(std::size_t t, std::size_t n) const {
    std::vector<std::size_t> start(shape.size(), 0), count = shape;
    start[time_pos] = t;
    count[time_pos] = n;
    return read_floats(*nc, var, start, count);
  }
};

// Offsets within one time slab, in the variable's storage order with the
// time dimension taken out.
std::size_t slab_offset(const std::vector<std::size_t>& shape, int time_pos,
                        const std::vector<std::size_t>& at) {
  std::size_t off = 0;
  for (std::size_t d = 0, k = 0; d < shape.size(); ++d) {
    if (static_cast<int>(d) == time_pos) continue;
    off = off * shape[d] + at[k++];
  }
  return off;
}

plot_source load_netcdf(const std::filesystem::path& file, std::optional<int> interval,
                        bool all_grid_points) {
  auto nc = std::make_shared<nc::file>(nc::file::open(file));
  const std::string name = file.string();
  auto var = nc->find_variable("spei");
  if (!var) {
    std::string list;
    for (int v : nc->variables()) list += (list.empty() ? "" : ", ") + nc->variable_name(v);
    throw input_error(name + ": no variable 'spei' (variables: " +
                      (list.empty() ? "none" : list) + ")");
  }
  plot_source src;
  src.file = name;
  auto values = std::make_shared<nc_values>();
  values->nc = nc;
  values->var = *var;
  std::vector<int> dims = nc->variable_dims(*var);
  int time_pos = -1, lat_pos = -1, lon_pos = -1, station_pos = -1;
  std::optional<int> time_var;
  for (std::size_t d = 0; d < dims.size(); ++d) {
    values->shape.push_back(nc->dim_length(dims[d]));
    auto cv = nc->coordinate_variable(dims[d]);
    axis_kind k = cv ? kind_of(*nc, *cv) : axis_kind::none;
    int pos = static_cast<int>(d);
    if (k == axis_kind::time) time_pos = pos, time_var = cv;
    else if (k == axis_kind::lat) lat_pos = pos;
    else if (k == axis_kind::lon) lon_pos = pos;
    else station_pos = pos;
  }
  bool grid = dims.size() == 3 && time_pos >= 0 && lat_pos >= 0 && lon_pos >= 0;
  bool stations = dims.size() == 2 && time_pos >= 0 && station_pos >= 0;
  if (!grid && !stations)
    throw input_error(name + ": variable 'spei' is neither (time, lat, lon) nor (time, station)");
  values->time_pos = time_pos;

  const std::size_t steps = values->shape[time_pos];
  if (steps == 0) throw input_error(name + ": variable 'spei' has no time steps");
  const std::string time_name = nc->variable_name(*time_var);
  auto cal = cf::parse_calendar(nc->text_attribute(*time_var, "calendar").value_or(""));
  if (!cal)
    throw input_error(name + ": variable '" + time_name + "': calendar '" +
                      nc->text_attribute(*time_var, "calendar").value_or("") + "' is not a CF calendar");
  std::string why;
  auto units = cf::parse_time_units(nc->text_attribute(*time_var, "units").value_or(""), *cal, why);
  if (!units) throw input_error(name + ": variable '" + time_name + "': " + why);
  auto month_of = [&](double v) {
    cf::date d = cf::date_of_value(*cal, *units, v);
    return year_month{d.year, d.month};
  };
  std::vector<double> times = nc->read_all(*time_var);
  src.first = month_of(times[0]);
  for (std::size_t t = 1; t < times.size(); ++t)
    if (month_of(times[t]).index() != src.first.index() + static_cast<int>(t))
      throw input_error(name + ": variable '" + time_name + "': step " + std::to_string(t + 1) + " (" +
                        month_text(month_of(times[t])) + ") does not follow " +
                        month_text(month_of(times[t - 1])) + " by one month");
  src.months = static_cast<int>(steps);

  if (auto f = first_number(*nc, *var, "_FillValue")) values->fill = static_cast<float>(*f), values->has_fill = true;
  if (auto f = first_number(*nc, *var, "missing_value")) values->missing = static_cast<float>(*f), values->has_missing = true;
  values->scale = first_number(*nc, *var, "scale_factor").value_or(1);
  values->offset = first_number(*nc, *var, "add_offset").value_or(0);
  if (auto k = first_number(*nc, *var, "scale_months")) src.interval = static_cast<int>(*k);
  if (!src.interval) {
    // export's default name, speiKK.nc, says the scale too.
    std::string base = file.filename().string();
    std::size_t digits = base.size() > 7 ? base.size() - 7 : 0;
    if (base.size() > 7 && base.compare(0, 4, "spei") == 0 && base.compare(base.size() - 3, 3, ".nc") == 0 &&
        base.find_first_not_of("0123456789", 4) == 4 + digits && digits <= 2)
      src.interval = std::stoi(base.substr(4, digits));
  }
  check_interval(src, interval);

  if (grid) {
    std::vector<double> lat = nc->read_all(*nc->coordinate_variable(dims[lat_pos]));
    std::vector<double> lon = nc->read_all(*nc->coordinate_variable(dims[lon_pos]));
    std::vector<double> late = edges(lat), lone = edges(lon);
    const std::size_t points = lat.size() * lon.size();
    std::vector<std::size_t> offset(points);
    for (std::size_t i = 0; i < lat.size(); ++i)
      for (std::size_t j = 0; j < lon.size(); ++j)
        offset[i * lon.size() + j] = slab_offset(values->shape, time_pos,
                                                 lat_pos < lon_pos ? std::vector<std::size_t>{i, j}
                                                                   : std::vector<std::size_t>{j, i});
    std::vector<char> keep(points, 1);
    if (!all_grid_points) {
      std::fill(keep.begin(), keep.end(), 0);
      const std::size_t per = 12;
      // The whole variable is read once to tell cells from points that never have an index.
      const bool progress = isatty(2) && steps * points > 50'000'000;
      for (std::size_t t = 0; t < steps; t += per) {
        if (progress)
          std::fprintf(stderr, "\rtarnovex-grid plot: %s: finding the cells with an index, %zu%%",
                       name.c_str(), t * 100 / steps);
        std::size_t n = std::min(per, steps - t);
        std::vector<float> s = values->slab(t, n);
        for (std::size_t k = 0; k < n; ++k)
          for (std::size_t p = 0; p < points; ++p)
            if (!keep[p] && !std::isnan(values->clean(s[k * points + offset[p]]))) keep[p] = 1;
      }
      if (progress) std::fprintf(stderr, "\r\033[K");
    }
    for (std::size_t i = 0; i < lat.size(); ++i)
      for (std::size_t j = 0; j < lon.size(); ++j) {
        const std::size_t p = i * lon.size() + j;
        if (!keep[p]) continue;
        plot_cell c;
        c.lon = lon[j];
        c.lat = lat[i];
        c.west = std::min(lone[j], lone[j + 1]);
        c.east = std::max(lone[j], lone[j + 1]);
        c.south = std::min(late[i], late[i + 1]);
        c.north = std::max(late[i], late[i + 1]);
        c.size = std::max(c.east - c.west, c.north - c.south);
        src.cells.push_back(c);
        values->cell_offset.push_back(offset[p]);
      }
  } else {
    const std::string station_dim = nc->dim_name(dims[station_pos]);
    std::optional<int> lat_var, lon_var;
    for (int v : nc->variables()) {
      std::vector<int> vd = nc->variable_dims(v);
      if (vd.size() != 1 || vd[0] != dims[station_pos]) continue;
      axis_kind k = kind_of(*nc, v);
      if (k == axis_kind::lat && !lat_var) lat_var = v;
      if (k == axis_kind::lon && !lon_var) lon_var = v;
    }
    if (!lat_var || !lon_var)
      throw input_error(name + ": no latitude and longitude variables of dimension '" +
                        station_dim + "'");
    std::vector<double> lat = nc->read_all(*lat_var), lon = nc->read_all(*lon_var);
    for (std::size_t s = 0; s < lat.size(); ++s) {
      plot_cell c;
      c.lon = lon[s];
      c.lat = lat[s];
      src.cells.push_back(c);
      values->cell_offset.push_back(s);
    }
    src.stations = true;
    size_cells_from_spacing(src.cells);
  }
  if (src.cells.empty()) throw input_error(name + ": no cells with an index");

  src.month_values = [values](int t) {
    std::vector<float> s = values->slab(static_cast<std::size_t>(t), 1);
    std::vector<float> out;
    out.reserve(values->cell_offset.size());
    for (std::size_t off : values->cell_offset) out.push_back(values->clean(s[off]));
    return out;
  };
  src.cell_series = [values](std::size_t c) {
    std::size_t off = values->cell_offset[c];
    std::vector<std::size_t> start(values->shape.size(), 0), count(values->shape.size(), 1);
    count[values->time_pos] = values->shape[values->time_pos];
    std::size_t rest = off;
    for (int d = static_cast<int>(values->shape.size()) - 1; d >= 0; --d) {
      if (d == values->time_pos) continue;
      start[d] = rest % values->shape[d];
      rest /= values->shape[d];
    }
    std::vector<float> s = read_floats(*values->nc, values->var, start, count);
    for (float& v : s) v = values->clean(v);
    return s;
  };
  return src;
}

}  // namespace

void size_cells_from_spacing(std::vector<plot_cell>& cells) {
  const std::size_t n = cells.size();
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return cells[a].lon < cells[b].lon;
  });
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<double> nearest(n, inf), chebyshev(n, inf);
  for (std::size_t k = 0; k < n; ++k) {
    const plot_cell& a = cells[order[k]];
    double& best = nearest[order[k]];
    double& cheb = chebyshev[order[k]];
    auto visit = [&](std::size_t j) {
      const plot_cell& b = cells[order[j]];
      double dx = std::fabs(a.lon - b.lon), dy = std::fabs(a.lat - b.lat);
      if (dx == 0 && dy == 0) return;
      best = std::min(best, std::hypot(dx, dy));
      cheb = std::min(cheb, std::max(dx, dy));
    };
    for (std::size_t j = k + 1; j < n && cells[order[j]].lon - a.lon < best; ++j) visit(j);
    for (std::size_t j = k; j-- > 0 && a.lon - cells[order[j]].lon < best;) visit(j);
  }
  std::vector<double> finite;
  for (double d : nearest)
    if (d < inf) finite.push_back(d);
  double side = 1;
  if (!finite.empty()) {
    std::nth_element(finite.begin(), finite.begin() + static_cast<long>(finite.size() / 2), finite.end());
    side = finite[finite.size() / 2];
  }
  for (std::size_t i = 0; i < n; ++i) {
    plot_cell& c = cells[i];
    double half = std::min(side / 2, 0.7 * chebyshev[i]);
    c.west = c.lon - half;
    c.east = c.lon + half;
    c.south = c.lat - half;
    c.north = c.lat + half;
    c.size = side;
  }
}

plot_source load_source(const std::filesystem::path& source, std::optional<int> interval,
                        bool all_grid_points) {
  std::error_code ec;
  if (fs::is_directory(source, ec)) return load_workdir(source, interval);
  if (!fs::exists(source, ec)) throw input_error(source.string() + ": no such file or directory");
  // A .nc that is no NetCDF gets netCDF's own reason, not a result table's.
  if (is_netcdf(source) || source.extension() == ".nc") return load_netcdf(source, interval, all_grid_points);
  return load_table(source, interval);
}

}  // namespace tgrid
