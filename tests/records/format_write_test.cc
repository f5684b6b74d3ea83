// Formatted output statements: F, I and A fields, literals, positions,
// records and text buffers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "records/digits.h"

#include "records/format_helpers.h"

namespace {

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
  const char* texts[] = {"", "a", "abcdefghijkl", "tovk.out____1"};
  for (const char* inner : formats) {
    // The same text compiles to "(i0)" style and "((i0))" style formats, which ask for the same
    // output. The two asserts on the grouped flag matter: if the extra parentheses were dropped,
    // the test would compare one path with itself.
    const format flat = compile(std::string("(") + inner + ")");
    const format grouped = compile(std::string("((") + inner + "))");
    ASSERT_FALSE(flat.grouped);
    ASSERT_TRUE(grouped.grouped);
    // Both units stay open across the 60 statements, so a record that '$' leaves open is carried
    // on by the next statement in each file.
    const std::string flat_path = scratch_path("flat"), group_path = scratch_path("grouped");
    output_unit fu(69), gu(70);
    fu.create(flat_path);
    gu.create(group_path);
    for (int statement = 0; statement < 60; ++statement) {
      std::vector<value> items;
      // Between 0 and 17 items. The longest format, i4,12f10.6, takes 13, so the larger counts
      // force reversion even there, and 0 stops a format at its first data field.
      for (unsigned n = m.next(18); n > 0; --n) {
        switch (m.next(4)) {
          case 0:
            // The kind of an item is drawn without regard to the field that will take it, so
            // mismatches such as a text under f10.6 are compared too.
            items.emplace_back(static_cast<std::int32_t>(m.next(2000001)) - 1000000);
            break;
          case 1:
            items.emplace_back(specials[m.next(sizeof specials / sizeof specials[0])]);
            break;
          case 2:
            // A whole number from -1000000 to 1000000 divided by a power of ten from 1 to 1000000,
            // which spreads the values over many magnitudes and numbers of decimals.
            items.emplace_back((static_cast<int>(m.next(2000001)) - 1000000) /
                               static_cast<float>(std::pow(10.0, m.next(7))));
            break;
          default:
            items.emplace_back(texts[m.next(4)]);
        }
      }
      fmtwrite(fu, flat, values(items));
      fmtwrite(gu, grouped, values(items));
      // The '#' fill makes a column that one path leaves unwritten show up as a difference. Thirty
      // columns are too few for some formats (i4,12f10.6 needs 124), so cutting at the end of the
      // buffer is compared as well.
      std::string fb(30, '#'), gb(30, '#');
      fmtwrite(std::span<char>(fb.data(), fb.size()), flat, values(items));
      fmtwrite(std::span<char>(gb.data(), gb.size()), grouped, values(items));
      ASSERT_EQ(gb, fb) << inner << ", statement " << statement;
    }
    // The files are read back after closing because the last record may still be open until then.
    fu.close();
    gu.close();
    EXPECT_EQ(file_text(group_path), file_text(flat_path)) << inner;
    // Two empty files would compare equal, so this makes sure something was written.
    EXPECT_FALSE(file_text(flat_path).empty()) << inner;
  }
}

TEST(fmtwrite, fixed_fields) {
  const float inf = std::numeric_limits<float>::infinity();
  // Halves round away from zero: -0.5 under f5.0 gives "-1.". A negative value that rounds to zero
  // loses its sign, as -0.004 does under f7.2. The sign counts towards the width: -123.5 fills
  // f7.2 exactly, while -1234.5 needs 8 columns and becomes asterisks. Width 0 takes as many
  // columns as the text needs.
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
  // Adds x and the next two floats towards zero, each with both signs. From 1.0 that is 1.0,
  // 0.99999994 and 0.9999999, so one call covers the boundary and the values just below it.
  auto around = [&](float x) {
    for (int k = 0; k < 3; ++k) {
      xs.push_back(x);
      xs.push_back(-x);
      x = std::nextafter(x, 0.0f);
    }
  };
  for (int d = 0; d <= 9; ++d)
    for (int m = 0; m < 80; ++m) {
      // Halfway between two neighbouring decimals of d places: m = 1 and d = 2 give 37.5 / 100 =
      // 0.375, between 0.37 and 0.38. Since around() steps only towards zero, the first call
      // starts one float above the tie to cover that side too.
      const double tie = (m * 37 + 0.5) / std::pow(10.0, d);
      around(std::nextafter(static_cast<float>(tie), 1e30f));
      around(static_cast<float>(tie));
      around(static_cast<float>((m + 1) / std::pow(10.0, d)));
      // Values where rounding carries into the integer part: with d = 1 this is 0.95, on the edge
      // between 0.9 and 1.0.
      around(static_cast<float>(1.0 - 0.5 / std::pow(10.0, d)));
    }
  for (int p = -40; p <= 38; ++p) around(static_cast<float>(std::pow(10.0, p)));
  // Walks the bit patterns of the non-negative floats in even steps. 0x7f800000 is infinity, so
  // the bound keeps the values finite, as fixed_field refuses the others.
  for (std::uint64_t b = 0; b < 0x7f800000ull; b += 333331)
    around(std::bit_cast<float>(static_cast<std::uint32_t>(b)));

  // Some of these are too narrow for their own decimals, such as f5.9 and f40.39, so that the
  // asterisk result is checked as well as the digits.
  const struct { int w, d; } fields[] = {{10, 6}, {6, 1}, {7, 2}, {4, 0},  {1, 0},   {2, 1},
                                         {12, 3}, {15, 8}, {9, 7}, {20, 0}, {40, 20}, {40, 39},
                                         {5, 9}};
  for (const auto& f : fields)
    for (bool plus : {false, true}) {
      // The extra fixed_field_max columns push the width past what the quick path accepts, so this
      // text comes from the complete rule.
      const int wide = f.w + fixed_field_max;
      const std::string fmt = std::string(plus ? "(sp," : "(") + "f" + std::to_string(wide) +
                              "." + std::to_string(f.d) + ")";
      for (float x : xs) {
        char quick[fixed_field_max];
        ASSERT_TRUE(fixed_field(x, f.w, f.d, plus, quick));
        const std::string full = to_buffer(static_cast<std::size_t>(wide), fmt, {x});
        // The wide text is right-aligned, so it fits in w columns exactly when the first
        // fixed_field_max columns are blank. If even the wide field overflows, its asterisks start
        // at column 0, which counts as not fitting too.
        const bool fits = full.find_first_not_of(' ') >= static_cast<std::size_t>(fixed_field_max);
        const std::string want =
            fits ? full.substr(fixed_field_max) : std::string(static_cast<std::size_t>(f.w), '*');
        ASSERT_EQ(want, std::string(quick, static_cast<std::size_t>(f.w)))
            << fmt << " " << std::hexfloat << x;
      }
    }
  // The result table's field stored as two words: what fixed_field writes.
  int served = 0;
  for (float x : xs) {
    char words[10], field[fixed_field_max];
    // A refusal is allowed here, so the values served are counted; without the check on that
    // count, a function that refused everything would pass.
    if (!fixed_field_10_6(x, words)) continue;
    ++served;
    ASSERT_TRUE(fixed_field(x, 10, 6, false, field));
    ASSERT_EQ(std::string(field, 10), std::string(words, 10)) << std::hexfloat << x;
  }
  EXPECT_GT(served, 1000);
  char out[fixed_field_max];
  // Refusal differs from overflow: NaN, infinity and too great a width return false, while a
  // finite value that does not fit returns true with asterisks.
  EXPECT_FALSE(fixed_field_10_6(std::nanf(""), out));
  EXPECT_FALSE(fixed_field(std::numeric_limits<float>::infinity(), 10, 6, false, out));
  EXPECT_FALSE(fixed_field(std::nanf(""), 10, 6, false, out));
  EXPECT_FALSE(fixed_field(1.0f, fixed_field_max + 1, 6, false, out));
}

TEST(fmtwrite, result_row) {
  // One integer and twelve reals match the 13 fields of the format, so the row is a single record
  // with no reversion.
  std::vector<value> row{std::int32_t{1901}};
  const float v[12] = {-9.99999f, 0.0000004f, -0.0000004f, 12.345678f, 0, 0, 0, 0, 0, 0, 0, 1};
  for (float x : v) row.emplace_back(x);
  // The empty std::string is there so that the literals after it can be joined with +, which two
  // plain literals do not allow.
  EXPECT_EQ("1901 -9.999990  0.000000  0.000000 12.345680" + std::string() +
                "  0.000000  0.000000  0.000000  0.000000  0.000000  0.000000  0.000000" +
                "  1.000000\n",
            to_file("(i4,12f10.6)", row));
}

TEST(fmtwrite, integer_fields) {
  // In i5.3 the 3 is the least number of digits, and the sign is not one of them: -7 gives "
  // -007". The smallest int32 is spelled as a subtraction because 2147483648 does not fit in an
  // int.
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
  // Without a width, the field is as long as the item: 8 characters of text and the 32 blanks that
  // fill the 40.
  EXPECT_EQ("grid.txt" + std::string(32, ' ') + "\n", to_file("(a)", {name}));
  // A wider field pads on the left, while a narrower one, as in the next case, keeps the leftmost
  // characters.
  EXPECT_EQ("       abc\n", to_file("(a10)", {"abc"}));
  EXPECT_EQ("ab\n", to_file("(a2)", {"abc"}));
  EXPECT_EQ("it's \"here\"\n", to_file("('it''s ',\"\"\"here\"\"\")", {}));
  // 4h takes the next four characters as they stand, "ab, ", so its comma is text and the one
  // after it is the separator.
  EXPECT_EQ("ab, c\n", to_file("(4hab, ,'c')", {}));
}

TEST(fmtwrite, records_and_positions) {
  // Reversion goes back to the last group with its repeat count, so the third item of
  // "('h',2(1x,i1))" starts a record without the 'h'. If the part returned to has no data field,
  // as in "(i2,(1x))", the statement ends with items left over. Moves right leave no trailing
  // blanks, and tl stops at the first column: tl9 after 'abc' overwrites the 'a'.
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
  // The leading slash has already ended an empty record, so only the prompt is still in the open
  // one.
  EXPECT_EQ(" Enter read format : ", u.record());
  // Columns count from where this statement began in the open record, not from the start of the
  // record. The prompt fills 21 columns, so 'x' goes to column 22 and t2 puts the '*' in 23
  // instead of over the prompt's 'E'.
  static const format answer = compile("(a,t2,'*')");
  value v("x");
  fmtwrite(u, answer, values(&v, 1));
  fmtwrite(u, "(1x,'next',$)", {});
  u.close();
  EXPECT_EQ("\n Enter read format : x*\n next", file_text(path));
}

TEST(fmtwrite, text_buffers) {
  // A buffer holds one record, padded with blanks to its full length. What later records or
  // columns past the end would hold is dropped without failure, as the cases below show.
  EXPECT_EQ("abc       ", to_buffer(10, "(a,1x)", {"abc"}));
  text_field thirteen(13);
  thirteen = "tovk.out____1";
  EXPECT_EQ("tovk.out____", to_buffer(12, "(a)", {thirteen}));
  EXPECT_EQ("ab   ", to_buffer(5, "('ab',/,'cd')", {}));
  EXPECT_EQ("ab        ", to_buffer(10, "('ab',$)", {}));
  EXPECT_EQ("  1  ", to_buffer(5, "(i3)", {std::int32_t{1}, std::int32_t{2}}));
  EXPECT_EQ("ab   ", to_buffer(5, "('ab',t9,'cd')", {}));
  // The digit would land in column 2000000000, far past the buffer, so the five columns kept are
  // blank.
  EXPECT_EQ("     ", to_buffer(5, "(i2000000000)", {std::int32_t{1}}));
  text_field cmd(20);
  std::vector<value> parts{std::int32_t{3}, "in"};
  // Writes straight into the storage of the text field, whose 20 columns end up as 12 of text and
  // 8 blanks.
  fmtwrite(cmd.span(), "('./spei ',i2,1x,a)", values(parts));
  EXPECT_EQ("./spei  3 in        ", cmd.view());
}

TEST(fmtwrite, translation_failure_is_fatal) {
  std::string b(4, ' ');
  try {
    // The missing parenthesis is found while the statement runs, and the report carries the
    // statement kind and internal_unit, since a text buffer has no unit number of its own.
    fmtwrite(std::span<char>(b.data(), b.size()), "(i4", {});
    ADD_FAILURE() << "no fatal report";
  } catch (const run_end& e) {
    EXPECT_TRUE(e.fatal);
    EXPECT_EQ(err_parens, e.code);
    EXPECT_EQ(stmt_kind::write, e.stmt);
    EXPECT_EQ(internal_unit, e.unit);
  }
}

}  // namespace
