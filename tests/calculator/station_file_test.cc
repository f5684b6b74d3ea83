/*
 * Checks the reader of station files at three levels: one number with parse_free_real, a number at
 * the front of longer text with scan_free_real, and a whole file with parse_station. Fixed tables
 * cover accepted, missing and refused text, and seeded random numbers are compared with strtod or
 * between two ways of reading. A missing value is a successful read that yields NaN, whereas
 * malformed text makes the read fail, for a station with a line number and a message.
 */
#include "station_file.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace spei {
namespace {

// Blanks around the number, a carriage return, a D exponent and a bare point on either side of the
// digits are accepted. A number too small for a double reads as 0.
TEST(FreeReal, Numbers) {
  struct row {
    const char* text;
    double value;
  };
  const row rows[] = {
      {" 12.3000", 12.3},
      {"-5.20000", -5.2},
      {" 5.000000E-02", 0.05},
      {"1.234567E+06", 1234567.0},
      {"+3.5e1", 35.0},
      {"2.5D-1", 0.25},
      {"7", 7.0},
      {"7.", 7.0},
      {".5", 0.5},
      {"  -0.00000  \r", 0.0},
      {"1e-400", 0.0},
      // More digits than any writer needs, still one number.
      {"0.000000000000000000000000000000000000000000000000000000000000000000000012e71", 1.2},
  };
  for (const row& r : rows) {
    // The start value matches no row, so a reader that returned true without storing a result
    // would be seen.
    double v = -999.0;
    ASSERT_TRUE(parse_free_real(r.text, v)) << r.text;
    EXPECT_DOUBLE_EQ(r.value, v) << r.text;
  }
}

// Infinities count as missing too, and so does 1e400, which is too large for a double: the call
// returns true and the value is NaN.
TEST(FreeReal, MissingValues) {
  for (const char* text : {"NaN", " nan ", "NA", "na", "INF", "-Inf", "+inf", "Infinity",
                           "-INFINITY", "1e400"}) {
    double v = 0.0;
    ASSERT_TRUE(parse_free_real(text, v)) << text;
    EXPECT_TRUE(std::isnan(v)) << text;
  }
}

// The whole text must be one number, so "1.2.3" and "12 3" are refused although they begin with
// one. "0x10" is refused as well, though strtod would read it as 16.
TEST(FreeReal, NotNumbers) {
  for (const char* text : {"", "   ", "abc", "1.2.3", "1e", "1e+", "e5", "-", ".", "1,5",
                           "12 3", "nana", "0x10", "1.0E+5x", "--1"}) {
    double v;
    EXPECT_FALSE(parse_free_real(text, v)) << '"' << text << '"';
  }
}

TEST(StationFile, AsTarnovexWritesIt) {
  // The months are precipitation;temperature, padded with blanks to varying widths, with one
  // carriage return at the end. Month 2 lacks its precipitation and month 3 its temperature, and
  // in each the other value must survive.
  const std::string text =
      "ppt_tmp\n"
      "  43.25\n"
      "1901;01\n"
      "12\n"
      " 12.3000;-5.20000              \n"
      " 5.000000E-02;21.4000          \n"
      " NaN;3.00000                   \n"
      " 1.234567E+06;INF                                             \r\n";
  station s;
  read_error e;
  ASSERT_TRUE(parse_station(text, s, e)) << e.line << ": " << e.message;
  EXPECT_EQ("ppt_tmp", s.name);
  EXPECT_DOUBLE_EQ(43.25, s.latitude);
  EXPECT_EQ(1901, s.start_year);
  EXPECT_EQ(1, s.start_month);
  ASSERT_EQ(4u, s.precip.size());
  EXPECT_DOUBLE_EQ(12.3, s.precip[0]);
  EXPECT_DOUBLE_EQ(-5.2, s.temp[0]);
  EXPECT_DOUBLE_EQ(0.05, s.precip[1]);
  EXPECT_TRUE(std::isnan(s.precip[2]));
  EXPECT_DOUBLE_EQ(3.0, s.temp[2]);
  EXPECT_DOUBLE_EQ(1234567.0, s.precip[3]);
  EXPECT_TRUE(std::isnan(s.temp[3]));
}

TEST(StationFile, HeadVariants) {
  station s;
  read_error e;
  // Carriage returns, blanks before the numbers and year 0 are accepted, and a head without months
  // is a valid station.
  ASSERT_TRUE(parse_station("x\r\n -89.75\r\n   0;01\r\n12\r\n", s, e)) << e.message;
  EXPECT_DOUBLE_EQ(-89.75, s.latitude);
  EXPECT_EQ(0, s.start_year);
  EXPECT_TRUE(s.precip.empty());  // a cell without months

  // Blanks at the end of the name are dropped, those inside it are kept.
  ASSERT_TRUE(parse_station("a b c \n0\n2023;12\n 12 \n1;2", s, e)) << e.message;
  EXPECT_EQ("a b c", s.name);
  EXPECT_EQ(2023, s.start_year);
  EXPECT_EQ(12, s.start_month);
  EXPECT_EQ(1u, s.precip.size());  // no newline at the end

  // s still holds one month from the call before, so a size of 1 shows that parse_station replaces
  // the old months and does not append to them.
  ASSERT_TRUE(parse_station("x\n0\n1901;01\n12\n1;2\n\n  \n", s, e)) << e.message;
  EXPECT_EQ(1u, s.precip.size());  // blank lines at the end
}

TEST(StationFile, Malformed) {
  struct row {
    const char* text;
    int line;
  };
  const row rows[] = {
      {"", 1},
      {"x\n", 2},
      {"x\n*******\n1901;01\n12\n", 2},
      {"x\nNaN\n1901;01\n12\n", 2},
      {"x\n91.0\n1901;01\n12\n", 2},
      {"x\n10\n", 3},
      {"x\n10\n1901-01\n12\n", 3},
      {"x\n10\n1901;13\n12\n", 3},
      {"x\n10\n1901;00\n12\n", 3},
      {"x\n10\n19a1;01\n12\n", 3},
      {"x\n10\n1901;01\n", 4},
      {"x\n10\n1901;01\n1\n", 4},
      {"x\n10\n1901;01\ntwelve\n", 4},
      {"x\n10\n1901;01\n12\n12.3\n", 5},
      {"x\n10\n1901;01\n12\n1;2\n3;\n", 6},
      {"x\n10\n1901;01\n12\n1;2\n;4\n", 6},
      {"x\n10\n1901;01\n12\n1;2\n\n3;4\n", 6},
      {"x\n10\n1901;01\n12\n1;2\n3;4;5\n", 6},
      {"x\n10\n1901;01\n12\n1;2\n3;4\nabc;5\n", 7},
      {"x\n10\n1901;01\n12\n1;2            text past the numbers\n", 5},
  };
  for (const row& r : rows) {
    // Both are made anew for each row, so that a line number cannot carry over from the row
    // before.
    station s;
    read_error e;
    EXPECT_FALSE(parse_station(r.text, s, e)) << r.text;
    EXPECT_EQ(r.line, e.line) << r.text;
    EXPECT_FALSE(e.message.empty());
  }
}

}  // namespace
}  // namespace spei

namespace spei {
namespace {

// The fast path and the library must read every decimal the same way.
TEST(FreeReal, AgreesWithStrtod) {
  std::mt19937_64 rng(5);
  char text[64];
  for (int i = 0; i < 200000; ++i) {
    // The shift leaves 53 random bits, which a double holds exactly. The exponent runs from -90 to
    // -11, so sizes reach from tiny fractions to just under 2^42.
    const double v = std::ldexp(static_cast<double>(rng() >> 11), static_cast<int>(rng() % 80) - 90);
    const int precision = static_cast<int>(rng() % 17) + 1;
    // The format alternates with i and every third number is negative, so each format meets both
    // signs within six rounds.
    std::snprintf(text, sizeof text, (i % 2) ? "%.*E" : "%.*g", precision, (i % 3) ? v : -v);
    double got;
    ASSERT_TRUE(parse_free_real(text, got)) << text;
    // The comparison is exact, as EXPECT_DOUBLE_EQ would let a result a few units off in the last
    // place through.
    ASSERT_EQ(std::strtod(text, nullptr), got) << text;
  }
  // Cases at the limits: more digits than a 64-bit integer holds, 2^53 + 1, which lies halfway
  // between two doubles, the largest double and the smallest subnormal.
  for (const char* text : {"0.1", "123456789012345678901234", "0.000000000000000000000000001",
                           "9007199254740993", "1.7976931348623157E+308", "4.9E-324"}) {
    double got;
    ASSERT_TRUE(parse_free_real(text, got)) << text;
    EXPECT_EQ(std::strtod(text, nullptr), got) << text;
  }
}

}  // namespace
}  // namespace spei

namespace spei {
namespace {

// Month lines with blanks of every width around the numbers and the ";",
// read as the library reads each number on its own.
TEST(StationFile, PaddedMonthLinesAgreeWithStrtod) {
  std::mt19937_64 rng(9);
  // The blank is listed three times, so about one blank in four is a tab.
  const char* const blank_kinds[] = {" ", " ", " ", "\t"};
  auto blanks = [&](int most) {
    std::string s;
    // The count, 0 to most, is drawn once, when the loop starts.
    for (int i = static_cast<int>(rng() % (most + 1)); i > 0; --i) s += blank_kinds[rng() % 4];
    return s;
  };
  std::string text = "x\n10\n1901;01\n12\n";
  std::vector<std::string> numbers;
  char number[64];
  for (int t = 0; t < 2000; ++t) {
    std::string line;
    for (int field = 0; field < 2; ++field) {
      const double v = std::ldexp(static_cast<double>(rng() >> 11), static_cast<int>(rng() % 70) - 60);
      std::snprintf(number, sizeof number, (rng() % 2) ? "%.*E" : "%.*f",
                    static_cast<int>(rng() % 9), (rng() % 2) ? v : -v);
      // Two numbers are stored for each month, so month t has its precipitation at 2t and its
      // temperature at 2t + 1.
      numbers.push_back(number);
      line += blanks(20) + number + blanks(20);
      if (field == 0) line += ';';
    }
    // Every seventh line ends in a carriage return and newline, so both line ends occur in one
    // file.
    text += line + ((t % 7 == 0) ? "\r\n" : "\n");
  }
  station s;
  read_error e;
  ASSERT_TRUE(parse_station(text, s, e)) << e.line << ": " << e.message;
  ASSERT_EQ(2000u, s.precip.size());
  for (std::size_t t = 0; t < s.precip.size(); ++t) {
    ASSERT_EQ(std::strtod(numbers[2 * t].c_str(), nullptr), s.precip[t]) << numbers[2 * t];
    ASSERT_EQ(std::strtod(numbers[2 * t + 1].c_str(), nullptr), s.temp[t]) << numbers[2 * t + 1];
  }
}

}  // namespace
}  // namespace spei

namespace spei {
namespace {

// A number with at least 16 bytes after its start is read from the bytes at
// once; read where the text ends soon after it, digit by digit. Both ways
// must agree on the value, to the bit, and on where the number ends.
TEST(FreeReal, ReadAtOnceAsDigitByDigit) {
  std::mt19937_64 rng(17);
  std::vector<std::string> numbers = {"0",        "7",        "7.",        "12.3000",
                                      "-5.10000", "0.100000", "12345678",  "123456789",
                                      "1234.5678", "1.2345678", "12345678.", "99999999.",
                                      "0.0000000", "00000001", "1.23e4",    "1.5D-3",
                                      "2.E5",     "-0.00000", "+3.25",     "1.2.3",
                                      "12;5",     "4x",       "0.12345678", "3.141592653589"};
  char text[64];
  for (int i = 0; i < 20000; ++i) {
    // Gives tenths from -100000.0 to 100000.0, which are then printed with 0 to 8 decimals.
    const double v = (static_cast<double>(rng() % 2000001) - 1000000.0) / 10.0;
    const int precision = static_cast<int>(rng() % 9);
    std::snprintf(text, sizeof text, (i % 5 == 0) ? "%.*E" : "%.*f", precision, v);
    numbers.push_back(text);
  }
  // What follows the number matters: a lone "e" or a second point may end it or spoil it, and both
  // ways have to decide alike.
  const char* const ends[] = {";", " ", "\n", "e", "d", "E", ".", "x", ""};
  for (const std::string& n : numbers) {
    for (const char* e : ends) {
      const std::string near_end = n + e;
      // The 20 added blanks guarantee 16 bytes after the start of even the shortest number.
      const std::string padded = near_end + std::string(20, ' ');
      // The start values differ, so a scan that succeeded without storing a value would show up as
      // a mismatch.
      double short_value = -1.0, long_value = -2.0;
      const char* a = scan_free_real(near_end.data(), near_end.data() + near_end.size(), short_value);
      const char* b = scan_free_real(padded.data(), padded.data() + padded.size(), long_value);
      ASSERT_EQ(a == nullptr, b == nullptr) << '"' << near_end << '"';
      if (!a) continue;
      // The texts lie in separate buffers, so offsets are compared and not pointers.
      EXPECT_EQ(a - near_end.data(), b - padded.data()) << '"' << near_end << '"';
      // -0.0 equals 0.0, so for "-0.00000" the value check alone would miss a lost sign.
      EXPECT_EQ(std::signbit(short_value), std::signbit(long_value)) << near_end;
      EXPECT_EQ(short_value, long_value) << '"' << near_end << '"';
    }
  }
}

}  // namespace
}  // namespace spei
