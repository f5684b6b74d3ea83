/*
 * Checks that fitted parameters survive a trip through a fit file bit for bit, and that months can
 * be appended to an SPEI file without touching the old ones. Most fit tests follow one path:
 * random_fits makes cells, a fit_writer stores and commits them, a fit_reader gives back chosen
 * rows, intervals and months, and expect_same compares these with the input reordered and blanked
 * in the same way. The last two tests cover refusals: a fit that does not match its input, and new
 * months that do not continue the file.
 */
#include "monitor/fit_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <cmath>
#include <cstring>
#include <random>

#include "common/errors.h"
#include "engine/pool.h"
#include "export/writer.h"
#include "monitor/append.h"
#include "nc/netcdf.h"
#include "support/scratch.h"

namespace tgrid::monitor {
namespace {

namespace fs = std::filesystem;

// Three latitudes by four longitudes, unequal so that swapped axes show. Longitude has bounds, two
// for each value, and latitude has none, so one geometry covers both cases.
geometry small_grid(bool lat_outer) {
  geometry g;
  g.lat = {"latitude", "latitude", NC_FLOAT, {30.25f, 30.75f, 31.25f}, "", {}};
  g.lon = {"lon", "lon", NC_DOUBLE, {-100.25, -99.75, -99.25, -98.75}, "lon_bnds",
           {-100.5, -100, -100, -99.5, -99.5, -99, -99, -98.5}};
  g.lat_outer = lat_outer;
  g.calendar = "noleap";
  g.time_dim = "valid_time";
  return g;
}

geometry few_stations() {
  geometry g;
  g.stations = true;
  g.type = grid_type::stations;
  g.lat = {"lat", "station", NC_DOUBLE, {38.1, 39.2}, "", {}};
  g.lon = {"lon", "station", NC_DOUBLE, {-98.5, -97.25}, "", {}};
  g.station_ids = {"1401", "1402"};
  return g;
}

// The seed fixes the whole sequence, so a failure can be repeated. Cells 3, 8, 13 and so on are
// absent, and month 7 has no usable fit in odd cells, so both cases occur even on a grid of 12
// cells.
std::vector<cell_fit> random_fits(std::size_t cells, std::size_t scales, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-50.0, 50.0);
  std::vector<cell_fit> out(cells);
  for (std::size_t c = 0; c < cells; ++c) {
    out[c].present = c % 5 != 3;
    out[c].heat = {u(rng) + 60.0, u(rng) / 100.0 + 1.5};
    out[c].scales.resize(scales);
    for (auto& sf : out[c].scales)
      for (int m = 0; m < 12; ++m) {
        sf[m].values = 30 + m;
        sf[m].ok = m != 7 || c % 2 == 0;
        sf[m].params = {u(rng), u(rng) / 5.0 + 12.0, u(rng)};
        if (!sf[m].ok) sf[m].values = 2;
      }
  }
  return out;
}

// Fits that want carries for absent cells are ignored. For present cells got must hold at least as
// many scales as want, because they are indexed without a test of the length.
void expect_same(const std::vector<cell_fit>& want, const std::vector<cell_fit>& got) {
  ASSERT_EQ(want.size(), got.size());
  for (std::size_t c = 0; c < want.size(); ++c) {
    ASSERT_EQ(want[c].present, got[c].present) << c;
    if (!want[c].present) continue;
    // Bytes are compared, with no tolerance: the file has to keep each double exactly.
    EXPECT_EQ(0, std::memcmp(&want[c].heat, &got[c].heat, sizeof want[c].heat)) << c;
    for (std::size_t k = 0; k < want[c].scales.size(); ++k)
      for (int m = 0; m < 12; ++m) {
        const spei::month_fit &a = want[c].scales[k][m], &b = got[c].scales[k][m];
        ASSERT_EQ(a.ok, b.ok) << c << " " << m;
        EXPECT_EQ(a.values, b.values);
        // random_fits draws parameters for failed months too, and those need not come back.
        if (a.ok) {
          EXPECT_EQ(0, std::memcmp(&a.params, &b.params, sizeof a.params));
        }
      }
  }
}

TEST(FitFile, ParametersAndGridComeBackExactly) {
  for (const geometry& g : {small_grid(true), small_grid(false), few_stations()}) {
    SCOPED_TRACE(g.stations ? "stations" : g.lat_outer ? "lat outer" : "lon outer");
    scoped_temp_dir s("fit_file_test");
    fit_info info;
    info.geo = g;
    info.intervals = {1, 3, 12};
    info.reference = "1961:1990";
    info.first_year = 1895;
    info.last_year = 2021;
    const std::size_t inner = g.inner_length(), outer = g.outer_length();
    const auto fits = random_fits(outer * inner, 3, 9);
    {
      fit_writer w(s / "fit.nc", info, "made by a test");
      // Bands out of order, of uneven heights.
      w.put_rows(1, outer - 1, fits.data() + inner);
      // Row 0 comes last and starts at the first cell; the band before it began at fits.data() +
      // inner, the first cell of row 1.
      w.put_rows(0, 1, fits.data());
      EXPECT_FALSE(fs::exists(s / "fit.nc"));
      w.commit();
    }
    fit_reader r(s / "fit.nc");
    EXPECT_EQ(info.intervals, r.info().intervals);
    EXPECT_EQ("1961:1990", r.info().reference);
    EXPECT_EQ(1895, r.info().first_year);
    EXPECT_EQ(g.lat.values, r.info().geo.lat.values);
    EXPECT_EQ(g.lon.values, r.info().geo.lon.values);
    EXPECT_EQ(g.lon.bounds, r.info().geo.lon.bounds);
    EXPECT_EQ(g.lat.type, r.info().geo.lat.type);
    EXPECT_EQ(g.station_ids, r.info().geo.station_ids);
    EXPECT_NO_THROW(r.check_matches(g, "T.nc", {12, 1}));

    std::vector<cell_fit> got;
    r.read_rows(0, outer, {1, 3, 12}, got);
    expect_same(fits, got);
    // One interval, some rows: only that interval's fits, in the order asked for.
    r.read_rows(1, 1, {12}, got);
    ASSERT_EQ(inner, got.size());
    for (std::size_t i = 0; i < inner; ++i) {
      // An absent cell comes back without scales, so present has to be tested before scales is
      // indexed.
      ASSERT_EQ(fits[inner + i].present ? 1u : 0u, got[i].scales.size());
      if (got[i].present) {
        // Interval 12 is at place 2 among the stored 1, 3, 12, but at place 0 here, where it alone
        // was asked for.
        EXPECT_EQ(fits[inner + i].scales[2][0].params.alpha, got[i].scales[0][0].params.alpha);
      }
    }
  }
}

TEST(FitFile, OnlyTheCalendarMonthsAskedForAreRead) {
  // A run of months (November to January wraps: two runs) and single ones.
  for (const std::vector<int>& wanted : std::vector<std::vector<int>>{{0}, {10, 11, 0}, {3, 7}}) {
    SCOPED_TRACE(wanted.size());
    scoped_temp_dir s("fit_file_test");
    fit_info info;
    info.geo = small_grid(true);
    info.intervals = {1, 3};
    info.first_year = 1901;
    info.last_year = 2019;
    const std::size_t cells = info.geo.cells();
    const auto fits = random_fits(cells, 2, 4);
    {
      fit_writer w(s / "fit.nc", info, "");
      w.put_rows(0, info.geo.outer_length(), fits.data());
      w.commit();
    }
    fit_reader r(s / "fit.nc");
    std::array<bool, 12> months{};
    for (int m : wanted) months[m] = true;
    r.only_months(months);
    std::vector<cell_fit> got;
    // The intervals are asked for in the reverse of their stored order, which is why the expected
    // scales are swapped below. Months left out by only_months have to come back as default fits.
    r.read_rows(0, info.geo.outer_length(), {3, 1}, got);
    std::vector<cell_fit> want = fits;
    for (auto& c : want) {
      std::swap(c.scales[0], c.scales[1]);
      for (auto& sf : c.scales)
        for (int m = 0; m < 12; ++m)
          if (!months[m]) sf[m] = spei::month_fit{};
    }
    expect_same(want, got);
  }
}

TEST(FitFile, BandsHeldAtOnceAndBlocksFilledAgainGiveEachCellItsOwnFits) {
  scoped_temp_dir s("fit_file_test");
  fit_info info;
  info.geo = small_grid(true);
  info.intervals = {1, 3, 12};
  info.first_year = 1901;
  info.last_year = 2019;
  const std::size_t inner = info.geo.inner_length(), outer = info.geo.outer_length();
  const auto fits = random_fits(outer * inner, 3, 17);
  {
    fit_writer w(s / "fit.nc", info, "");
    w.put_rows(0, outer, fits.data());
    w.commit();
  }
  fit_reader r(s / "fit.nc");
  const std::vector<int> asked = {12, 1};
  // expect_band holds this by reference and uses its content at the moment of the call, so it has
  // to agree with the months the reader was last told to read.
  std::array<bool, 12> months_read;
  auto expect_band = [&](std::size_t row0, const std::vector<cell_fit>& got) {
    std::vector<cell_fit> want(fits.begin() + row0 * inner, fits.begin() + (row0 + 1) * inner);
    std::vector<cell_fit> seen(got.size());
    for (std::size_t c = 0; c < got.size(); ++c) {
      seen[c].present = got[c].present;
      seen[c].heat = got[c].heat;
      if (!got[c].present) continue;
      seen[c].scales.resize(asked.size());
      spei::scale_fit room;
      // scale takes the place of an interval in asked, not the interval itself. Its result is
      // copied into seen before room serves the next call.
      for (std::size_t j = 0; j < asked.size(); ++j) seen[c].scales[j] = got[c].scale(j, room);
    }
    for (auto& c : want) {
      // From the stored order 1, 3, 12 to the asked order 12, 1: places 2 and 0.
      c.scales = {c.scales[2], c.scales[0]};
      for (auto& sf : c.scales)
        for (int m = 0; m < 12; ++m)
          if (!months_read[m]) sf[m] = spei::month_fit{};
    }
    expect_same(want, seen);
  };
  // Every band of rows on its way at once, then released and read again
  // with fewer months into the blocks of the first read.
  months_read.fill(true);
  std::vector<std::vector<cell_fit>> bands(outer);
  // Nothing is released before all rows have been read, so a buffer shared between bands would
  // show as one row's fits turning up in another.
  for (std::size_t row = 0; row < outer; ++row) r.read_band(row, 1, asked, bands[row]);
  for (std::size_t row = 0; row < outer; ++row) {
    SCOPED_TRACE(row);
    expect_band(row, bands[row]);
  }
  // Comes after the checks, since the blocks of a released band may be filled again by the next
  // read.
  for (std::size_t row = 0; row < outer; ++row) r.release_band(row);
  months_read = {};
  months_read[5] = months_read[11] = true;
  r.only_months(months_read);
  // Backwards, so that a row can meet a block which held another row. The decrement sits in the
  // condition because an unsigned row cannot go below 0. Fits surviving from the first read would
  // show in the ten months no longer asked for.
  for (std::size_t row = outer; row-- > 0;) r.read_band(row, 1, asked, bands[row]);
  for (std::size_t row = 0; row < outer; ++row) {
    SCOPED_TRACE(row);
    expect_band(row, bands[row]);
  }
}

// Held whole (an append's months), read chunk by chunk and decompressed on
// a pool: every band the same fits as read through netCDF, on a grid whose
// chunks of 2 rows leave a last chunk of 1 row, for a budget too small to
// hold them too.
TEST(FitFile, FitsHeldWholeAreTheFitsOfEveryBand) {
  for (bool lat_outer : {true, false}) {
    SCOPED_TRACE(lat_outer ? "lat outer" : "lon outer");
    scoped_temp_dir s("fit_file_test");
    fit_info info;
    geometry& g = info.geo;
    g.lat = {"lat", "lat", NC_DOUBLE, {}, "", {}};
    g.lon = {"lon", "lon", NC_DOUBLE, {}, "", {}};
    // Five outer rows of 2000 cells in both orders: the lengths are exchanged when longitude is
    // outer.
    for (int i = 0; i < (lat_outer ? 5 : 2000); ++i) g.lat.values.push_back(-60.0 + 0.05 * i);
    for (int i = 0; i < (lat_outer ? 2000 : 5); ++i) g.lon.values.push_back(-120.0 + 0.05 * i);
    g.lat_outer = lat_outer;
    g.calendar = "standard";
    g.time_dim = "time";
    info.intervals = {1, 3, 12};
    info.first_year = 1901;
    info.last_year = 2019;
    const std::size_t inner = g.inner_length(), outer = g.outer_length();
    const auto fits = random_fits(outer * inner, 3, 23);
    {
      fit_writer w(s / "fit.nc", info, "");
      w.put_rows(0, outer, fits.data());
      w.commit();
    }
    std::array<bool, 12> months{};
    months[0] = months[6] = months[7] = true;
    const std::vector<int> asked = {12, 1};
    std::vector<cell_fit> want(fits.begin(), fits.end());
    for (auto& c : want) {
      c.scales = {c.scales[2], c.scales[0]};
      for (auto& sf : c.scales)
        for (int m = 0; m < 12; ++m)
          if (!months[m]) sf[m] = spei::month_fit{};
    }
    engine::worker_pool pool(3);
    // The budget may change how the fits are obtained but not what they are, so both readers are
    // held to the same expected cells.
    for (std::size_t budget : {std::size_t(1) << 30, std::size_t(1000)}) {
      SCOPED_TRACE(budget);
      fit_reader r(s / "fit.nc");
      // Set before hold_whole, which is told the intervals but not the months.
      r.only_months(months);
      r.hold_whole(asked, &pool, budget);
      // Bands of two rows, then one row each, the last out of order.
      for (std::size_t rows : {std::size_t{2}, std::size_t{1}}) {
        std::vector<cell_fit> seen;
        std::vector<std::size_t> starts;
        // With two rows a band the starts are 0, 2, 4 and the last band is cut to one row. With
        // one row the swap below makes the order 4, 1, 2, 3, 0.
        for (std::size_t row = 0; row < outer; row += rows) starts.push_back(row);
        if (rows == 1) std::swap(starts.front(), starts.back());
        seen.resize(outer * inner);
        for (std::size_t row0 : starts) {
          std::vector<cell_fit> band;
          const std::size_t n = std::min(rows, outer - row0);
          r.read_band(row0, n, asked, band);
          ASSERT_EQ(n * inner, band.size());
          for (std::size_t c = 0; c < band.size(); ++c) {
            // Each band is put at the place of its own rows, so the order of reading has no effect
            // on the comparison, while a band holding another row's fits shows.
            cell_fit& to = seen[row0 * inner + c];
            to.present = band[c].present;
            to.heat = band[c].heat;
            if (!band[c].present) continue;
            to.scales.resize(asked.size());
            spei::scale_fit room;
            for (std::size_t j = 0; j < asked.size(); ++j) to.scales[j] = band[c].scale(j, room);
          }
          // Released once its fits are copied out. The next pass asks the same reader for the same
          // rows, so a release must not lose them.
          r.release_band(row0);
        }
        expect_same(want, seen);
      }
    }
  }
}

TEST(FitFile, AFitForAnotherGridIntervalOrCalendarIsRefusedNamingWhatDiffers) {
  scoped_temp_dir s("fit_file_test");
  fit_info info;
  info.geo = small_grid(true);
  info.intervals = {1, 3};
  info.first_year = 1901;
  info.last_year = 1930;
  {
    fit_writer w(s / "fit.nc", info, "");
    const auto fits = random_fits(info.geo.cells(), 2, 1);
    w.put_rows(0, info.geo.outer_length(), fits.data());
    w.commit();
  }
  const fit_reader r(s / "fit.nc");
  struct row {
    const char* what;
    geometry input;
    std::vector<int> intervals;
    const char* message;
  };
  std::vector<row> rows;
  // The message counts latitudes from 1: the value changed below is values[1], named there as
  // latitude 2.
  rows.push_back({"shifted", small_grid(true), {1}, "grid: latitude 2 is 30.75 in the fit, 30.5 in the input"});
  rows.back().input.lat.values[1] = 30.5;
  rows.push_back({"longer", small_grid(true), {1}, "grid: longitude has 4 values in the fit, 5 in the input"});
  rows.back().input.lon.values.push_back(-98.25);
  rows.push_back({"order", small_grid(false), {1}, "cell order"});
  rows.push_back({"stations", few_stations(), {1}, "the fit holds a grid of 3 latitudes by 4 longitudes, the input 2 stations"});
  rows.push_back({"calendar", small_grid(true), {1}, "calendar: 'noleap' in the fit, 'standard' in the input"});
  rows.back().input.calendar = "standard";
  rows.push_back({"interval", small_grid(true), {1, 6}, "interval: 6 is not in the fit, which holds the intervals 1, 3"});
  for (const row& c : rows) {
    try {
      r.check_matches(c.input, "T.nc", c.intervals);
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const input_error& e) {
      const std::string m = e.what();
      EXPECT_NE(std::string::npos, m.find(c.message)) << c.what << ": " << m;
      // Each refusal has to name both sides, the fit file and the input as it was given to
      // check_matches.
      EXPECT_NE(std::string::npos, m.find("fit.nc: the fit does not match T.nc")) << m;
    }
  }
  geometry same = small_grid(true);
  same.calendar = "365_day";  // another name of noleap
  EXPECT_NO_THROW(r.check_matches(same, "T.nc", {3}));
  EXPECT_THROW(fit_reader(s / "missing.nc"), input_error);
}

// Gives the whole variable in file order. Missing values come as the stored fill number and not as
// NaN, which lets callers compare results with == as well as by bytes.
std::vector<float> read_spei(const fs::path& file, std::vector<unsigned char>* flags = nullptr) {
  const nc::file f = nc::file::open(file);
  const int v = *f.find_variable("spei");
  std::size_t n = 1;
  for (int d : f.variable_dims(v)) n *= f.dim_length(d);
  std::vector<float> out(n);
  f.check(nc_get_var_float(f.id(), v, out.data()), "reading");
  if (flags) {
    // nc_get_var_uchar fills in the whole variable, so the flags must have the same number of
    // elements as spei, from which n was taken.
    flags->resize(n);
    f.check(nc_get_var_uchar(f.id(), *f.find_variable("spei_flag"), flags->data()), "reading");
  }
  return out;
}

TEST(Append, NewMonthsFollowTheOldOnesWhichStayAsTheyWere) {
  for (bool lat_outer : {true, false}) {
    scoped_temp_dir s("fit_file_test");
    const geometry g = small_grid(lat_outer);
    const std::size_t cells = g.cells(), old_months = 24;
    exporter::output_spec spec;
    spec.geo = g;
    spec.first_year = 2000;
    spec.years = 2;
    spec.interval = 3;
    std::vector<float> old(cells * old_months);
    for (std::size_t i = 0; i < old.size(); ++i) old[i] = static_cast<float>(std::sin(0.1 * i));
    old[5] = NAN;
    {
      exporter::spei_writer w(s / "spei03.nc", spec);
      w.put_rows(0, g.outer_length(), old.data());
      w.commit();
    }
    const std::vector<float> before = read_spei(s / "spei03.nc");
    const output_months held = read_output_months(s / "spei03.nc");
    // Months are counted as year * 12 plus the month from 0, so January 2000 is 24000.
    EXPECT_EQ(2000 * 12L, held.first);
    EXPECT_EQ(24u, held.count);

    const std::size_t add = 5;
    std::vector<float> values(cells * add);
    std::vector<std::uint8_t> flags(cells * add, 1);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i) / 100.0f;
    {
      spei_appender a(s / "spei03.nc", g, 3, 2002 * 12L, add);
      a.put_rows(0, g.outer_length(), values.data(), flags.data());
      a.commit("appended by a test");
    }
    const std::vector<float> after = read_spei(s / "spei03.nc");
    ASSERT_EQ(before.size() + cells * add, after.size());
    // Time is the slowest dimension, so the old months are the leading part of the values and have
    // to keep their bytes, the missing one included.
    EXPECT_EQ(0, std::memcmp(before.data(), after.data(), before.size() * sizeof(float)));
    // The new months in the file's (time, lat, lon) order.
    const std::size_t nlat = g.lat.values.size(), nlon = g.lon.values.size();
    for (std::size_t la = 0; la < nlat; ++la)
      for (std::size_t lo = 0; lo < nlon; ++lo) {
        // The cell's place in writing order. On this 3 by 4 grid latitude 1, longitude 2 is cell 1
        // * 4 + 2 = 6 with latitude outer and 2 * 3 + 1 = 7 with longitude outer.
        const std::size_t c = lat_outer ? la * nlon + lo : lo * nlat + la;
        for (std::size_t m = 0; m < add; ++m)
          ASSERT_EQ(values[c * add + m], after[before.size() + (m * nlat + la) * nlon + lo]);
      }
    const output_months now = read_output_months(s / "spei03.nc");
    EXPECT_EQ(2002 * 12L + 4, now.last());
    // The times of a file written whole for the same months.
    spec.years = 3;
    std::vector<float> whole(cells * 36, 0.0f);
    {
      exporter::spei_writer w(s / "whole.nc", spec);
      w.put_rows(0, g.outer_length(), whole.data());
      w.commit();
    }
    const nc::file fa = nc::file::open(s / "spei03.nc"), fw = nc::file::open(s / "whole.nc");
    std::vector<double> ta = fa.read_all(*fa.find_variable("valid_time"));
    std::vector<double> tw = fw.read_all(*fw.find_variable("valid_time"));
    // The whole file runs to 36 months; cut to the 24 + 5 = 29 of the appended one, its times must
    // be the same.
    tw.resize(ta.size());
    EXPECT_EQ(tw, ta);
    // Compares the number of bounds: two a month make 72 for the whole file, and 72 / 36 * 29 = 58
    // for the appended one.
    EXPECT_EQ(fw.read_all(*fw.find_variable("valid_time_bnds")).size() / 36 * 29,
              fa.read_all(*fa.find_variable("valid_time_bnds")).size());

    struct refusal {
      int interval;
      long first;
      const char* message;
    };
    // The file now ends with May 2002. The cases are that month again, a month well inside, a
    // start in August that skips two months, and the right month with another interval.
    const refusal refusals[] = {
        {3, 2002 * 12L + 4, "already holds 2002-05 (it holds 2000-01 to 2002-05)"},
        {3, 2001 * 12L, "already holds 2001-01"},
        {3, 2002 * 12L + 7, "ends with 2002-05, the new months begin with 2002-08: 2002-06 to 2002-07 would be a gap"},
        {6, 2002 * 12L + 5, "holds SPEI at 3 months, not 6"},
    };
    for (const refusal& r : refusals) {
      try {
        spei_appender a(s / "spei03.nc", g, r.interval, r.first, 1);
        ADD_FAILURE() << r.message;
      } catch (const input_error& e) {
        EXPECT_NE(std::string::npos, std::string(e.what()).find(r.message)) << e.what();
      }
    }
    geometry other = g;
    other.lon.values[2] += 0.5;
    EXPECT_THROW(spei_appender(s / "spei03.nc", other, 3, 2002 * 12L + 5, 1), input_error);
    // Nothing left behind by the refusals, nor by an appender never committed.
    { spei_appender a(s / "spei03.nc", g, 3, 2002 * 12L + 5, 1); }
    // The two are spei03.nc and whole.nc; a temporary file left by an appender would add to the
    // count.
    std::size_t files = 0;
    for (const auto& e : fs::directory_iterator(s.dir)) files += e.is_regular_file();
    EXPECT_EQ(2u, files);
    EXPECT_EQ(after, read_spei(s / "spei03.nc"));
  }
}

}  // namespace
}  // namespace tgrid::monitor
