/*
 * Decides whether a coordinate variable is time, latitude or longitude from its attribute texts.
 * The overload taking a file collects those texts, with an absent attribute becoming an empty one,
 * and hands them to the overload that decides. That one tests time, then latitude, then longitude,
 * and the first match wins. Texts are lower-cased before they are compared, so the lists of names
 * must stay in lower case.
 */
#include "nc/axes.h"

#include <algorithm>
#include <array>

#include "common/text.h"

namespace tgrid::nc {

namespace {

template <std::size_t n>
bool one_of(const std::array<const char*, n>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

std::string trimmed(const std::string& s) {
  // Blank text gives npos for both searches, and substr would throw on it, hence the test.
  std::size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t");
  return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

}  // namespace

bool is_latitude_units(const std::string& units) {
  static const std::array<const char*, 6> names = {"degrees_north", "degree_north", "degree_n",
                                                   "degrees_n",     "degreen",      "degreesn"};
  return one_of(names, lower(trimmed(units)));
}

bool is_longitude_units(const std::string& units) {
  static const std::array<const char*, 6> names = {"degrees_east", "degree_east", "degree_e",
                                                   "degrees_e",    "degreee",     "degreese"};
  return one_of(names, lower(trimmed(units)));
}

bool is_projection_axis(const std::string& standard_name) {
  static const std::array<const char*, 4> names = {"projection_x_coordinate", "projection_y_coordinate",
                                                   "grid_latitude", "grid_longitude"};
  return one_of(names, lower(trimmed(standard_name)));
}

axis_role axis_role_of(const axis_attributes& a, const axis_rules& rules) {
  const std::string axis = lower(trimmed(a.axis)), sn = lower(trimmed(a.standard_name));
  // The units stay untrimmed here because the searches for ' since ' and ' as %y%m%d' need their
  // leading blank; the latitude and longitude tests trim for themselves.
  const std::string units = lower(a.units);
  if (axis == "t" || sn == "time" || units.find(" since ") != std::string::npos ||
      (rules.absolute_time && units.find(" as %y%m%d") != std::string::npos))
    return axis_role::time;
  // A projection's y and x say axis Y and X too; their standard_name tells them apart.
  if (sn == "latitude" || is_latitude_units(units) || (axis == "y" && sn.empty()))
    return axis_role::latitude;
  if (sn == "longitude" || is_longitude_units(units) || (axis == "x" && sn.empty()))
    return axis_role::longitude;
  // An axis or standard_name that matched no rule above still bars the name: a variable `lat` with
  // units 'm' gets none.
  if (rules.by_name && axis.empty() && sn.empty() && trimmed(units).empty()) {
    const std::string name = lower(a.name);
    if (name == "time") return axis_role::time;
    if (name == "lat" || name == "latitude") return axis_role::latitude;
    if (name == "lon" || name == "longitude") return axis_role::longitude;
  }
  return axis_role::none;
}

axis_role axis_role_of(const file& f, int var, const axis_rules& rules) {
  return axis_role_of({f.text_attribute(var, "axis").value_or(""),
                       f.text_attribute(var, "standard_name").value_or(""),
                       f.text_attribute(var, "units").value_or(""), f.variable_name(var)},
                      rules);
}

}  // namespace tgrid::nc
