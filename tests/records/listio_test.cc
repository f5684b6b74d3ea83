#include "records/listio.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>
#include <vector>

#include "support/scratch.h"

namespace {

constexpr float inf = std::numeric_limits<float>::infinity();

std::string real_of(float x) {
  std::string s;
  real_text(x, s);
  return s;
}

std::string integer_of(std::int32_t v) {
  std::string s;
  integer_text(v, s);
  return s;
}

// ---- write ------------------------------------------------------------------

TEST(list_text, reals) {
  struct {
    float x;
    const char* text;
  } cases[] = {
      {12.5f, "  12.5000"},       {-179.75f, " -179.750"},
      {3.0f, "  3.00000"},        {0.5f, "  0.500000"},
      {0.0f, "  0.000000"},       {-0.0f, "  0.000000"},
      {89.75f, "  89.7500"},      {-5.2f, " -5.20000"},
      {-9.99999f, " -9.99999"},   {1013.25f, "  1013.25"},
      {123456.7f, "  123457."},   {1234567.0f, "  1.234567E+06"},
      {0.05f, "  5.000000E-02"},  {-0.001f, " -1.000000E-03"},
      {99999.95f, "  100000."},   {3.4e38f, "  3.400000E+38"},
      {0.1f, "  0.100000"},       {0.099999f, "  9.999900E-02"},
      {999999.0f, "  999999."},   {1000000.0f, "  1.000000E+06"},
      {-1234567.0f, " -1.234567E+06"},
      // The 6-digit rounding carries into a new integer digit.
      {0.9999996f, "  1.00000"},  {9.999996f, "  10.0000"},
      // The 7-digit rounding carries into a new leading digit.
      {9.99999968e-23f, "  1.000000E-22"}, {1.0e7f, "  1.000000E+07"},
      {0.09999999f, "  9.999999E-02"},
      // The fixed form rounds the exact digits, not the 7-digit rounding:
      // 12.3456459... and 0.50000047... stay down.
      {12.345646f, "  12.3456"},  {0.50000048f, "  0.500000"},
      // Below 1000000 at 7 digits, 1000000 at 6: written as rounded.
      {999999.9f, "  1000000."},
      {std::numeric_limits<float>::max(), "  3.402823E+38"},
      {std::numeric_limits<float>::denorm_min(), "  1.401298E-45"},
      {1.0e-10f, "  1.000000E-10"},
      {std::nanf(""), "  NaN"},   {inf, "  INF"},  {-inf, " -INF"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, real_of(c.x)) << c.x;
}

// The quick text of tenths against the complete rule: every value a grid
// file's one-decimal fields read as is taken and written alike, and any
// other real is either written alike or left to the complete rule.
TEST(list_text, tenths_agree_with_the_complete_rule) {
  auto check = [](float x, bool must_take) {
    char quick[16];
    const int n = tenths_real_chars(x, quick);
    if (must_take) {
      ASSERT_GE(n, 0) << x;
    }
    if (n < 0) return;
    std::string complete;
    real_text_complete(x, complete);
    ASSERT_EQ(complete, std::string(quick, static_cast<std::size_t>(n))) << x;
  };
  // Every float that could be taken: those next to some t/10.
  for (long t = -999999; t <= 999999; ++t) {
    if (t == 0) continue;
    const float x = static_cast<float>(static_cast<double>(t) / 10.0);
    check(x, true);
    check(std::nextafter(x, inf), false);
    check(std::nextafter(x, -inf), false);
    check(static_cast<float>(static_cast<double>(t) * 0.1), false);
  }
  // Next to them, outside them, and reals that are no tenths at all.
  for (float x : {0.0f, -0.0f, 0.05f, -0.05f, 0.01f, 99999.9f, 99999.95f, 100000.0f,
                  -100000.0f, 1e6f, 123456.7f, std::nextafter(12.3f, 13.0f),
                  std::nextafter(12.3f, 12.0f), std::nextafter(0.1f, 0.0f), 1.0e-30f, inf,
                  -inf, std::nanf(""), std::numeric_limits<float>::denorm_min()}) {
    check(x, false);
    check(-x, false);
  }
  std::uint32_t state = 12345;
  for (int i = 0; i < 2000000; ++i) {
    state = state * 1664525u + 1013904223u;
    const float any = std::bit_cast<float>(state);
    check(any, false);
    // Within a few units of the last place of a tenth.
    const long t = static_cast<long>(state % 1999999) - 999999;
    const float near = static_cast<float>(static_cast<double>(t) / 10.0);
    check(std::nextafter(near, (i & 1) ? inf : -inf), false);
  }
  EXPECT_EQ("  12.3000", real_of(12.3f));
  EXPECT_EQ(" -0.100000", real_of(-0.1f));
  EXPECT_EQ("  99999.9", real_of(99999.9f));
}

TEST(list_text, integers) {
  struct {
    std::int32_t v;
    const char* text;
  } cases[] = {
      {3, "  3"}, {-3, " -3"}, {0, "  0"}, {24, "  24"},
      {2147483647, "  2147483647"}, {-2147483647 - 1, " -2147483648"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, integer_of(c.v)) << c.v;
}

std::string written_to_file(std::initializer_list<value> items) {
  std::string path = scratch_path("out");
  output_unit u(69);
  u.create(path);
  listwrite(u, values(items.begin(), items.size()));
  u.close();
  return file_text(path);
}

TEST(list_write, whole_records) {
  EXPECT_EQ("   12.5000 ; -5.20000\n", written_to_file({12.5f, ";", -5.2f}));
  EXPECT_EQ(" #Lon.\tLat\tVar\tRFMT\n", written_to_file({"#Lon.\tLat\tVar\tRFMT"}));
  EXPECT_EQ("   3\n", written_to_file({3}));
  EXPECT_EQ(" \n", written_to_file({}));
  // Consecutive texts run together; a text after a number gets one blank.
  EXPECT_EQ(" ab  ;\n", written_to_file({"a", "b  ", ";"}));
  EXPECT_EQ("   3  4 x  5\n", written_to_file({3, 4, "x", 5}));
  EXPECT_EQ(" x  -179.750\n", written_to_file({"x ", -179.75f}));
}

TEST(list_write, file_records_have_no_limit) {
  std::string text(70000, 'a');
  std::string want = " " + text + "  1.234567E+06\n";
  EXPECT_EQ(want, written_to_file({std::string_view(text), 1234567.0f}));
}

TEST(list_write, continues_open_record) {
  std::string path = scratch_path("out");
  output_unit u(69);
  u.create(path);
  u.record() = " Enter response ==> ";
  u.end_record(false);
  const value warning[] = {"Warning"};
  listwrite(u, warning);
  const value three[] = {3};
  listwrite(u, three);
  u.close();
  EXPECT_EQ(" Enter response ==>  Warning\n   3\n", file_text(path));
}

// Both ways into a text buffer: in place, and through a record sink.
std::vector<std::string> written_to_buffer(std::size_t n, values v) {
  std::string direct(n, '#');
  listwrite(std::span<char>(direct.data(), n), v);
  std::string sunk(n, '#');
  record_sink sink(std::span<char>(sunk.data(), n));
  listwrite(sink, v);
  return {direct, sunk};
}

TEST(list_write, text_buffers) {
  const std::string copy_text(54, 'c');
  struct {
    std::size_t n;
    std::vector<value> items;
    std::string want;
  } cases[] = {
      {14, {"tovk.out____1"}, " tovk.out____1"},
      {57, {std::string_view(copy_text)}, " " + copy_text + "  "},
      // The third number would make the record 31 long: a second record,
      // dropped.
      {30, {1234567.0f, ";", -1234567.0f}, "   1.234567E+06 ;" + std::string(13, ' ')},
      {20, {"chmod +x spei"}, " chmod +x spei      "},
      // A text longer than the buffer: the rest goes to dropped records.
      {5, {"abcdefghij"}, " abcd"},
      {8, {"ab", "cdefgh", "ij"}, " abcdefg"},
      // A number that exactly fills the buffer stays in the first record.
      {9, {"a", 3}, " a  3    "},
      {5, {"a", 3}, " a  3"},
      {4, {"a", 3}, " a  "},
      // A number exactly as long as the buffer: after the opening blank it
      // goes to a second record.
      {12, {-2147483647 - 1}, std::string(12, ' ')},
      {1, {}, " "},
  };
  for (const auto& c : cases) {
    auto got = written_to_buffer(c.n, values(c.items.data(), c.items.size()));
    EXPECT_EQ(c.want, got[0]) << c.want;
    EXPECT_EQ(c.want, got[1]) << c.want;
  }
}

TEST(list_write, number_longer_than_buffer_fails) {
  for (std::size_t n : {std::size_t{13}, std::size_t{2}}) {
    for (int via_sink = 0; via_sink < 2; ++via_sink) {
      std::string buf(n, ' ');
      const value items[] = {"ab", 1234567.0f};
      try {
        if (via_sink) {
          record_sink sink(std::span<char>(buf.data(), n));
          listwrite(sink, items);
        } else {
          listwrite(std::span<char>(buf.data(), n), items);
        }
        ADD_FAILURE() << "no failure for a buffer of " << n;
      } catch (const run_end& e) {
        EXPECT_TRUE(e.fatal);
        EXPECT_EQ(255, e.status);
        EXPECT_EQ(err_reclen, e.code);
        EXPECT_EQ(stmt_kind::write, e.stmt);
        EXPECT_EQ(internal_unit, e.unit);
      }
    }
  }
  std::string buf(2, ' ');
  const value one[] = {1};
  EXPECT_THROW(listwrite(std::span<char>(buf.data(), 2), one), run_end);
  std::string buf3(3, ' ');
  listwrite(std::span<char>(buf3.data(), 3), one);
  EXPECT_EQ("   ", buf3);
}

// ---- read -------------------------------------------------------------------

class list_read : public ::testing::Test {
 protected:
  input_unit u{21};
  void open(const std::string& content) { u.open(scratch_file(content)); }
  outcome read(std::initializer_list<target> t, exits ex = exits::none, int* code = nullptr) {
    return listread(u, targets(t.begin(), t.size()), ex, code);
  }
};

TEST_F(list_read, examples) {
  float r = 0, r2 = 0;
  std::int32_t i = 0, j = 0, k = 0;
  text_field one(1);

  open("  12.5\n-179.75, 3\n-0.53 0.12\n,5\n7 /\n1.5e3\nquit\n");
  EXPECT_EQ(outcome::ok, read({r}));
  EXPECT_EQ(12.5f, r);
  EXPECT_EQ(outcome::ok, read({r, i}));
  EXPECT_EQ(-179.75f, r);
  EXPECT_EQ(3, i);
  EXPECT_EQ(outcome::ok, read({r}));
  EXPECT_EQ(-0.53f, r);
  i = 11;
  EXPECT_EQ(outcome::ok, read({i, j}));
  EXPECT_EQ(11, i);
  EXPECT_EQ(5, j);
  j = 22, k = 33;
  EXPECT_EQ(outcome::ok, read({i, j, k}));
  EXPECT_EQ(7, i);
  EXPECT_EQ(22, j);
  EXPECT_EQ(33, k);
  EXPECT_EQ(outcome::ok, read({r2}));
  EXPECT_EQ(1500.0f, r2);
  EXPECT_EQ(outcome::ok, read({one}));
  EXPECT_EQ("q", one);
}

TEST_F(list_read, values) {
  struct {
    const char* record;
    float want;
  } reals[] = {
      {"3", 3.0f},          {"-3", -3.0f},        {"+.5", 0.5f},
      {"1.5-3", 0.0015f},   {"1.5+3", 1500.0f},   {"2.5D2", 250.0f},
      {"2.5d-1", 0.25f},    {"2.5E+1", 25.0f},    {"1e", 1.0f},
      {"0.1", 0.1f},        {"-0.0", -0.0f},      {"5.", 5.0f},
      {"1e-50", 0.0f},      {"1e39", inf},        {"-1e99999999", -inf},
      {"3.4028235e38", std::numeric_limits<float>::max()},
      {"1234567890123456789012345", static_cast<float>(1.234567890123456789e24)},
      {"0.000123456789012345678901234", static_cast<float>(1.23456789012345678e-4)},
      // Just above a double's midpoint that lies next to a float's tie: the
      // digits after the 19th are cut, not rounded, so the double is the tie
      // itself and the float rounds to even (rounding the digits, or taking
      // them all, would give the float above).
      {"1.000000059604644886500000", 1.0f},
      {"0.0001000000059604644886500000e4", 1.0f},
      {"1000000049877224941999999", 1.0000000138e24f},
      {"Inf", inf},         {"infinity", inf},    {"-Inf", -inf},
      {"+i", inf},
  };
  for (const auto& c : reals) {
    open(std::string(c.record) + "\n");
    float r = 99.0f;
    EXPECT_EQ(outcome::ok, read({r})) << c.record;
    EXPECT_EQ(c.want, r) << c.record;
    EXPECT_EQ(std::signbit(c.want), std::signbit(r)) << c.record;
  }
  for (const char* nan : {"NaN", "nan", "NA", "N", "-nan", "Nonsense"}) {
    open(std::string(nan) + "\n");
    float r = 0;
    EXPECT_EQ(outcome::ok, read({r})) << nan;
    EXPECT_TRUE(std::isnan(r)) << nan;
  }
  struct {
    const char* record;
    std::int32_t want;
  } ints[] = {
      {"24", 24}, {"-3", -3}, {"+7", 7}, {"+", 0}, {"-", 0}, {"007", 7},
      {"2147483647", 2147483647}, {"-2147483648", -2147483647 - 1},
  };
  for (const auto& c : ints) {
    open(std::string(c.record) + "\n");
    std::int32_t v = 99;
    EXPECT_EQ(outcome::ok, read({v})) << c.record;
    EXPECT_EQ(c.want, v) << c.record;
  }
}

// The quick reading of plain decimals (one real target) and of few-digit
// numbers (any target) against the double the C++ library converts the text
// to, rounded to single: random digit strings of 1 to 18 digits, with and
// without sign, point and exponent, and texts at and next to the midpoints
// between neighbouring floats.
TEST_F(list_read, quick_decimals_agree_with_the_complete_conversion) {
  std::vector<std::string> texts;
  std::uint64_t seed = 12345;
  auto next = [&](std::uint64_t n) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return (seed >> 33) % n;
  };
  for (int k = 0; k < 6000; ++k) {
    std::string t;
    if (next(3) == 0) t += next(2) ? '-' : '+';
    const int ndig = 1 + static_cast<int>(next(18));
    const int at = static_cast<int>(next(static_cast<std::uint64_t>(ndig) + 2));
    for (int d = 0; d < ndig; ++d) {
      if (d == at) t += '.';
      t += static_cast<char>('0' + (d == 0 && next(4) == 0 ? 0 : next(10)));
    }
    if (next(8) == 0) t += "e-" + std::to_string(next(30));
    texts.push_back(t);
  }
  for (int k = 0; k < 3000; ++k) {
    const float f = std::ldexp(static_cast<float>(next(1u << 30)), -static_cast<int>(next(40)));
    const double mid = (static_cast<double>(f) + std::nextafter(f, 1e30f)) / 2;
    for (int prec : {9, 12, 15, 17}) {
      char b[40];
      std::snprintf(b, sizeof b, "%.*f", prec, mid);
      texts.push_back(b);
    }
  }
  auto want = [](const std::string& t) {
    std::string s = t[0] == '+' ? t.substr(1) : t;
    double d = 0;
    std::from_chars(s.data(), s.data() + s.size(), d);
    return static_cast<float>(d);
  };
  // Also as the calculator's output lines are, the number followed by more
  // of the line: then its first eight bytes are read at once.
  std::string one, two, three;
  for (const std::string& t : texts) {
    one += "  " + t + "\n";
    two += t + " 7\n";
    three += t + " 0 0 0 0\n";
  }
  open(one);
  input_unit second(21), third(22);
  second.open(scratch_file(two));
  third.open(scratch_file(three, "three"));
  for (const std::string& t : texts) {
    float a = 99, b = 99, c = 99, d = 99;
    ASSERT_EQ(outcome::ok, read({a})) << t;
    const target both[] = {b, c};
    ASSERT_EQ(outcome::ok, listread(second, both, exits::none)) << t;
    const target line[] = {d};
    ASSERT_EQ(outcome::ok, listread(third, line, exits::none)) << t;
    const float w = want(t);
    ASSERT_EQ(std::bit_cast<std::uint32_t>(w), std::bit_cast<std::uint32_t>(a)) << t;
    ASSERT_EQ(std::bit_cast<std::uint32_t>(w), std::bit_cast<std::uint32_t>(b)) << t;
    ASSERT_EQ(7.0f, c) << t;
    ASSERT_EQ(std::bit_cast<std::uint32_t>(w), std::bit_cast<std::uint32_t>(d)) << t;
  }
}

// The calculator's six-decimal texts, read quickly by a product, against the
// library's conversion: a large seeded sample and the decimals of six places
// next to the midpoints between neighbouring floats, where only a division
// gives the right float.
TEST_F(list_read, six_decimal_texts_agree_with_the_complete_conversion) {
  std::vector<std::string> texts;
  std::uint64_t seed = 99;
  auto next = [&](std::uint64_t n) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return (seed >> 33) % n;
  };
  char b[48];
  for (int k = 0; k < 200000; ++k) {
    const double v = static_cast<double>(next(1u << 30)) / 1e6 - 500.0;
    std::snprintf(b, sizeof b, "%.6f", k % 7 ? v / 100 : v);
    texts.push_back(b);
  }
  for (int k = 0; k < 20000; ++k) {
    const float f = std::ldexp(static_cast<float>(next(1u << 24) | (1u << 23)),
                               -static_cast<int>(next(30)) - 5);
    const double mid = (static_cast<double>(f) + std::nextafter(f, 1e30f)) / 2;
    for (double d : {mid, std::nextafter(mid, 0.0), std::nextafter(mid, 1e30), mid - 5e-7,
                     mid + 5e-7}) {
      std::snprintf(b, sizeof b, "%.6f", d);
      texts.push_back(b);
      std::snprintf(b, sizeof b, "%.*f", 6 + static_cast<int>(next(10)), d);
      texts.push_back(b);
    }
  }
  std::string one;
  for (const std::string& t : texts) one += "  " + t + "   1.5 -2.25\n";
  open(one);
  for (const std::string& t : texts) {
    float a = 99;
    ASSERT_EQ(outcome::ok, read({a})) << t;
    double d = 0;
    std::from_chars(t.data(), t.data() + t.size(), d);
    const float w = static_cast<float>(d);
    ASSERT_EQ(std::bit_cast<std::uint32_t>(w), std::bit_cast<std::uint32_t>(a)) << t;
  }
}

TEST_F(list_read, bad_numbers_fail) {
  const char* bad_ints[] = {"3.0", "3e2", "abc", "1-", "2147483648", "-2147483649",
                            "99999999999999999999", "'5'"};
  for (const char* b : bad_ints) {
    open(std::string(b) + "\n");
    std::int32_t v = 0;
    int code = 0;
    EXPECT_EQ(outcome::error, read({v}, exits::error, &code)) << b;
    EXPECT_EQ(err_numeric, code) << b;
  }
  const char* bad_reals[] = {"1.2.3", "1e5e3", "1x", "abc", "1.5e3.0", "--1", "e5", ".e2", "1e+-2", "1-2-3"};
  for (const char* b : bad_reals) {
    open(std::string(b) + "\n");
    float v = 0;
    int code = 0;
    EXPECT_EQ(outcome::error, read({v}, exits::both, &code)) << b;
    EXPECT_EQ(err_numeric, code) << b;
  }
}

TEST_F(list_read, bad_number_without_error_exit_is_fatal) {
  open("abc\n");
  std::int32_t v = 0;
  try {
    read({v}, exits::end);
    ADD_FAILURE() << "no fatal report";
  } catch (const run_end& e) {
    EXPECT_TRUE(e.fatal);
    EXPECT_EQ(err_numeric, e.code);
    EXPECT_EQ(stmt_kind::read, e.stmt);
    EXPECT_EQ(21, e.unit);
  }
}

TEST_F(list_read, failed_record_is_consumed) {
  open("abc 4\n7\n");
  std::int32_t v = 0;
  EXPECT_EQ(outcome::error, read({v}, exits::error));
  EXPECT_EQ(outcome::ok, read({v}));
  EXPECT_EQ(7, v);
}

TEST_F(list_read, repeat_counts) {
  float a = 0, b = 0, c = 0;
  open("3*1.5\n2*,7\n2*'ab'\n2*4 5\n3000000000*8\n");
  EXPECT_EQ(outcome::ok, read({a, b, c}));
  EXPECT_EQ(1.5f, a);
  EXPECT_EQ(1.5f, b);
  EXPECT_EQ(1.5f, c);
  std::int32_t i = 1, j = 2, k = 3;
  EXPECT_EQ(outcome::ok, read({i, j, k}));
  EXPECT_EQ(1, i);
  EXPECT_EQ(2, j);
  EXPECT_EQ(7, k);
  text_field s(3), t(3);
  EXPECT_EQ(outcome::ok, read({s, t}));
  EXPECT_EQ("ab ", s);
  EXPECT_EQ("ab ", t);
  // A repeat cut short by the end of the targets leaves nothing behind.
  EXPECT_EQ(outcome::ok, read({i}));
  EXPECT_EQ(4, i);
  // A count beyond the int range still serves every target.
  EXPECT_EQ(outcome::ok, read({i, j, k}));
  EXPECT_EQ(8, i);
  EXPECT_EQ(8, j);
  EXPECT_EQ(8, k);
  EXPECT_EQ(outcome::end, read({i}, exits::end));
}

TEST_F(list_read, null_values) {
  std::int32_t i = 1, j = 2, k = 3;
  open(",,4\n5,,6\n 8 , , 9\n");
  EXPECT_EQ(outcome::ok, read({i, j, k}));
  EXPECT_EQ(1, i);
  EXPECT_EQ(2, j);
  EXPECT_EQ(4, k);
  EXPECT_EQ(outcome::ok, read({i, j, k}));
  EXPECT_EQ(5, i);
  EXPECT_EQ(2, j);
  EXPECT_EQ(6, k);
  EXPECT_EQ(outcome::ok, read({i, j, k}));
  EXPECT_EQ(8, i);
  EXPECT_EQ(2, j);
  EXPECT_EQ(9, k);
}

TEST_F(list_read, comma_after_value_at_end_of_record) {
  struct {
    const char* text;
    std::int32_t want[3];
  } cases[] = {
      // The comma that opens the next record separates the value before it.
      {"5\n,6\n7\n", {5, 6, 7}},
      {"5   \n  , 6\n7\n", {5, 6, 7}},
      {"5\n,,6\n", {5, -2, 6}},
      // A comma that ended its own record: the next one is a null value.
      {"5,\n,6\n", {5, -2, 6}},
      {"5\n6,7\n", {5, 6, 7}},
      {"5 ,\n6 7\n", {5, 6, 7}},
  };
  for (const auto& c : cases) {
    open(c.text);
    std::int32_t v[3] = {-1, -2, -3};
    EXPECT_EQ(outcome::ok, read({v[0], v[1], v[2]})) << c.text;
    for (int n = 0; n < 3; ++n) EXPECT_EQ(c.want[n], v[n]) << c.text << " target " << n;
  }
}

TEST_F(list_read, slash) {
  std::int32_t i = 1, j = 2;
  open("/\n5/ 6\n  9\n");
  EXPECT_EQ(outcome::ok, read({i, j}));
  EXPECT_EQ(1, i);
  EXPECT_EQ(2, j);
  EXPECT_EQ(outcome::ok, read({i, j}));
  EXPECT_EQ(5, i);
  EXPECT_EQ(2, j);
  EXPECT_EQ(outcome::ok, read({i}));
  EXPECT_EQ(9, i);
}

TEST_F(list_read, quoted_strings) {
  struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"'it''s'\n", "it's      "},
      {"\"a\"\"b\" x\n", "a\"b       "},
      {"'a \"b\"'\n", "a \"b\"     "},
      {"'a, b/c'\n", "a, b/c    "},
      {"'abc\ndef'\n", "abcdef    "},
      {"'abc\n\n def'\n", "abc def   "},
      {"''\n", "          "},
      {"'0123456789abc'\n", "0123456789"},
      {"plain text\n", "plain     "},
      {"   \n\t'x'\n", "x         "},
  };
  for (const auto& c : cases) {
    open(c.text);
    text_field f(10);
    f = "old";
    EXPECT_EQ(outcome::ok, read({f})) << c.text;
    EXPECT_EQ(c.want, f) << c.text;
  }
  open("'a b', x 'y'\n");
  text_field a(4), b(4), d(4);
  EXPECT_EQ(outcome::ok, read({a, b, d}));
  EXPECT_EQ("a b ", a);
  EXPECT_EQ("x   ", b);
  EXPECT_EQ("y   ", d);
}

TEST_F(list_read, unclosed_quote_meets_end_of_file) {
  open("'abc\n");
  text_field f(4);
  EXPECT_EQ(outcome::end, read({f}, exits::end));
}

TEST_F(list_read, empty_records_are_passed_over) {
  std::int32_t i = 0;
  open("\n\n   \n\t\n  5\n");
  EXPECT_EQ(outcome::ok, read({i}));
  EXPECT_EQ(5, i);
  EXPECT_EQ(outcome::end, read({i}, exits::end));
}

TEST_F(list_read, values_on_later_records) {
  float v[4] = {};
  open("1.0\n2.0 3.0\n\n4.0 5.0\n6.0\n");
  EXPECT_EQ(outcome::ok, read({v[0], v[1], v[2], v[3]}));
  EXPECT_EQ(1.0f, v[0]);
  EXPECT_EQ(2.0f, v[1]);
  EXPECT_EQ(3.0f, v[2]);
  EXPECT_EQ(4.0f, v[3]);
  // 5.0 was on the last record used.
  EXPECT_EQ(outcome::ok, read({v[0]}));
  EXPECT_EQ(6.0f, v[0]);
}

TEST_F(list_read, no_targets_consumes_one_record) {
  text_field f(4);
  open("a\n\nb\n");
  EXPECT_EQ(outcome::ok, read({}));
  EXPECT_EQ(outcome::ok, read({}));
  EXPECT_EQ(outcome::ok, read({f}));
  EXPECT_EQ("b   ", f);
  EXPECT_EQ(outcome::end, read({}, exits::end));
}

TEST_F(list_read, end_of_file) {
  struct {
    exits ex;
    outcome want;
  } cases[] = {
      {exits::end, outcome::end},
      {exits::error, outcome::error},
      {exits::both, outcome::end},
  };
  for (const auto& c : cases) {
    // At the first record, and while looking for a later value.
    for (const char* text : {"", "5\n\n"}) {
      open(text);
      std::int32_t i = 0, j = 0;
      int code = 0;
      EXPECT_EQ(c.want, read({i, j}, c.ex, &code)) << text;
      EXPECT_EQ(err_eof, code);
      EXPECT_EQ(*text ? 5 : 0, i);
    }
  }
  for (bool no_targets : {true, false}) {
    open("");
    std::int32_t i = 0;
    try {
      if (no_targets)
        read({});
      else
        read({i});
      ADD_FAILURE() << "no fatal report";
    } catch (const run_end& e) {
      EXPECT_TRUE(e.fatal);
      EXPECT_EQ(255, e.status);
      EXPECT_EQ(err_eof, e.code);
      EXPECT_EQ(stmt_kind::read, e.stmt);
      EXPECT_EQ(21, e.unit);
    }
  }
}

TEST_F(list_read, value_then_empty_line_then_end) {
  std::int32_t i = 0;
  open("5\n\n");
  EXPECT_EQ(outcome::ok, read({i}));
  EXPECT_EQ(5, i);
  EXPECT_EQ(outcome::end, read({i}, exits::end));
}

TEST_F(list_read, separators_and_line_ends) {
  float v[3] = {};
  open("1.5\t2.5,3.5\r\n");
  EXPECT_EQ(outcome::ok, read({v[0], v[1], v[2]}));
  EXPECT_EQ(1.5f, v[0]);
  EXPECT_EQ(2.5f, v[1]);
  EXPECT_EQ(3.5f, v[2]);
}

TEST_F(list_read, mixed_targets) {
  float lon = 0, lat = 0;
  std::int32_t year = 0;
  text_field name(6);
  open("  -179.750     89.7500  1901 tovk\n");
  EXPECT_EQ(outcome::ok, read({lon, lat, year, name}));
  EXPECT_EQ(-179.75f, lon);
  EXPECT_EQ(89.75f, lat);
  EXPECT_EQ(1901, year);
  EXPECT_EQ("tovk  ", name);
  char raw[3] = {'#', '#', '#'};
  open("xy\n");
  EXPECT_EQ(outcome::ok, read({std::span<char>(raw, 3)}));
  EXPECT_EQ("xy ", std::string(raw, 3));
}

// What the writer produces, the reader takes back to the same value.
TEST(list_round_trip, written_reals_read_back) {
  std::string path = scratch_path("round");
  const float xs[] = {12.5f, -179.75f, 0.05f, 1234567.0f, -9.99999f, 3.4e38f, 0.0f};
  {
    output_unit o(69);
    o.create(path);
    for (float x : xs) {
      const value v[] = {x, ";", x};
      listwrite(o, v);
    }
    o.close();
  }
  input_unit in(21);
  in.open(path);
  for (float x : xs) {
    float a = 1, b = 1;
    text_field sep(1);
    const target t[] = {a, sep, b};
    EXPECT_EQ(outcome::ok, listread(in, t, exits::none));
    std::string s;
    real_text(x, s);
    std::string sa, sb;
    real_text(a, sa);
    real_text(b, sb);
    EXPECT_EQ(s, sa);
    EXPECT_EQ(s, sb);
    EXPECT_EQ(";", sep);
  }
}

}  // namespace
