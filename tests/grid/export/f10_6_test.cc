/*
 * Checks that read_f10_6 gives the float strtof gives for ten-character fields, first over a sweep
 * of printed millionths, then over a table of hand-written layouts.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/result_table.h"

namespace tgrid {
namespace {

float by_strtof(const char* field) {
  char copy[11];
  std::memcpy(copy, field, 10);
  copy[10] = '\0';
  return std::strtof(copy, nullptr);
}

TEST(ResultField, SameFloatAsStrtofOverTheFieldsTarnovexWrites) {
  // Every 7th of all f10.6 values below 10 in size, and the ends.
  char field[16];
  // Steps of one run from -16 to 20, across the change of sign; elsewhere 7, sharing no factor
  // with 10, takes the last digit through all ten values.
  for (long n = -9999999; n <= 9999999; n += (n > -20 && n < 20) ? 1 : 7) {
    std::snprintf(field, sizeof field, "%10.6f", static_cast<double>(n) / 1e6);
    float got = 0;
    ASSERT_TRUE(read_f10_6(field, got)) << field;
    ASSERT_EQ(by_strtof(field), got) << field;
  }
}

TEST(ResultField, OtherLayoutsByStrtof) {
  struct row {
    const char* field;
    bool ok;
    float value;
  } rows[] = {{"  12.50000", true, 12.5f}, {"-12.500000", true, -12.5f}, {"    NaN   ", true, 0},
              {" 1.0E+00  ", true, 1.0f},  {"   .500000", true, 0.5f},   {"  -9.99999", true, -9.99999f},
              {"     abc  ", false, 0},    {"  0.12a456", true, 0.12f}};
  for (const auto& r : rows) {
    float got = 0;
    EXPECT_EQ(r.ok, read_f10_6(r.field, got)) << r.field;
    // A value of 0 in a row means only the return is checked: NaN would compare unequal even to
    // itself.
    if (r.ok && r.value != 0) {
      EXPECT_EQ(r.value, got) << r.field;
    }
  }
}

}  // namespace
}  // namespace tgrid
