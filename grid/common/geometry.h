#pragma once
// The source's axes as export gives them back: geometry.txt, typed, read and
// written in one place. import records it from the temperature source
// (geometry_of); export and the in-process engine write their NetCDF from it.
#include <netcdf.h>

#include <cstddef>
#include <string>
#include <vector>

#include "common/workdir.h"

namespace tgrid {

// One coordinate: for a grid a lat or lon axis, for stations lat(station) or
// lon(station).
struct geo_axis {
  std::string name;        // the coordinate variable's name in the source
  std::string dim;         // its dimension's name (grid); the station dimension for stations
  nc_type type = NC_DOUBLE;
  std::vector<double> values;    // exact, in source order
  std::string bounds_name;       // "" when the source has no bounds
  std::vector<double> bounds;    // 2 per value when bounds_name is given
};

enum class grid_type {
  lonlat,     // both axes evenly spaced: CDO's lonlat, with a crs
  gaussian,   // latitudes of a Gaussian grid (CMIP6 T63, ERA5's N grids)
  irregular,  // other uneven axes: no grid mapping written
  stations,
};
std::string grid_type_name(grid_type);  // "lonlat", "gaussian", "irregular", "stations"

struct geometry {
  bool stations = false;
  geo_axis lat, lon;
  bool lat_outer = true;           // grid: lat is the outer spatial dimension of the source
  grid_type type = grid_type::lonlat;
  std::string time_dim = "time";   // the source's time dimension (ERA5: valid_time)
  std::string bounds_dim = "bnds"; // the second dimension of the source's bounds
  std::string calendar = "standard";
  std::string station_id_name = "station_id";
  std::vector<std::string> station_ids;  // stations: empty when the source has none

  std::size_t stations_count() const { return stations ? lat.values.size() : 0; }
  std::size_t outer_length() const;  // lat or lon rows of a grid, or stations
  std::size_t inner_length() const;  // the other axis of a grid; 1 for stations
  std::size_t cells() const { return outer_length() * inner_length(); }
};

// input_error naming the file for a missing file, a missing key or a value
// that does not fit; geometry.txt of older work directories (without names,
// bounds or grid type) reads with the defaults of then.
geometry read_geometry(const workdir& w);
// The text of geometry.txt, comment line included; read_geometry reads every key.
std::string geometry_text(const geometry& g);

// The grid type of two axes of a grid: evenly spaced, Gaussian or neither.
grid_type classify_grid(const std::vector<double>& lat, const std::vector<double>& lon);

namespace import {
class source;
// The geometry of the temperature source (grid/import/geometry_of.cc).
geometry geometry_of(const source& tas);
}  // namespace import

}  // namespace tgrid
