/*
 * Pins down how a NetCDF coordinate is taken for latitude, longitude, time or nothing. The tests
 * hand axis_role_of small attribute sets, first under its default rules and then under a stricter
 * set, and ask is_projection_axis about standard names alone. They share no state, so each table
 * row stands by itself.
 */
#include <gtest/gtest.h>

#include "nc/axes.h"

namespace tgrid::nc {
namespace {

TEST(Axes, RoleByAxisStandardNameUnitsAndName) {
  using r = axis_role;
  struct row {
    // Filled by position as axis, standard_name, units, name, so a row such as {"Y", "", "", "j"}
    // has an axis attribute and a name but no units.
    axis_attributes a;
    axis_role role;
  } rows[] = {
      {{"", "", "degrees_north", "y"}, r::latitude},
      {{"", "", "degree_north", "nav_lat"}, r::latitude},
      {{"", "", "degree_N", ""}, r::latitude},
      {{"", "", "degrees_N", ""}, r::latitude},
      {{"", "", "degreesN", ""}, r::latitude},
      {{"", "", " degrees_north ", ""}, r::latitude},
      {{"", "", "degrees_east", ""}, r::longitude},
      {{"", "", "degree_east", ""}, r::longitude},
      {{"", "", "degree_E", ""}, r::longitude},
      {{"", "latitude", "degrees", "rlat"}, r::latitude},
      {{"", "longitude", "", ""}, r::longitude},
      {{"Y", "", "", "j"}, r::latitude},
      {{"X", "", "", "i"}, r::longitude},
      // A projection's coordinates carry axis X/Y but are no latitude or longitude.
      {{"Y", "projection_y_coordinate", "m", "y"}, r::none},
      {{"X", "grid_longitude", "degrees", "rlon"}, r::none},
      {{"", "", "days since 1900-01-01", "t"}, r::time},
      {{"", "", "Hours Since 1900-01-01", "t"}, r::time},
      {{"T", "", "", ""}, r::time},
      {{"", "time", "", ""}, r::time},
      // The name only where the file says nothing else.
      {{"", "", "", "lat"}, r::latitude},
      {{"", "", "", "Longitude"}, r::longitude},
      {{"", "", "", "time"}, r::time},
      {{"", "", "m", "lat"}, r::none},
      {{"", "", "degrees", "station"}, r::none},
      {{"", "", "1", "spei"}, r::none},
  };
  for (const auto& row : rows)
    EXPECT_EQ(row.role, axis_role_of(row.a))
        << "axis '" << row.a.axis << "' standard_name '" << row.a.standard_name << "' units '"
        << row.a.units << "' name '" << row.a.name << "'";
}

TEST(Axes, ReaderRulesTurnNameFallbackOffAndAbsoluteTimeOn) {
  // With by_name off, a bare "lat" no longer counts, while units of degrees_north still decide.
  const axis_rules strict{.by_name = false, .absolute_time = true};
  EXPECT_EQ(axis_role::none, axis_role_of({"", "", "", "lat"}, strict));
  EXPECT_EQ(axis_role::latitude, axis_role_of({"", "", "degrees_north", "lat"}, strict));
  // Under the default rules the name "time" does not rescue units that are not of the "since"
  // form, because the name counts only when the other attributes are empty.
  EXPECT_EQ(axis_role::none, axis_role_of({"", "", "day as %Y%m%d.%f", "time"}));
  EXPECT_EQ(axis_role::time, axis_role_of({"", "", "day as %Y%m%d.%f", "time"}, strict));
}

TEST(Axes, ProjectionStandardNames) {
  // The mixed-case "Grid_Longitude" keeps the comparison case-insensitive.
  for (const char* sn : {"projection_x_coordinate", "projection_y_coordinate", "grid_latitude",
                         "Grid_Longitude"})
    EXPECT_TRUE(is_projection_axis(sn)) << sn;
  for (const char* sn : {"latitude", "longitude", "", "time"}) EXPECT_FALSE(is_projection_axis(sn)) << sn;
}

}  // namespace
}  // namespace tgrid::nc
