#include "records/digits.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::string digits_of(float x, int n, int& c) {
  char d[9];
  c = exact_digits(x, d, n);
  return std::string(d, static_cast<std::size_t>(n));
}

// The C library's exact expansion, truncated, as an independent reference.
std::string reference(float x, int n, int& c) {
  char buf[200];
  std::snprintf(buf, sizeof buf, "%.150e", static_cast<double>(std::fabs(x)));
  std::string d;
  for (const char* p = buf; *p != 'e'; ++p)
    if (*p >= '0' && *p <= '9') d += *p;
  c = std::atoi(std::strchr(buf, 'e') + 1) + 1;
  return d.substr(0, static_cast<std::size_t>(n));
}

TEST(ExactDigits, KnownValues) {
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

TEST(ExactDigits, AgreesWithExactExpansionAcrossTheRange) {
  for (int e = -149; e <= 127; ++e) {
    for (float m : {1.0f, 1.1f, 1.2345678f, 1.5f, 1.9999999f, 1.7320508f}) {
      float x = std::ldexp(m, e);
      if (!std::isfinite(x) || x == 0.0f) continue;
      int c1, c2;
      std::string got = digits_of(x, 9, c1);
      std::string want = reference(x, 9, c2);
      ASSERT_EQ(want, got) << x;
      ASSERT_EQ(c2, c1) << x;
    }
  }
}

}  // namespace
