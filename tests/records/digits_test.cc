/*
 * Checks the conversion of a float to its leading decimal digits, cut off rather than rounded, and
 * a decimal exponent. The digits stand behind an implied "0.", so 12.5 gives 12500000 with
 * exponent 2, and the sign is dropped. Known values fix these conventions, the C library's printed
 * expansion confirms them for 9 digits over the exponent range, and a last test holds exact_digits
 * to exact_digits_complete.
 */
#include "records/digits.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string digits_of(float x, int n, int& c) {
  // Room for 9 digits and no terminator, so n must not exceed 9.
  char d[9];
  c = exact_digits(x, d, n);
  return std::string(d, static_cast<std::size_t>(n));
}

// The C library's exact expansion, truncated, as an independent reference.
std::string reference(float x, int n, int& c) {
  char buf[200];
  // No finite float has more than 112 significant digits, so 150 decimals print it without
  // rounding and the later cut truncates.
  std::snprintf(buf, sizeof buf, "%.150e", static_cast<double>(std::fabs(x)));
  std::string d;
  for (const char* p = buf; *p != 'e'; ++p)
    if (*p >= '0' && *p <= '9') d += *p;
  // printf puts one digit before the point: 12.5 prints as 1.25e+01, and 1 + 1 gives 2.
  c = std::atoi(std::strchr(buf, 'e') + 1) + 1;
  return d.substr(0, static_cast<std::size_t>(n));
}

TEST(exact_digits, known_values) {
  struct {
    float x;
    const char* digits;
    int c;
  } cases[] = {
      {12.5f, "12500000", 2},       {-179.75f, "17975000", 3},
      {0.05f, "50000000", -1},      {-9.99999f, "99999904", 1},
      {12.345678f, "12345678", 2},  {99.99999f, "99999992", 2},
      {1.0f, "10000000", 1},        {0.0f, "00000000", 0},
      {3.4e38f, "33999999", 39},    {1e-40f, "99999461", -40},
  };
  for (const auto& t : cases) {
    int c;
    EXPECT_EQ(t.digits, digits_of(t.x, 8, c)) << t.x;
    EXPECT_EQ(t.c, c) << t.x;
  }
}

TEST(exact_digits, agrees_with_exact_expansion_across_the_range) {
  for (int e = -149; e <= 127; ++e) {
    for (float m : {1.0f, 1.1f, 1.2345678f, 1.5f, 1.9999999f, 1.7320508f}) {
      float x = std::ldexp(m, e);
      // Zero would disagree here: the reference gives exponent 1, exact_digits 0.
      if (!std::isfinite(x) || x == 0.0f) continue;
      int c1, c2;
      std::string got = digits_of(x, 9, c1);
      std::string want = reference(x, 9, c2);
      ASSERT_EQ(want, got) << x;
      ASSERT_EQ(c2, c1) << x;
    }
  }
}

// The quick path against the complete computation: a stride through every
// bit pattern, both ends of every binade, and the neighbours of every power
// of ten, where the digit count changes.
TEST(exact_digits, quick_path_agrees_with_complete_computation) {
  auto check = [](std::uint32_t bits) {
    float x;
    std::memcpy(&x, &bits, sizeof x);
    for (int n : {8, 6}) {
      char quick[9], full[9];
      int c1 = exact_digits(x, quick, n);
      int c2 = exact_digits_complete(x, full, n);
      ASSERT_EQ(std::string(full, n), std::string(quick, n)) << std::hexfloat << x;
      ASSERT_EQ(c2, c1) << std::hexfloat << x;
    }
  };
  for (std::uint64_t b = 0; b < 0x100000000ull; b += 4099) check(static_cast<std::uint32_t>(b));
  for (std::uint32_t e = 0; e < 255; ++e)
    for (std::uint32_t m = 0; m < 64; ++m) {
      check(e << 23 | m);
      check(e << 23 | (0x7fffffu - m));
      check(0x80000000u | e << 23 | m);
    }
  for (int p = -45; p <= 38; ++p) {
    float x = std::strtof(("1e" + std::to_string(p)).c_str(), nullptr);
    std::uint32_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    for (std::uint32_t d = 0; d < 200; ++d) {
      check(bits + d);
      // The smallest powers have tiny bit patterns (1e-45 is 1), so a larger d would wrap below
      // zero.
      if (bits >= d) check(bits - d);
    }
  }
}

}  // namespace
