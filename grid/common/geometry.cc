/*
 * Converts a geometry to the key-value text of geometry.txt and back. geometry_text and
 * read_geometry are mirror images that share the keys of write_axis and read_axis, so a key
 * changed on one side must change on the other. Reading checks the lists against each other and
 * against the recorded counts, and stops with an input_error that names the file. The numeric part
 * in the middle tells evenly spaced from Gaussian axes, which read_geometry needs when the file
 * records no grid type.
 */
#include "common/geometry.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "common/errors.h"
#include "common/text.h"

namespace tgrid {

namespace {

constexpr double pi = 3.14159265358979323846;

// 9 significant digits bring back any 32-bit float exactly and 17 any double. Fewer would shift
// coordinates between writing and reading; 17 for a float would just show digits of its conversion
// to double.
std::string exact_text(double v, nc_type type) {
  char buf[64];
  std::snprintf(buf, sizeof buf, type == NC_FLOAT ? "%.9g" : "%.17g", v);
  return buf;
}

std::string list_text(const std::vector<double>& v, nc_type type) {
  std::string s;
  for (double x : v) {
    if (!s.empty()) s += ' ';
    s += exact_text(x, type);
  }
  return s;
}

std::vector<double> numbers(const std::string& text, const fs::path& file, const std::string& key) {
  std::vector<double> v;
  if (!number_list(text, v))
    throw input_error(file.string() + ": '" + key + "' holds a value that is not a number");
  return v;
}

// A name kept for the output must be one netCDF accepts and a line can hold.
std::string name_value(const keyvalues& kv, const std::string& key, const std::string& fallback,
                       const fs::path& file) {
  std::string s = kv.get_or(key, fallback);
  if (s.empty()) throw input_error(file.string() + ": '" + key + "' is empty");
  // Bytes from 0x80 up pass, so UTF-8 names are kept; the unsigned type stops them from comparing
  // as negative. The fallback goes through the same tests as a value from the file.
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f || c == '/')
      throw input_error(file.string() + ": '" + key + "' is not a NetCDF name: '" + s + "'");
  return s;
}

std::size_t count_value(const keyvalues& kv, const std::string& key, const fs::path& file) {
  std::string text = kv.get(key, file);
  char* end = nullptr;
  unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  // strtoull takes a minus sign and wraps the value around, so "-1" would otherwise become a huge
  // count.
  if (text.empty() || *end != '\0' || text[0] == '-')
    throw input_error(file.string() + ": '" + key + "' is not a count: '" + text + "'");
  return static_cast<std::size_t>(v);
}

// Fills everything but a.dim, which read_geometry sets, since it depends on whether the file
// describes a grid or stations.
void read_axis(const keyvalues& kv, const std::string& key, geo_axis& a, const fs::path& file) {
  a.name = name_value(kv, key + "_name", key, file);
  const std::string type = kv.get_or(key + "_type", "double");
  if (type != "double" && type != "float")
    throw input_error(file.string() + ": '" + key + "_type' is '" + type + "', not float or double");
  a.type = type == "float" ? NC_FLOAT : NC_DOUBLE;
  a.values = numbers(kv.get(key, file), file, key);
  // The name decides whether an axis has bounds. Once it is there the values are required, and 96
  // latitudes need 192 of them.
  if (kv.has(key + "_bounds_name")) {
    a.bounds_name = name_value(kv, key + "_bounds_name", "", file);
    a.bounds = numbers(kv.get(key + "_bounds", file), file, key + "_bounds");
    if (a.bounds.size() != 2 * a.values.size())
      throw input_error(file.string() + ": '" + key + "_bounds' holds " +
                        std::to_string(a.bounds.size()) + " values for " +
                        std::to_string(a.values.size()) + " " + key + " values (2 each)");
  }
}

void write_axis(keyvalues& kv, const std::string& key, const geo_axis& a) {
  kv.set(key + "_name", a.name);
  kv.set(key + "_type", a.type == NC_FLOAT ? "float" : "double");
  kv.set(key, list_text(a.values, a.type));
  // Bounds are written together with their name or not at all, as read_axis expects, and with the
  // digits of the axis's own type.
  if (!a.bounds_name.empty()) {
    kv.set(key + "_bounds_name", a.bounds_name);
    kv.set(key + "_bounds", list_text(a.bounds, a.type));
  }
}

// Fewer than three values have at most one step and count as even. A descending axis passes too,
// because the mean step is then negative. Longitudes that wrap, such as 358, 359, 0, do not: the
// mean step is -179 while the first step is 1.
bool evenly_spaced(const std::vector<double>& v) {
  if (v.size() < 3) return true;
  const double step = (v.back() - v.front()) / static_cast<double>(v.size() - 1);
  // A step of 0.5 allows a deviation of 5e-5; for steps below 0.2 the fixed 2e-5 is the larger and
  // applies.
  const double tol = std::max(1e-4 * std::fabs(step), 2e-5);
  for (std::size_t i = 1; i < v.size(); ++i)
    if (std::fabs(v[i] - v[i - 1] - step) > tol) return false;
  return true;
}

// The latitudes of the Gaussian grid with n of them, north to south: the
// arcsines of the roots of the Legendre polynomial of degree n.
std::vector<double> gaussian_latitudes(std::size_t n) {
  std::vector<double> lat(n);
  // The roots lie symmetrically about zero, so the northern half is computed and mirrored. With an
  // odd n the last pass is the equator, where both assignments hit the same element.
  for (std::size_t i = 0; i < (n + 1) / 2; ++i) {
    // A starting point close enough to root i for Newton's method to settle on that root and not
    // on a neighbour. For n = 2 and i = 0 it is cos(0.3 pi) = 0.588; the root is 0.577, which
    // gives latitude 35.26 and its mirror -35.26.
    double x = std::cos(pi * (static_cast<double>(i) + 0.75) / (static_cast<double>(n) + 0.5));
    for (int it = 0; it < 100; ++it) {
      double p0 = 1, p1 = x;
      // The three-term recurrence climbs from degrees 0 and 1; after the loop p1 is the polynomial
      // of degree n at x and p0 that of degree n - 1. The derivative below needs both.
      for (std::size_t k = 2; k <= n; ++k) {
        double p2 = ((2.0 * static_cast<double>(k) - 1) * x * p1 - (static_cast<double>(k) - 1) * p0) /
                    static_cast<double>(k);
        p0 = p1;
        p1 = p2;
      }
      double dp = static_cast<double>(n) * (x * p1 - p0) / (x * x - 1);
      double dx = p1 / dp;
      x -= dx;
      // The cap of 100 rounds ends the loop even if rounding keeps the correction above this
      // limit.
      if (std::fabs(dx) < 1e-15) break;
    }
    lat[i] = std::asin(x) * 180 / pi;
    lat[n - 1 - i] = -lat[i];
  }
  return lat;
}

// Accepts either direction: the computed latitudes run north to south, so a south-first axis is
// compared from the far end. Each value may be off by 1e-3 degrees, which leaves room for
// coordinates stored with few decimals.
bool gaussian(const std::vector<double>& lat) {
  const std::size_t n = lat.size();
  if (n < 2) return false;
  const auto g = gaussian_latitudes(n);
  const bool north_first = lat.front() > lat.back();
  for (std::size_t i = 0; i < n; ++i)
    if (std::fabs(lat[i] - g[north_first ? i : n - 1 - i]) > 1e-3) return false;
  return true;
}

}  // namespace

// These words are stored in geometry.txt and matched again by read_geometry, so changing one makes
// existing files unreadable. The return after the switch serves a value outside the enumerators.
std::string grid_type_name(grid_type t) {
  switch (t) {
    case grid_type::lonlat: return "lonlat";
    case grid_type::gaussian: return "gaussian";
    case grid_type::irregular: return "irregular";
    case grid_type::stations: return "stations";
  }
  return "lonlat";
}

// The cheap even test comes first, and the Gaussian latitudes are computed only if it fails.
// Uneven longitudes make the grid irregular whatever its latitudes are. Two latitudes count as
// even, so such a grid is lonlat when its longitudes are even.
grid_type classify_grid(const std::vector<double>& lat, const std::vector<double>& lon) {
  const bool lon_even = evenly_spaced(lon);
  if (lon_even && evenly_spaced(lat)) return grid_type::lonlat;
  if (lon_even && gaussian(lat)) return grid_type::gaussian;
  return grid_type::irregular;
}

// Stations keep lat and lon as parallel lists, one entry each per station, so the inner length is
// 1 and cells() gives n, not n * n. A grid of 96 latitudes by 192 longitudes with lat_outer has
// outer length 96 and inner length 192.
std::size_t geometry::outer_length() const {
  if (stations) return lat.values.size();
  return lat_outer ? lat.values.size() : lon.values.size();
}

std::size_t geometry::inner_length() const {
  if (stations) return 1;
  return lat_outer ? lon.values.size() : lat.values.size();
}

std::string geometry_text(const geometry& g) {
  keyvalues kv;
  kv.set("kind", g.stations ? "stations" : "grid");
  if (g.stations) {
    kv.set("station_dim", g.lat.dim);
    // The counts here and below repeat the list lengths on purpose: read_geometry compares them
    // and so notices a list that lost values.
    kv.set("stations", std::to_string(g.lat.values.size()));
  } else {
    kv.set("cell_order", g.lat_outer ? "lat lon" : "lon lat");
    kv.set("lat_count", std::to_string(g.lat.values.size()));
    kv.set("lon_count", std::to_string(g.lon.values.size()));
  }
  kv.set("grid_type", grid_type_name(g.type));
  write_axis(kv, "lat", g.lat);
  write_axis(kv, "lon", g.lon);
  if (!g.lat.bounds_name.empty() || !g.lon.bounds_name.empty()) kv.set("bounds_dim", g.bounds_dim);
  kv.set("time_dim", g.time_dim);
  if (g.stations && !g.station_ids.empty()) {
    std::string ids;
    for (std::size_t i = 0; i < g.station_ids.size(); ++i) {
      std::string id = g.station_ids[i];
      // The tab separates the ids and a line break would split the entry. One blank per character
      // keeps the number of ids unchanged, but the id "A<tab>B" reads back as "A B".
      for (char& c : id)
        if (c == '\t' || c == '\n' || c == '\r') c = ' ';
      if (i) ids += '\t';
      ids += id;
    }
    kv.set("station_id_name", g.station_id_name);
    kv.set("station_id", ids);
  }
  kv.set("calendar", g.calendar);
  return "# The source's axes as export restores them: exact values, source order\n" + kv.text();
}

geometry read_geometry(const workdir& w) {
  const fs::path file = w.geometry();
  std::error_code ec;
  // With ec given, exists() does not throw; a path that cannot be examined is reported as missing
  // too.
  if (!fs::exists(file, ec))
    throw input_error(file.string() + ": missing; export needs the source's geometry, which "
                      "'tarnovex-grid import' writes");
  keyvalues kv = read_keyvalues(file);
  geometry g;
  const std::string kind = kv.get("kind", file);
  if (kind != "grid" && kind != "stations")
    throw input_error(file.string() + ": kind '" + kind + "' is neither grid nor stations");
  g.stations = kind == "stations";
  read_axis(kv, "lat", g.lat, file);
  read_axis(kv, "lon", g.lon, file);
  g.time_dim = name_value(kv, "time_dim", "time", file);
  g.bounds_dim = name_value(kv, "bounds_dim", "bnds", file);
  g.calendar = kv.get_or("calendar", "standard");
  // Older work directories did not record the grid type: it follows from the axes.
  const std::string type = kv.get_or(
      "grid_type", grid_type_name(g.stations ? grid_type::stations
                                             : classify_grid(g.lat.values, g.lon.values)));
  bool known = false;
  // A recorded type is matched by name and then believed; it is not compared with what
  // classify_grid would say about the axes.
  for (grid_type t : {grid_type::lonlat, grid_type::gaussian, grid_type::irregular, grid_type::stations})
    if (type == grid_type_name(t)) g.type = t, known = true;
  // Stations must agree both ways: kind "grid" with type "stations" is refused, and so is kind
  // "stations" with a grid's type.
  if (!known || (g.type == grid_type::stations) != g.stations)
    throw input_error(file.string() + ": grid_type '" + type + "' does not fit kind '" + kind + "'");
  if (g.stations) {
    g.lat.dim = g.lon.dim = name_value(kv, "station_dim", "station", file);
    // The two lists are paired by position, so one missing value would give later stations a wrong
    // coordinate.
    if (g.lat.values.size() != g.lon.values.size())
      throw input_error(file.string() + ": 'lat' and 'lon' hold different numbers of stations");
    // The count is optional: files without the key are read, and the check applies when it is
    // there.
    if (kv.has("stations") && count_value(kv, "stations", file) != g.lat.values.size())
      throw input_error(file.string() + ": 'stations' says " + kv.get("stations", file) +
                        " where 'lat' holds " + std::to_string(g.lat.values.size()));
    if (kv.has("station_id")) {
      g.station_id_name = name_value(kv, "station_id_name", "station_id", file);
      g.station_ids = split_tabs(kv.get("station_id", file));
      // Ids belong to stations by position as well, hence exactly one per station, empty ones
      // included.
      if (g.station_ids.size() != g.lat.values.size())
        throw input_error(file.string() + ": 'station_id' holds " +
                          std::to_string(g.station_ids.size()) + " names for " +
                          std::to_string(g.lat.values.size()) + " stations");
    }
  } else {
    // On a grid each axis takes its dimension name from its coordinate variable; the file has no
    // separate key for it.
    g.lat.dim = g.lat.name;
    g.lon.dim = g.lon.name;
    const std::string order = kv.get_or("cell_order", "lat lon");
    if (order != "lat lon" && order != "lon lat")
      throw input_error(file.string() + ": cell_order '" + order + "' is neither 'lat lon' nor 'lon lat'");
    g.lat_outer = order == "lat lon";
    for (const char* key : {"lat", "lon"}) {
      const std::string count = std::string(key) + "_count";
      // The second letter tells "lat" from "lon".
      const auto& a = key[1] == 'a' ? g.lat : g.lon;
      if (kv.has(count) && count_value(kv, count, file) != a.values.size())
        throw input_error(file.string() + ": '" + count + "' says " + kv.get(count, file) +
                          " where '" + key + "' holds " + std::to_string(a.values.size()));
    }
  }
  return g;
}

}  // namespace tgrid
