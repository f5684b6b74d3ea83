/*
 * Checks that what goes into a NetCDF file or a geometry text comes back unchanged. The value
 * tests run through round_trip, which hands bands to a spei_writer, commits, reopens the file and
 * looks up each value at the position computed for it. Two further tests look at the directory:
 * what remains when a writer is never committed, and what a new writer does with files left by
 * others. The Geometry tests send a geometry through text and read_geometry, spoil single lines of
 * that text, and check how axes are classed. Each test that writes files has its own temporary
 * directory.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <numeric>

#include "common/errors.h"
#include "common/geometry.h"
#include "export/writer.h"
#include "export/writer_fixture.h"
#include "nc/netcdf.h"
#include "support/scratch.h"

namespace tgrid {
namespace {

namespace fs = std::filesystem;

// A value for each (outer row, inner cell, month); NaN for some cells.
float value_at(std::size_t row, std::size_t i, std::size_t m) {
  // The choice does not depend on m, so a cell is missing in all its months or in none: row 1,
  // cell 5 gives 7 + 15 = 22, a multiple of 11.
  if ((row * 7 + i * 3) % 11 == 0) return std::nanf("");
  return static_cast<float>(row) + static_cast<float>(i) * 1e-3f + static_cast<float>(m) * 1e-6f;
}

// Writes every row in bands of uneven sizes, reads the file back and checks
// each value (and flag, with `flag_of`) at its place of (time, lat, lon) or
// (time, station).
using value_fn = float (*)(std::size_t row, std::size_t i, std::size_t m);
using flag_fn = std::uint8_t (*)(std::size_t row, std::size_t i, std::size_t m);
// Expected values are computed again while checking instead of being kept, so value_of and flag_of
// must give the same answer for the same arguments. They are plain function pointers, which a
// lambda without captures converts to. A failed ASSERT leaves only this function; the calling test
// goes on.
void round_trip(const geometry& g, int years, bool classic, value_fn value_of = value_at,
                flag_fn flag_of = nullptr) {
  scoped_temp_dir s("writer_test");
  exporter::output_spec spec;
  spec.geo = g;
  spec.first_year = 1991;
  spec.years = years;
  spec.interval = 3;
  spec.classic = classic;
  spec.flags = flag_of != nullptr;
  const fs::path out = s.dir / "spei03.nc";
  const std::size_t nt = 12 * static_cast<std::size_t>(years), outer = g.outer_length(),
                    inner = g.inner_length();
  {
    exporter::spei_writer w(out, spec);
    std::function<std::uint8_t(std::size_t, std::size_t, std::size_t)> flag;
    if (flag_of) flag = flag_of;
    // The callback looks for the final name while the bands are still being handed over: the file
    // may appear there only through commit.
    put_in_uneven_bands(w, g, nt, value_of, flag, [&] { EXPECT_FALSE(fs::exists(out)); });
    w.commit();
  }
  ASSERT_TRUE(fs::exists(out));
  nc::file f = nc::file::open(out);
  const int v = *f.find_variable("spei");
  const std::vector<double> got = f.read_all(v);
  ASSERT_EQ(nt * outer * inner, got.size());
  std::vector<double> got_flags;
  if (flag_of) got_flags = f.read_all(*f.find_variable("spei_flag"));
  // A station file has no longitude dimension. With nx = 1 and lon = 0 the index below shrinks to
  // m * ny + station.
  const std::size_t ny = g.lat.values.size(), nx = g.stations ? 1 : g.lon.values.size();
  std::size_t wrong = 0, wrong_flags = 0;
  for (std::size_t row = 0; row < outer; ++row)
    for (std::size_t i = 0; i < inner; ++i) {
      // Turns writing order into file order. For 300 latitudes by 400 longitudes with longitude
      // outer, row 7 and cell 2 are lat 2 and lon 7, and month 1 lies at (1 * 300 + 2) * 400 + 7 =
      // 120807.
      const std::size_t lat = g.stations || g.lat_outer ? row : i, lon = g.stations ? 0 : (g.lat_outer ? i : row);
      for (std::size_t m = 0; m < nt; ++m) {
        const float want = value_of(row, i, m);
        const std::size_t k = (m * ny + lat) * nx + lon;
        // A NaN handed in is stored as fill_value, so that number is looked for. Other values must
        // match exactly, since a float widened to double loses nothing.
        if (std::isnan(want) ? got[k] != exporter::fill_value : got[k] != want) ++wrong;
        if (flag_of && got_flags.at(k) != flag_of(row, i, m)) ++wrong_flags;
      }
    }
  EXPECT_EQ(0u, wrong);
  EXPECT_EQ(0u, wrong_flags);
}

TEST(SpeiWriter, EveryValueAtItsPlaceWhateverTheBandsAndChunks) {
  // 120000 cells of 2 years: chunks of 8 months by 8192 cells, so bands end
  // inside chunks and the last chunk row is short.
  round_trip(grid(300, 400, true), 2, false);
  round_trip(grid(300, 400, false), 2, false);
  round_trip(grid(30, 40, true), 2, true);
  geometry st;
  st.stations = true;
  st.type = grid_type::stations;
  st.lat = {"lat", "station", NC_FLOAT, axis(5000, -60, 0.02), "", {}};
  st.lon = {"lon", "station", NC_FLOAT, axis(5000, -170, 0.05), "", {}};
  round_trip(st, 20, false);
}

// Land with coasts: rows of sea only, cells absent at both ends of a row,
// cells with some months missing, and cells with no value but a flag, which
// must keep their flags.
float sparse_value(std::size_t row, std::size_t i, std::size_t m) {
  if (row % 5 == 2 || i == 0 || (i + row) % 4 == 1 || i % 9 == 8) return std::nanf("");
  // Gaps inside a cell that is present: cell 10 of row 0 lacks months 0, 5, 10, 15 and 20 of 24,
  // and these must come back as fill between real values.
  if (i % 7 == 3 && m % 5 == 0) return std::nanf("");
  if (i % 13 == 6) return std::nanf("");
  return static_cast<float>(row) - static_cast<float>(i) * 1e-3f + static_cast<float>(m) * 1e-6f;
}
std::uint8_t sparse_flag(std::size_t row, std::size_t i, std::size_t m) {
  // Has to come before the NaN test below, which would give these cells flag 0 and leave the case
  // of a flag without a value untried. In rows 2, 7, 12 and so on the flag is 0, so that those
  // rows stay wholly empty.
  if (i % 13 == 6) return row % 5 == 2 ? 0 : 8;  // no index, a reason given
  // Flags of real values run from 1 to 3 and change with row and month, so a shift by one shows:
  // row 1 has 2 at month 0 and 3 at month 1.
  return std::isnan(sparse_value(row, i, m)) ? 0 : static_cast<std::uint8_t>(1 + (row + m) % 3);
}

TEST(SpeiWriter, OnlyTheCellsPresentAreHeldAndTheRestIsTheFill) {
  geometry st;
  st.stations = true;
  st.type = grid_type::stations;
  st.lat = {"lat", "station", NC_FLOAT, axis(3000, -60, 0.02), "", {}};
  st.lon = {"lon", "station", NC_FLOAT, axis(3000, -170, 0.05), "", {}};
  for (bool classic : {false, true}) {
    SCOPED_TRACE(classic ? "classic" : "netcdf-4");
    round_trip(grid(90, 121, true), 2, classic, sparse_value, sparse_flag);
    round_trip(grid(90, 121, false), 2, classic, sparse_value, sparse_flag);
    round_trip(st, 3, classic, sparse_value, sparse_flag);
    round_trip(grid(90, 121, true), 2, classic, sparse_value);
  }
  // No cell at all.
  round_trip(grid(40, 30, true), 1, false, [](std::size_t, std::size_t, std::size_t) { return std::nanf(""); },
             [](std::size_t, std::size_t, std::size_t) { return std::uint8_t{0}; });
}

TEST(SpeiWriter, NothingUnderTheFinalNameUnlessCommitted) {
  scoped_temp_dir s("writer_test");
  exporter::output_spec spec;
  spec.geo = grid(3, 4, true);
  spec.first_year = 2000;
  spec.years = 1;
  spec.interval = 1;
  const fs::path out = s.dir / "out.nc";
  {
    exporter::spei_writer w(out, spec);
    std::vector<float> band(4 * 12, 0.5f);
    w.put_rows(0, 1, band.data());
    // Row 1 has not been given yet, so a band starting at row 2 would leave a gap. That is a
    // mistake of the caller, hence logic_error and not input_error.
    EXPECT_THROW(w.put_rows(2, 1, band.data()), std::logic_error);
  }
  // The block ended without a commit. An empty directory rules out a leftover temporary file as
  // well as the final one.
  EXPECT_TRUE(fs::is_empty(s.dir));
  EXPECT_THROW(exporter::spei_writer(s.dir / "no" / "such" / "out.nc", spec), input_error);
}

TEST(SpeiWriter, WhatAKilledWriterLeftIsRemovedAtTheNextRun) {
  scoped_temp_dir s("writer_test");
  exporter::output_spec spec;
  spec.geo = grid(1, 4, true);
  spec.first_year = 2000;
  spec.years = 1;
  spec.interval = 1;
  const pid_t dead = ::fork();
  ASSERT_GE(dead, 0);
  if (dead == 0) ::_exit(0);
  // Until it is waited for, an ended child stays a zombie whose id still exists, and would pass
  // for a running process.
  ASSERT_EQ(dead, ::waitpid(dead, nullptr, 0));
  const fs::path out = s.dir / "spei01.nc";
  auto beside = [&](const std::string& suffix) { return fs::path(out.string() + suffix); };
  const std::string live = ".tmp-" + std::to_string(::getppid());
  // Leftovers of an ended process, of a live one (the parent of this test), and one whose suffix
  // is no process id. The last is an explicit std::string because the elements of a braced list in
  // a range-for must share one type.
  for (const std::string& suffix : {".tmp-" + std::to_string(dead), live, std::string(".tmp-x1")})
    std::ofstream(beside(suffix)) << "half written";
  {
    exporter::spei_writer w(out, spec);
    std::vector<float> band(4 * 12, 0.5f);
    w.put_rows(0, 1, band.data());
    w.commit();
  }
  EXPECT_TRUE(fs::exists(out));
  EXPECT_FALSE(fs::exists(beside(".tmp-" + std::to_string(dead))));
  EXPECT_TRUE(fs::exists(beside(live))) << "a running writer's file is its own";
  EXPECT_TRUE(fs::exists(beside(".tmp-x1")));
}

TEST(Geometry, TextReadsBackToTheSameGeometry) {
  scoped_temp_dir s("writer_test");
  workdir w{s.dir};
  geometry g = grid(3, 2, false);
  g.lat.type = NC_FLOAT;
  g.lat.values = {0.1, -0.3, 1e-7};
  g.lat.bounds_name = "lat_bnds";
  g.lat.bounds = {0.2, 0, 0, -0.6, -0.6, 1.0 / 3};
  g.type = grid_type::irregular;
  g.time_dim = "valid_time";
  g.bounds_dim = "nv";
  g.calendar = "noleap";
  geometry st;
  st.stations = true;
  st.type = grid_type::stations;
  // 0.1 + 0.2 is 0.30000000000000004 as a double; it takes 17 significant digits to tell it from
  // 0.3.
  st.lat = {"latitude", "id", NC_DOUBLE, {35.1, 0.1 + 0.2}, "", {}};
  st.lon = {"longitude", "id", NC_DOUBLE, {-100.5, -99.5}, "", {}};
  st.station_id_name = "station_code";
  st.station_ids = {"US 1", "x\ty"};
  for (const geometry& want : {g, st}) {
    { std::ofstream(w.geometry()) << geometry_text(want); }
    geometry got = read_geometry(w);
    EXPECT_EQ(want.stations, got.stations);
    EXPECT_EQ(want.type, got.type);
    EXPECT_EQ(want.lat_outer, got.lat_outer);
    for (auto [a, b] : {std::pair{&want.lat, &got.lat}, std::pair{&want.lon, &got.lon}}) {
      EXPECT_EQ(a->name, b->name);
      EXPECT_EQ(a->dim, b->dim);
      EXPECT_EQ(a->type, b->type);
      // Exact in the axis's own type, as the output stores it.
      auto typed = [&](std::vector<double> v) {
        // Both sides of a float axis are narrowed before the comparison: the text has to fix the
        // nearest float, not every bit of the double it came from.
        if (a->type == NC_FLOAT)
          for (double& x : v) x = static_cast<float>(x);
        return v;
      };
      EXPECT_EQ(typed(a->values), typed(b->values));
      EXPECT_EQ(a->bounds_name, b->bounds_name);
      EXPECT_EQ(typed(a->bounds), typed(b->bounds));
    }
    EXPECT_EQ(want.time_dim, got.time_dim);
    EXPECT_EQ(want.calendar, got.calendar);
    EXPECT_EQ(want.station_id_name, got.station_id_name);
    if (want.stations) EXPECT_EQ((std::vector<std::string>{"US 1", "x y"}), got.station_ids);
    else EXPECT_EQ(want.bounds_dim, got.bounds_dim);
  }
}

TEST(Geometry, OlderTextsReadWithTheirTypeFromTheAxes) {
  scoped_temp_dir s("writer_test");
  workdir w{s.dir};
  // As import wrote it before names of time, bounds and grid type were kept.
  const std::string old_text =
      "kind = grid\ncell_order = lat lon\nlat_count = 4\nlon_count = 2\nlat_name = lat\n"
      "lat_type = double\nlat = 59.444260 19.875767 -19.875767 -59.444260\nlon_name = lon\n"
      "lon_type = float\nlon = 0 180\ncalendar = noleap\n";
  { std::ofstream(w.geometry()) << old_text; }
  // The text gives no grid type, time name or latitude dimension. The latitudes are Gaussian ones
  // cut to six decimals, which must still be close enough to be recognised; the dimension takes
  // the name of the axis.
  geometry g = read_geometry(w);
  EXPECT_EQ(grid_type::gaussian, g.type);
  EXPECT_EQ("time", g.time_dim);
  EXPECT_EQ("lat", g.lat.dim);
  EXPECT_TRUE(g.lat.bounds.empty());
  { std::ofstream(w.geometry()) << "kind = stations\nlat = 1 2\nlon = 3 4\nstation_dim = id\n"; }
  g = read_geometry(w);
  EXPECT_EQ(grid_type::stations, g.type);
  EXPECT_EQ("id", g.lon.dim);
  EXPECT_EQ("station_id", g.station_id_name);
}

TEST(Geometry, RefusesWhatDoesNotFit) {
  scoped_temp_dir s("writer_test");
  workdir w{s.dir};
  geometry two = grid(2, 2, true);
  two.lat.bounds_name = "lat_bnds";
  two.lat.bounds = {1, 2, 3, 4};
  const std::string base = geometry_text(two);
  // One line of a good file changed.
  const std::pair<std::string, std::string> cases[][2] = {
      {{"lat_count = 2", "lat_count = 3"}, {"", "'lat_count' says 3 where 'lat' holds 2"}},
      {{"lat_bounds = 1 2 3 4", "lat_bounds = 1 2 3"}, {"", "'lat_bounds' holds 3 values for 2"}},
      {{"grid_type = lonlat", "grid_type = stations"}, {"", "grid_type 'stations' does not fit"}},
      {{"lat_name = lat", "lat_name = a/b"}, {"", "'lat_name' is not a NetCDF name"}},
      {{"cell_order = lat lon", "cell_order = lat"}, {"", "cell_order 'lat'"}},
      {{"lon = 0.25 0.75", "lon = 0.25 east"}, {"", "'lon' holds a value that is not a number"}},
  };
  for (const auto& c : cases) {
    const auto& [from, to] = c[0];
    const std::string& message = c[1].second;
    std::string text = base;
    // The newline ties the match to the end of a line, so "lat_count = 2" cannot hit "lat_count =
    // 20". If the line is not there the test stops here, since replace would throw when given
    // npos.
    ASSERT_NE(std::string::npos, text.find(from + "\n")) << from;
    text.replace(text.find(from + "\n"), from.size(), to);
    { std::ofstream(w.geometry()) << text; }
    const std::string extra = to;
    try {
      read_geometry(w);
      ADD_FAILURE() << extra;
    } catch (const input_error& e) {
      EXPECT_NE(std::string::npos, std::string(e.what()).find(message)) << e.what();
    }
  }
}

TEST(Geometry, GridTypes) {
  // Gauss-Legendre nodes of degree 4 from the tables, as latitudes.
  std::vector<double> gauss;
  for (double x : {0.8611363115940526, 0.3399810435848563, -0.3399810435848563, -0.8611363115940526})
    gauss.push_back(std::asin(x) * 180 / M_PI);
  const std::vector<double> lon = axis(8, 0, 45);
  EXPECT_EQ(grid_type::gaussian, classify_grid(gauss, lon));
  EXPECT_EQ(grid_type::gaussian, classify_grid({gauss.rbegin(), gauss.rend()}, lon));
  EXPECT_EQ(grid_type::lonlat, classify_grid(axis(4, 67.5, -45), lon));
  EXPECT_EQ(grid_type::lonlat, classify_grid({10.0}, {5.0}));
  EXPECT_EQ(grid_type::irregular, classify_grid({50, 49, 47, 44}, lon));
  // Gaussian latitudes alone are not enough: longitude steps of 10, 20 and 30 degrees make the
  // grid irregular.
  EXPECT_EQ(grid_type::irregular, classify_grid(gauss, {0, 10, 30, 60}));
  // Float-stored axes of a 0.1-degree grid are still even.
  std::vector<double> fine;
  // Near 90 a float is off by up to about 4e-6 degrees, so the steps are not exactly equal and
  // evenness has to be judged with a tolerance.
  for (int i = 0; i < 1800; ++i) fine.push_back(static_cast<float>(-89.95 + 0.1 * i));
  EXPECT_EQ(grid_type::lonlat, classify_grid(fine, lon));
}

}  // namespace
}  // namespace tgrid
