// Formatted input statements: text fields, positions, records, reversion,
// the end of a statement and its outcomes.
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

TEST(fmtread, header_line_is_not_a_row) {
  for (const char* fmt : {"(1x,i4,12f6.1)", "(i5,12f9.2)"}) {
    input_file in("-179.75 89.75\n");
    grid_row r;
    read_result res = in.read(fmt, r.items(), exits::error);
    EXPECT_EQ(outcome::error, res.out) << fmt;
    EXPECT_EQ(err_numeric, res.code) << fmt;
    EXPECT_EQ(-1, r.year);
  }
}

TEST(fmtread, failure_keeps_earlier_items) {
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
  EXPECT_EQ(fifty.substr(0, 40), t.view());
  ASSERT_EQ(outcome::ok, in.read("(a)", {t}).out);
  EXPECT_EQ("short line" + std::string(30, ' '), t.view());

  text_field three(3), four(4);
  // w >= n: the rightmost n characters of the field.
  ASSERT_EQ(outcome::ok, in.read("(a5)", {three}).out);
  EXPECT_EQ("cde", three.view());
  // w < n: left-justified, blank-filled.
  ASSERT_EQ(outcome::ok, in.read("(a2)", {four}).out);
  EXPECT_EQ("ab  ", four.view());
  // A text field does not stop at a comma; a field beyond the record is blank.
  ASSERT_EQ(outcome::ok, in.read("(a8,a4)", {three, four}).out);
  EXPECT_EQ("f  ", three.view());
  EXPECT_EQ("    ", four.view());
}

TEST(fmtread, positions_and_literals) {
  input_file in("1234567\n1234567\n1234567\n1234567\n");
  std::int32_t a = 0, b = 0, c = 0;
  ASSERT_EQ(outcome::ok, in.read("(t3,i2,tl4,i1,tr2,i1)", {a, b, c}).out);
  EXPECT_EQ(34, a);
  EXPECT_EQ(1, b);
  EXPECT_EQ(4, c);
  // A literal skips its length without comparing; moves stop at the end.
  ASSERT_EQ(outcome::ok, in.read("('xy',i1,20x,i1,tl99,i2)", {a, b, c}).out);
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
  EXPECT_EQ((std::vector<int>{1, 2, 3, 4, 5}), std::vector<int>(v, v + 5));
  // The rest of 456 was skipped; "/" fetches the next record.
  ASSERT_EQ(outcome::ok, in.read("(i1/i2)", {v[0], v[1]}).out);
  EXPECT_EQ(7, v[0]);
  EXPECT_EQ(12, v[1]);
  // Without an outermost group, reversion goes to the start.
  ASSERT_EQ(outcome::ok, in.read("(i1,i1)", {v[0], v[1], v[2]}).out);
  EXPECT_EQ(3, v[0]);
  EXPECT_EQ(4, v[1]);
  EXPECT_EQ(5, v[2]);
  // Reversion goes to the last of several outermost groups, and to an
  // outermost group that holds a nested one.
  input_file two("12345\n6789\n123\n456\n");
  std::int32_t w[8] = {};
  ASSERT_EQ(outcome::ok,
            two.read("(2(i1),3(i1))", {w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7]}).out);
  EXPECT_EQ((std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}), std::vector<int>(w, w + 8));
  ASSERT_EQ(outcome::ok, two.read("(i1,(i1,(i1)))", {w[0], w[1], w[2], w[3], w[4]}).out);
  EXPECT_EQ((std::vector<int>{1, 2, 3, 4, 5}), std::vector<int>(w, w + 5));
  // Reversion needs a record that is not there.
  read_result r = in.read("(i1)", {v[0], v[1], v[2]});
  EXPECT_EQ(outcome::end, r.out);
  EXPECT_EQ(err_eof, r.code);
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
  ASSERT_EQ(outcome::ok, in.read("(i4)", {v}).out);
  EXPECT_EQ(12, v);
}

TEST(fmtread, end_of_file_and_exits) {
  input_file in("");
  std::int32_t v = 0;
  EXPECT_EQ(outcome::end, in.read("(i4)", {v}, exits::end).out);
  EXPECT_EQ(outcome::error, in.read("(i4)", {v}, exits::error).out);
  EXPECT_EQ(outcome::end, in.read("(i4)", {v}, exits::both).out);
  try {
    in.read("(i4)", {v}, exits::none);
    ADD_FAILURE() << "no fatal report";
  } catch (const run_end& e) {
    EXPECT_TRUE(e.fatal);
    EXPECT_EQ(err_eof, e.code);
    EXPECT_EQ(21, e.unit);
    EXPECT_EQ(stmt_kind::read, e.stmt);
  }
  input_file bad("x\n");
  try {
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
  for (auto& c : cases) {
    input_file in("  12\n");
    read_result r = in.read(c.fmt, c.items);
    EXPECT_EQ(outcome::error, r.out) << c.fmt;
    EXPECT_EQ(err_numeric, r.code) << c.fmt;
  }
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
  ASSERT_EQ(outcome::ok, fmtread(in.u, row, targets(items), exits::none));
  EXPECT_EQ(2001, r.year);
  EXPECT_EQ(2.0f, r.v[1]);
}

}  // namespace
