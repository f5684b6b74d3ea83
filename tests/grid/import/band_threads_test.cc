// A band converted on several threads is the band converted on one, bit for
// bit, wherever the parts fall: grids in either axis order and read on the
// other file's axes, stations, packed shorts, doubles, missing values and a
// valid range; and each value is what the file holds.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <tuple>

#include "import/source.h"
#include "nc/netcdf.h"
#include "nc/units.h"

namespace tgrid::import {
namespace {

namespace fs = std::filesystem;

// Enough cells and months that a band is cut into several parts.
constexpr std::size_t nt = 40, ny = 91, nx = 120, n_stations = 5003;

struct layout {
  const char* name;
  nc_type type;
  bool stations, lon_first, reversed_lat;  // reversed_lat: read on the axes of a file going north
  bool packed, valid_range;
};

// What the file holds at (t, cell), before packing; cells of a grid are
// lat-major.
double stored(const layout& l, std::size_t t, std::size_t cell) {
  const double v = static_cast<double>((t * 7 + cell * 13) % 997);
  return l.packed ? v - 400 : 250.0 + v / 16;
}

bool is_missing(std::size_t t, std::size_t cell) { return (t + cell) % 37 == 0; }

fs::path write_fixture(const fs::path& dir, const layout& l, bool north) {
  fs::path path = dir / (std::string(l.name) + (north ? "_north" : "") + ".nc");
  nc::file f = nc::file::create(path, NC_NETCDF4);
  int dt = f.define_dim("time", nt);
  int vt = f.define_variable("time", NC_DOUBLE, {dt});
  f.put_attribute(vt, "units", "days since 2000-01-01");
  f.put_attribute(vt, "calendar", "360_day");
  std::vector<int> dims;
  int vy = -1, vx = -1;
  if (l.stations) {
    int ds = f.define_dim("station", n_stations);
    vy = f.define_variable("lat", NC_DOUBLE, {ds});
    vx = f.define_variable("lon", NC_DOUBLE, {ds});
    f.put_attribute(vy, "standard_name", "latitude");
    f.put_attribute(vx, "standard_name", "longitude");
    dims = {ds, dt};
  } else {
    int dy = f.define_dim("lat", ny), dx = f.define_dim("lon", nx);
    vy = f.define_variable("lat", NC_DOUBLE, {dy});
    vx = f.define_variable("lon", NC_DOUBLE, {dx});
    dims = l.lon_first ? std::vector<int>{dt, dx, dy} : std::vector<int>{dt, dy, dx};
  }
  f.put_attribute(vy, "units", "degrees_north");
  f.put_attribute(vx, "units", "degrees_east");
  int v = f.define_variable("tas", l.type, dims);
  f.put_attribute(v, "units", "K");
  if (l.packed) {
    f.put_attribute(v, "scale_factor", NC_DOUBLE, {0.0625});
    f.put_attribute(v, "add_offset", NC_DOUBLE, {275.0});
    f.put_attribute(v, "_FillValue", l.type, {-32767});
  } else {
    f.put_attribute(v, "missing_value", l.type, {-9e33});
  }
  if (l.valid_range) f.put_attribute(v, "valid_range", l.type, {l.packed ? -300.0 : 255.0, l.packed ? 500.0 : 300.0});
  f.end_define();
  std::vector<double> t(nt), lat, lon, data;
  for (std::size_t k = 0; k < nt; ++k) t[k] = 30.0 * static_cast<double>(k) + 15;
  const std::size_t n_lat = l.stations ? n_stations : ny, n_lon = l.stations ? n_stations : nx;
  for (std::size_t y = 0; y < n_lat; ++y)
    lat.push_back(l.stations ? -60 + 0.02 * static_cast<double>(y)
                             : (north ? -45.0 + static_cast<double>(y) : 45.0 - static_cast<double>(y)));
  for (std::size_t x = 0; x < n_lon; ++x)
    lon.push_back(l.stations ? static_cast<double>(x) * 0.07 : static_cast<double>(x));
  const double fill = l.packed ? -32767 : -9e33;
  auto at = [&](std::size_t k, std::size_t cell) { return is_missing(k, cell) ? fill : stored(l, k, cell); };
  if (l.stations) {
    for (std::size_t s = 0; s < n_stations; ++s)
      for (std::size_t k = 0; k < nt; ++k) data.push_back(at(k, s));
  } else {
    for (std::size_t k = 0; k < nt; ++k)
      for (std::size_t a = 0; a < (l.lon_first ? nx : ny); ++a)
        for (std::size_t b = 0; b < (l.lon_first ? ny : nx); ++b) {
          std::size_t y = l.lon_first ? b : a, x = l.lon_first ? a : b;
          // The northward file holds the same cells, its rows the other way round.
          if (north) y = ny - 1 - y;
          data.push_back(at(k, y * nx + x));
        }
  }
  f.write(vt, {0}, {nt}, t.data());
  f.write(vy, {0}, {n_lat}, lat.data());
  f.write(vx, {0}, {n_lon}, lon.data());
  f.write(v, std::vector<std::size_t>(dims.size(), 0),
          l.stations ? std::vector<std::size_t>{n_stations, nt}
                     : std::vector<std::size_t>{nt, l.lon_first ? nx : ny, l.lon_first ? ny : nx},
          data.data());
  f.close();
  return path;
}

TEST(SourceBandThreads, PartsOnThreadsGiveTheValuesOfOneThread) {
  char tmpl[] = "/tmp/band_threads_test_XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  units::system units;
  const layout layouts[] = {
      {"float", NC_FLOAT, false, false, false, false, false},
      {"float_lon_first", NC_FLOAT, false, true, false, false, true},
      {"double_on_north_axes", NC_DOUBLE, false, false, true, false, true},
      {"short_packed_lon_first_north", NC_SHORT, false, true, true, true, true},
      {"stations_float", NC_FLOAT, true, false, false, false, true},
      {"stations_short_packed", NC_SHORT, true, false, false, true, false},
  };
  for (const layout& l : layouts) {
    source s(quantity::temperature, {write_fixture(dir, l, false), {}, {}}, units);
    std::unique_ptr<source> axes;
    if (l.reversed_lat || l.lon_first) {
      // Cells in the order of a lat-major file (going north where asked).
      layout other = l;
      other.lon_first = false;
      other.name = "axes";
      axes = std::make_unique<source>(quantity::temperature,
                                      source_options{write_fixture(dir, other, l.reversed_lat), {}, {}},
                                      units);
      ASSERT_EQ("", s.read_on_axes_of(*axes)) << l.name;
    }
    const std::size_t outer = s.outer_length(), inner = s.inner_length();
    // Bands whose parts end inside rows, and a last part shorter than the rest.
    for (auto [row0, rows, t0, n] : {std::tuple<std::size_t, std::size_t, std::size_t, std::size_t>{0, outer, 0, nt},
                                     {3, outer - 10, 5, nt - 7},
                                     {1, outer / 3 + 1, 0, nt - 1}}) {
      band_scratch raw;
      std::vector<float> one, many;
      s.read_band(row0, rows, t0, n, raw, one, {}, 1);
      s.read_band(row0, rows, t0, n, raw, many, {}, 7);
      ASSERT_EQ(rows * inner * n, one.size()) << l.name;
      ASSERT_EQ(0, std::memcmp(one.data(), many.data(), one.size() * sizeof(float)))
          << l.name << " rows " << row0 << "+" << rows;
      std::size_t nan_seen = 0;
      for (std::size_t o = 0; o < rows; ++o)
        for (std::size_t i = 0; i < inner; ++i)
          for (std::size_t k = 0; k < n; ++k) {
            // The cell in lat-major order of the file read: the northward
            // file's rows are this file's the other way round.
            const std::size_t y = l.reversed_lat ? ny - 1 - (row0 + o) : row0 + o;
            const std::size_t cell = l.stations ? row0 + o : y * nx + i;
            const float got = one[(o * inner + i) * n + k];
            const double r = stored(l, t0 + k, cell);
            const bool out_of_range = l.valid_range && (l.packed ? (r < -300 || r > 500) : (r < 255 || r > 300));
            if (is_missing(t0 + k, cell) || out_of_range) {
              ASSERT_TRUE(std::isnan(got)) << l.name << " cell " << cell << " month " << k;
              ++nan_seen;
              continue;
            }
            const double want = (l.packed ? r * 0.0625 + 275.0 : r) - 273.15;
            ASSERT_NEAR(want, got, 1e-3) << l.name << " cell " << cell << " month " << k;
          }
      EXPECT_GT(nan_seen, 0u) << l.name;
    }
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tgrid::import
