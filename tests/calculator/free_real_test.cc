#include "free_real.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>

#include "free_real_reference.h"

namespace spei {
namespace {

// Both readers on `text` followed by `after`: the same end (or none) and
// the same double, bit for bit.
void expect_same_reading(const std::string& text, const std::string& after) {
  const std::string whole = text + after;
  const char* first = whole.data();
  const char* last = first + whole.size();
  double want = 0.25, got = 0.25;
  const char* want_end = reference::scan_free_real(first, last, want);
  const char* got_end = scan_free_real(first, last, got);
  ASSERT_EQ(want_end ? want_end - first : -1, got_end ? got_end - first : -1)
      << '"' << text << "\" then \"" << after << '"';
  if (want_end == nullptr) return;
  if (std::isnan(want)) {
    EXPECT_TRUE(std::isnan(got)) << text;
  } else {
    EXPECT_EQ(std::bit_cast<std::uint64_t>(want), std::bit_cast<std::uint64_t>(got))
        << '"' << text << "\" then \"" << after << "\": " << want << " " << got;
  }
}

// What may follow a number: the rest of a month line, the end of the text
// close by or far, and characters that could seem to continue it.
const char* const followers[] = {"",   ";",  " ",  "\n", "                         \n",
                                 ";-5.20000                 \n 1.0;2.0\n",
                                 "e",  "E+", "d5", ".",  "x", "\xe9\xe9\xe9\xe9\xe9\xe9\xe9\xe9\xe9"};

TEST(FreeRealQuick, SameAsBeforeOnTheTable) {
  const char* const texts[] = {
      "12.3000", "-5.20000", "0.000000", "-0.000000", "+0.000000", "102.300", "5.000000E-02",
      "5.000000e-02", "1.234567E+06", "1.234567D+06", "1.5d-3", "9999999.9999999",
      "12345678.5", "1.12345678", "0.00000001", "1234567.1234567", "7.", "-7.", ".5", "-.5",
      ".", "-", "+", "", "1.5E", "1.5E+", "1.5E-x", "1.0E400", "1.0E-400", "4.9E-324",
      "9007199254740993.0", "1.0E23", "1.0E22", "3.0E-22", "3.0E-23", "0.1E-21",
      "123456789012345678901234.5", "NaN", "-nan", "NA", "inf", "-Infinity", "INFO", "1;2",
      "1..2", "1.2.3", "--1.0", "+-1.0", "1.0e05", "1.0E+2147483648", "00000000.00000001",
  };
  for (const char* text : texts)
    for (const char* after : followers) expect_same_reading(text, after);
}

// Every shape Tarnovex and other writers give a number, and random bytes
// from the characters a number is made of.
TEST(FreeRealQuick, SameAsBeforeOnRandomTexts) {
  std::mt19937_64 rng(11);
  const char* const shapes[] = {"%.*G", "%.*E", "%.*f", "%.*e", "%#.*g"};
  char text[128];
  for (int i = 0; i < 300000; ++i) {
    const double v = std::ldexp(static_cast<double>(rng() >> 11), static_cast<int>(rng() % 100) - 80);
    std::snprintf(text, sizeof text, shapes[rng() % std::size(shapes)],
                  static_cast<int>(rng() % 12), (rng() % 2) ? v : -v);
    expect_same_reading(text, followers[rng() % std::size(followers)]);
    if (HasFailure()) return;
  }
  const char alphabet[] = "0123456789012345678901234567890123456789..+-eEdD ;nNaAiIfF\t\n";
  for (int i = 0; i < 300000; ++i) {
    std::string t(rng() % 24, ' ');
    for (char& c : t) c = alphabet[rng() % (sizeof alphabet - 1)];
    expect_same_reading(t, "");
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace spei
