/*
 * Loads a NetCDF export, a result table or a work directory into one plot_source: cells with their
 * extents, a monthly axis, the scale, and two functions that return values by month or by cell.
 * load_source picks the loader and checks the resulting places. Table values are held in memory,
 * while NetCDF values are read on request; in both cases the functions share ownership of what
 * they read from, so it outlives the loader. The order of src.cells must match the order of the
 * values behind them, which is why each loader fills or checks the two side by side.
 */
#include "plot/source.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <memory>
#include <numeric>
#include <tuple>

#include "common/errors.h"
#include "common/geometry.h"
#include "common/result_table.h"
#include "common/tile_check.h"
#include "common/workdir.h"
#include "nc/axes.h"
#include "nc/calendar.h"
#include "nc/netcdf.h"
#include "plot/plot.h"

namespace tgrid {

// Ten significant digits without trailing zeros, so 0.1 prints as "0.1" and not with its binary
// rounding error.
std::string number_text(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.10g", v);
  return buf;
}

namespace {

const float nan_f = std::numeric_limits<float>::quiet_NaN();

// Each cell's values on the common monthly axis, moved out of the table's blocks.
struct table_values {
  // The length of each vector in cells, padded with NaN where a block has no years.
  int months = 0;
  std::vector<std::vector<float>> cells;
};

// Both functions hold the table through their own shared_ptr, so it lives as long as either does.
// Neither checks its argument: step must be below months and c below the number of cells.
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
  // The axis covers the union of the blocks' years: ten years from 1990 and ten from 1995 give
  // 1990 to 2004, or 180 months.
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
    // Pads the front so that index 0 is January of the first year for each cell. In the example
    // above, the block from 1995 gets 60 NaN before its 120 values, and the resize adds 60 NaN
    // after those of the block from 1990.
    v.insert(v.begin(), static_cast<std::size_t>(b.first_year - first) * 12, nan_f);
    v.resize(t->months, nan_f);
    t->cells.push_back(std::move(v));
  }
  src.first = {first, 1};
  src.months = t->months;
  src.interval = blocks[0].interval;
  serve_from_memory(src, t);
}

// An interval of 0 in src means that the data do not state their scale. A stated scale must agree
// with the one asked for, and an unstated one takes it: 3 against --interval 6 throws, 0 becomes
// 6.
void check_interval(plot_source& src, std::optional<int> interval) {
  if (interval && src.interval && *interval != src.interval)
    throw input_error(src.file + ": holds SPEI at " + std::to_string(src.interval) +
                      " months, not --interval " + std::to_string(*interval));
  if (interval && !src.interval) src.interval = *interval;
}

// The table gives places but no extents, so the sizes are worked out from the spacing, and only
// after all cells are in place, because each size depends on the others.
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


// Every later size (the view, its ticks, the cells' extents) follows from the
// places, so a place off the earth is refused before anything is drawn.
void check_axis(const std::string& file, const char* what, const std::vector<double>& v, double lo,
                double hi, const char* index_word) {
  // The negated test catches NaN as well as values out of range. The position in the message
  // counts from 1 when index_word begins with 'c' ("cell") and from 0 for "index" and "station".
  for (std::size_t i = 0; i < v.size(); ++i)
    if (!(v[i] >= lo && v[i] <= hi))
      throw input_error(file + ": " + what + " " + number_text(v[i]) + " (" + index_word + " " +
                        std::to_string(i + (index_word[0] == 'c')) + ") is " +
                        (std::isnan(v[i]) ? std::string("not a number")
                                          : "outside " + number_text(lo) + " to " + number_text(hi)));
}

// Runs after the cells have been sized, since places within range can still give impossible
// extents: longitudes 0 and 500 alone on an axis make cells 500 degrees wide.
void check_places(const plot_source& src) {
  std::vector<double> lon, lat;
  for (const auto& c : src.cells) lon.push_back(c.lon), lat.push_back(c.lat);
  check_axis(src.file, "longitude", lon, min_view_lon, max_view_lon, "cell");
  check_axis(src.file, "latitude", lat, -90, 90, "cell");
  for (const auto& c : src.cells)
    if (!(c.east - c.west <= 360 && c.north - c.south <= 180))
      throw input_error(src.file + ": the cell at " + number_text(c.lon) + "," + number_text(c.lat) +
                        " spans " + number_text(c.east - c.west) + " by " + number_text(c.north - c.south) +
                        " degrees, more than the earth");
}

// The whole text must convert; strtod would read 12.5 out of "12.5E" and stop, which *end reveals.
double parse_coordinate(const std::string& text, const std::filesystem::path& file, long cell) {
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0')
    throw input_error(file.string() + ": cell " + std::to_string(cell) + ": '" + text +
                      "' is not a coordinate");
  return v;
}

// Each axis value's cell, lower and upper edge: halfway to its neighbours,
// mirrored at the ends and where the axis jumps (a grid cut across the
// seam, 0..40 then 340..358) or skips values, so that no cell spans the jump.
std::vector<std::pair<double, double>> cell_spans(const std::vector<double>& c) {
  const std::size_t n = c.size();
  std::vector<std::pair<double, double>> out(n);
  if (n == 1) {
    // A single value has no neighbour to measure against, so its cell is taken as one degree wide.
    out[0] = {c[0] - 0.5, c[0] + 0.5};
    return out;
  }
  std::vector<double> steps;
  for (std::size_t i = 1; i < n; ++i) steps.push_back(std::fabs(c[i] - c[i - 1]));
  std::nth_element(steps.begin(), steps.begin() + static_cast<long>(steps.size() / 2), steps.end());
  // The median step stands for the regular spacing because a few jumps do not move it. For the
  // axis 0, 1, 2, 10, 11 the steps are 1, 1, 8, 1 and the median is 1, so 2 and 10 are not joined.
  const double usual = steps[steps.size() / 2];
  auto joined = [&](std::size_t i) { return std::fabs(c[i + 1] - c[i]) <= 1.5 * usual; };  // i and i + 1
  for (std::size_t i = 0; i < n; ++i) {
    std::optional<double> before, after;  // half the step to each neighbour, signed along the axis
    if (i > 0 && joined(i - 1)) before = (c[i] - c[i - 1]) / 2;
    if (i + 1 < n && joined(i)) after = (c[i + 1] - c[i]) / 2;
    // A missing side copies the other one, and a value cut off on both sides uses half the usual
    // step. In the axis above, 2 has no joined successor and spans 1.5 to 2.5, while 10 has no
    // joined predecessor and spans 9.5 to 10.5.
    double b = before ? *before : after ? *after : usual / 2;
    double a = after ? *after : b;
    // On a falling axis b and a are negative, so min and max put the edges back in order: 10
    // followed by 9 spans 9.5 to 10.5.
    out[i] = {std::min(c[i] - b, c[i] + a), std::max(c[i] - b, c[i] + a)};
  }
  return out;
}

// A regular axis step from the cells' positions on it: the widest span over
// the difference of their indices.
double axis_step(const std::vector<double>& coord, const std::vector<long>& index) {
  // Taking the cells farthest apart spreads the rounding of the coordinates over many steps: 10.0
  // at index 4 and 12.5 at index 9 give 0.5. Needs at least one cell, and returns 0 when all share
  // one index.
  std::size_t lo = 0, hi = 0;
  for (std::size_t i = 0; i < index.size(); ++i) {
    if (index[i] < index[lo]) lo = i;
    if (index[i] > index[hi]) hi = i;
  }
  if (index[hi] == index[lo]) return 0;
  return std::fabs((coord[hi] - coord[lo]) / static_cast<double>(index[hi] - index[lo]));
}

// The geometry import recorded, where the work directory has one.
std::optional<geometry> recorded_geometry(const workdir& wd) {
  // The error_code form of exists does not throw, so a geometry file that cannot be examined
  // counts as absent.
  std::error_code ec;
  if (!fs::exists(wd.geometry(), ec)) return std::nullopt;
  return read_geometry(wd);
}

// The ids import recorded (in the source's station order), one per manifest
// row; none when the source had none.
std::vector<std::string> workdir_station_ids(const workdir& wd, const manifest& m) {
  const std::optional<geometry> g = recorded_geometry(wd);
  if (!g || g->station_ids.empty()) return {};
  const std::vector<std::string>& all = g->station_ids;
  std::vector<std::string> ids;
  // Ids are looked up by the station index each row records, not by the row's position, so the
  // result follows the manifest's order, as src.cells does.
  for (const auto& row : m.rows) {
    long k = row.index.at(0);
    if (k < 0 || k >= static_cast<long>(all.size()))
      throw input_error(wd.manifest().string() + ": cell " + std::to_string(row.cell) + ": station " +
                        std::to_string(k) + " has no id in " + wd.geometry().string());
    ids.push_back(all[k]);
  }
  return ids;
}

// The merged table of the interval, one block per manifest row.
std::vector<result_block> merged_blocks(const fs::path& root, const workdir& wd, const manifest& m,
                                        int interval) {
  const fs::path table = wd.merged_table(interval);
  if (!fs::exists(table))
    throw input_error(root.string() + ": no merged result table " + table.filename().string() +
                      "; run 'tarnovex-grid merge " + root.string() + " --interval " +
                      std::to_string(interval) + "' first");
  auto blocks = read_result_table(table);
  // take_manifest_places pairs rows and blocks by position, so the counts must agree before it
  // runs.
  if (blocks.size() != m.rows.size())
    throw input_error(table.string() + ": " + std::to_string(blocks.size()) +
                      " cells, but the manifest lists " + std::to_string(m.rows.size()));
  return blocks;
}

// The manifest's places, each checked against its block of the table.
void take_manifest_places(plot_source& src, const workdir& wd, const manifest& m,
                          const std::vector<result_block>& blocks, const fs::path& table) {
  for (std::size_t i = 0; i < m.rows.size(); ++i) {
    const auto& row = m.rows[i];
    plot_cell c;
    // The place comes from the manifest's text, which can carry more digits than the table:
    // 10.123456 is kept, and the table's 10.1235 merely has to agree with it within the tolerance.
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
  }
}

// The tiles the table was merged from, where they are still there, by the
// rule merge and export go by.
void check_merged_tiles(const fs::path& root, const workdir& wd, const manifest& m, int interval) {
  std::error_code ec;
  // The run directory of tile 1 stands for them all: without it, the merged table is used with no
  // check of the tiles.
  if (!fs::exists(wd.run_dir(1, interval), ec)) return;
  const workdir_info wi = read_workdir_info(wd);
  std::vector<tile_results> checked;
  for (int t = 1; t <= m.tiles(); ++t) {
    // The results are collected, not just tested one by one, because reference_mismatch compares
    // the tiles with one another.
    checked.push_back(check_tile_results(wd, wi, m, t, interval));
    if (!checked.back().good())
      throw input_error(root.string() + ": tile " + tile_name(t) + ": " +
                        checked.back().problems.front() + "; run and merge it again");
  }
  if (std::string mixed = reference_mismatch(checked); !mixed.empty())
    throw input_error(root.string() + ": " + mixed + "; run them again with one --reference");
}

// Each grid cell drawn between the midpoints to its neighbours on the source's axes.
void size_cells_from_axes(plot_source& src, const workdir& wd, const manifest& m, const geometry& g) {
  // A manifest row's first index is the latitude's position and its second the longitude's; they
  // select the spans below. Row i must belong to cell i, which take_manifest_places has set up.
  const auto late = cell_spans(g.lat.values), lone = cell_spans(g.lon.values);
  for (std::size_t i = 0; i < m.rows.size(); ++i) {
    long li = m.rows[i].index.at(0), lj = m.rows[i].index.at(1);
    if (li < 0 || lj < 0 || li >= static_cast<long>(late.size()) || lj >= static_cast<long>(lone.size()))
      throw input_error(wd.manifest().string() + ": cell " + std::to_string(m.rows[i].cell) +
                        " has no place on the axes of " + wd.geometry().string());
    plot_cell& c = src.cells[i];
    std::tie(c.west, c.east) = lone[lj];
    std::tie(c.south, c.north) = late[li];
    // The longer side, which series_cell uses as the greatest distance it accepts.
    c.size = std::max(c.east - c.west, c.north - c.south);
  }
}

// Without recorded axes, grid cells of the step their indices show; false
// when the cells give no step (a single cell).
bool size_cells_from_indices(plot_source& src, const manifest& m) {
  std::vector<double> lons, lats;
  std::vector<long> lat_i, lon_i;
  for (std::size_t i = 0; i < m.rows.size(); ++i) {
    lons.push_back(src.cells[i].lon);
    lats.push_back(src.cells[i].lat);
    lat_i.push_back(m.rows[i].index.at(0));
    lon_i.push_back(m.rows[i].index.at(1));
  }
  double dx = axis_step(lons, lon_i), dy = axis_step(lats, lat_i);
  // Cells in a single row or column show a step along one axis only, and the other axis borrows
  // it, which makes them square. When neither shows a step, both stay 0 and the caller falls back
  // on spacing.
  if (dx == 0) dx = dy;
  if (dy == 0) dy = dx;
  if (!(dx > 0)) return false;
  for (auto& c : src.cells) {
    c.west = c.lon - dx / 2;
    c.east = c.lon + dx / 2;
    c.south = c.lat - dy / 2;
    c.north = c.lat + dy / 2;
    c.size = std::max(dx, dy);
  }
  return true;
}

// Joins the merged table's values with the manifest's places. take_blocks moves the values out but
// leaves each block's coordinates, which take_manifest_places still needs for its comparison.
plot_source load_workdir(const std::filesystem::path& root, std::optional<int> interval) {
  // The scale selects which merged table to open, so nothing can be loaded without it.
  if (!interval)
    throw usage_error("a work directory needs --interval K (the SPEI scale to plot)");
  workdir wd = open_workdir(root);
  keyvalues info = read_keyvalues(wd.info());
  manifest m = read_manifest(wd.manifest());
  plot_source src;
  const fs::path table = wd.merged_table(*interval);
  src.file = table.string();
  auto blocks = merged_blocks(root, wd, m, *interval);
  take_blocks(src, blocks, table);
  check_interval(src, interval);
  take_manifest_places(src, wd, m, blocks, table);
  check_merged_tiles(root, wd, m, *interval);
  const std::string kind = info.get_or("kind", "");
  // Grid cells are sized from the best information there is: the recorded axes, then the step
  // their indices show, then, if both fail, the spacing as for stations.
  if (kind == "grid" && m.index_names.size() == 2) {
    if (std::optional<geometry> g = recorded_geometry(wd)) {
      size_cells_from_axes(src, wd, m, *g);
      return src;
    }
    if (size_cells_from_indices(src, m)) return src;
  }
  // Anything other than "grid" counts as stations, a missing kind included.
  src.stations = kind != "grid";
  if (src.stations && m.index_names == std::vector<std::string>{"station"})
    src.station_ids = workdir_station_ids(wd, m);
  size_cells_from_spacing(src.cells);
  return src;
}

// Classic files begin with "CDF" and NetCDF-4 files with the HDF5 signature. A file that cannot be
// opened or is shorter than four bytes yields too few characters and gives false.
bool is_netcdf(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  char magic[4] = {};
  in.read(magic, 4);
  if (in.gcount() < 4) return false;
  return (magic[0] == 'C' && magic[1] == 'D' && magic[2] == 'F') ||
         (magic[0] == '\x89' && magic[1] == 'H' && magic[2] == 'D' && magic[3] == 'F');
}

using nc::axis_role;

// The stations' ids: the variable of strings over the station dimension that
// says cf_role = "timeseries_id", or else the first such variable.
std::vector<std::string> station_ids(const nc::file& f, int station_dim) {
  std::optional<int> found;
  for (int v : f.variables()) {
    std::vector<int> vd = f.variable_dims(v);
    nc_type t = f.variable_type(v);
    // Strings are stored either as one NC_STRING per station or as a character matrix whose second
    // dimension is the text length; in both, the station dimension comes first.
    bool strings = (t == NC_STRING && vd.size() == 1) || (t == NC_CHAR && vd.size() == 2);
    if (!strings || vd[0] != station_dim) continue;
    if (f.text_attribute(v, "cf_role").value_or("") == "timeseries_id") {
      found = v;
      break;
    }
    if (!found) found = v;
  }
  // Empty ids make series_cell refuse --station and point to --at.
  if (!found) return {};
  return f.read_strings(*found);
}

// Reads as double and narrows to float. nc_values holds its fill and missing values narrowed the
// same way, so the equality tests in clean compare like with like.
std::vector<float> read_floats(const nc::file& f, int var, const std::vector<std::size_t>& start,
                               const std::vector<std::size_t>& count) {
  std::size_t n = 1;
  for (std::size_t c : count) n *= c;
  std::vector<double> d(n);
  if (n) f.read(var, start, count, d.data());
  return std::vector<float>(d.begin(), d.end());
}

// An attribute that is present but empty is treated as absent, so the callers' defaults apply.
std::optional<double> first_number(const nc::file& f, int var, const std::string& att) {
  auto v = f.number_attribute(var, att);
  if (!v || v->empty()) return std::nullopt;
  return v->front();
}

// What is needed to read values after loading has ended. find_layout fills shape and time_pos,
// read_packing_and_scale the fill and scale members, and the take_ functions add one cell_offset
// for each cell they add to src.cells.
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

  // Fill values are compared before unpacking because they are given in stored units: with a scale
  // of 0.01 and a fill of -9999, a stored -9999 becomes NaN and a stored 150 becomes 1.5. The 1e20
  // limit also catches netCDF's default float fill, about 9.97e36, when no attribute names it.
  float clean(float v) const {
    if (std::isnan(v) || (has_fill && v == fill) || (has_missing && v == missing) ||
        std::fabs(v) >= 1e20f)
      return nan_f;
    return static_cast<float>(v * scale + offset);
  }
  // Reads n consecutive steps from t, with every other dimension in full; t + n must not pass the
  // end of the time dimension.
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
  // at lists the indices of the other dimensions in storage order. For a shape of (24, 3, 4) with
  // time first, {2, 1} gives 2 and then 2 * 4 + 1 = 9.
  std::size_t off = 0;
  for (std::size_t d = 0, k = 0; d < shape.size(); ++d) {
    if (static_cast<int>(d) == time_pos) continue;
    off = off * shape[d] + at[k++];
  }
  return off;
}

// The file sits behind a shared_ptr because the value functions made later keep reading from it.
// When the variable is missing, the message lists those the file does have.
std::shared_ptr<nc_values> open_spei_variable(const std::filesystem::path& file) {
  auto nc = std::make_shared<nc::file>(nc::file::open(file));
  auto var = nc->find_variable("spei");
  if (!var) {
    std::string list;
    for (int v : nc->variables()) list += (list.empty() ? "" : ", ") + nc->variable_name(v);
    throw input_error(file.string() + ": no variable 'spei' (variables: " +
                      (list.empty() ? "none" : list) + ")");
  }
  auto values = std::make_shared<nc_values>();
  values->nc = nc;
  values->var = *var;
  return values;
}

// Where the time, latitude, longitude or station dimension stands among the
// variable's dimensions (-1: none).
struct spei_layout {
  std::vector<int> dims;
  int time_pos = -1, lat_pos = -1, lon_pos = -1, station_pos = -1;
  std::optional<int> time_var;
  bool grid = false;
};

spei_layout find_layout(nc_values& values, const std::string& name) {
  const nc::file& nc = *values.nc;
  spei_layout l;
  l.dims = nc.variable_dims(values.var);
  for (std::size_t d = 0; d < l.dims.size(); ++d) {
    values.shape.push_back(nc.dim_length(l.dims[d]));
    auto cv = nc.coordinate_variable(l.dims[d]);
    // A dimension without a coordinate variable, or with one of no known role, is taken as the
    // station dimension.
    axis_role k = cv ? nc::axis_role_of(nc, *cv) : axis_role::none;
    int pos = static_cast<int>(d);
    if (k == axis_role::time) l.time_pos = pos, l.time_var = cv;
    else if (k == axis_role::latitude) l.lat_pos = pos;
    else if (k == axis_role::longitude) l.lon_pos = pos;
    else l.station_pos = pos;
  }
  // Three dimensions with three positions set mean that each role occurs exactly once, in whatever
  // order; the same holds for two dimensions in the station case. A found time position also means
  // time_var is set, which load_netcdf relies on when it dereferences it.
  l.grid = l.dims.size() == 3 && l.time_pos >= 0 && l.lat_pos >= 0 && l.lon_pos >= 0;
  bool stations = l.dims.size() == 2 && l.time_pos >= 0 && l.station_pos >= 0;
  if (!l.grid && !stations)
    throw input_error(name + ": variable 'spei' is neither (time, lat, lon) nor (time, station)");
  values.time_pos = l.time_pos;
  return l;
}

// The first month and the count of months; the steps must follow one another by a month.
void read_months(plot_source& src, const nc::file& nc, int time_var, std::size_t steps,
                 const std::string& name) {
  // Comes first because times[0] is read below.
  if (steps == 0) throw input_error(name + ": variable 'spei' has no time steps");
  const std::string time_name = nc.variable_name(time_var);
  auto cal = cf::parse_calendar(nc.text_attribute(time_var, "calendar").value_or(""));
  if (!cal)
    throw input_error(name + ": variable '" + time_name + "': calendar '" +
                      nc.text_attribute(time_var, "calendar").value_or("") + "' is not a CF calendar");
  std::string why;
  auto units = cf::parse_time_units(nc.text_attribute(time_var, "units").value_or(""), *cal, why);
  if (!units) throw input_error(name + ": variable '" + time_name + "': " + why);
  // The day is dropped, so a stamp anywhere inside a month counts as that month.
  auto month_of = [&](double v) {
    cf::date d = cf::date_of_value(*cal, *units, v);
    return year_month{d.year, d.month};
  };
  std::vector<double> times = nc.read_all(time_var);
  src.first = month_of(times[0]);
  // Comparing month indices refuses gaps, repeats and reversed steps alike, across year ends too:
  // 2000-12 is 24011 and 2001-01 is 24012. The value functions depend on this, since they take a
  // step as the number of months from the first.
  for (std::size_t t = 1; t < times.size(); ++t)
    if (month_of(times[t]).index() != src.first.index() + static_cast<int>(t))
      throw input_error(name + ": variable '" + time_name + "': step " + std::to_string(t + 1) + " (" +
                        month_text(month_of(times[t])) + ") does not follow " +
                        month_text(month_of(times[t - 1])) + " by one month");
  src.months = static_cast<int>(steps);
}

// Fill values and packing of the variable, and its scale: from scale_months,
// or else from export's default name, speiKK.nc.
void read_packing_and_scale(plot_source& src, nc_values& values, const std::filesystem::path& file) {
  const nc::file& nc = *values.nc;
  const int var = values.var;
  if (auto f = first_number(nc, var, "_FillValue")) values.fill = static_cast<float>(*f), values.has_fill = true;
  if (auto f = first_number(nc, var, "missing_value")) values.missing = static_cast<float>(*f), values.has_missing = true;
  values.scale = first_number(nc, var, "scale_factor").value_or(1);
  values.offset = first_number(nc, var, "add_offset").value_or(0);
  if (auto k = first_number(nc, var, "scale_months")) src.interval = static_cast<int>(*k);
  // Zero still means that the scale is unknown, and only then is the file name consulted.
  if (src.interval) return;
  std::string base = file.filename().string();
  // "spei" and ".nc" take 7 characters, the rest should be one or two digits. "spei12.nc" has 9
  // characters, so digits is 2 and the first non-digit must stand at position 6; "spei.nc" leaves
  // none and the scale stays 0.
  std::size_t digits = base.size() > 7 ? base.size() - 7 : 0;
  if (base.size() > 7 && base.compare(0, 4, "spei") == 0 && base.compare(base.size() - 3, 3, ".nc") == 0 &&
      base.find_first_not_of("0123456789", 4) == 4 + digits && digits <= 2)
    src.interval = std::stoi(base.substr(4, digits));
}

// Which of the grid's points ever have an index: the whole variable is read
// once to tell cells from points that never have one.
std::vector<char> points_with_an_index(const nc_values& values, const std::vector<std::size_t>& offset,
                                       std::size_t steps, const std::string& name) {
  const std::size_t points = offset.size();
  std::vector<char> keep(points, 0);
  // Reading twelve months at a time limits the memory to twelve maps, however long the record.
  const std::size_t per = 12;
  // Progress is shown just for large variables and when standard error is a terminal, so logs stay
  // free of carriage returns.
  const bool progress = isatty(2) && steps * points > 50'000'000;
  for (std::size_t t = 0; t < steps; t += per) {
    if (progress)
      std::fprintf(stderr, "\rtarnovex-grid plot: %s: finding the cells with an index, %zu%%",
                   name.c_str(), t * 100 / steps);
    // The last portion may be shorter: 30 steps are read as 12, 12 and 6.
    std::size_t n = std::min(per, steps - t);
    std::vector<float> s = values.slab(t, n);
    for (std::size_t k = 0; k < n; ++k)
      for (std::size_t p = 0; p < points; ++p)
        if (!keep[p] && !std::isnan(values.clean(s[k * points + offset[p]]))) keep[p] = 1;
  }
  // Clears the progress line so that the next message starts on an empty one.
  if (progress) std::fprintf(stderr, "\r\033[K");
  return keep;
}

// Makes a cell of each grid point that is kept, latitude by latitude, whatever order the file
// stores the two axes in.
void take_grid_cells(plot_source& src, nc_values& values, const spei_layout& l, bool all_grid_points,
                     const std::string& name) {
  const nc::file& nc = *values.nc;
  std::vector<double> lat = nc.read_all(*nc.coordinate_variable(l.dims[l.lat_pos]));
  std::vector<double> lon = nc.read_all(*nc.coordinate_variable(l.dims[l.lon_pos]));
  // The axes are checked before cell_spans, so a NaN never reaches its median.
  check_axis(name, "latitude", lat, -90, 90, "index");
  check_axis(name, "longitude", lon, min_view_lon, max_view_lon, "index");
  const auto late = cell_spans(lat), lone = cell_spans(lon);
  const std::size_t points = lat.size() * lon.size();
  // offset is indexed by latitude and then longitude, while its values follow the file's order;
  // the two index lists below put the dimension stored first in front.
  std::vector<std::size_t> offset(points);
  for (std::size_t i = 0; i < lat.size(); ++i)
    for (std::size_t j = 0; j < lon.size(); ++j)
      offset[i * lon.size() + j] = slab_offset(values.shape, l.time_pos,
                                               l.lat_pos < l.lon_pos ? std::vector<std::size_t>{i, j}
                                                                     : std::vector<std::size_t>{j, i});
  // Keeping all points avoids reading the whole variable, which plot_series asks for and plot_map
  // does not.
  const std::vector<char> keep = all_grid_points
                                     ? std::vector<char>(points, 1)
                                     : points_with_an_index(values, offset, values.shape[l.time_pos], name);
  for (std::size_t i = 0; i < lat.size(); ++i)
    for (std::size_t j = 0; j < lon.size(); ++j) {
      const std::size_t p = i * lon.size() + j;
      if (!keep[p]) continue;
      plot_cell c;
      c.lon = lon[j];
      c.lat = lat[i];
      std::tie(c.west, c.east) = lone[j];
      std::tie(c.south, c.north) = late[i];
      c.size = std::max(c.east - c.west, c.north - c.south);
      src.cells.push_back(c);
      // Pushed together with the cell, so entry k of both vectors describes the same point even
      // when others were skipped.
      values.cell_offset.push_back(offset[p]);
    }
}

// Finds the coordinates by their role among the one-dimensional variables over the station
// dimension; the first of each role is used.
void take_station_cells(plot_source& src, nc_values& values, const spei_layout& l, const std::string& name) {
  const nc::file& nc = *values.nc;
  const int station_dim = l.dims[l.station_pos];
  std::optional<int> lat_var, lon_var;
  for (int v : nc.variables()) {
    std::vector<int> vd = nc.variable_dims(v);
    if (vd.size() != 1 || vd[0] != station_dim) continue;
    axis_role k = nc::axis_role_of(nc, v);
    if (k == axis_role::latitude && !lat_var) lat_var = v;
    if (k == axis_role::longitude && !lon_var) lon_var = v;
  }
  if (!lat_var || !lon_var)
    throw input_error(name + ": no latitude and longitude variables of dimension '" +
                      nc.dim_name(station_dim) + "'");
  std::vector<double> lat = nc.read_all(*lat_var), lon = nc.read_all(*lon_var);
  check_axis(name, "latitude", lat, -90, 90, "station");
  check_axis(name, "longitude", lon, min_view_lon, max_view_lon, "station");
  for (std::size_t s = 0; s < lat.size(); ++s) {
    plot_cell c;
    c.lon = lon[s];
    c.lat = lat[s];
    src.cells.push_back(c);
    // With time taken out, the station dimension is the only one left, so the offset is the
    // station's number.
    values.cell_offset.push_back(s);
  }
  src.stations = true;
  src.station_ids = station_ids(nc, station_dim);
  size_cells_from_spacing(src.cells);
}

// The maps' and the series' values read from the file as they are asked for.
void serve_from_file(plot_source& src, std::shared_ptr<nc_values> values) {
  // One step gives one slab, which cell_offset indexes directly; the output follows the order of
  // src.cells.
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
    // Undoes slab_offset from the last dimension to the first: offset 9 in a shape of (24, 3, 4)
    // gives 9 % 4 = 1, then 2 % 3 = 2, so start becomes (0, 2, 1). The count is 1 everywhere
    // except along time, which is read in full.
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
}

// The order matters: find_layout supplies the time variable for read_months, and the packing must
// be known before take_grid_cells, whose scan for an index calls clean. check_interval comes ahead
// of that scan so that a wrong --interval fails early.
plot_source load_netcdf(const std::filesystem::path& file, std::optional<int> interval,
                        bool all_grid_points) {
  const std::string name = file.string();
  std::shared_ptr<nc_values> values = open_spei_variable(file);
  plot_source src;
  src.file = name;
  const spei_layout l = find_layout(*values, name);
  read_months(src, *values->nc, *l.time_var, values->shape[l.time_pos], name);
  read_packing_and_scale(src, *values, file);
  check_interval(src, interval);
  if (l.grid) take_grid_cells(src, *values, l, all_grid_points, name);
  else take_station_cells(src, *values, l, name);
  // Happens when none of a grid's points ever has an index, or when the station dimension is
  // empty.
  if (src.cells.empty()) throw input_error(name + ": no cells with an index");
  serve_from_file(src, values);
  return src;
}

}  // namespace

// Gives all cells one square size, the median distance to the nearest other cell, for sources that
// record no extents. Sorting by longitude lets the search for each neighbour look outward from a
// cell and stop early instead of comparing all pairs.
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
      // Cells at the same place are passed over, since a distance of 0 would pull the median down
      // and shrink the mark to nothing.
      if (dx == 0 && dy == 0) return;
      best = std::min(best, std::hypot(dx, dy));
      cheb = std::min(cheb, std::max(dx, dy));
    };
    // Once the longitude difference alone reaches the best distance, no farther cell can be
    // nearer. The same stop holds for the larger-of-dx-and-dy distance, whose minimum never
    // exceeds the straight-line one.
    for (std::size_t j = k + 1; j < n && cells[order[j]].lon - a.lon < best; ++j) visit(j);
    // j-- > 0 tests before it decrements, so the unsigned index does not wrap inside the body when
    // it reaches 0.
    for (std::size_t j = k; j-- > 0 && a.lon - cells[order[j]].lon < best;) visit(j);
  }
  std::vector<double> finite;
  for (double d : nearest)
    if (d < inf) finite.push_back(d);
  // Stays at one degree for a single cell or when all cells share one place.
  double side = 1;
  if (!finite.empty()) {
    std::nth_element(finite.begin(), finite.begin() + static_cast<long>(finite.size() / 2), finite.end());
    side = finite[finite.size() / 2];
    // To the four decimals the result tables keep: an export and its table draw alike.
    side = std::max(1e-4, std::round(side * 1e4) / 1e4);
  }
  for (std::size_t i = 0; i < n; ++i) {
    plot_cell& c = cells[i];
    c.west = c.lon - side / 2;
    c.east = c.lon + side / 2;
    c.south = c.lat - side / 2;
    c.north = c.lat + side / 2;
    c.size = side;
    // Below side / 2, the neighbour's centre lies inside this cell's square, and the cell gets a
    // smaller mark. With a side of 0.5, a neighbour at 0.1 gives 0.07, and one at 0.2 gives 0.125,
    // where the quarter side is the limit.
    if (chebyshev[i] < side / 2) c.mark = std::min(0.7 * chebyshev[i], 0.25 * side);
  }
}

// Tests for a directory first, then for existence, then for the file's kind, so that each loader
// gets a path of the sort it expects. all_grid_points affects NetCDF grids alone.
plot_source load_source(const std::filesystem::path& source, std::optional<int> interval,
                        bool all_grid_points) {
  std::error_code ec;
  plot_source src;
  if (fs::is_directory(source, ec)) src = load_workdir(source, interval);
  else if (!fs::exists(source, ec)) throw input_error(source.string() + ": no such file or directory");
  // A .nc that is no NetCDF gets netCDF's own reason, not a result table's.
  else if (is_netcdf(source) || source.extension() == ".nc") src = load_netcdf(source, interval, all_grid_points);
  else src = load_table(source, interval);
  // Applied to all three kinds of source, after their cells have places and extents.
  check_places(src);
  return src;
}

}  // namespace tgrid
