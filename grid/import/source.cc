/*
 * Opens one NetCDF input of temperature or precipitation, checks it, and turns its stored values
 * into monthly cells in degC or mm. Construction picks the variable, finds its axes, reads
 * coordinates and months, then the packing and the units; a check that fails throws input_error.
 * What is learned stays in fields that read_band uses later, such as axis positions, unit factors,
 * missing values and chunk lengths. read_on_axes_of may come between the two, so that bands follow
 * another source's rows and columns. read_band then reads runs of months, and convert writes them
 * cell by cell, with NaN where a value is missing.
 */
#include "import/source.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>
#include <mutex>
#include <thread>

#include "common/errors.h"
#include "common/text.h"
#include "common/threads.h"
#include "import/plausible.h"
#include "nc/axes.h"

namespace tgrid::import {

namespace {

// These lists are matched exactly, case included, when find_variable searches a file: a variable
// named "TAS" is found by its standard_name or through --tas-var, not by its name.
const std::vector<std::string> tas_standard_names = {"air_temperature"};
const std::vector<std::string> tas_usual_names = {"tas", "tmp", "t2m", "tmean", "tavg"};
const std::vector<std::string> pr_standard_names = {
    "precipitation_flux", "precipitation_amount", "lwe_thickness_of_precipitation_amount"};
const std::vector<std::string> pr_usual_names = {"pr", "pre", "prcp", "precip", "tp", "ppt"};
// Besides the search for a maximum or minimum, these two lists let the constructor recognise a
// --tas-var that names a daily extreme. It lowers the given name first, so the entries must stay
// in lower case.
const std::vector<std::string> tasmax_usual_names = {"tasmax", "tmax", "tmx", "mx2t"};
const std::vector<std::string> tasmin_usual_names = {"tasmin", "tmin", "tmn", "mn2t"};

// Monthly steps of the years 1 to 9999, the years a tile grid's i4 field holds.
constexpr std::size_t max_time_steps = 9999 * 12;
// Distinct values at the four decimals of a tile's header line: -90 ... 90
// for latitudes, -360 ... 720 for longitudes.
constexpr std::size_t max_latitudes = 1800001, max_longitudes = 10800001;

bool contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Import names a bare `lat` it cannot place rather than guess, and names CDO's
// absolute time axis when it refuses it.
constexpr nc::axis_rules import_axis_rules{.by_name = false, .absolute_time = true};

// A station dimension's latitude and longitude variables, over it alone;
// none when `dim` is no station dimension.
std::optional<std::pair<int, int>> station_coordinates(const nc::file& file, int dim) {
  // -1 stands for not found. Where several variables over the dimension qualify, the last one in
  // the file's order is taken.
  int slat = -1, slon = -1;
  for (int v : file.variables()) {
    auto vd = file.variable_dims(v);
    // Two-dimensional coordinates, such as lat(y, x) of a curvilinear grid, fail this test, so
    // such a grid is not mistaken for a station collection.
    if (vd.size() != 1 || vd[0] != dim) continue;
    const nc::axis_role vr = nc::axis_role_of(file, v, import_axis_rules);
    if (vr == nc::axis_role::latitude) slat = v;
    if (vr == nc::axis_role::longitude) slon = v;
  }
  // An empty station dimension counts as none, which sends it on to refuse_extra_dimension and its
  // error about the length.
  if (slat < 0 || slon < 0 || file.dim_length(dim) == 0) return std::nullopt;
  return std::pair{slat, slon};
}

// One-byte types get no default fill: with just 256 values, each may be real data, so NetCDF
// expects an explicit _FillValue there.
bool is_default_fill_type(nc_type t) { return t != NC_BYTE && t != NC_CHAR && t != NC_UBYTE; }

double default_fill(nc_type t) {
  switch (t) {
    case NC_SHORT: return NC_FILL_SHORT;
    case NC_USHORT: return NC_FILL_USHORT;
    case NC_INT: return NC_FILL_INT;
    case NC_UINT: return NC_FILL_UINT;
    // The 64-bit fills are not exact as doubles. Values of these types are read as doubles too and
    // round the same way, so the equality test in convert still matches.
    case NC_INT64: return static_cast<double>(NC_FILL_INT64);
    case NC_UINT64: return static_cast<double>(NC_FILL_UINT64);
    case NC_FLOAT: return NC_FILL_FLOAT;
    default: return NC_FILL_DOUBLE;
  }
}

}  // namespace

// The order of the steps matters: find_variable sets var and var_name, which the later steps and
// their error texts use, and the size check comes before anything that depends on the variable's
// shape. An exception on the way leaves no source behind, so a constructed one has passed these
// checks.
source::source(quantity q, const source_options& opt, const units::system& units)
    : what(q), option(q == quantity::precipitation ? "pr" : "tas"), file(nc::file::open(opt.file)) {
  find_variable(opt.var);
  // A monthly mean of daily maxima has the same units and a plausible range, so nothing later
  // would tell it from the mean. "TMAX" is lowered to "tmax" and refused, unless --tas-is-mean
  // vouches for it.
  if (opt.var && what == quantity::temperature && !opt.is_mean &&
      (contains(tasmax_usual_names, lower(*opt.var)) || contains(tasmin_usual_names, lower(*opt.var))))
    throw input_error(where() + ": --tas-var names a daily maximum or minimum, not the monthly "
                      "mean; give both with --tasmax FILE --tasmin FILE, or add --tas-is-mean "
                      "when it is the mean");
  // Compression can make a file much smaller than its data, hence the wide ratio of 1000. A
  // variable declaring 4,000,000,000 bytes in a file of 3,000,000 is refused, as 4,000,000 is more
  // than the file has; one of up to 1 GiB passes whatever the file's size.
  check_size(var, std::size_t(1) << 30, 1000);
  find_axes();
  read_packing();
  set_units(opt.units, units);
  chunks_ = file.chunking(var);
  floats_ = file.variable_type(var) == NC_FLOAT;
}

// Needs var_name, so it serves errors raised after find_variable; find_variable itself starts its
// messages with the path alone.
std::string source::where() const {
  return file.path().string() + ": variable '" + var_name + "'";
}

// Stations are laid out as rows of one cell, so that the same band code serves grids and stations:
// 500 stations are 500 outer rows with an inner length of 1.
std::size_t source::outer_length() const {
  if (stations) return lat.size();
  return lat_outer ? lat.size() : lon.size();
}

std::size_t source::inner_length() const {
  if (stations) return 1;
  return lat_outer ? lon.size() : lat.size();
}

// Sets var and var_name, or throws with a list of the file's variables. A name given by the user
// is taken without looking at standard_name; otherwise exactly one candidate must remain.
void source::find_variable(const std::optional<std::string>& name) {
  std::vector<std::string> all;
  for (int v : file.variables()) all.push_back(file.variable_name(v));
  const bool tas = temperature();
  // Maximum and minimum have no option that names a variable, so their errors leave the hint out.
  const std::string var_option =
      what == quantity::tasmax ? "" : what == quantity::tasmin ? "" : "; name one with --" + option + "-var";
  if (name) {
    auto v = file.find_variable(*name);
    if (!v)
      throw input_error(file.path().string() + ": no variable '" + *name + "' (--" + option +
                        "-var); its variables: " + join(all));
    if (file.variable_dims(*v).size() < 2)
      throw input_error(file.path().string() + ": variable '" + *name + "' (--" + option +
                        "-var) has fewer than two dimensions; its variables: " + join(all));
    var = *v;
    var_name = *name;
    return;
  }
  const auto& standard = tas ? tas_standard_names : pr_standard_names;
  const auto& usual = what == quantity::tasmax   ? tasmax_usual_names
                     : what == quantity::tasmin ? tasmin_usual_names
                     : tas                      ? tas_usual_names
                                                : pr_usual_names;
  std::vector<int> found;
  for (int v : file.variables()) {
    // Coordinate variables and other one-dimensional series are passed over, since a usable
    // variable needs time and at least one dimension of place.
    if (file.variable_dims(v).size() < 2) continue;
    std::string sn = file.text_attribute(v, "standard_name").value_or("");
    if (contains(standard, sn) || contains(usual, file.variable_name(v))) found.push_back(v);
  }
  // By name alone where a maximum and a minimum both say air_temperature.
  if (found.size() > 1 && (what == quantity::tasmax || what == quantity::tasmin)) {
    // Example: a file with tmax and tmin, both air_temperature, gives two candidates for a
    // maximum; the names narrow them to tmax. When no candidate has a usual name, the list stays
    // as it was and the error below names them.
    std::vector<int> named;
    for (int v : found)
      if (contains(usual, file.variable_name(v))) named.push_back(v);
    if (!named.empty()) found = named;
  }
  const std::string kind = what == quantity::tasmax   ? "maximum temperature"
                           : what == quantity::tasmin ? "minimum temperature"
                           : tas                      ? "temperature"
                                                      : "precipitation";
  const std::string rule = "standard_name " + join(standard, " or ") + ", or named " +
                           join(usual, ", ");
  if (found.empty())
    throw input_error(file.path().string() + ": no " + kind + " variable (" + rule +
                      "); its variables: " + join(all) + var_option);
  if (found.size() > 1) {
    std::vector<std::string> names;
    for (int v : found) names.push_back(file.variable_name(v));
    throw input_error(file.path().string() + ": several " + kind + " variables: " +
                      join(names) + var_option);
  }
  var = found[0];
  var_name = file.variable_name(var);
}

// A dimension beside time, latitude, longitude and stations is taken only at length 1.
void source::refuse_extra_dimension(int d) const {
  const std::string dname = file.dim_name(d);
  // Tested before the general refusal, which would also stop the file but without saying how to
  // join the two data streams.
  if (file.dim_length(d) != 1 && lower(dname) == "expver")
    throw input_error(where() + ": dimension '" + dname + "' (length " +
                      std::to_string(file.dim_length(d)) +
                      ") holds ERA5's final and preliminary data side by side; join them "
                      "with cdo vertmean " + file.path().string() + " joined.nc, or take "
                      "one with cdo sellevidx,1 " + file.path().string() + " one.nc");
  if (file.dim_length(d) != 1)
    throw input_error(where() + ": dimension '" + dname + "' (length " +
                      std::to_string(file.dim_length(d)) +
                      ") is neither time, latitude, longitude nor a station dimension; "
                      "only dimensions of length 1 can be added");
}

// Gives each dimension of the variable one role and records its position, which read_band uses to
// build start, count and stride. Dimensions may come in any order. A role found twice, or a
// dimension without a role that is longer than 1, is refused, because read_band reads such extra
// dimensions at index 0 alone.
void source::find_axes() {
  dims_ = file.variable_dims(var);
  int time_var = -1, lat_var = -1, lon_var = -1;
  int pos_lat = -1, pos_lon = -1, pos_station = -1;
  for (std::size_t p = 0; p < dims_.size(); ++p) {
    int d = dims_[p];
    const std::string dname = file.dim_name(d);
    auto coord = file.coordinate_variable(d);
    const nc::axis_role r =
        coord ? nc::axis_role_of(file, *coord, import_axis_rules) : nc::axis_role::none;
    // Without this test a time dimension lacking its variable would be reported as an unknown
    // extra dimension, or pass unnoticed at length 1.
    if (!coord && lower(dname) == "time")
      throw input_error(where() + ": its time dimension has no coordinate variable 'time'");
    if (coord) {
      std::string sn = lower(file.text_attribute(*coord, "standard_name").value_or(""));
      // Checked before the roles, so that a projected grid gets advice on regridding instead of a
      // message about a missing latitude.
      if (nc::is_projection_axis(sn))
        throw input_error(where() + ": dimension '" + dname + "' is a " + sn +
                          "; only regular latitude-longitude grids and station collections "
                          "can be read: regrid first, e.g. cdo remapbil,r720x360 " +
                          file.path().string() + " regular.nc");
    }
    auto twice = [&](const std::string& what_axis) {
      throw input_error(where() + ": two " + what_axis + " dimensions");
    };
    if (r == nc::axis_role::time) {
      if (pos_time_ >= 0) twice("time");
      pos_time_ = static_cast<int>(p);
      time_var = *coord;
    } else if (r == nc::axis_role::latitude) {
      if (pos_lat >= 0) twice("latitude");
      pos_lat = static_cast<int>(p);
      lat_var = *coord;
    } else if (r == nc::axis_role::longitude) {
      if (pos_lon >= 0) twice("longitude");
      pos_lon = static_cast<int>(p);
      lon_var = *coord;
    } else if (auto sv = station_coordinates(file, d)) {
      if (pos_station >= 0) twice("station");
      pos_station = static_cast<int>(p);
      lat_var = sv->first;
      lon_var = sv->second;
    } else {
      refuse_extra_dimension(d);
    }
  }
  if (pos_time_ < 0) throw input_error(where() + ": no time dimension");
  if (pos_station >= 0) {
    if (pos_lat >= 0 || pos_lon >= 0)
      throw input_error(where() + ": both a station dimension and latitude/longitude axes");
    stations = true;
    // The name is kept from the dimension, not from a variable, since a collection may have no
    // identifier variable.
    station_dim = file.dim_name(dims_[static_cast<std::size_t>(pos_station)]);
    pos_outer_ = pos_station;
    for (int v : file.variables()) {
      auto vd = file.variable_dims(v);
      if (vd.empty() || vd[0] != dims_[static_cast<std::size_t>(pos_station)]) continue;
      if (file.text_attribute(v, "cf_role").value_or("") != "timeseries_id") continue;
      const nc_type t = file.variable_type(v);
      // Identifiers are either one string per station or a character matrix of station by text
      // length. If neither is there, station_var_ keeps its value and read_station_ids does
      // nothing when that is negative.
      if ((t == NC_STRING && vd.size() == 1) || (t == NC_CHAR && vd.size() == 2)) station_var_ = v;
    }
  } else {
    if (pos_lat < 0 || pos_lon < 0)
      throw input_error(where() + ": no " + std::string(pos_lat < 0 ? "latitude" : "longitude") +
                        " dimension (found by axis, standard_name or units) and no station "
                        "dimension with lat(station), lon(station)");
    // NetCDF stores the last dimension fastest, so the earlier of the two is the outer one. For
    // (time, lat, lon) the positions 1 < 2 make latitude outer, and a band of rows lies together
    // in the file.
    lat_outer = pos_lat < pos_lon;
    pos_lat_ = pos_lat;
    pos_lon_ = pos_lon;
    pos_outer_ = lat_outer ? pos_lat : pos_lon;
    pos_inner_ = lat_outer ? pos_lon : pos_lat;
  }
  read_coordinates(lat_var, lon_var);
  read_time(time_var);
}

// The coordinate values, their count first checked against what a tile can
// tell apart and against the file's size.
void source::read_coordinates(int lat_var, int lon_var) {
  // Both variables are one-dimensional here, so their first dimension gives the count. The lengths
  // come from the file's header, which lets the limits act before memory is taken.
  const std::size_t lat_count = file.dim_length(file.variable_dims(lat_var)[0]);
  const std::size_t lon_count = file.dim_length(file.variable_dims(lon_var)[0]);
  auto too_many = [&](int v, std::size_t n, std::size_t most, const char* why) {
    throw input_error(file.path().string() + ": variable '" + file.variable_name(v) + "' has " +
                      std::to_string(n) + " values, more than the " + std::to_string(most) +
                      " " + why);
  };
  // From -90 to 90 in steps of 0.0001 there are 180 * 10000 + 1 = 1800001 texts, so a longer axis
  // must repeat one. Stations are exempt: two of them may share a latitude or a longitude.
  if (!stations && lat_count > max_latitudes)
    too_many(lat_var, lat_count, max_latitudes,
             "distinct latitudes of -90 ... 90 at the four decimals of a tile");
  if (!stations && lon_count > max_longitudes)
    too_many(lon_var, lon_count, max_longitudes,
             "distinct longitudes of -360 ... 720 at the four decimals of a tile");
  check_size(lat_var, std::size_t(64) << 20, 64);
  check_size(lon_var, std::size_t(64) << 20, 64);
  lat = file.read_all(lat_var);
  lon = file.read_all(lon_var);
  lat_type = file.variable_type(lat_var);
  lon_type = file.variable_type(lon_var);
  lat_name = file.variable_name(lat_var);
  lon_name = file.variable_name(lon_var);
  // Comes last because it reads the values and the names set above.
  check_coordinates();
}

// Not part of construction: station_ids is filled when a caller asks for it, and is left as it was
// if the file has no identifier variable.
void source::read_station_ids() {
  if (station_var_ < 0) return;
  check_size(station_var_, std::size_t(64) << 20, 64);
  station_ids = file.read_strings(station_var_);
}

// Declared sizes are trusted only as far as the file can hold them: more
// than `ratio` times the file (and more than `floor` bytes) is refused before
// anything is allocated.
void source::check_size(int v, std::size_t floor, std::size_t ratio) const {
  const std::size_t declared = file.declared_bytes(v);
  const std::uintmax_t disk = file.size_on_disk();
  // Dividing the declared size, instead of multiplying the file's, keeps the comparison from
  // overflowing. A size on disk of 0 is taken as unknown and passes.
  if (declared <= floor || disk == 0 || declared / ratio <= disk) return;
  throw input_error(file.path().string() + ": variable '" + file.variable_name(v) + "' declares " +
                    std::to_string(declared) + " bytes of data, but the file has only " +
                    std::to_string(disk) + " bytes: it is damaged or cut short");
}

void source::check_coordinates() const {
  auto check = [&](const std::vector<double>& v, const std::string& name, const char* word,
                   double lo, double hi) {
    for (std::size_t i = 0; i < v.size(); ++i) {
      // Infinite and NaN values are caught here too. Later code relies on it: a NaN would break
      // the sorting by value in read_on_axes_of.
      if (std::isfinite(v[i]) && v[i] >= lo && v[i] <= hi) continue;
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.17g", v[i]);
      throw input_error(file.path().string() + ": " + word + " '" + name + "' index " +
                        std::to_string(i) + " is " + buf +
                        (std::isfinite(v[i]) ? ", outside " : ", not a number in ") +
                        std::to_string(static_cast<int>(lo)) + " ... " +
                        std::to_string(static_cast<int>(hi)));
    }
  };
  check(lat, lat_name, "latitude", -90, 90);
  check(lon, lon_name, "longitude", -360, 720);
  if (stations) return;
  // tarnovex tells a tile's cells apart by their coordinates to four decimals.
  auto distinct = [&](const std::vector<double>& v, const char* word, const char* index) {
    // The comparison is on the printed texts, because those are what a tile holds: 10.00001 and
    // 10.00002 are different doubles but both print as "10.0000".
    std::vector<std::pair<std::string, std::size_t>> texts;
    for (std::size_t i = 0; i < v.size(); ++i) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.4f", v[i]);
      texts.emplace_back(buf, i);
    }
    // Sorting puts equal texts side by side, so comparing neighbours finds a duplicate without
    // testing all pairs. Equal texts are ordered by index, so the message gives the lower index
    // first.
    std::sort(texts.begin(), texts.end());
    for (std::size_t k = 1; k < texts.size(); ++k)
      if (texts[k].first == texts[k - 1].first)
        throw input_error(file.path().string() + ": the grid cells of " + index + " " +
                          std::to_string(texts[k - 1].second) + " and " +
                          std::to_string(texts[k].second) + " are at one " + word + ", " +
                          texts[k].first + " to four decimals; tarnovex tells cells apart by "
                          "their coordinates, so they would be mixed up");
  };
  distinct(lat, "latitude", "lat_index");
  distinct(lon, "longitude", "lon_index");
}

// Turns the time axis into a first year and month and a count of steps. It accepts strictly
// consecutive months alone, so that the rest of the code can work out the month of step k by
// adding k, without keeping the dates.
void source::read_time(int time_var) {
  const std::string tname = file.path().string() + ": time variable '" +
                            file.variable_name(time_var) + "'";
  auto units = file.text_attribute(time_var, "units");
  if (!units && file.attribute_type(time_var, "units"))
    throw input_error(tname + ": its units attribute is a number, not a text such as "
                      "'days since 1900-01-01'");
  if (!units) throw input_error(tname + " has no units");
  // CF makes the standard calendar the default when the attribute is absent.
  calendar_text = file.text_attribute(time_var, "calendar").value_or("standard");
  auto c = cf::parse_calendar(calendar_text);
  if (!c) throw input_error(tname + ": calendar '" + calendar_text + "' is not a CF calendar");
  cal = *c;
  std::string why;
  auto tu = cf::parse_time_units(*units, cal, why);
  if (!tu) {
    // The remedy is chosen from the text of the units, and stays empty for units that no known
    // conversion helps, so that the message gives just the reason.
    const std::string u = lower(*units);
    std::string remedy;
    if (u.find("months since") != std::string::npos || u.find("years since") != std::string::npos)
      remedy = "; convert the axis with cdo -setreftime,1900-01-01,00:00:00,days " +
               file.path().string() + " days.nc";
    else if (u.find(" as %y%m%d") != std::string::npos)
      remedy = "; convert CDO's absolute axis with cdo -setcalendar," + calendar_text +
               " -setreftime,1900-01-01,00:00:00,days " + file.path().string() + " days.nc";
    throw input_error(tname + ": units '" + *units + "': " + why + remedy);
  }
  const std::size_t steps = file.dim_length(file.variable_dims(time_var)[0]);
  if (steps > max_time_steps)
    throw input_error(tname + " has " + std::to_string(steps) + " steps, more than the " +
                      std::to_string(max_time_steps) + " months of the years 1 to 9999");
  check_size(time_var, std::size_t(1) << 20, 64);
  std::vector<double> t = file.read_all(time_var);
  months = t.size();
  if (t.empty()) throw input_error(tname + " has no steps");
  // Holds the month number of the step before. It is not compared at step 0, so the starting value
  // has no effect.
  long prev = 0;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (!std::isfinite(t[i]))
      throw input_error(tname + ": step " + std::to_string(i) + " has no value");
    auto when = cf::date_of_instant(cal, *tu, t[i]);
    if (!when || when->year < 1 || when->year > 9999) {
      char v[64];
      std::snprintf(v, sizeof v, "%.17g", t[i]);
      throw input_error(tname + ": step " + std::to_string(i) + " (" + v + " " + *units + ") " +
                        (when ? "is in the year " + std::to_string(when->year) +
                                    "; the tile grids hold the years 1 to 9999"
                              : std::string("lies outside the years 1 to 9999")));
    }
    const cf::date d = *when;
    // Counts months from year 0, so that neighbours differ by 1 across a year's end: December 1900
    // is 1900 * 12 + 11 = 22811 and January 1901 is 22812. The day is ignored, so stamps at the
    // start, middle or end of a month are equal.
    long m = static_cast<long>(d.year) * 12 + (d.month - 1);
    if (i == 0) {
      first_year = d.year;
      first_month = d.month;
    } else if (m == prev) {
      throw input_error(tname + ": month " + month_text(d.year, d.month) +
                        " appears twice (steps " + std::to_string(i - 1) + " and " +
                        std::to_string(i) + "); the series must be monthly");
    } else if (m < prev && t[i] == 0 && file.size_on_disk() > 0) {
      // Zeros after increasing steps: what a cut classic file reads as.
      throw input_error(tname + ": step " + std::to_string(i) + " is 0 after " +
                        month_text(static_cast<int>(prev / 12), static_cast<int>(prev % 12) + 1) +
                        ": the file looks cut short");
    } else if (m < prev) {
      throw input_error(tname + ": step " + std::to_string(i) + " (" +
                        month_text(d.year, d.month) + ") comes before the step above it; "
                        "the months must be in order");
    } else if (m != prev + 1) {
      // The first month not there: after December 1900 (22811) a step in February 1901 (22813)
      // gives the gap 22812, which reads back as year 1901 and month 0 + 1 = 1.
      long gap = prev + 1;
      throw input_error(tname + ": month " +
                        month_text(static_cast<int>(gap / 12), static_cast<int>(gap % 12) + 1) +
                        " is missing (a gap before step " + std::to_string(i) +
                        "); the months must be consecutive");
    }
    prev = m;
  }
}

// Fill values, missing values and the valid range are kept as packed numbers, as stored in the
// file; convert compares them before it applies scale and offset.
void source::read_packing() {
  if (auto v = file.number_attribute(var, "scale_factor")) scale_ = (*v)[0];
  if (auto v = file.number_attribute(var, "add_offset")) offset_ = (*v)[0];
  nc_type t = file.variable_type(var);
  if (t == NC_CHAR || t == NC_STRING)
    throw input_error(where() + " holds text, not numbers");
  // The default fill is added when no _FillValue is declared, since cells never written hold it.
  // missing_value adds to the list and does not replace it; it may hold several numbers.
  if (auto v = file.number_attribute(var, "_FillValue")) missing_.push_back((*v)[0]);
  else if (is_default_fill_type(t)) missing_.push_back(default_fill(t));
  if (auto v = file.number_attribute(var, "missing_value"))
    missing_.insert(missing_.end(), v->begin(), v->end());
  if (auto v = file.number_attribute(var, "valid_range"); v && v->size() >= 2) {
    valid_min_ = (*v)[0];
    valid_max_ = (*v)[1];
  }
  // Read after valid_range, so where a file has both, valid_min or valid_max replaces its own end
  // of the range and leaves the other.
  if (auto v = file.number_attribute(var, "valid_min")) valid_min_ = (*v)[0];
  if (auto v = file.number_attribute(var, "valid_max")) valid_max_ = (*v)[0];
}

// Works out how a stored unit becomes degC or mm. Units given by option win over the attribute; an
// empty or absent one is an error. Temperature gets a factor and an offset, kelvin for instance 1
// and -273.15. Precipitation gets a factor, and rate_ says whether read_band must also multiply by
// the length of the month.
void source::set_units(const std::optional<std::string>& given, const units::system& sys) {
  auto attr = file.text_attribute(var, "units");
  const bool tas = temperature();
  if (given) units_text = *given;
  else if (attr && !attr->empty()) units_text = *attr;
  else if (!attr && file.attribute_type(var, "units"))
    throw input_error(where() + ": its units attribute is a number, not a text of units; give "
                      "them with --" + option + "-units");
  else
    throw input_error(where() + " has no units; give them with --" + option + "-units");
  const std::string from = given ? "--" + option + "-units '" + units_text + "'"
                                 : "units '" + units_text + "'";
  units_given = given.has_value();
  const std::string remedy = given ? "" : "; give the right ones with --" + option + "-units";
  if (tas) {
    std::string why;
    auto r = units::read_temperature(sys, units_text, why);
    if (!r) throw input_error(where() + ": " + from + " " + why + remedy);
    factor_ = r->to_degc.factor;
    add_ = r->to_degc.offset;
    units_read_as = r->read_as;
    return;
  }
  units_read_as = units::precipitation_spelling(units_text);
  units::unit u = sys.parse(units_read_as);
  if (!u) throw input_error(where() + ": " + from + " cannot be read as a unit" + remedy);
  // The attempts go from amounts to rates, and the first that converts decides. An amount already
  // covers its month, so rate_ stays false: metres give the factor 1000 and nothing more.
  if (auto c = sys.conversion(u, sys.parse("mm"))) {
    refuse_era5_metres(*this, c->factor);
    factor_ = c->factor;
    return;
  }
  // Water: 1 kg m-2 is 1 mm.
  if (auto c = sys.conversion(u, sys.parse("kg m-2"))) {
    factor_ = c->factor;
    return;
  }
  // Must come before the rates: a month is also a length of time to UDUNITS, so "mm/month" would
  // convert to mm/s and then be scaled by the days of each month. Here it gets the factor 1, and
  // 50 mm/month stays 50 mm.
  const bool per_month = lower(units_read_as).find("month") != std::string::npos;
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
  // The factor leads to mm per second, and read_band multiplies by 86400 and the month's days. For
  // mm/day it is 1/86400, so a January value of 2 becomes 2 * 31 = 62 mm.
  rate_ = true;
}

// Makes bands of this source follow the rows and columns of the other, even where this file stores
// the axes in another order or direction. Returns an empty text on success, else which coordinate
// is not found. After a failure lat_outer and the positions have already changed, so the source
// should not be read in bands. Station collections are left untouched.
std::string source::read_on_axes_of(const source& other) {
  if (stations || other.stations) return "";
  lat_outer = other.lat_outer;
  pos_outer_ = lat_outer ? pos_lat_ : pos_lon_;
  pos_inner_ = lat_outer ? pos_lon_ : pos_lat_;
  auto map_axis = [&](const std::vector<double>& mine, const std::vector<double>& theirs,
                      bool turn, const char* word, std::vector<std::size_t>& map) -> std::string {
    // Longitudes are compared on one turn of the circle: -179.75 becomes 180.25 and so matches a
    // file running from 0 to 360. Latitudes are compared as they are.
    auto norm = [turn](double v) {
      if (!turn) return v;
      double r = std::fmod(v, 360.0);
      return r < 0 ? r + 360.0 : r;
    };
    bool same = mine == theirs;
    // An empty map means the same order, and read_band then uses indices directly.
    if (same) return "";
    std::vector<std::pair<double, std::size_t>> sorted;
    for (std::size_t j = 0; j < mine.size(); ++j) sorted.emplace_back(norm(mine[j]), j);
    std::sort(sorted.begin(), sorted.end());
    map.assign(theirs.size(), 0);
    for (std::size_t i = 0; i < theirs.size(); ++i) {
      double v = norm(theirs[i]);
      // Pairing the value with index 0 finds the lowest index that holds it. Equality is exact,
      // with no tolerance, so axes rounded differently do not match.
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

// Contiguous storage has no chunks, so a row counts as a chunk of its own. The answer follows
// pos_outer_, which read_on_axes_of can change.
std::size_t source::outer_chunk() const {
  return chunks_.empty() ? 1 : chunks_[static_cast<std::size_t>(pos_outer_)];
}

// Writes months k0 to k0 + kn of cells c0 to c1 into buf, where cell c has nt places in a row
// starting at c * nt. cell_offset[c] is the cell's first value in the raw block, and st is the
// distance between its months there. It writes nothing outside its own cells.
template <class T>
void source::convert(const T* in, std::size_t c0, std::size_t c1, std::size_t k0, std::size_t kn,
                     std::size_t nt, std::size_t st, const std::size_t* cell_offset,
                     const double* month_factor, float* buf) const {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Every test of a value without a branch, so that a cell's months in a
  // row of the file (time innermost) go several at a time.
  const bool has_min = valid_min_.has_value(), has_max = valid_max_.has_value();
  const double lo = has_min ? *valid_min_ : 0.0, hi = has_max ? *valid_max_ : 0.0;
  const double scale = scale_, offset = offset_, add = add_;
  const double* const missing_values = missing_.data();
  const std::size_t missing_count = missing_.size();
  const auto value_of = [&](double r, double factor) {
    // Single | evaluates all tests and avoids jumps, which lets the compiler vectorise the loop. A
    // bound that is absent has the placeholder 0, switched off by its flag.
    bool missing = std::isnan(r) | (has_min & (r < lo)) | (has_max & (r > hi));
    for (std::size_t j = 0; j < missing_count; ++j) missing |= r == missing_values[j];
    // Unpacking comes first, then the unit: a stored 1000 with scale 0.01 and offset 273.15 is
    // 283.15 K, and factor 1 with offset -273.15 makes it 10 degC.
    const float v = static_cast<float>((r * scale + offset) * factor + add);
    return missing ? nan : v;
  };
  if (st == 1) {
    for (std::size_t c = c0; c < c1; ++c) {
      float* out = buf + c * nt + k0;
      const T* from = in + cell_offset[c];
      const double* factor = month_factor + k0;
      for (std::size_t k = 0; k < kn; ++k) out[k] = value_of(static_cast<double>(from[k]), factor[k]);
    }
    return;
  }
  // A blocked transpose: the file is time-major, the band cell-major.
  constexpr std::size_t block = 64;
  // Works on squares of 64 cells by 64 months. Going through all months of one cell at a time
  // would jump st values per step and touch a new cache line nearly each time; a block keeps the
  // lines in use until they are done.
  for (std::size_t b0 = c0; b0 < c1; b0 += block) {
    const std::size_t b1 = std::min(c1, b0 + block);
    for (std::size_t m0 = 0; m0 < kn; m0 += block) {
      const std::size_t m1 = std::min(kn, m0 + block);
      for (std::size_t c = b0; c < b1; ++c) {
        float* out = buf + c * nt + k0;
        const T* from = in + cell_offset[c];
        for (std::size_t k = m0; k < m1; ++k)
          out[k] = value_of(static_cast<double>(from[k * st]), month_factor[k0 + k]);
      }
    }
  }
}

// Fills buf with nt months from step t0 for band_rows rows from row0, one cell after another. Rows
// are counted in the order set by read_on_axes_of, if it was called. raw is working memory that
// the caller can pass again to save allocations. An empty band returns without a call to step.
void source::read_band(std::size_t row0, std::size_t band_rows, std::size_t t0, std::size_t nt,
                       band_scratch& raw, std::vector<float>& buf,
                       const std::function<void(std::size_t)>& step, unsigned threads,
                       task_pool* pool) const {
  const std::size_t cols = inner_length();
  buf.resize(band_rows * cols * nt);
  if (buf.empty()) return;
  // Runs of whole time chunks, some 64 months, so that the transpose below
  // works band_rows blocks; all months in one read where the storage is contiguous.
  std::size_t run = t0 + nt;
  if (!chunks_.empty()) {
    // Whole time chunks keep a chunk from being decompressed for two runs. With chunks of 12
    // months and 64 steps allowed, run is 12 * 5 = 60; with chunks of 100 the division gives 0,
    // and one whole chunk of 100 is taken.
    const std::size_t tc = std::max<std::size_t>(1, chunks_[static_cast<std::size_t>(pos_time_)]);
    const std::size_t step_bytes = std::max<std::size_t>(1, band_rows * cols * sizeof(double));
    std::size_t steps = std::min<std::size_t>(64, (std::size_t(512) << 20) / step_bytes);
    run = tc * std::max<std::size_t>(1, steps / tc);
  }
  if (!chunks_.empty()) {
    std::size_t per_chunk = sizeof(double), n_chunks = 1;
    for (std::size_t p = 0; p < dims_.size(); ++p) {
      per_chunk *= chunks_[p];
      std::size_t span = p == static_cast<std::size_t>(pos_outer_)   ? band_rows
                         : p == static_cast<std::size_t>(pos_inner_) ? cols
                                                                     : 1;
      // The ceiling plus one allows for a span that starts inside a chunk: 10 rows over chunks of
      // 4 give 3 + 1 = 4, and rows 3 to 12 do touch four chunks.
      if (p != static_cast<std::size_t>(pos_time_)) n_chunks *= (span + chunks_[p] - 1) / chunks_[p] + 1;
    }
    file.set_chunk_cache(var, std::min<std::size_t>(per_chunk * n_chunks, std::size_t(1) << 30));
  }
  std::vector<double> month_factor(nt, factor_);
  if (rate_) {
    for (std::size_t k = 0; k < nt; ++k) {
      // The same month count as in read_time, moved on by t0 + k, gives the year and month of the
      // step. The days follow the file's calendar, so a 360-day calendar has 30 in each month.
      long m = static_cast<long>(first_year) * 12 + (first_month - 1) + static_cast<long>(t0 + k);
      int days = cf::days_in_month(cal, static_cast<int>(m / 12), static_cast<int>(m % 12) + 1);
      month_factor[k] = factor_ * 86400.0 * days;
    }
  }
  const auto& outer_map = stations ? lat_map_ : (lat_outer ? lat_map_ : lon_map_);
  const auto& inner_map = stations ? lon_map_ : (lat_outer ? lon_map_ : lat_map_);
  auto outer_at = [&](std::size_t o) { return outer_map.empty() ? o : outer_map[o]; };
  auto inner_at = [&](std::size_t i) { return inner_map.empty() || stations ? i : inner_map[i]; };
  // Mapped rows may run backwards or lie apart, so the block read from the file spans the lowest
  // to the highest. For a map of 3, 2, 1, 0, the first two rows give lo = 2 and hi = 3.
  std::size_t lo = outer_at(row0), hi = outer_at(row0);
  for (std::size_t o = row0; o < row0 + band_rows; ++o) {
    lo = std::min(lo, outer_at(o));
    hi = std::max(hi, outer_at(o));
  }
  const std::size_t file_rows = hi - lo + 1;
  std::vector<std::size_t> cell_offset;
  for (std::size_t k0 = 0; k0 < nt;) {
    // The first run ends at a chunk boundary of the file's time axis.
    std::size_t kn = std::min(nt - k0, run - (t0 + k0) % run);
    std::vector<std::size_t> start(dims_.size(), 0), count(dims_.size(), 1);
    start[static_cast<std::size_t>(pos_time_)] = t0 + k0;
    count[static_cast<std::size_t>(pos_time_)] = kn;
    start[static_cast<std::size_t>(pos_outer_)] = lo;
    count[static_cast<std::size_t>(pos_outer_)] = file_rows;
    if (pos_inner_ >= 0) count[static_cast<std::size_t>(pos_inner_)] = cols;
    const std::size_t values = file_rows * cols * kn;
    // One of the two at a time, so that a band's raw values stay within
    // the doubles import's band budget counts for them.
    if (floats_ ? !raw.d.empty() : !raw.f.empty()) {
      // Swapping with an empty vector gives the memory back, which clear() would not do.
      std::vector<double>().swap(raw.d);
      std::vector<float>().swap(raw.f);
    }
    if (floats_) {
      // Float variables are read as floats, half the memory of doubles; other types go through
      // double.
      raw.f.resize(values);
      file.check(nc_get_vara_float(file.id(), var, start.data(), count.data(), raw.f.data()),
                 "reading variable '" + var_name + "'");
    } else {
      raw.d.resize(values);
      file.read(var, start, count, raw.d.data());
    }
    std::vector<std::size_t> stride(dims_.size(), 1);
    // Distances in the raw block, from the last dimension back. Counts of 60 months, 2 rows and
    // 1440 columns give strides of 2880, 1440 and 1, so st is 2880 and convert takes its blocked
    // path.
    for (std::size_t p = dims_.size() - 1; p > 0; --p) stride[p - 1] = stride[p] * count[p];
    const std::size_t st = stride[static_cast<std::size_t>(pos_time_)];
    const std::size_t so = stride[static_cast<std::size_t>(pos_outer_)];
    const std::size_t si = pos_inner_ >= 0 ? stride[static_cast<std::size_t>(pos_inner_)] : 0;
    const std::size_t cells = band_rows * cols;
    cell_offset.resize(cells);
    for (std::size_t o = 0; o < band_rows; ++o)
      for (std::size_t i = 0; i < cols; ++i)
        cell_offset[o * cols + i] = (outer_at(row0 + o) - lo) * so + inner_at(i) * si;
    // Threads only where each has some 256 thousand values to convert (a
    // sixteenth of that on a pool).
    in_parts(cells, threads, std::max<std::size_t>(64, (std::size_t(1) << 18) / kn),
             [&](std::size_t c0, std::size_t c1) {
               // Parts have separate ranges of cells, so they write to separate stretches of buf
               // and need no lock; the raw values, offsets and factors are just read. The smallest
               // part is counted in cells: for runs of 64 months, 262144 / 64 = 4096 of them.
               if (floats_)
                 convert(raw.f.data(), c0, c1, k0, kn, nt, st, cell_offset.data(),
                         month_factor.data(), buf.data());
               else
                 convert(raw.d.data(), c0, c1, k0, kn, nt, st, cell_offset.data(),
                         month_factor.data(), buf.data());
             },
             pool);
    k0 += kn;
    // Told the months of this band finished so far, not those of the last run; the final call
    // gives nt.
    if (step) step(k0);
  }
}

}  // namespace tgrid::import
