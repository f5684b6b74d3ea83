// Translation of format texts: the codes, the entries, and what does not matter.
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

// text is a whole format text and code the value translate must return for it, 0 when the text is
// accepted.
struct translation_case {
  std::string text;
  int code;
};

// Text after the parenthesis that closes the first one does not count, so "(i4) ) ((" is accepted
// though its later parentheses do not pair. Blanks are skipped, but a tab is not a blank: before
// the format it gives err_open_paren, inside it err_format. nested(20) and nested(21) stand on the
// two sides of the limit on group depth.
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
  for (const auto& c : cases) EXPECT_EQ(c.code, translate(c.text)) << c.text;
}

// Two formats are the same only when their literals match and their entries agree in all the
// fields compared below, lit and match among them, so a shifted offset or another group partner
// counts as a difference.
bool same_entries(const format& a, const format& b) {
  // The sizes are compared first because the loop indexes b by the positions of a.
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
  const char* same[] = {"( 1X , I4 , 12 F6.1 )", "(1x,i4,12f6.1) trailing text",
                        "(1xi4,12f6 . 1)", "(1x,,i4,1 2f6.1)"};
  // b is used again for each text, so trans_format has to replace what the last one left: entries
  // added to it would fail the size check. In "1 2f6.1" the blank inside the number is dropped,
  // which gives 12.
  for (const char* t : same) {
    ASSERT_EQ(0, trans_format(t, b)) << t;
    EXPECT_TRUE(same_entries(a, b)) << t;
  }
}

TEST(trans_format, entries) {
  format f;
  // The eight entries are X, two literals, group open, I, group close, P and TL, at positions 0 to
  // 7.
  ASSERT_EQ(0, trans_format("(1 2x,'it''s',3Ha,b,2(i5.3),-1p,tl4)", f));
  ASSERT_EQ(8u, f.entries.size());
  EXPECT_EQ(entry_kind::X, f.entries[0].kind);
  EXPECT_EQ(12, f.entries[0].n);
  // A literal is an offset and a length into literals; its doubled quote is stored as one.
  EXPECT_EQ("it's", f.literals.substr(f.entries[1].lit, f.entries[1].litlen));
  // 3H takes the next three characters as they are, so this comma is text and separates nothing.
  EXPECT_EQ("a,b", f.literals.substr(f.entries[2].lit, f.entries[2].litlen));
  EXPECT_EQ(entry_kind::group_open, f.entries[3].kind);
  EXPECT_EQ(2, f.entries[3].repeat);
  // match is the position of the group's other end: the open entry at 3 names the close at 5, and
  // the close names 3.
  EXPECT_EQ(5, f.entries[3].match);
  EXPECT_EQ(3, f.entries[5].match);
  EXPECT_EQ(entry_kind::I, f.entries[4].kind);
  EXPECT_EQ(5, f.entries[4].w);
  EXPECT_EQ(3, f.entries[4].d);
  EXPECT_EQ(entry_kind::P, f.entries[6].kind);
  EXPECT_EQ(-1, f.entries[6].n);
  EXPECT_EQ(entry_kind::TL, f.entries[7].kind);
  EXPECT_EQ(4, f.entries[7].n);
}

// Tn, TLn and TRn need their number; 0 is one (T0 stands for the first
// column, as T1 does), and a negative one is not.
TEST(trans_format, tabs_take_zero_or_more) {
  for (const char* text : {"(t0,a1)", "(tl0,a1)", "(tr0,a1)", "(t 0,a1)"}) {
    format f;
    ASSERT_EQ(0, trans_format(text, f)) << text;
    EXPECT_EQ(0, f.entries[0].n) << text;
  }
  // A sign with no digit after it, as in "tl+", is no number either.
  for (const char* text : {"(t,a1)", "(tl,a1)", "(t-1,a1)", "(tr-2,a1)", "(tl+,a1)"})
    EXPECT_EQ(err_format, translate(text)) << text;
  // T0 and T1 both go to column 1, on input and on output.
  input_file in("abc\n");
  text_field one(1), two(1);
  // 2x moves to column 3 first, so only a tab that really goes back finds "a"; without it the
  // field would read "c".
  ASSERT_EQ(outcome::ok, in.read("(2x,t0,a1)", {one}).out);
  EXPECT_EQ("a", one.view());
  in.u.rewind();
  ASSERT_EQ(outcome::ok, in.read("(2x,t1,a1)", {two}).out);
  EXPECT_EQ("a", two.view());
  // The tab goes back over text already placed: "x" replaces the "a" in column 1, and "bc" stays.
  EXPECT_EQ("xbc\n", to_file("('abc',t0,'x')", {}));
  EXPECT_EQ("xbc\n", to_file("('abc',t1,'x')", {}));
}

}  // namespace
