#pragma once
// The grids the SPEI writer's tests write: regular lat/lon axes of 0.5 degrees.
#include <cstddef>
#include <vector>

#include "common/geometry.h"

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

}  // namespace tgrid
