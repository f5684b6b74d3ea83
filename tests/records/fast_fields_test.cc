// The fast readers of numeric fields against the complete rule they must
// agree with.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "records/fast_fields.h"
#include "records/field_rules.h"

#include "records/format_helpers.h"

namespace {

TEST(fmtread, plain_fields_read_as_the_complete_rule_reads_them) {
  field_maker m{7};
  int plain = 0, total = 0;
  for (int k = 0; k < 60000; ++k) {
    std::string f = m.field();
    // The field inside a record, so that what stands around it is there to
    // be read, or not.
    std::string before(m.next(10), '9'), after(m.next(10), '9');
    std::string rec = before + f + after;
    plain_field pf;
    ++total;
    if (!plain_field_at(rec, before.size(), f.size(), pf)) continue;
    ++plain;
    for (int d : {0, 1, 2, 7, 30}) {
      for (int scale : {0, 2, -3, 25}) {
        float fast = -777.0f, full = -777.0f;
        if (!plain_real(pf, d, scale, fast)) continue;
        ASSERT_EQ(0, read_real_field(f, d, scale, false, full)) << "'" << f << "'";
        EXPECT_EQ(bits(full), bits(fast)) << "'" << f << "' d=" << d << " scale=" << scale;
      }
    }
    std::int32_t fast = -777, full = -777;
    if (plain_integer(pf, fast)) {
      ASSERT_EQ(0, read_integer_field(f, 10, false, full)) << "'" << f << "'";
      EXPECT_EQ(full, fast) << "'" << f << "'";
    }
  }
  EXPECT_GT(plain, total / 3);

  // Left to the complete rule: exponents, blanks after or inside the digits,
  // commas, tabs, letters, a second sign or point, a sign after the digits,
  // more than 8 columns that are not blanks.
  for (const char* f : {"1.5E2", "1.5+2", " 1 2", "12  ", "1,5", "\t12", "  NaN", "+-1",
                        "1.2.3", "5-", "123456789", "-.5e1", "1/2"}) {
    plain_field pf;
    EXPECT_FALSE(plain_field_at(f, 0, std::strlen(f), pf)) << "'" << f << "'";
  }
  struct {
    const char* f;
    std::uint32_t digits;
    std::int32_t frac;
    bool neg;
  } shapes[] = {{"", 0, -1, false},         {"      ", 0, -1, false},  {"-", 0, -1, true},
                {"   -.", 0, 0, true},      {".5", 5, 1, false},       {"+12.", 12, 0, false},
                {"  -200.0", 2000, 1, true}, {"    12345678", 12345678, -1, false}};
  for (const auto& c : shapes) {
    plain_field pf;
    ASSERT_TRUE(plain_field_at(c.f, 0, std::strlen(c.f), pf)) << "'" << c.f << "'";
    EXPECT_EQ(c.digits, pf.digits) << c.f;
    EXPECT_EQ(c.frac, pf.frac) << c.f;
    EXPECT_EQ(c.neg, pf.neg) << c.f;
  }
}

// The column layout check against plain_word: every word it takes,
// plain_word takes with the same digits, point position and sign. Words of
// the usual shape, one character changed, and characters at random, for
// every width and number of decimals that fits in a word.
TEST(fmtread, column_layouts_read_as_plain_words) {
  field_maker m{23};
  const char alphabet[] = " -+.0123456789,!$%()/E";
  int taken = 0, total = 0;
  for (int w = 1; w <= 8; ++w) {
    for (int d = -1; d < w; ++d) {
      plain_shape s;
      ASSERT_TRUE(make_shape(w, d, d >= 0, s)) << w << " " << d;
      for (int n = 0; n < 20000; ++n) {
        std::string f;
        if (n % 3 != 2) {
          char buf[32];
          const double x = (static_cast<int>(m.next(2000001)) - 1000000) / std::pow(10.0, m.next(7));
          std::snprintf(buf, sizeof buf, "%*.*f", w, d < 0 ? 0 : d, x);
          f = buf;
          if (d < 0 && f.size() > 1 && f.back() == '.') f.pop_back();
          if (f.size() > static_cast<std::size_t>(w)) f = f.substr(f.size() - w);
          while (f.size() < static_cast<std::size_t>(w)) f.insert(f.begin(), ' ');
          if (n % 3 == 1) f[m.next(static_cast<unsigned>(w))] = alphabet[m.next(sizeof alphabet - 1)];
        } else {
          for (int k = 0; k < w; ++k) f += alphabet[m.next(sizeof alphabet - 1)];
        }
        std::string word = std::string(8 - w, ' ') + f;
        const std::uint64_t x = plain_detail::load8(word.data());
        plain_field a, b;
        ++total;
        if (!shaped_word(x, s, a)) continue;
        ++taken;
        ASSERT_TRUE(plain_word(x, b)) << "'" << f << "' w=" << w << " d=" << d;
        EXPECT_EQ(b.digits, a.digits) << "'" << f << "' w=" << w << " d=" << d;
        EXPECT_EQ(b.frac, a.frac) << "'" << f << "' w=" << w << " d=" << d;
        EXPECT_EQ(b.neg, a.neg) << "'" << f << "' w=" << w << " d=" << d;
      }
    }
  }
  EXPECT_GT(taken, total / 3);
  // The usual shapes are taken; a point elsewhere, a plus sign, blanks
  // inside, a sign after the first digit are not.
  struct {
    const char* f;
    int d;
    bool taken;
    std::uint32_t digits;
    bool neg;
  } cases[] = {{"  -3.7", 1, true, 37, true},    {"-156.2", 1, true, 1562, true},
               {" 258.8", 1, true, 2588, false}, {"   .5", 1, true, 5, false},
               {"  -.5", 1, true, 5, true},      {"1901", -1, true, 1901, false},
               {"  -7", -1, true, 7, true},      {"    ", -1, true, 0, false},
               {"12345678", -1, true, 12345678, false}, {"1234567.", 0, true, 1234567, false},
               {"  3.75", 1, false, 0, false},   {"  +3.7", 1, false, 0, false},
               {" 1 3.7", 1, false, 0, false},   {" 1-3.7", 1, false, 0, false},
               {"   3.7", 2, false, 0, false},   {"      ", 1, false, 0, false},
               {"  3.7 ", 1, false, 0, false},   {" 12-", -1, false, 0, false},
               {"-  3.7", 1, false, 0, false},   {" - 3.7", 1, false, 0, false},
               {" --3.7", 1, false, 0, false},   {"-1 3.7", 1, false, 0, false},
               {"     -", -1, true, 0, true},    {"-     ", -1, false, 0, false},
               {"-12345.6", 1, true, 123456, true}, {"1234567", -1, true, 1234567, false}};
  for (const auto& c : cases) {
    const int w = static_cast<int>(std::strlen(c.f));
    plain_shape s;
    ASSERT_TRUE(make_shape(w, c.d, c.d >= 0, s)) << c.f;
    const std::string word = std::string(8 - w, ' ') + c.f;
    plain_field pf;
    ASSERT_EQ(c.taken, shaped_word(plain_detail::load8(word.data()), s, pf)) << "'" << c.f << "'";
    if (!c.taken) continue;
    EXPECT_EQ(c.digits, pf.digits) << c.f;
    EXPECT_EQ(c.d, pf.frac) << c.f;
    EXPECT_EQ(c.neg, pf.neg) << c.f;
  }
  plain_shape s;
  EXPECT_FALSE(make_shape(6, 6, true, s));  // no room for the point
  EXPECT_FALSE(make_shape(9, 1, true, s));  // wider than a word
}

// A shaped field's product against the quotient the complete rule rounds:
// every value of up to 7 digits at 0 to 7 decimals, either sign.
TEST(fmtread, shaped_reals_round_as_the_quotient) {
  for (int k = 0; k <= 7; ++k) {
    const double power = std::pow(10.0, k);
    const double inverse = 1.0 / power;
    for (std::uint32_t v = 0; v < 10000000u; ++v) {
      const float want = static_cast<float>(static_cast<double>(v) / power);
      ASSERT_EQ(bits(want), bits(shaped_real(v, false, inverse))) << v << "e-" << k;
      ASSERT_EQ(bits(-want), bits(shaped_real(v, true, inverse))) << "-" << v << "e-" << k;
    }
  }
}

// The quick product of a plain real against the quotient the complete rule
// rounds: every value of up to 7 digits at 1 to 3 decimals (all that grid
// fields of 6 to 8 columns hold), and a sample of 8-digit values at every
// power of ten, half of them next to a single precision tie, and the exact
// ties.
TEST(fmtread, plain_reals_round_as_the_quotient) {
  auto check = [](std::uint32_t digits, int k) {
    plain_field pf;
    pf.digits = digits;
    pf.frac = k;
    float quick = -777.0f;
    ASSERT_TRUE(plain_real(pf, 0, 0, quick));
    const float want = static_cast<float>(static_cast<double>(digits) / std::pow(10.0, k));
    ASSERT_EQ(bits(want), bits(quick)) << digits << "e-" << k;
  };
  for (int k = 1; k <= 3; ++k)
    for (std::uint32_t v = 0; v < 10000000u; ++v) check(v, k);
  for (int k : {0, 4, 5, 6, 7})
    for (std::uint32_t v = k; v < 10000000u; v += 7) check(v, k);
  // The exact ties of 8 digits: 5 m / 10 with m odd and of 25 bits.
  for (std::uint32_t m = (1u << 24) + 1; m < 20000000u; m += 2) check(5 * m, 1);
  std::uint64_t seed = 99;
  for (int n = 0; n < 200000; ++n) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    const int k = static_cast<int>((seed >> 59) % 23);
    std::uint32_t v = static_cast<std::uint32_t>((seed >> 20) % 100000000u);
    if (n % 2) {
      // A tie between two floats near v / 10^k, scaled back: its digits.
      const float f = static_cast<float>(v / std::pow(10.0, k));
      const double tie = (static_cast<double>(f) + std::nextafter(f, 1e30f)) / 2;
      v = static_cast<std::uint32_t>(std::llround(tie * std::pow(10.0, k)) % 100000000);
    }
    check(v, k);
  }
}

// Statements under formats without groups take a straight loop; the same
// format inside a group takes the general cursor. Both must read every
// record alike: outcome, code, every item, and where the next read starts.

}  // namespace
