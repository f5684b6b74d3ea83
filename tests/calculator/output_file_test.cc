#include "output_file.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>

namespace spei {
namespace {

std::string fixed6(double v) {
  char buffer[400];
  return std::string(buffer, format_fixed6(buffer, v));
}

std::string printf6(double v) {
  char buffer[400];
  std::snprintf(buffer, sizeof buffer, "%.6f", v);
  return buffer;
}

TEST(Fixed6, Table) {
  struct row {
    double v;
    std::string text;
  };
  const row rows[] = {
      {0.0, "0.000000"},
      {-0.0, "-0.000000"},
      {12.3, "12.300000"},
      {-3.09, "-3.090000"},
      {4.9999999e-7, "0.000000"},
      {5.0000001e-7, "0.000001"},
      {-0.0000004, "-0.000000"},
      {0.1234565, "0.123456"},  // the double lies just below the half
      {999999999.9999995, "1000000000.000000"},
      {1234567.0, "1234567.000000"},
      {1e300, printf6(1e300)},
      {std::numeric_limits<double>::denorm_min(), "0.000000"},
  };
  for (const row& r : rows) EXPECT_EQ(r.text, fixed6(r.v)) << r.text;
}

// Every double of every magnitude the months can have, as printf writes it.
TEST(Fixed6, AgreesWithPrintf) {
  std::mt19937_64 rng(1);
  std::uniform_real_distribution<double> mantissa(-1.0, 1.0);
  std::uniform_int_distribution<int> exponent(-30, 32);
  for (int i = 0; i < 200000; ++i) {
    const double v = std::ldexp(mantissa(rng), exponent(rng));
    ASSERT_EQ(printf6(v), fixed6(v)) << v;
  }
  // Values written with seven decimals sit near the rounding edge.
  for (int i = 0; i < 100000; ++i) {
    const double v = static_cast<double>(static_cast<long>(rng() % 2000000000) - 1000000000) /
                         1e7 + 5e-8;
    ASSERT_EQ(printf6(v), fixed6(v)) << v;
  }
}

}  // namespace
}  // namespace spei
