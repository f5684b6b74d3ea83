#include "common/geometry.h"
#include "common/errors.h"
#include "import/source.h"

namespace tgrid::import {

namespace {

// The source's bounds of one coordinate: the variable its `bounds` attribute
// names, of (n, 2) values; left out when it is absent or of another shape.
void read_bounds(const source& s, geo_axis& a, std::string& bounds_dim) {
  auto var = s.file.find_variable(a.name);
  if (!var) return;
  auto name = s.file.text_attribute(*var, "bounds");
  if (!name) return;
  auto bv = s.file.find_variable(*name);
  if (!bv) return;
  auto dims = s.file.variable_dims(*bv);
  auto own = s.file.variable_dims(*var);
  if (dims.size() != 2 || own.size() != 1 || dims[0] != own[0] || s.file.dim_length(dims[1]) != 2)
    return;
  std::vector<double> b = s.file.read_all(*bv);
  if (b.size() != 2 * a.values.size()) return;
  a.bounds_name = *name;
  a.bounds = std::move(b);
  bounds_dim = s.file.dim_name(dims[1]);
}

// The variable's time dimension: the one whose coordinate variable counts
// time "since" an origin.
std::string time_dimension(const source& s) {
  for (int d : s.file.variable_dims(s.var)) {
    auto c = s.file.coordinate_variable(d);
    if (!c) continue;
    auto units = s.file.text_attribute(*c, "units");
    if (units && units->find(" since ") != std::string::npos) return s.file.dim_name(d);
  }
  return "time";
}

}  // namespace

geometry geometry_of(const source& tas) {
  geometry g;
  g.stations = tas.stations;
  g.lat_outer = tas.lat_outer;
  g.calendar = tas.calendar_text;
  g.time_dim = time_dimension(tas);
  g.lat = {tas.lat_name, tas.stations ? tas.station_dim : tas.lat_name, tas.lat_type, tas.lat, "", {}};
  g.lon = {tas.lon_name, tas.stations ? tas.station_dim : tas.lon_name, tas.lon_type, tas.lon, "", {}};
  if (tas.stations) {
    g.type = grid_type::stations;
    g.station_ids = tas.station_ids;
    for (int v : tas.file.variables()) {
      auto vd = tas.file.variable_dims(v);
      if (!vd.empty() && tas.file.dim_name(vd[0]) == tas.station_dim &&
          tas.file.text_attribute(v, "cf_role").value_or("") == "timeseries_id")
        g.station_id_name = tas.file.variable_name(v);
    }
  } else {
    g.type = classify_grid(tas.lat, tas.lon);
    read_bounds(tas, g.lat, g.bounds_dim);
    read_bounds(tas, g.lon, g.bounds_dim);
  }
  return g;
}

}  // namespace tgrid::import
