#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "common/result_table.h"
#include "engine/band.h"
#include "records/format.h"
#include "records/format_write.h"
#include "records/item.h"
#include "records/unit.h"

namespace tgrid::engine {
namespace {

// The value export reads back from x as the record layer writes it in a
// result-table row: the whole row written, its first month read.
float through_the_row(float x) {
  static const format rowfmt = compile("(i4,12f10.6)");
  std::string text;
  output_unit out(70);
  out.create_text(text);
  value row[13] = {2000, x, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
  fmtwrite(out, rowfmt, row);
  out.close();
  float v = 0;
  if (!read_f10_6(text.data() + 4, v)) v = result_missing;
  return v;
}

// Values on and next to the millionth's rounding boundaries, at the ten that
// widens the field, at tarnovex's missing value, and across the range.
TEST(TableValue, EveryFiniteValueAsTheWrittenRowGivesIt) {
  std::vector<float> xs = {0.0f, -0.0f, 1e-45f, 4e-7f, 5e-7f, 6e-7f, -9.99999f, 9.9999995f,
                           10.0f, 99.99999f, 999.9999f, 1000.0f, 3.4e38f, -3.09f, 3.09f};
  for (int m = 0; m < 20000; ++m) {
    const double tie = (m * 4999 + 0.5) / 1e6;
    for (float x = static_cast<float>(tie), k = 0; k < 3; ++k, x = std::nextafter(x, 0.0f))
      xs.push_back(x);
    xs.push_back(std::nextafter(static_cast<float>(tie), 1e30f));
  }
  for (std::uint32_t b = 0; b < 0x7f800000u; b += 999983) xs.push_back(std::bit_cast<float>(b));
  std::size_t n = xs.size();
  for (std::size_t i = 0; i < n; ++i) xs.push_back(-xs[i]);
  for (float x : xs) {
    float got = 0;
    ASSERT_TRUE(table_value(x, got)) << x;
    const float want = through_the_row(x);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(want), std::bit_cast<std::uint32_t>(got))
        << std::hexfloat << x << ": " << want << " against " << got;
  }
  float v = 0;
  EXPECT_FALSE(table_value(std::numeric_limits<float>::infinity(), v));
  EXPECT_FALSE(table_value(std::nanf(""), v));
}

}  // namespace
}  // namespace tgrid::engine
