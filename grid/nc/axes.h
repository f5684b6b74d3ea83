#pragma once
// Which coordinate variable is time, latitude or longitude: one rule for
// every command that reads a CF file. By `axis`, `standard_name` and `units`
// (degrees_north, degree_N and the other spellings UDUNITS-2 knows), and by
// the variable's name only when the file says nothing else.
#include <string>

#include "nc/netcdf.h"

namespace tgrid::nc {

enum class axis_role { none, time, latitude, longitude };

// The attributes as found in the file ("" when absent) and the variable's name.
struct axis_attributes {
  std::string axis, standard_name, units, name;
};

// What a reader takes beyond the attributes.
struct axis_rules {
  // A bare `lat`, `lon` or `time` with no axis, standard_name or units.
  bool by_name = true;
  // CDO's absolute axis ("day as %Y%m%d.%f") counts as time, so that the
  // reader can name it when it refuses it.
  bool absolute_time = false;
};

axis_role axis_role_of(const axis_attributes& a, const axis_rules& rules = {});
axis_role axis_role_of(const file& f, int var, const axis_rules& rules = {});

// A projection's or a rotated pole's coordinate, by its standard_name.
bool is_projection_axis(const std::string& standard_name);

bool is_latitude_units(const std::string& units);
bool is_longitude_units(const std::string& units);

}  // namespace tgrid::nc
