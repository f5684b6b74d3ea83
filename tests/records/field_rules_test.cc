// The complete rules of numeric input fields, through formatted reads.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "records/format_helpers.h"

namespace {

// The d of the format places a point only where the field has none: under f6.1 "   125" is 12.5,
// but "  1.25" stays 1.25. Blanks between or after digits drop out unless bz turns them into
// zeros, so "  12  " is 1.2, or 1200 tenths = 120 under bz. A scale of 2p divides by 100, and only
// without an exponent: "   125" gives 1.25, "1.25e2" stays 125. Values too large become infinity
// and values too small become zero, both with outcome ok.
TEST(fmtread, real_fields) {
  const float inf = std::numeric_limits<float>::infinity();
  const real_case cases[] = {
      {"(f6.1)", "   125", 12.5f},
      {"(f6.1)", "  1.25", 1.25f},
      {"(f6.1)", " 1 2.5", 12.5f},
      {"(f6.1)", "1.5E2 ", 150.0f},
      {"(f6.1)", " 1.5+2", 150.0f},
      {"(f6.1)", "1.5e+2", 150.0f},
      {"(f6.1)", "1.5D2", 150.0f},
      {"(f6.1)", "1.5d-2", 0.015f},
      {"(f6.1)", "  -Inf", -inf},
      {"(f6.1)", "  infinity", inf},
      {"(f6.3)", "     5", 0.005f},
      {"(f6.3)", "  -125", -0.125f},
      {"(f6.1)", "125E1", 125.0f},
      {"(f6.1)", "1.5E", 1.5f},
      {"(f6.1)", "      ", 0.0f},
      {"(f6.1)", "", 0.0f},
      {"(f6.1)", "  -", 0.0f},
      {"(f6.1)", "    .", 0.0f},
      {"(f6.1)", "  -3.4 and more", -3.4f},
      {"(f6.0)", "12", 12.0f},
      {"(f6.1)", "  12  ", 1.2f},
      {"(bz,f6.1)", "  12  ", 120.0f},
      {"(bz,f6.1)", " 1 2.5", 102.5f},
      {"(bn,f6.1)", " 1 2.5", 12.5f},
      {"(2p,f6.0)", "   125", 1.25f},
      {"(2p,f6.1)", "   125", 0.125f},
      {"(2p,f6.0)", "1.25e2", 125.0f},
      {"(-1p,f6.2)", "  1.25", 12.5f},
      {"(e10.3)", "  1234", 1.234f},
      {"(g10.2)", "  -0.5e1", -5.0f},
      {"(f)", "125", 0.000125f},
      {"(f40.0)", "0.1000000000000000000000000000001", 0.1f},
      {"(f40.0)", "123456789012345678901234567890", 1.2345679e29f},
      {"(f40.0)", "0.000000000000000000000000123456789012345678901", 1.2345679e-25f},
      {"(f12.0)", "3.4028236e38", inf},
      {"(f12.0)", "1e39", inf},
      {"(f12.0)", "-1e400", -inf},
      {"(f12.0)", "1e-50", 0.0f},
      {"(f12.0)", "1e-999999999", 0.0f},
      {"(f12.0)", "99999999999", 1e11f},
      {"(f12.0)", "0.1", 0.1f},
      {"(f12.0)", "-9.99999", -9.99999f},
      {"(f14.0)", "1.17549435e-38", 1.17549435e-38f},
  };
  for (const auto& c : cases) {
    input_file in(c.record + "\n");
    // Many cases expect 0, so the start value must be one that no case expects, or an item left
    // unset would pass.
    float v = -777.0f;
    read_result r = in.read(c.fmt, {v});
    EXPECT_EQ(outcome::ok, r.out) << c.fmt << " " << c.record;
    EXPECT_EQ(c.expected, v) << c.fmt << " '" << c.record << "'";
  }
}

// NA and n/a count as NaN too, in either case. A NaN compares unequal even to itself, hence isnan
// in place of an expected value.
TEST(fmtread, nan_fields) {
  const char* fields[] = {"   NaN", "    NA", "   n/a", "  -nan"};
  for (const char* f : fields) {
    input_file in(std::string(f) + "\n");
    float v = 0;
    EXPECT_EQ(outcome::ok, in.read("(f6.1)", {v}).out) << f;
    EXPECT_TRUE(std::isnan(v)) << f;
  }
  input_file neg("  -NaN\n");
  float v = 0;
  neg.read("(f6.1)", {v});
  // The minus sign survives in the sign bit, which isnan alone would not show.
  EXPECT_TRUE(std::signbit(v));
}

// Integer overflow is an error, unlike real overflow, which reads as infinity: 2147483648 is one
// past the largest 32-bit value. An integer field also takes neither a point nor an exponent. The
// third member of each case is a filler that is not compared.
TEST(fmtread, bad_numeric_fields) {
  const real_case cases[] = {
      {"(f6.1)", "12.3.4", 0}, {"(f6.1)", "1.5E2E", 0}, {"(f6.1)", "1.5Q2", 0},
      {"(f6.1)", "  12x ", 0}, {"(f6.1)", "1.5E2.", 0},  {"(f6.1)", "  e5x ", 0},
      {"(i6)", "  12.0", 0},   {"(i6)", "  1e2", 0},    {"(i6)", "   1-2", 0},
      {"(i12)", "2147483648", 0}, {"(i12)", "-2147483649", 0},
      {"(i20)", "99999999999999999999", 0},
  };
  for (const auto& c : cases) {
    input_file in(c.record + "\n2\n");
    float f = -777.0f;
    std::int32_t i = -777;
    // The character after the opening parenthesis picks the item type, so a case here must start
    // with its edit descriptor, without a prefix such as bz.
    bool integer = c.fmt[1] == 'i';
    read_result r = integer ? in.read(c.fmt, {i}) : in.read(c.fmt, {f});
    EXPECT_EQ(outcome::error, r.out) << c.fmt << " " << c.record;
    EXPECT_EQ(err_numeric, r.code) << c.fmt << " " << c.record;
    // A rejected field leaves its item untouched; the variable not passed to the read holds its
    // start value anyway.
    EXPECT_EQ(-777.0f, f);
    EXPECT_EQ(-777, i);
    // The failing record has been consumed.
    std::int32_t next = 0;
    // Had the bad record stayed current, this read would take its first column and not the 2 of
    // the line below.
    in.read("(i1)", {next});
    EXPECT_EQ(2, next);
  }
}

// Fewer than d digits get zeros in front; no digits at all, an exponent part
// alone included, is zero.
TEST(fmtread, exponent_without_digits_reads_as_zero) {
  for (const char* field : {"    e5", "  +e1", "     E", " E5   ", "  -d-2", ".e7   "}) {
    input_file in(std::string(field) + "\n");
    float f = -777.0f;
    read_result r = in.read("(f6.1)", {f});
    EXPECT_EQ(outcome::ok, r.out) << "'" << field << "'";
    EXPECT_EQ(0.0f, f) << "'" << field << "'";
  }
  // In a grid row the field no longer ends the read.
  input_file row(" 1901  12.5    e5  -3.0\n");
  std::int32_t year = 0;
  float v[3] = {-1, -1, -1};
  // Column 1 is skipped, columns 2 to 5 hold the year, and each value takes 6 columns. The read
  // stops when the four items are filled, although the format allows twelve values.
  ASSERT_EQ(outcome::ok, row.read("(1x,i4,12f6.1)", {year, v[0], v[1], v[2]}).out);
  EXPECT_EQ(1901, year);
  EXPECT_EQ(12.5f, v[0]);
  EXPECT_EQ(0.0f, v[1]);
  EXPECT_EQ(-3.0f, v[2]);
}

// Blanks follow the rule for reals: " 1 2" is 12, or 102 under bz. Binary, octal and hexadecimal
// fields give the bit pattern, so ffffffff is -1 and not an overflow as its decimal value would
// be. The width cuts the record: i2 takes 12 from "123".
TEST(fmtread, integer_fields) {
  struct {
    const char* fmt;
    const char* record;
    std::int32_t expected;
  } cases[] = {
      {"(i4)", "  12", 12},
      {"(i4)", "-12", -12},
      {"(i4)", "+7", 7},
      {"(i4)", "", 0},
      {"(i4)", "  - ", 0},
      {"(i4)", " 1 2", 12},
      {"(bz,i4)", " 1 2", 102},
      {"(bz,i4)", "12  ", 1200},
      {"(i12)", "-2147483648", -2147483647 - 1},
      {"(i12)", " 2147483647", 2147483647},
      {"(i)", "         123", 123},
      {"(b8)", "   101", 5},
      {"(o4)", "  17", 15},
      {"(z8)", "ffffffff", -1},
      {"(z4)", "  7F", 127},
      {"(g6.0)", "    42", 42},
      {"(i2)", "123", 12},
  };
  for (const auto& c : cases) {
    input_file in(std::string(c.record) + "\n");
    std::int32_t v = -777;
    EXPECT_EQ(outcome::ok, in.read(c.fmt, {v}).out) << c.fmt << " " << c.record;
    EXPECT_EQ(c.expected, v) << c.fmt << " '" << c.record << "'";
  }
}

// The comma cuts the field short and the next field starts right behind it, not at its usual
// column. Here "   1" has no point and f6.1 makes it 0.1, then "5" gives 0.5.
TEST(fmtread, comma_ends_numeric_field) {
  input_file in("   1,5\n");
  float a = -1, b = -1;
  ASSERT_EQ(outcome::ok, in.read("(2f6.1)", {a, b}).out);
  EXPECT_EQ(0.1f, a);
  EXPECT_EQ(0.5f, b);

  // By fixed columns the first i6 would span "1,22,3"; the commas give each number its own field
  // instead.
  input_file ints("1,22,333\n");
  std::int32_t x = 0, y = 0, z = 0;
  ASSERT_EQ(outcome::ok, ints.read("(3i6)", {x, y, z}).out);
  EXPECT_EQ(1, x);
  EXPECT_EQ(22, y);
  EXPECT_EQ(333, z);
}

}  // namespace
