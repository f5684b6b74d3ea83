// Bands of rows and runs of months read at any offset give the values the
// whole variable holds, in chunked and contiguous files.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>

#include "import/source.h"
#include "nc/netcdf.h"
#include "nc/units.h"

namespace tgrid::import {
namespace {

namespace fs = std::filesystem;

// The three lengths differ, so a read with swapped axes gives a wrong shape and not only wrong
// values.
constexpr std::size_t nt = 30, ny = 4, nx = 3;

// In kelvin: value(2, 1, 2) is 273.15 + 2 + 100 + 20 = 395.15, which the source has to give as
// 122.
double value(std::size_t t, std::size_t y, std::size_t x) {
  return 273.15 + static_cast<double>(t) + 100.0 * static_cast<double>(y) + 10.0 * static_cast<double>(x);
}

fs::path write_fixture(const fs::path& dir, bool chunked, bool lon_first) {
  fs::path path = dir / (std::string(chunked ? "chunked" : "plain") + (lon_first ? "_xy" : "") + ".nc");
  nc::file f = nc::file::create(path, chunked ? NC_NETCDF4 : 0);
  int dt = f.define_dim("time", nt), dy = f.define_dim("lat", ny), dx = f.define_dim("lon", nx);
  int vt = f.define_variable("time", NC_DOUBLE, {dt});
  f.put_attribute(vt, "units", "days since 2000-01-01");
  f.put_attribute(vt, "calendar", "360_day");
  int vy = f.define_variable("lat", NC_DOUBLE, {dy});
  f.put_attribute(vy, "units", "degrees_north");
  int vx = f.define_variable("lon", NC_DOUBLE, {dx});
  f.put_attribute(vx, "units", "degrees_east");
  std::vector<int> dims = lon_first ? std::vector<int>{dt, dx, dy} : std::vector<int>{dt, dy, dx};
  int v = f.define_variable("tas", NC_FLOAT, dims);
  f.put_attribute(v, "units", "K");
  if (chunked) {
    // Time chunks do not divide the 30 months, which make four chunks of 7 and one of 2. Reads
    // starting at month 3 or 8 therefore begin inside a chunk.
    std::size_t chunks[3] = {7, 1, 2};
    f.check(nc_def_var_chunking(f.id(), v, NC_CHUNKED, chunks), "chunking");
    f.check(nc_def_var_deflate(f.id(), v, 1, 1, 1), "deflate");
  }
  f.end_define();
  std::vector<double> t(nt), lat(ny), lon(nx), data;
  // The middle of each 30-day month of the 360_day calendar: days 15, 45, 75.
  for (std::size_t k = 0; k < nt; ++k) t[k] = 30.0 * static_cast<double>(k) + 15;
  for (std::size_t y = 0; y < ny; ++y) lat[y] = 50.0 - static_cast<double>(y);
  for (std::size_t x = 0; x < nx; ++x) lon[x] = 10.0 + static_cast<double>(x);
  // Filled in the order of dims, last dimension fastest. value still gets (t, y, x), so both
  // layouts hold the same field.
  for (std::size_t k = 0; k < nt; ++k)
    for (std::size_t a = 0; a < (lon_first ? nx : ny); ++a)
      for (std::size_t b = 0; b < (lon_first ? ny : nx); ++b)
        data.push_back(lon_first ? value(k, b, a) : value(k, a, b));
  f.write(vt, {0}, {nt}, t.data());
  f.write(vy, {0}, {ny}, lat.data());
  f.write(vx, {0}, {nx}, lon.data());
  f.write(v, {0, 0, 0}, {nt, lon_first ? nx : ny, lon_first ? ny : nx}, data.data());
  f.close();
  return path;
}

TEST(SourceBands, AnyBandAndAnyStartGiveTheFilesValues) {
  // mkdtemp writes the chosen name into its argument, so this must be a writable array.
  char tmpl[] = "/tmp/band_test_XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  units::system units;
  for (bool chunked : {false, true})
    for (bool lon_first : {false, true}) {
      source s(quantity::temperature, {write_fixture(dir, chunked, lon_first), {}, {}}, units);
      if (lon_first) {
        // Read in latitude-major cells, as when temperature is stored that way.
        source other(quantity::temperature, {write_fixture(dir, chunked, false), {}, {}}, units);
        // From here s gives latitude rows although its file has longitude first, so the checks
        // below serve both layouts. The other source ends with this block, before the first
        // read_band.
        s.read_on_axes_of(other);
      }
      ASSERT_EQ(ny, s.outer_length());
      ASSERT_EQ(nx, s.inner_length());
      ASSERT_EQ(chunked, s.chunked());
      band_scratch raw;
      std::vector<float> buf;
      for (std::size_t o0 = 0; o0 < ny; ++o0)
        for (std::size_t on = 1; o0 + on <= ny; ++on)
          for (std::size_t t0 : {0, 3, 8}) {
            // Stops two months short of the end, so no read covers the whole series: n is 28, 25
            // and 20 for t0 of 0, 3 and 8.
            const std::size_t n = nt - t0 - 2;
            std::size_t steps = 0;
            // steps keeps the last count reported, which has to reach n. raw and buf are reused
            // from band to band, so what a larger band left in them must not show.
            s.read_band(o0, on, t0, n, raw, buf, [&](std::size_t k) { steps = k; });
            ASSERT_EQ(n, steps);
            ASSERT_EQ(on * nx * n, buf.size());
            // Months run fastest, then cells, then rows: with n = 20, month 3 of cell 2 in row 1
            // is at (1 * 3 + 2) * 20 + 3 = 103.
            for (std::size_t o = 0; o < on; ++o)
              for (std::size_t i = 0; i < nx; ++i)
                for (std::size_t k = 0; k < n; ++k)
                  ASSERT_NEAR(value(t0 + k, o0 + o, i) - 273.15, buf[(o * nx + i) * n + k], 1e-4)
                      << chunked << lon_first << " band " << o0 << "+" << on << " t0 " << t0;
          }
    }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tgrid::import
