#pragma once
// The grids the SPEI writer's tests write: regular lat/lon axes of 0.5 degrees.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "common/geometry.h"
#include "export/writer.h"

namespace tgrid {

inline std::vector<double> axis(std::size_t n, double first, double step) {
  std::vector<double> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = first + step * static_cast<double>(i);
  return v;
}

// ny x nx cells from (-89.75, 0.25), lat or lon the outer dimension.
inline geometry grid(std::size_t ny, std::size_t nx, bool lat_outer) {
  geometry g;
  g.lat = {"lat", "lat", NC_DOUBLE, axis(ny, -89.75, 0.5), "", {}};
  g.lon = {"lon", "lon", NC_FLOAT, axis(nx, 0.25, 0.5), "", {}};
  g.lat_outer = lat_outer;
  return g;
}

// Every outer row of `g` to `w` in bands of uneven sizes (1, 7, 33, 2, 120
// rows, over and over), so that bands end inside chunks: each value of
// (row, inner cell, month) from `value`, in that order, each flag from `flag`
// where given; `after_band` after each band.
inline void put_in_uneven_bands(
    exporter::spei_writer& w, const geometry& g, std::size_t nt,
    const std::function<float(std::size_t, std::size_t, std::size_t)>& value,
    const std::function<std::uint8_t(std::size_t, std::size_t, std::size_t)>& flag = {},
    const std::function<void()>& after_band = {}) {
  const std::size_t outer = g.outer_length(), inner = g.inner_length();
  const std::size_t bands[] = {1, 7, 33, 2, 120};
  std::vector<float> band;
  std::vector<std::uint8_t> flags;
  for (std::size_t r0 = 0, k = 0; r0 < outer; ++k) {
    const std::size_t rows = std::min(bands[k % 5], outer - r0);
    band.resize(rows * inner * nt);
    flags.resize(band.size());
    for (std::size_t r = 0; r < rows; ++r)
      for (std::size_t i = 0; i < inner; ++i)
        for (std::size_t m = 0; m < nt; ++m) {
          band[(r * inner + i) * nt + m] = value(r0 + r, i, m);
          if (flag) flags[(r * inner + i) * nt + m] = flag(r0 + r, i, m);
        }
    w.put_rows(r0, rows, band.data(), flag ? flags.data() : nullptr);
    r0 += rows;
    if (after_band) after_band();
  }
}

}  // namespace tgrid
