/*
 * Checks the translation of format text, then formatted input, then formatted output, mainly
 * through tables of a format, a record or value, and the expected result. Reads go through a
 * scratch file opened on an input unit, so successive reads in a test continue with the next
 * record. Writes go to a scratch file that is closed and read back, or to a text buffer of fixed
 * size. Where there is a quick route beside the complete one, tests built on a seeded generator or
 * on dense ranges of values run both and compare the results. Result variables start at values
 * such as -1 or -777, so that an item left untouched differs from one read as zero.
 */
#include "records/format.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "records/digits.h"
#include "records/fast_fields.h"
#include "records/field_rules.h"
#include "records/text_format.h"
#include "support/scratch.h"

namespace {

// Keeps only the code; the translated entries are dropped with the local format. 0 means the text
// was accepted.
int translate(std::string_view text) {
  format f;
  return trans_format(text, f);
}

// ---- translation ------------------------------------------------------------

struct translation_case {
  std::string text;
  // 0 for a text that must translate, otherwise the exact error expected, so a text refused for a
  // different reason fails too.
  int code;
};

// Writes one more parenthesis on each side than `depth`, because the outermost pair belongs to the
// format itself. nested(20) has 21 opening parentheses and 20 groups and must be accepted;
// nested(21) is the first to be refused, with err_groups.
std::string nested(int depth) {
  std::string s(static_cast<std::size_t>(depth) + 1, '(');
  s += "i4";
  s.append(static_cast<std::size_t>(depth) + 1, ')');
  return s;
}

// Translation ends at the parenthesis that closes the first one, so "(i4) ) ((" is accepted.
// Blanks may come before the first parenthesis, a tab may not. A counted literal takes its
// characters blindly: in "(1h)" it takes the closing parenthesis and the format is left unclosed
// (err_parens), while "(3ha)" has just two characters left for a count of 3 (err_hollerith).
TEST(trans_format, codes) {
  const translation_case cases[] = {
      {"(1x,i4,12f6.1)", 0},
      {"(1x i4 12f6.1)", 0},
      {"(1x,i4,12f6.1) trailing text", 0},
      {"   (i5,12f9.2)", 0},
      {"(I4,12F10.6)", 0},
      {"(-2p,f6.1)", 0},
      {"(bn,bz,s,ss,sp,$,\\,:,/,t5,tl2,tr3,3x,2p,q,q6.2)", 0},
      {"(e12.4e3,d12.4,d12.4e2,es10.3,en10.3,g12.4e2,e,es,en,g,d,f,i,b,o,z,a,l)", 0},
      {"(i4.2,b8.4,o6,z4.4,a10,l3,f0.2)", 0},
      {"(2(i4,3(f6.1)),'lit',\"lit\",4hhold)", 0},
      {"(i4) ) ((", 0},
      {nested(20), 0},
      {"1x,i4", err_open_paren},
      {"", err_open_paren},
      {"          ", err_open_paren},
      {"(1x,i4,12f6.1", err_parens},
      {"(", err_parens},
      {"((i4)", err_parens},
      {"(3", err_parens},
      {"(i4,f6)", err_format},
      {"(0i4)", err_repeat},
      {"(-2i4)", err_repeat},
      {"(0x)", err_repeat},
      {"(2)", err_repeat},
      {"(i4,2)", err_repeat},
      {"(2bn)", err_repeat},
      {"(2bz)", err_repeat},
      {"(2'ab')", err_nonrepeatable},
      {"(2\"ab\")", err_nonrepeatable},
      {"(2/)", err_nonrepeatable},
      {"(2:)", err_nonrepeatable},
      {"(2$)", err_nonrepeatable},
      {"(2t5)", err_nonrepeatable},
      {"(2tl5)", err_nonrepeatable},
      {"(2s)", err_nonrepeatable},
      {"(2q)", err_nonrepeatable},
      {"('abc)", err_quotes},
      {"(\"ab'')", err_quotes},
      {"(5hab)", err_hollerith},
      {"(i-4)", err_format},
      {"(i4.-1)", err_format},
      {"(f6.)", err_format},
      {"(f-6.1)", err_format},
      {"(d0.2)", err_format},
      {"(d10)", err_format},
      {"(e10)", err_format},
      {"(e10.2e)", err_format},
      {"(g10)", err_format},
      {"(a-1)", err_format},
      {"(l0)", err_format},
      {"(t)", err_format},
      {"(tl)", err_format},
      {"(s i4)", err_format},
      {"(sx)", err_format},
      {"(k5)", err_format},
      {"(i4;f6.1)", err_format},
      {"(3,i4)", err_format},
      {nested(21), err_groups},
      {"\t(i4)", err_open_paren},
      {"(i4,\tf6.1)", err_format},
      {"(1\t2x)", err_format},
      {"(2tr5)", err_nonrepeatable},
      {"(2ss)", err_nonrepeatable},
      {"(2sp)", err_nonrepeatable},
      {"(2\\)", err_nonrepeatable},
      {"(3ha)", err_hollerith},
      {"(tr)", err_format},
      {"(1h)", err_parens},
      {"(en10.2e3)", err_format},
  };
  // EXPECT rather than ASSERT, so one wrong code does not hide the others; the text is printed to
  // tell the rows apart.
  for (const auto& c : cases) EXPECT_EQ(c.code, translate(c.text)) << c.text;
}

// Two formats are the same when their literal text and the listed members of each entry agree in
// order. Literals are compared by offset as well as by content, so the shared literal string must
// have been built in the same order.
bool same_entries(const format& a, const format& b) {
  // The sizes must agree before the loop, which indexes both lists by the entries of the first.
  if (a.entries.size() != b.entries.size() || a.literals != b.literals) return false;
  for (std::size_t k = 0; k < a.entries.size(); ++k) {
    const auto &x = a.entries[k], &y = b.entries[k];
    if (x.kind != y.kind || x.repeat != y.repeat || x.w != y.w || x.d != y.d ||
        x.e != y.e || x.n != y.n || x.lit != y.lit || x.litlen != y.litlen ||
        x.match != y.match)
      return false;
  }
  return true;
}

TEST(trans_format, blanks_case_and_commas_do_not_matter) {
  format a, b;
  ASSERT_EQ(0, trans_format("(1x,i4,12f6.1)", a));
  // Blanks vanish even inside a number: "1 2f6.1" is 12f6.1 and "f6 . 1" is f6.1. A doubled or
  // absent comma adds no entry.
  const char* same[] = {"( 1X , I4 , 12 F6.1 )", "(1x,i4,12f6.1) trailing text",
                        "(1xi4,12f6 . 1)", "(1x,,i4,1 2f6.1)"};
  for (const char* t : same) {
    // The same object b is translated into again and again, so each translation has to replace
    // what the last one left; entries added to the old ones would make the sizes differ.
    ASSERT_EQ(0, trans_format(t, b)) << t;
    EXPECT_TRUE(same_entries(a, b)) << t;
  }
}

TEST(trans_format, entries) {
  format f;
  ASSERT_EQ(0, trans_format("(1 2x,'it''s',3Ha,b,2(i5.3),-1p,tl4)", f));
  // The eight entries are 12x, two literals, group open, i5.3, group close, -1p and tl4. The
  // parentheses around the whole format get no entry, and a group takes one entry at each end.
  ASSERT_EQ(8u, f.entries.size());
  EXPECT_EQ(entry_kind::X, f.entries[0].kind);
  EXPECT_EQ(12, f.entries[0].n);
  // Literals of all entries share one string, each entry holding its start and length. The doubled
  // quote is stored as one, so the length here is 4; in the next literal the comma belongs to the
  // three counted characters.
  EXPECT_EQ("it's", f.literals.substr(f.entries[1].lit, f.entries[1].litlen));
  EXPECT_EQ("a,b", f.literals.substr(f.entries[2].lit, f.entries[2].litlen));
  EXPECT_EQ(entry_kind::group_open, f.entries[3].kind);
  EXPECT_EQ(2, f.entries[3].repeat);
  // The two ends of a group hold each other's index: the opening entry 3 points to 5 and the
  // closing entry 5 back to 3.
  EXPECT_EQ(5, f.entries[3].match);
  EXPECT_EQ(3, f.entries[5].match);
  EXPECT_EQ(entry_kind::I, f.entries[4].kind);
  EXPECT_EQ(5, f.entries[4].w);
  // The number after the point goes to d for an integer entry too, where it is a minimum count of
  // digits on output.
  EXPECT_EQ(3, f.entries[4].d);
  EXPECT_EQ(entry_kind::P, f.entries[6].kind);
  EXPECT_EQ(-1, f.entries[6].n);
  EXPECT_EQ(entry_kind::TL, f.entries[7].kind);
  EXPECT_EQ(4, f.entries[7].n);
}

// ---- input ------------------------------------------------------------------

struct read_result {
  outcome out;
  int code;
};

struct input_file {
  // The number 21 is checked again in end_of_file_and_exits, where the fatal report must name this
  // unit.
  input_unit u{21};
  explicit input_file(const std::string& content) { u.open(scratch_file(content)); }
  // The vector is a copy, but its targets refer to the caller's variables, which is how the tests
  // see the values. By default both exits are given, so that end of file and errors come back as
  // outcomes instead of being thrown.
  read_result read(std::string_view fmt, std::vector<target> items, exits ex = exits::both) {
    // Stays -1 if the call stores no code, which makes a missing code visible in a failure
    // message.
    int code = -1;
    outcome o = fmtread(u, fmt, targets(items), ex, &code);
    return {o, code};
  }
};

struct real_case {
  std::string fmt;
  std::string record;
  // Compared exactly, without a tolerance. The table of bad fields reuses this type and ignores
  // the member.
  float expected;
};

// A field without a point gets one d digits from the right: "   125" under f6.1 is 12.5 and "
// 5" under f6.3 is 0.005. A written point overrides d. A scale factor divides by its power of ten
// unless the field has an exponent: under 2p,f6.0 "   125" gives 1.25, but "1.25e2" stays 125.
// Under bz the blanks after "  12  " count as zeros, so 1200 with one decimal is 120; otherwise
// they are dropped and the result is 1.2.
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
    // A fresh file for each row, so that no case depends on how many records the one before it
    // consumed.
    input_file in(c.record + "\n");
    // No case expects -777, so a read that reports ok without storing anything is caught.
    float v = -777.0f;
    read_result r = in.read(c.fmt, {v});
    EXPECT_EQ(outcome::ok, r.out) << c.fmt << " " << c.record;
    EXPECT_EQ(c.expected, v) << c.fmt << " '" << c.record << "'";
  }
}

// Random text for numeric fields: mostly the plain shape, with the awkward
// characters mixed in.
struct field_maker {
  // The whole state of the generator. A test that starts from the same seed gets the same
  // sequence, so a failure can be repeated.
  unsigned seed;
  unsigned next(unsigned n) {
    // Unsigned arithmetic wraps modulo 2^32, which the recurrence relies on; a signed seed would
    // overflow.
    seed = seed * 1103515245u + 12345u;
    // The lowest bits of such a generator repeat after few steps, hence the shift. n must not be
    // 0. From seed 7 the first state is 3429651764, shifted 13397077, and next(3) gives 1.
    return (seed >> 8) % n;
  }
  std::string field() {
    static const char* const odd[] = {" ", "-", "+", ".", ",", "\t", "E", "d", "N", "i", "x", "0"};
    std::string f;
    // Two fields in three, roughly, have the shape of a printed number; the rest are characters at
    // random.
    if (next(3) != 0) {
      // A number as a program would write it, right-justified or not.
      char buf[40];
      const char* shapes[] = {"%6.1f", "%9.2f", "%5.0f", "%.3f", "%-7.1f", "%8.0f.", "%4.0f"};
      double x = (static_cast<int>(next(2000001)) - 1000000) / std::pow(10.0, next(7));
      // The widths in the shapes are minimums, so a large value gives a longer field: 1000000
      // under "%6.1f" takes 9 characters. The longest text possible, "-1000000.000", fits well
      // within buf.
      std::snprintf(buf, sizeof buf, shapes[next(7)], x);
      f = buf;
      // Each shape yields at least four characters, so the size passed to next is never 0.
      if (next(4) == 0) f[next(static_cast<unsigned>(f.size()))] = *odd[next(12)];
    } else {
      // From 0 to 10 characters; the field may be empty, and callers have to allow for that.
      for (unsigned n = next(11); n > 0; --n)
        f += next(2) ? static_cast<char>('0' + next(10)) : *odd[next(12)];
    }
    return f;
  }
};

// Comparing bit patterns tells -0.0 from 0.0, which == does not, and lets two equal NaN patterns
// pass, which == would refuse.
std::uint32_t bits(float v) { return std::bit_cast<std::uint32_t>(v); }

// The quick route may decline a field at either step, in plain_field_at or in plain_real and
// plain_integer. What it does accept has to give the value of the complete rule, to the last bit
// for reals.
TEST(fmtread, plain_fields_read_as_the_complete_rule_reads_them) {
  field_maker m{7};
  int plain = 0, total = 0;
  for (int k = 0; k < 60000; ++k) {
    std::string f = m.field();
    // The field inside a record, so that what stands around it is there to
    // be read, or not.
    std::string before(m.next(10), '9'), after(m.next(10), '9');
    // The neighbours are nines, or nothing at all. A scan that ran past either edge of the field
    // would pick up digits and change the value, and one that assumed room around the field would
    // meet the ends of the record.
    std::string rec = before + f + after;
    plain_field pf;
    ++total;
    if (!plain_field_at(rec, before.size(), f.size(), pf)) continue;
    ++plain;
    for (int d : {0, 1, 2, 7, 30}) {
      for (int scale : {0, 2, -3, 25}) {
        float fast = -777.0f, full = -777.0f;
        // Declining is allowed here, for instance for a large d or scale; the complete rule then
        // serves the field.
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
  // Keeps the test from passing emptily: more than 20000 of the 60000 fields must have gone
  // through the comparison.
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
    // The number of digits after the point, or -1 when no point was written. "+12." has 0 and ""
    // has -1, a difference that matters because d applies just to the second kind.
    std::int32_t frac;
    bool neg;
  } shapes[] = {{"", 0, -1, false},         {"      ", 0, -1, false},  {"-", 0, -1, true},
                {"   -.", 0, 0, true},      {".5", 5, 1, false},       {"+12.", 12, 0, false},
                {"  -200.0", 2000, 1, true}, {"    12345678", 12345678, -1, false}};
  // Digits are gathered without the point, so "  -200.0" is 2000 with one decimal. The sign is
  // kept even where there are no digits, as in "-".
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
    // d = -1 stands for a layout without a point. Width w has w + 1 layouts, from -1 to w - 1,
    // which makes 44 in all and 880000 words.
    for (int d = -1; d < w; ++d) {
      plain_shape s;
      ASSERT_TRUE(make_shape(w, d, d >= 0, s)) << w << " " << d;
      for (int n = 0; n < 20000; ++n) {
        std::string f;
        // By remainder: 0 is a number of the usual shape, 1 the same with one character replaced,
        // 2 characters at random.
        if (n % 3 != 2) {
          char buf[32];
          const double x = (static_cast<int>(m.next(2000001)) - 1000000) / std::pow(10.0, m.next(7));
          std::snprintf(buf, sizeof buf, "%*.*f", w, d < 0 ? 0 : d, x);
          f = buf;
          if (d < 0 && f.size() > 1 && f.back() == '.') f.pop_back();
          // A number too long for the column keeps its rightmost w characters: "-1000000.0" at
          // width 6 becomes "0000.0". Shorter ones are filled with blanks in front, so f has
          // exactly w characters before it is changed or used.
          if (f.size() > static_cast<std::size_t>(w)) f = f.substr(f.size() - w);
          while (f.size() < static_cast<std::size_t>(w)) f.insert(f.begin(), ' ');
          // The size of the alphabet counts the terminating zero, hence the - 1.
          if (n % 3 == 1) f[m.next(static_cast<unsigned>(w))] = alphabet[m.next(sizeof alphabet - 1)];
        } else {
          for (int k = 0; k < w; ++k) f += alphabet[m.next(sizeof alphabet - 1)];
        }
        // load8 takes eight characters, so a narrower field is put at the right end of a word
        // behind blanks, which do not change its value.
        std::string word = std::string(8 - w, ' ') + f;
        const std::uint64_t x = plain_detail::load8(word.data());
        plain_field a, b;
        ++total;
        // A refused word proves nothing either way and is skipped; the count at the end sees to it
        // that enough words were taken.
        if (!shaped_word(x, s, a)) continue;
        ++taken;
        // Must hold before the fields are compared, since b means something only when plain_word
        // has accepted the word.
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
  // The point has to stand exactly d columns from the right end: "   3.7" has it in column 5,
  // while d = 2 at width 6 wants column 4, so the word is refused. A lone sign in the last column
  // is taken as a negative zero, but a sign with blanks after it is not.
  for (const auto& c : cases) {
    const int w = static_cast<int>(std::strlen(c.f));
    plain_shape s;
    ASSERT_TRUE(make_shape(w, c.d, c.d >= 0, s)) << c.f;
    const std::string word = std::string(8 - w, ' ') + c.f;
    plain_field pf;
    ASSERT_EQ(c.taken, shaped_word(plain_detail::load8(word.data()), s, pf)) << "'" << c.f << "'";
    if (!c.taken) continue;
    EXPECT_EQ(c.digits, pf.digits) << c.f;
    // frac comes from the layout, so it equals the d the layout was made for, -1 included.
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
  // Multiplying by a rounded inverse is not the same as dividing: in double precision the two can
  // differ in the last bit. The test goes through all 80 million pairs of digits and power to show
  // that the difference is gone once the result is rounded to float.
  for (int k = 0; k <= 7; ++k) {
    const double power = std::pow(10.0, k);
    const double inverse = 1.0 / power;
    for (std::uint32_t v = 0; v < 10000000u; ++v) {
      // Both operands are exact in double, so the quotient is rounded once to double and once to
      // float.
      const float want = static_cast<float>(static_cast<double>(v) / power);
      ASSERT_EQ(bits(want), bits(shaped_real(v, false, inverse))) << v << "e-" << k;
      // With v = 0 this asks for the bits of -0.0, so the sign has to survive a zero value.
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
  // A failed ASSERT in a lambda leaves just the lambda; the loops around it go on, and each
  // further mismatch is reported as well.
  auto check = [](std::uint32_t digits, int k) {
    plain_field pf;
    pf.digits = digits;
    pf.frac = k;
    float quick = -777.0f;
    // d and scale are 0, so the power of ten comes from frac alone: digits 125 with frac 1 is
    // 12.5.
    ASSERT_TRUE(plain_real(pf, 0, 0, quick));
    // The conversion to float rounds an exact tie to the even neighbour. Digits 83886085 with k =
    // 1 give 8388608.5, halfway between two floats, and the result is 8388608. A quick product
    // that strayed by one bit to either side could pick the wrong neighbour.
    const float want = static_cast<float>(static_cast<double>(digits) / std::pow(10.0, k));
    ASSERT_EQ(bits(want), bits(quick)) << digits << "e-" << k;
  };
  for (int k = 1; k <= 3; ++k)
    for (std::uint32_t v = 0; v < 10000000u; ++v) check(v, k);
  // All values would take too long here; each power gets every seventh one, starting at k.
  for (int k : {0, 4, 5, 6, 7})
    for (std::uint32_t v = k; v < 10000000u; v += 7) check(v, k);
  // The exact ties of 8 digits: 5 m / 10 with m odd and of 25 bits.
  for (std::uint32_t m = (1u << 24) + 1; m < 20000000u; m += 2) check(5 * m, 1);
  std::uint64_t seed = 99;
  for (int n = 0; n < 200000; ++n) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    // The top five bits give 0 to 31, reduced to 0 to 22. 10^22 is the largest power of ten that a
    // double holds exactly.
    const int k = static_cast<int>((seed >> 59) % 23);
    std::uint32_t v = static_cast<std::uint32_t>((seed >> 20) % 100000000u);
    if (n % 2) {
      // A tie between two floats near v / 10^k, scaled back: its digits.
      const float f = static_cast<float>(v / std::pow(10.0, k));
      const double tie = (static_cast<double>(f) + std::nextafter(f, 1e30f)) / 2;
      // The scaled tie may reach nine digits and is brought back to eight: 99999999 with k = 0
      // becomes the float 100000000, its upper tie is 100000004, and the digits used are 4.
      v = static_cast<std::uint32_t>(std::llround(tie * std::pow(10.0, k)) % 100000000);
    }
    check(v, k);
  }
}

// Statements under formats without groups take a straight loop; the same
// format inside a group takes the general cursor. Both must read every
// record alike: outcome, code, every item, and where the next read starts.
TEST(fmtread, formats_without_groups_read_as_with_a_group) {
  const char* formats[] = {"1x,i4,12f6.1",      "i5,12f9.2",
                           "2x,i2,3f4.1,tl3,i3,t2,f5.0,:,2x", "i4,3f6.1,/,i2,4f5.1",
                           "i1,3f5.2",          "bz,i3,2f6.1,bn,f6.1",
                           "a4,f6.1,i2",        "i3,f8.3,2p,f6.1",
                           "i0,'ab',f3.0,e8.2,g6.1,i0,f0.0", "i12,f12.0",
                           // Fields at fixed columns, read by the row plan:
                           // within the first 8 columns, wider than 8, after
                           // literals and other controls, a "/" right after
                           // the last item, items of the wrong kind.
                           "i4,12f6.1",         "3x,'ab',i3,f9.2,2f6.1,tr2,f6.1,s,sp,f7.3,bn,i2",
                           "1x,i4,12f6.1,/",    "1x,i4,12f6.1,t3,/,f6.1", "1x,i4,11f6.1,bz,f6.1",
                           "i10,3f9.2,i10,9f10.3", "f6.1,i4,12f6.1", "i4,3f6.1,i4,9f6.1,bz,f6.1",
                           // Column layouts of other widths and decimals.
                           "1x,i4,12f6.2", "1x,i4,12f6.0", "i5,12f6.5", "i2,f1.0,f2.1,f3.2,i1,8f8.7",
                           "1x,i4,6f6.1,6f7.1", "1x,i4,12f3.1",
                           // Groups of four fields from the first columns, and
                           // with fields too far apart to be read together.
                           "i2,12f6.1", "i1,12f7.3", "1x,i4,f6.1,10x,11f6.1"};
  field_maker m{11};
  for (const char* inner : formats) {
    std::string content;
    for (int r = 0; r < 400; ++r) {
      if (m.next(2)) {
        // A grid row, now and then with a character changed.
        std::string row = " ";
        // A blank and a four-digit year fill the first five columns; 1901 + r stays within four
        // digits for all 400 rows. Twelve narrow fields then end at column 77.
        row += std::to_string(1901 + r);
        char buf[16];
        // Rows of one width throughout (as grid files have) or of both.
        const unsigned widths = m.next(3);
        for (int v = 0; v < 12; ++v) {
          // widths 0 makes all fields of the row narrow, 1 all wide, and 2 decides for each field
          // anew.
          const bool wide = widths == 2 ? m.next(2) != 0 : widths == 1;
          // The values run from -200.0 to 399.9, so the longest, such as "-200.0", just fill the
          // narrow field and the columns stay aligned.
          std::snprintf(buf, sizeof buf, wide ? "%9.2f" : "%6.1f",
                        (static_cast<int>(m.next(6000)) - 2000) / 10.0);
          row += buf;
        }
        // Now and then a character changed, a second one too, or a value
        // with its point elsewhere: each must leave the column layout check.
        for (unsigned c = m.next(3) == 0 ? 1 + m.next(2) : 0; c > 0; --c)
          row[m.next(static_cast<unsigned>(row.size()))] = " -.,\tE+xNIe0!$%()/"[m.next(19)];
        if (m.next(8) == 0) {
          std::snprintf(buf, sizeof buf, m.next(2) ? "%6.2f" : "%6.0f",
                        (static_cast<int>(m.next(6000)) - 2000) / 10.0);
          // The offset of a field in a narrow row: 5 for the first, 71 for the twelfth. In a wide
          // row it falls across the fields, which is one more kind of disorder.
          const std::size_t at = 5 + 6 * m.next(12);
          // Exactly six characters are replaced by six, so the row keeps its length. A text of
          // seven such as "-200.00" loses its last character.
          if (at + 6 <= row.size()) row.replace(at, 6, buf, 6);
        }
        if (m.next(6) == 0) row.resize(m.next(static_cast<unsigned>(row.size())));  // short record
        content += row;
      } else {
        // Up to 13 fields, or none, which leaves an empty record.
        for (unsigned n = m.next(14); n > 0; --n) content += m.field();
      }
      // About one line in eight ends in CR LF, so the cleaning of records is covered on both
      // routes.
      content += m.next(8) ? "\n" : "\r\n";
    }
    // Two files with the same content, one for each format. Since both are read to the end, a
    // statement that consumed one record too many would put all later comparisons out of step.
    input_file flat(content), grouped(content);
    const std::string flat_fmt = std::string("(") + inner + ")";
    // The extra pair of parentheses makes the format one group. Reversion returns to the start of
    // that group, which is also the start of the format, so the meaning does not change.
    const std::string group_fmt = std::string("((") + inner + "))";
    for (int reads = 0;;) {
      std::int32_t fi[4] = {-1, -1, -1, -1}, gi[4] = {-1, -1, -1, -1};
      float ff[13], gf[13];
      text_field ft(4), gt(4);
      for (int k = 0; k < 13; ++k) ff[k] = gf[k] = -777.0f;
      // Items in an order that suits most of the formats, and more of them
      // than some formats have entries (reversion).
      std::vector<target> fitems{fi[0], ff[0], ff[1], ff[2], fi[1], ff[3], ff[4],
                                 ff[5], ff[6], ff[7], ff[8], ff[9], ff[10], ff[11]};
      std::vector<target> gitems{gi[0], gf[0], gf[1], gf[2], gi[1], gf[3], gf[4],
                                 gf[5], gf[6], gf[7], gf[8], gf[9], gf[10], gf[11]};
      // The one format that begins with a text field needs a text item in first place; the other
      // items keep their order.
      if (inner[0] == 'a') {
        fitems[0] = target(ft);
        gitems[0] = target(gt);
      }
      // Every other statement the 13 items of a grid row, as many as most
      // formats here have fields.
      if (++reads % 2) {
        // Replaces the items chosen above, the text item included, in the first statement and
        // every second one after it. An integer then meets the text descriptor, and both routes
        // have to fail alike.
        fitems = {fi[0], ff[0], ff[1], ff[2], ff[3], ff[4], ff[5], ff[6],
                  ff[7], ff[8], ff[9], ff[10], ff[11]};
        gitems = {gi[0], gf[0], gf[1], gf[2], gf[3], gf[4], gf[5], gf[6],
                  gf[7], gf[8], gf[9], gf[10], gf[11]};
      }
      read_result a = flat.read(flat_fmt, fitems);
      read_result b = grouped.read(group_fmt, gitems);
      // Failed statements are compared too and do not end the loop: reading goes on with the next
      // record on both sides.
      ASSERT_EQ(a.out, b.out) << inner;
      ASSERT_EQ(a.code, b.code) << inner;
      for (int k = 0; k < 4; ++k) EXPECT_EQ(gi[k], fi[k]) << inner;
      for (int k = 0; k < 13; ++k) EXPECT_EQ(bits(gf[k]), bits(ff[k])) << inner << " item " << k;
      EXPECT_EQ(gt.view(), ft.view()) << inner;
      // Apart from a failed ASSERT this is the sole way out of the loop, so both routes must reach
      // the end of the file.
      if (a.out == outcome::end) break;
    }
  }
}

// "NA" and "n/a" read as NaN as well, in either case. isnan is needed because a NaN is not equal
// to itself.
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
  // The sign of a NaN is kept, which a comparison of values could not show.
  EXPECT_TRUE(std::signbit(v));
}

TEST(fmtread, bad_numeric_fields) {
  const real_case cases[] = {
      {"(f6.1)", "12.3.4", 0}, {"(f6.1)", "1.5E2E", 0}, {"(f6.1)", "1.5Q2", 0},
      {"(f6.1)", "  12x ", 0}, {"(f6.1)", "1.5E2.", 0},  {"(f6.1)", "  e5x ", 0},
      {"(i6)", "  12.0", 0},   {"(i6)", "  1e2", 0},    {"(i6)", "   1-2", 0},
      {"(i12)", "2147483648", 0}, {"(i12)", "-2147483649", 0},
      {"(i20)", "99999999999999999999", 0},
  };
  for (const auto& c : cases) {
    // The second record, "2", is there to show where the next statement starts after the failure.
    input_file in(c.record + "\n2\n");
    float f = -777.0f;
    std::int32_t i = -777;
    // The character after the parenthesis decides whether the integer or the real variable is
    // offered; the other one keeps its -777 in any case.
    bool integer = c.fmt[1] == 'i';
    read_result r = integer ? in.read(c.fmt, {i}) : in.read(c.fmt, {f});
    EXPECT_EQ(outcome::error, r.out) << c.fmt << " " << c.record;
    EXPECT_EQ(err_numeric, r.code) << c.fmt << " " << c.record;
    EXPECT_EQ(-777.0f, f);
    // A failed field must not store a partial or clipped value: 2147483648 is one above the
    // largest 32-bit integer and leaves the item as it was.
    EXPECT_EQ(-777, i);
    // The failing record has been consumed.
    std::int32_t next = 0;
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
  // The fields are "  12.5", "    e5" and "  -3.0". Three reals are asked for, so the other nine
  // fields of the format go unused.
  ASSERT_EQ(outcome::ok, row.read("(1x,i4,12f6.1)", {year, v[0], v[1], v[2]}).out);
  EXPECT_EQ(1901, year);
  EXPECT_EQ(12.5f, v[0]);
  EXPECT_EQ(0.0f, v[1]);
  EXPECT_EQ(-3.0f, v[2]);
}

TEST(fmtread, integer_fields) {
  // Blanks are dropped unless bz is in force: " 1 2" is 12, with bz 102, and "12  " with bz is
  // 1200. Hexadecimal digits fill the 32 bits as they stand, so "ffffffff" is -1. A plain "i" is
  // 12 columns wide, which is the length of its record here.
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

TEST(fmtread, comma_ends_numeric_field) {
  input_file in("   1,5\n");
  float a = -1, b = -1;
  ASSERT_EQ(outcome::ok, in.read("(2f6.1)", {a, b}).out);
  // The comma cuts the first field to "   1", which has no point, so d = 1 makes it 0.1. The
  // second field starts right after the comma and reads "5" as 0.5.
  EXPECT_EQ(0.1f, a);
  EXPECT_EQ(0.5f, b);

  input_file ints("1,22,333\n");
  std::int32_t x = 0, y = 0, z = 0;
  ASSERT_EQ(outcome::ok, ints.read("(3i6)", {x, y, z}).out);
  // By width alone the first i6 would cover "1,22,3". Each comma ends its field and is itself
  // skipped.
  EXPECT_EQ(1, x);
  EXPECT_EQ(22, y);
  EXPECT_EQ(333, z);
}

struct grid_row {
  // -1 differs from the 0 that a blank field gives, so a test can tell an item that was read as
  // blank from one that was not read.
  std::int32_t year = -1;
  float v[12];
  grid_row() {
    for (float& x : v) x = -1.0f;
  }
  // The thirteen items of "(1x,i4,12f6.1)" in order. The targets refer to the members of this
  // object, so it has to stay in place while they are in use.
  std::vector<target> items() {
    std::vector<target> t{year};
    for (float& x : v) t.emplace_back(x);
    return t;
  }
};

TEST(fmtread, grid_rows) {
  input_file in("\n 1901  12.5\n 1902  -1.3  22.0   125\n");
  grid_row r;
  ASSERT_EQ(outcome::ok, in.read("(1x,i4,12f6.1)", r.items(), exits::error).out);
  // The first record is empty. Columns past the end of a record read as blanks and blanks as zero,
  // so the read succeeds and overwrites each -1.
  EXPECT_EQ(0, r.year);
  for (float x : r.v) EXPECT_EQ(0.0f, x);

  ASSERT_EQ(outcome::ok, in.read("(1x,i4,12f6.1)", r.items(), exits::error).out);
  EXPECT_EQ(1901, r.year);
  EXPECT_EQ(12.5f, r.v[0]);
  for (int k = 1; k < 12; ++k) EXPECT_EQ(0.0f, r.v[k]);

  ASSERT_EQ(outcome::ok, in.read("(1x,i4,12f6.1)", r.items(), exits::error).out);
  EXPECT_EQ(1902, r.year);
  EXPECT_EQ(-1.3f, r.v[0]);
  EXPECT_EQ(22.0f, r.v[1]);
  EXPECT_EQ(12.5f, r.v[2]);

  // With just the error exit given, the end of the file comes back as an error; the code still
  // says that it was the end.
  read_result eof = in.read("(1x,i4,12f6.1)", r.items(), exits::error);
  EXPECT_EQ(outcome::error, eof.out);
  EXPECT_EQ(err_eof, eof.code);
}

TEST(fmtread, grid_rows_with_cr_and_tabs) {
  // A CR before the LF, or a tab well inside a long row, is cleaned before
  // the columns are counted.
  input_file in(" 1901   1.0   2.0   3.0   4.0   5.0   6.0   7.0   8.0   9.0  10.0  11.0\r\n"
                " 1902   1.0   2.0   3.0   4.0   5.0   6.0   7.0   8.0   9.0  10.0\t11.0\n");
  grid_row r;
  ASSERT_EQ(outcome::ok, in.read("(1x,i4,12f6.1)", r.items(), exits::error).out);
  EXPECT_EQ(1901, r.year);
  for (int k = 0; k < 11; ++k) EXPECT_EQ(static_cast<float>(k + 1), r.v[k]);
  // The text ends at column 71, where the twelfth field would begin. A CR left in the record would
  // be the first character of that field instead of a blank.
  EXPECT_EQ(0.0f, r.v[11]);
  ASSERT_EQ(outcome::ok, in.read("(1x,i4,12f6.1)", r.items(), exits::error).out);
  EXPECT_EQ(1902, r.year);
  EXPECT_EQ(10.0f, r.v[9]);
  EXPECT_EQ(0.0f, r.v[10]);   // the tab at column 66 brings "11.0" to column 73
  // The twelfth field covers columns 72 to 77 and so finds "11.0" behind one blank; the eleventh,
  // 66 to 71, lies wholly in the blanks of the tab.
  EXPECT_EQ(11.0f, r.v[11]);
}

TEST(fmtread, header_line_is_not_a_row) {
  for (const char* fmt : {"(1x,i4,12f6.1)", "(i5,12f9.2)"}) {
    // Under 1x,i4 the integer field is "179.", under i5 it is "-179.". The point is not allowed in
    // an integer, so the line fails at its first item and the year stays -1.
    input_file in("-179.75 89.75\n");
    grid_row r;
    read_result res = in.read(fmt, r.items(), exits::error);
    EXPECT_EQ(outcome::error, res.out) << fmt;
    EXPECT_EQ(err_numeric, res.code) << fmt;
    EXPECT_EQ(-1, r.year);
  }
}

TEST(fmtread, failure_keeps_earlier_items) {
  // i4 takes "  12" and i3 takes "  x", which fails; i2 is not reached. Items are stored as they
  // are read and are not undone.
  input_file in("  12  x\n");
  std::int32_t a = -1, b = -1, c = -1;
  read_result r = in.read("(i4,i3,i2)", {a, b, c});
  EXPECT_EQ(outcome::error, r.out);
  EXPECT_EQ(12, a);
  EXPECT_EQ(-1, b);
  EXPECT_EQ(-1, c);
}

TEST(fmtread, text_fields) {
  std::string fifty;
  for (int k = 0; k < 50; ++k) fifty.push_back(static_cast<char>('a' + k % 26));
  input_file in(fifty + "\nshort line\nabcdef\nabcdef\nabcdef\n");
  text_field t(40);
  ASSERT_EQ(outcome::ok, in.read("(a)", {t}).out);
  // Without a width the field is as long as the item, 40 characters; the last ten of the record
  // are skipped with it.
  EXPECT_EQ(fifty.substr(0, 40), t.view());
  ASSERT_EQ(outcome::ok, in.read("(a)", {t}).out);
  EXPECT_EQ("short line" + std::string(30, ' '), t.view());

  text_field three(3), four(4);
  // w >= n: the rightmost n characters of the field.
  ASSERT_EQ(outcome::ok, in.read("(a5)", {three}).out);
  // The field is "abcde", and the item of three characters keeps its end.
  EXPECT_EQ("cde", three.view());
  // w < n: left-justified, blank-filled.
  ASSERT_EQ(outcome::ok, in.read("(a2)", {four}).out);
  EXPECT_EQ("ab  ", four.view());
  // A text field does not stop at a comma; a field beyond the record is blank.
  ASSERT_EQ(outcome::ok, in.read("(a8,a4)", {three, four}).out);
  // The record is filled up to the eight columns of the field, "abcdef  ", before its last three
  // characters are taken.
  EXPECT_EQ("f  ", three.view());
  EXPECT_EQ("    ", four.view());
}

TEST(fmtread, positions_and_literals) {
  input_file in("1234567\n1234567\n1234567\n1234567\n");
  std::int32_t a = 0, b = 0, c = 0;
  ASSERT_EQ(outcome::ok, in.read("(t3,i2,tl4,i1,tr2,i1)", {a, b, c}).out);
  // t3 and i2 read columns 3 and 4 and leave the position at 5; tl4 goes back to 1, where i1 reads
  // 1; tr2 moves from 2 to 4, where i1 reads 4.
  EXPECT_EQ(34, a);
  EXPECT_EQ(1, b);
  EXPECT_EQ(4, c);
  // A literal skips its length without comparing; moves stop at the end.
  ASSERT_EQ(outcome::ok, in.read("('xy',i1,20x,i1,tl99,i2)", {a, b, c}).out);
  // The literal passes columns 1 and 2, so the first i1 reads 3. 20x runs beyond the seven
  // characters and the next field is blank, hence 0; tl99 stops at column 1 and i2 reads 12.
  EXPECT_EQ(3, a);
  EXPECT_EQ(0, b);
  EXPECT_EQ(12, c);
  ASSERT_EQ(outcome::ok, in.read("(t99,i3,t7,i1,3hzzz,i1)", {a, b, c}).out);
  EXPECT_EQ(0, a);
  EXPECT_EQ(7, b);
  EXPECT_EQ(0, c);
  // S, SP, SS and "$" change nothing on input.
  ASSERT_EQ(outcome::ok, in.read("(sp,i2,ss,s,$,i2)", {a, b}).out);
  EXPECT_EQ(12, a);
  EXPECT_EQ(34, b);
}

TEST(fmtread, slash_reversion_and_groups) {
  input_file in("123\n456\n789\n12\n34\n5\n6\n7\n");
  std::int32_t v[5] = {};
  // Reversion to the last outermost group, with its full repeat count.
  ASSERT_EQ(outcome::ok, in.read("(i1,2(i1))", {v[0], v[1], v[2], v[3], v[4]}).out);
  // Record 123 serves i1 and both rounds of the group. The fourth item makes the format go back to
  // 2(i1) and takes record 456, which gives 4 and 5.
  EXPECT_EQ((std::vector<int>{1, 2, 3, 4, 5}), std::vector<int>(v, v + 5));
  // The rest of 456 was skipped; "/" fetches the next record.
  ASSERT_EQ(outcome::ok, in.read("(i1/i2)", {v[0], v[1]}).out);
  EXPECT_EQ(7, v[0]);
  EXPECT_EQ(12, v[1]);
  // Without an outermost group, reversion goes to the start.
  ASSERT_EQ(outcome::ok, in.read("(i1,i1)", {v[0], v[1], v[2]}).out);
  // Record "34" gives two items, and the third takes record "5" from the start of the format.
  EXPECT_EQ(3, v[0]);
  EXPECT_EQ(4, v[1]);
  EXPECT_EQ(5, v[2]);
  // Reversion goes to the last of several outermost groups, and to an
  // outermost group that holds a nested one.
  input_file two("12345\n6789\n123\n456\n");
  std::int32_t w[8] = {};
  ASSERT_EQ(outcome::ok,
            two.read("(2(i1),3(i1))", {w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7]}).out);
  // The first record gives 1 and 2 to the first group and 3, 4, 5 to the second. Only 3(i1) is
  // repeated on the next record, giving 6, 7 and 8.
  EXPECT_EQ((std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}), std::vector<int>(w, w + 8));
  ASSERT_EQ(outcome::ok, two.read("(i1,(i1,(i1)))", {w[0], w[1], w[2], w[3], w[4]}).out);
  // Reversion goes to the group (i1,(i1)) and not to its inner one, so 4 and 5 both come from
  // record 456.
  EXPECT_EQ((std::vector<int>{1, 2, 3, 4, 5}), std::vector<int>(w, w + 5));
  // Reversion needs a record that is not there.
  read_result r = in.read("(i1)", {v[0], v[1], v[2]});
  EXPECT_EQ(outcome::end, r.out);
  EXPECT_EQ(err_eof, r.code);
  // The two records left were read before the end was met, and their items keep what they got.
  EXPECT_EQ(6, v[0]);
  EXPECT_EQ(7, v[1]);
}

TEST(fmtread, trailing_entries_and_colon) {
  input_file in("1\n2\n3\n4\n");
  std::int32_t a = 0;
  // A trailing "/" is applied: it consumes record 2.
  ASSERT_EQ(outcome::ok, in.read("(i1,/)", {a}).out);
  EXPECT_EQ(1, a);
  // ":" stops before it.
  ASSERT_EQ(outcome::ok, in.read("(i1,:,/)", {a}).out);
  // The 3 shows that record 2 went to the "/" of the first statement; the 4 below shows that ":"
  // kept this statement from taking record 4.
  EXPECT_EQ(3, a);
  ASSERT_EQ(outcome::ok, in.read("(i1)", {a}).out);
  EXPECT_EQ(4, a);
}

TEST(fmtread, no_items_and_no_data_entries) {
  input_file in("a\nb\nc\n");
  // No items: exactly one record.
  ASSERT_EQ(outcome::ok, in.read("(i4)", {}).out);
  ASSERT_EQ(outcome::ok, in.read("('x',1x)", {}).out);
  text_field t(1);
  ASSERT_EQ(outcome::ok, in.read("(a)", {t}).out);
  // The third record is reached because each of the two statements without items took exactly one.
  EXPECT_EQ("c", t.view());

  // Items but no data entry: records are consumed until end of file.
  input_file more("a\nb\nc\n");
  std::int32_t v = 0;
  read_result r = more.read("(1x,'lit')", {v});
  EXPECT_EQ(outcome::end, r.out);
  EXPECT_EQ(err_eof, r.code);
  // The empty format too.
  input_file empty("a\nb\nc\n");
  r = empty.read("()", {v});
  EXPECT_EQ(outcome::end, r.out);
  EXPECT_EQ(err_eof, r.code);
  // Groups without data entries and huge counts settle at once.
  input_file deep("abc\n");
  // Written out, the two counts make 10^18 rounds, so a cursor that ran them one by one would
  // never return.
  r = deep.read("(1000000000(1000000000(x,tl1,tr1),t1))", {v});
  EXPECT_EQ(outcome::end, r.out);
}

TEST(fmtread, translation_failure_consumes_no_record) {
  input_file in("12\n");
  std::int32_t v = -1;
  read_result r = in.read("(i4", {v});
  EXPECT_EQ(outcome::error, r.out);
  EXPECT_EQ(err_parens, r.code);
  r = in.read("   ", {v});
  EXPECT_EQ(err_open_paren, r.code);
  r = in.read(nested(21), {v});
  EXPECT_EQ(err_groups, r.code);
  // The three failures above came from the format text alone, so the first record is still there
  // to be read.
  ASSERT_EQ(outcome::ok, in.read("(i4)", {v}).out);
  EXPECT_EQ(12, v);
}

TEST(fmtread, end_of_file_and_exits) {
  input_file in("");
  std::int32_t v = 0;
  EXPECT_EQ(outcome::end, in.read("(i4)", {v}, exits::end).out);
  // The outcome follows the exits given: the end of the file counts as an error when there is no
  // exit for the end.
  EXPECT_EQ(outcome::error, in.read("(i4)", {v}, exits::error).out);
  EXPECT_EQ(outcome::end, in.read("(i4)", {v}, exits::both).out);
  try {
    in.read("(i4)", {v}, exits::none);
    // Without this the test would pass if nothing were thrown.
    ADD_FAILURE() << "no fatal report";
  } catch (const run_end& e) {
    EXPECT_TRUE(e.fatal);
    EXPECT_EQ(err_eof, e.code);
    EXPECT_EQ(21, e.unit);
    EXPECT_EQ(stmt_kind::read, e.stmt);
  }
  input_file bad("x\n");
  try {
    // An exit for the end of the file does not cover a bad field, so the error becomes a fatal
    // report.
    bad.read("(i4)", {v}, exits::end);
    ADD_FAILURE() << "no fatal report";
  } catch (const run_end& e) {
    EXPECT_EQ(err_numeric, e.code);
  }
}

TEST(fmtread, descriptor_kind_must_suit_item) {
  std::int32_t i = -1;
  float f = -1;
  text_field t(4);
  struct {
    const char* fmt;
    std::vector<target> items;
  } cases[] = {
      {"(f6.1)", {i}}, {"(a)", {i}}, {"(i4)", {f}}, {"(a)", {f}}, {"(i4)", {t}}, {"(f6.1)", {t}},
  };
  // A mismatch is a numeric error on input even where the characters themselves would do. On
  // output it gives asterisks instead.
  for (auto& c : cases) {
    input_file in("  12\n");
    read_result r = in.read(c.fmt, c.items);
    EXPECT_EQ(outcome::error, r.out) << c.fmt;
    EXPECT_EQ(err_numeric, r.code) << c.fmt;
  }
  // l3 takes " .T" and then "  f", giving 1 and 0. The record has nine characters, so q stores the
  // 3 that are left.
  input_file in(" .T  f  Q\n");
  std::int32_t a = -1, b = -1, left = -1;
  ASSERT_EQ(outcome::ok, in.read("(l3,l3,q)", {a, b, left}).out);
  EXPECT_EQ(1, a);
  EXPECT_EQ(0, b);
  EXPECT_EQ(3, left);
}

TEST(fmtread, constant_format) {
  static const format row = compile("(1x,i4,12f6.1)");
  input_file in(" 2001   1.0   2.0\n");
  grid_row r;
  auto items = r.items();
  // With no exits given, any failure would be thrown as a fatal report, not returned. The fields
  // after the second value are blank and read as zero.
  ASSERT_EQ(outcome::ok, fmtread(in.u, row, targets(items), exits::none));
  EXPECT_EQ(2001, r.year);
  EXPECT_EQ(2.0f, r.v[1]);
}

// ---- output -----------------------------------------------------------------

std::string to_file(std::string_view fmt, std::vector<value> items) {
  std::string path = scratch_path("out");
  output_unit u(69);
  u.create(path);
  fmtwrite(u, fmt, values(items));
  // The file has to be closed before its text is read back; this also finishes a record that was
  // left open, without adding a line end.
  u.close();
  return file_text(path);
}

std::string to_buffer(std::size_t n, std::string_view fmt, std::vector<value> items) {
  // The '#' marks the characters that the write did not touch. The expected texts end in blanks,
  // so the whole buffer has to be filled.
  std::string b(n, '#');
  fmtwrite(std::span<char>(b.data(), b.size()), fmt, values(items));
  return b;
}

struct write_case {
  std::string fmt;
  float x;
  // The field alone; the test adds the line end that to_file brings back.
  std::string expected;
};

// Tn, TLn and TRn need their number; 0 is one (T0 stands for the first
// column, as T1 does), and a negative one is not.
TEST(trans_format, tabs_take_zero_or_more) {
  for (const char* text : {"(t0,a1)", "(tl0,a1)", "(tr0,a1)", "(t 0,a1)"}) {
    format f;
    ASSERT_EQ(0, trans_format(text, f)) << text;
    EXPECT_EQ(0, f.entries[0].n) << text;
  }
  for (const char* text : {"(t,a1)", "(tl,a1)", "(t-1,a1)", "(tr-2,a1)", "(tl+,a1)"})
    EXPECT_EQ(err_format, translate(text)) << text;
  // T0 and T1 both go to column 1, on input and on output.
  input_file in("abc\n");
  text_field one(1), two(1);
  ASSERT_EQ(outcome::ok, in.read("(2x,t0,a1)", {one}).out);
  EXPECT_EQ("a", one.view());
  // Goes back to the same record, so T1 is tried on the characters that T0 was.
  in.u.rewind();
  ASSERT_EQ(outcome::ok, in.read("(2x,t1,a1)", {two}).out);
  EXPECT_EQ("a", two.view());
  EXPECT_EQ("xbc\n", to_file("('abc',t0,'x')", {}));
  EXPECT_EQ("xbc\n", to_file("('abc',t1,'x')", {}));
}

// The straight loop of a format without groups against the cursor on the
// same format inside a group: the same records, to a file and to a text
// buffer, for items of every kind, fewer or more than the format has fields
// (reversion), and statements that leave their record open for the next.
TEST(fmtwrite, formats_without_groups_write_as_with_a_group) {
  const char* formats[] = {"i4,12f10.6", "1x,'ab',i3,f7.2,/,a5", "f7.2,t2,i3,tl1,a",
                           "sp,i4,f8.3,ss,i4,s,f6.1", "a,1x,i2,:,'tail'", "'literal only'",
                           "i0,f0.3,e12.4,g10.3,l2,a3", "'x',i2,$", "tr3,f10.6,x,i5.3,o6,z4,b8",
                           "'x',/,/,i2", "f5.1,:,/", "t20,i3,t1,a2,tr30,f4.1", "2x,$,i3,/,i3",
                           "i1,f2.0,a1,i12,f15.4,a10", "", "/"};
  field_maker m{29};
  const float specials[] = {0.0f, -0.0f, 1e30f, -1e-30f, 123456.7f, 0.5f, -9.99999f,
                            std::numeric_limits<float>::infinity(),
                            std::numeric_limits<float>::quiet_NaN()};
  // Text lengths from 0 to 13, so that some are shorter and some longer than the a5 and a10 fields
  // above.
  const char* texts[] = {"", "a", "abcdefghijkl", "tovk.out____1"};
  for (const char* inner : formats) {
    const format flat = compile(std::string("(") + inner + ")");
    const format grouped = compile(std::string("((") + inner + "))");
    // The two flags choose the route. If both formats had the same flag, the comparison would set
    // one route against itself.
    ASSERT_FALSE(flat.grouped);
    ASSERT_TRUE(grouped.grouped);
    const std::string flat_path = scratch_path("flat"), group_path = scratch_path("grouped");
    output_unit fu(69), gu(70);
    fu.create(flat_path);
    gu.create(group_path);
    // All statements of a format go to the same two files, so a record left open by "$" is
    // continued by the next statement.
    for (int statement = 0; statement < 60; ++statement) {
      std::vector<value> items;
      // 0 to 17 items: none at all, fewer than the fields, or enough to go back into the format.
      for (unsigned n = m.next(18); n > 0; --n) {
        switch (m.next(4)) {
          case 0:
            items.emplace_back(static_cast<std::int32_t>(m.next(2000001)) - 1000000);
            break;
          case 1:
            items.emplace_back(specials[m.next(sizeof specials / sizeof specials[0])]);
            break;
          case 2:
            items.emplace_back((static_cast<int>(m.next(2000001)) - 1000000) /
                               static_cast<float>(std::pow(10.0, m.next(7))));
            break;
          default:
            items.emplace_back(texts[m.next(4)]);
        }
      }
      fmtwrite(fu, flat, values(items));
      fmtwrite(gu, grouped, values(items));
      std::string fb(30, '#'), gb(30, '#');
      fmtwrite(std::span<char>(fb.data(), fb.size()), flat, values(items));
      fmtwrite(std::span<char>(gb.data(), gb.size()), grouped, values(items));
      ASSERT_EQ(gb, fb) << inner << ", statement " << statement;
    }
    fu.close();
    gu.close();
    EXPECT_EQ(file_text(group_path), file_text(flat_path)) << inner;
    // Two empty files would compare equal and prove nothing.
    EXPECT_FALSE(file_text(flat_path).empty()) << inner;
  }
}

TEST(fmtwrite, fixed_fields) {
  const float inf = std::numeric_limits<float>::infinity();
  // Halves round away from zero: -0.5 under f5.0 is "-1.". A value that rounds to zero loses its
  // sign, as -0.004 does under f7.2. Text that does not fit turns into asterisks over the whole
  // width: -1234.5 under f7.2 needs eight columns. f0.2 takes just the columns needed.
  const write_case cases[] = {
      {"(f7.2)", -89.75f, " -89.75"},
      {"(f6.1)", -std::numeric_limits<float>::quiet_NaN(), "  -NaN"},
      {"(f5.0)", -0.5f, "  -1."},
      {"(f5.0)", -0.4f, "   0."},
      {"(f7.2)", 89.75f, "  89.75"},
      {"(f7.2)", 0.5f, "   0.50"},
      {"(f7.2)", -0.5f, "  -0.50"},
      {"(f7.2)", -123.5f, "-123.50"},
      {"(f7.2)", -1234.5f, "*******"},
      {"(f7.2)", -0.004f, "   0.00"},
      {"(f7.2)", 5.0f, "   5.00"},
      {"(f10.6)", -9.99999f, " -9.999990"},
      {"(f10.6)", 0.0f, "  0.000000"},
      {"(f10.6)", -0.0f, "  0.000000"},
      {"(f10.6)", 0.0000004f, "  0.000000"},
      {"(f10.6)", -0.0000004f, "  0.000000"},
      {"(f10.6)", -0.0000006f, " -0.000001"},
      {"(f10.6)", 1.2345678f, "  1.234568"},
      {"(f10.6)", 1000000.0f, "**********"},
      {"(f10.6)", 12.345678f, " 12.345680"},
      {"(f10.6)", 99.99999f, " 99.999992"},
      {"(f10.6)", 999.9999f, "999.999900"},
      {"(f10.6)", -999.9999f, "**********"},
      {"(f6.1)", 9.96f, "  10.0"},
      {"(f6.1)", 0.96f, "   1.0"},
      {"(f6.1)", 0.05f, "   0.1"},
      {"(f6.1)", 0.04f, "   0.0"},
      {"(f6.0)", 0.5f, "    1."},
      {"(f6.1)", 123456.0f, "******"},
      {"(f8.1)", 123456.0f, "123456.0"},
      {"(f13.1)", 1e10f, "10000000000.0"},
      {"(f12.1)", 1e10f, "************"},
      {"(f6.1)", std::nanf(""), "   NaN"},
      {"(f6.1)", inf, "   INF"},
      {"(f6.1)", -inf, "  -INF"},
      {"(sp,f6.1)", inf, "  +INF"},
      {"(f2.1)", inf, "**"},
      {"(f0.2)", -3.14159f, "-3.14"},
      {"(f0.2)", 0.25f, "0.25"},
      {"(f0.2)", 0.0f, "0.00"},
      {"(f)", 1.5f, "       1.500000"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.expected + "\n", to_file(c.fmt, {c.x})) << c.fmt << " " << c.x;
}

// The quick Fw.d field against the complete rule, which serves the fields
// wider than fixed_field_max: the same text further right, or asterisks
// where the text does not fit in w columns. Values sit on and next to the
// rounding boundaries of each d, at the powers of ten, and across the range.
TEST(fmtwrite, quick_fixed_fields_agree_with_the_complete_rule) {
  std::vector<float> xs = {0.0f, -0.0f, 1e-45f, -3.4e38f, 3.4e38f};
  // Adds x and the next two floats towards zero, each with both signs, which makes six values a
  // call.
  auto around = [&](float x) {
    for (int k = 0; k < 3; ++k) {
      xs.push_back(x);
      xs.push_back(-x);
      x = std::nextafter(x, 0.0f);
    }
  };
  for (int d = 0; d <= 9; ++d)
    for (int m = 0; m < 80; ++m) {
      // Halfway between two results of d decimals: m = 1 and d = 1 give 37.5 / 10 = 3.75, between
      // 3.7 and 3.8. Few such values are exact in float, which is why the neighbours are tried
      // too.
      const double tie = (m * 37 + 0.5) / std::pow(10.0, d);
      // Starts one float above the boundary, so the three steps lie above it, on it and below it.
      around(std::nextafter(static_cast<float>(tie), 1e30f));
      around(static_cast<float>(tie));
      around(static_cast<float>((m + 1) / std::pow(10.0, d)));
      // Just below 1, where rounding up adds a digit before the point: for d = 1 it is 0.95.
      around(static_cast<float>(1.0 - 0.5 / std::pow(10.0, d)));
    }
  for (int p = -40; p <= 38; ++p) around(static_cast<float>(std::pow(10.0, p)));
  // Steps evenly through the bit patterns below infinity, about 6400 of them, which spreads the
  // values over all exponents, the denormal range included.
  for (std::uint64_t b = 0; b < 0x7f800000ull; b += 333331)
    around(std::bit_cast<float>(static_cast<std::uint32_t>(b)));

  const struct { int w, d; } fields[] = {{10, 6}, {6, 1}, {7, 2}, {4, 0},  {1, 0},   {2, 1},
                                         {12, 3}, {15, 8}, {9, 7}, {20, 0}, {40, 20}, {40, 39},
                                         {5, 9}};
  for (const auto& f : fields)
    for (bool plus : {false, true}) {
      // Wider than fixed_field_max for each w of at least 1, so this format cannot take the quick
      // route, and the last w columns line up with the quick field.
      const int wide = f.w + fixed_field_max;
      const std::string fmt = std::string(plus ? "(sp," : "(") + "f" + std::to_string(wide) +
                              "." + std::to_string(f.d) + ")";
      for (float x : xs) {
        char quick[fixed_field_max];
        ASSERT_TRUE(fixed_field(x, f.w, f.d, plus, quick));
        const std::string full = to_buffer(static_cast<std::size_t>(wide), fmt, {x});
        // The text is right-justified, so it fits in w columns when nothing but blanks stands in
        // the first fixed_field_max. For w = 6, "-1234.5" starts one column too early and six
        // asterisks are wanted.
        const bool fits = full.find_first_not_of(' ') >= static_cast<std::size_t>(fixed_field_max);
        const std::string want =
            fits ? full.substr(fixed_field_max) : std::string(static_cast<std::size_t>(f.w), '*');
        ASSERT_EQ(want, std::string(quick, static_cast<std::size_t>(f.w)))
            << fmt << " " << std::hexfloat << x;
      }
    }
  char out[fixed_field_max];
  // Infinity, NaN and widths above the limit are declined with false, and the caller has to use
  // the complete rule for them.
  EXPECT_FALSE(fixed_field(std::numeric_limits<float>::infinity(), 10, 6, false, out));
  EXPECT_FALSE(fixed_field(std::nanf(""), 10, 6, false, out));
  EXPECT_FALSE(fixed_field(1.0f, fixed_field_max + 1, 6, false, out));
}

TEST(fmtwrite, result_row) {
  std::vector<value> row{std::int32_t{1901}};
  // The value -0.0000004 rounds to zero at six decimals and has to appear without a sign. The row
  // is 4 + 12 * 10 = 124 columns long.
  const float v[12] = {-9.99999f, 0.0000004f, -0.0000004f, 12.345678f, 0, 0, 0, 0, 0, 0, 0, 1};
  for (float x : v) row.emplace_back(x);
  EXPECT_EQ("1901 -9.999990  0.000000  0.000000 12.345680" + std::string() +
                "  0.000000  0.000000  0.000000  0.000000  0.000000  0.000000  0.000000" +
                "  1.000000\n",
            to_file("(i4,12f10.6)", row));
}

TEST(fmtwrite, integer_fields) {
  // A number after the point asks for that many digits at least, so 7 under i5.3 is "  007". The
  // sign takes a column of its own: -10 does not fit in i2. The smallest integer needs all eleven
  // columns of i11 and has no positive counterpart in 32 bits.
  struct {
    const char* fmt;
    std::int32_t v;
    const char* expected;
  } cases[] = {
      {"(i8)", 20000, "   20000"},  {"(i1)", 10, "*"},        {"(i2)", 3, " 3"},
      {"(i2)", -3, "-3"},           {"(i2)", -10, "**"},      {"(i0)", -45, "-45"},
      {"(i0)", 0, "0"},             {"(sp,i4)", 5, "  +5"},   {"(sp,i4,s,i3)", 5, "  +5"},
      {"(i5.3)", 7, "  007"},       {"(i5.3)", -7, " -007"},  {"(i)", 1, "           1"},
      {"(i11)", -2147483647 - 1, "-2147483648"},              {"(z4)", 255, "  FF"},
      {"(b8.4)", 5, "    0101"},    {"(o3)", 8, " 10"},       {"(l2)", 1, " T"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(std::string(c.expected) + "\n", to_file(c.fmt, {c.v})) << c.fmt;
}

TEST(fmtwrite, text_and_literals) {
  text_field name(40);
  name = "grid.txt";
  // The item carries all 40 characters of the text field, so its trailing blanks are written as
  // well.
  EXPECT_EQ("grid.txt" + std::string(32, ' ') + "\n", to_file("(a)", {name}));
  EXPECT_EQ("       abc\n", to_file("(a10)", {"abc"}));
  // On output a narrow field keeps the beginning of the text; on input a narrow item keeps the end
  // of the field.
  EXPECT_EQ("ab\n", to_file("(a2)", {"abc"}));
  EXPECT_EQ("it's \"here\"\n", to_file("('it''s ',\"\"\"here\"\"\")", {}));
  EXPECT_EQ("ab, c\n", to_file("(4hab, ,'c')", {}));
}

TEST(fmtwrite, records_and_positions) {
  // Position moves write nothing by themselves: "('ab',tr3)" ends after "ab", while 5x before 'c'
  // leaves five blanks. Output after a move back overwrites, so 'abc',tl2,'X' is "aXc". Without
  // items left the format runs on to the next data entry or ":", which is why the first ' tail' is
  // written and ' more' is not. A format without a data entry to go back to ends the statement
  // even if items remain.
  struct {
    const char* fmt;
    std::vector<value> items;
    const char* expected;
  } cases[] = {
      {"(4x,'Number of grid cells = ',i8,/)", {std::int32_t{20000}},
       "    Number of grid cells =    20000\n\n"},
      {"(/'a'//'b')", {}, "\na\n\nb\n"},
      {"(a,1x)", {"abc"}, "abc\n"},
      {"('abcdef',t3,'X')", {}, "abXdef\n"},
      {"('ab',5x,'c')", {}, "ab     c\n"},
      {"('abc',tl2,'X')", {}, "aXc\n"},
      {"('abc',tl9,'X')", {}, "Xbc\n"},
      {"('ab',tr3)", {}, "ab\n"},
      {"(t4,'x')", {}, "   x\n"},
      {"(2i3)", {std::int32_t{1}, std::int32_t{2}, std::int32_t{3}, std::int32_t{4},
                 std::int32_t{5}}, "  1  2\n  3  4\n  5\n"},
      {"('h',2(1x,i1))", {std::int32_t{1}, std::int32_t{2}, std::int32_t{3}},
       "h 1 2\n 3\n"},
      {"(i2,:,' tail')", {std::int32_t{1}}, " 1\n"},
      {"(i2,' tail')", {std::int32_t{1}}, " 1 tail\n"},
      {"(i2,' tail',i2,' more')", {std::int32_t{1}}, " 1 tail\n"},
      {"(i2,3('ab'))", {std::int32_t{1}}, " 1ababab\n"},
      {"('x')", {std::int32_t{1}, std::int32_t{2}}, "x\n"},
      {"(i2,(1x))", {std::int32_t{1}, std::int32_t{2}}, " 1\n"},
      {"(f6.1)", {std::int32_t{1}}, "******\n"},
      {"(i3)", {1.5f}, "***\n"},
      {"(a3)", {std::int32_t{1}}, "***\n"},
      {"('a',$,/,'b')", {}, "ab"},
      {"('ab',\\)", {}, "ab"},
      {"('abc',/,t2,'x')", {}, "abc\n x\n"},
      {"(i2,$)", {std::int32_t{1}, std::int32_t{2}}, " 1 2"},
      {"(e12.4)", {1234.5f}, "  1.2345E+03\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.expected, to_file(c.fmt, c.items)) << c.fmt;
}

TEST(fmtwrite, prompt_leaves_record_open) {
  std::string path = scratch_path("prompt");
  output_unit u(69);
  u.create(path);
  fmtwrite(u, "(/1x,'Enter read format : ',$)", {});
  // The slash has finished an empty record, and "$" keeps the prompt as the current one without a
  // line end.
  EXPECT_EQ(" Enter read format : ", u.record());
  static const format answer = compile("(a,t2,'*')");
  value v("x");
  // Positions count from where this statement began, not from the start of the open record: t2 is
  // the column after "x", so the result is "x*". Counted from the start of the record, the star
  // would replace the "E" of the prompt.
  fmtwrite(u, answer, values(&v, 1));
  fmtwrite(u, "(1x,'next',$)", {});
  u.close();
  EXPECT_EQ("\n Enter read format : x*\n next", file_text(path));
}

TEST(fmtwrite, text_buffers) {
  EXPECT_EQ("abc       ", to_buffer(10, "(a,1x)", {"abc"}));
  text_field thirteen(13);
  thirteen = "tovk.out____1";
  // The buffer cannot grow, so the thirteenth character is dropped without an error.
  EXPECT_EQ("tovk.out____", to_buffer(12, "(a)", {thirteen}));
  // A text buffer holds a single record; what comes after the slash, or after a return to the
  // start of the format as in the (i3) case below, is not written.
  EXPECT_EQ("ab   ", to_buffer(5, "('ab',/,'cd')", {}));
  EXPECT_EQ("ab        ", to_buffer(10, "('ab',$)", {}));
  EXPECT_EQ("  1  ", to_buffer(5, "(i3)", {std::int32_t{1}, std::int32_t{2}}));
  EXPECT_EQ("ab   ", to_buffer(5, "('ab',t9,'cd')", {}));
  // The digit belongs in column 2000000000, far outside the five there are. The field must be cut
  // off without building text of that width.
  EXPECT_EQ("     ", to_buffer(5, "(i2000000000)", {std::int32_t{1}}));
  text_field cmd(20);
  std::vector<value> parts{std::int32_t{3}, "in"};
  // Writes straight into the characters of the text field: 7 for the literal, 2 for the number, a
  // blank and "in" make 12, and the other 8 are filled with blanks.
  fmtwrite(cmd.span(), "('./spei ',i2,1x,a)", values(parts));
  EXPECT_EQ("./spei  3 in        ", cmd.view());
}

TEST(fmtwrite, translation_failure_is_fatal) {
  std::string b(4, ' ');
  try {
    fmtwrite(std::span<char>(b.data(), b.size()), "(i4", {});
    ADD_FAILURE() << "no fatal report";
  } catch (const run_end& e) {
    EXPECT_TRUE(e.fatal);
    EXPECT_EQ(err_parens, e.code);
    EXPECT_EQ(stmt_kind::write, e.stmt);
    // A buffer has no unit of its own, so the report carries the number set aside for internal
    // writes.
    EXPECT_EQ(internal_unit, e.unit);
  }
}

}  // namespace
