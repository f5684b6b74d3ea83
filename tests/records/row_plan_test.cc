// Grid rows: the row plan and the straight loop against the cursor, and
// rows as grid files hold them.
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
        row += std::to_string(1901 + r);
        char buf[16];
        // Rows of one width throughout (as grid files have) or of both.
        const unsigned widths = m.next(3);
        for (int v = 0; v < 12; ++v) {
          const bool wide = widths == 2 ? m.next(2) != 0 : widths == 1;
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
          const std::size_t at = 5 + 6 * m.next(12);
          if (at + 6 <= row.size()) row.replace(at, 6, buf, 6);
        }
        if (m.next(6) == 0) row.resize(m.next(static_cast<unsigned>(row.size())));  // short record
        content += row;
      } else {
        for (unsigned n = m.next(14); n > 0; --n) content += m.field();
      }
      content += m.next(8) ? "\n" : "\r\n";
    }
    input_file flat(content), grouped(content);
    const std::string flat_fmt = std::string("(") + inner + ")";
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
      if (inner[0] == 'a') {
        fitems[0] = target(ft);
        gitems[0] = target(gt);
      }
      // Every other statement the 13 items of a grid row, as many as most
      // formats here have fields.
      if (++reads % 2) {
        fitems = {fi[0], ff[0], ff[1], ff[2], ff[3], ff[4], ff[5], ff[6],
                  ff[7], ff[8], ff[9], ff[10], ff[11]};
        gitems = {gi[0], gf[0], gf[1], gf[2], gf[3], gf[4], gf[5], gf[6],
                  gf[7], gf[8], gf[9], gf[10], gf[11]};
      }
      read_result a = flat.read(flat_fmt, fitems);
      read_result b = grouped.read(group_fmt, gitems);
      ASSERT_EQ(a.out, b.out) << inner;
      ASSERT_EQ(a.code, b.code) << inner;
      for (int k = 0; k < 4; ++k) EXPECT_EQ(gi[k], fi[k]) << inner;
      for (int k = 0; k < 13; ++k) EXPECT_EQ(bits(gf[k]), bits(ff[k])) << inner << " item " << k;
      EXPECT_EQ(gt.view(), ft.view()) << inner;
      if (a.out == outcome::end) break;
    }
  }
}

TEST(fmtread, grid_rows) {
  input_file in("\n 1901  12.5\n 1902  -1.3  22.0   125\n");
  grid_row r;
  ASSERT_EQ(outcome::ok, in.read("(1x,i4,12f6.1)", r.items(), exits::error).out);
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
  EXPECT_EQ(0.0f, r.v[11]);
  ASSERT_EQ(outcome::ok, in.read("(1x,i4,12f6.1)", r.items(), exits::error).out);
  EXPECT_EQ(1902, r.year);
  EXPECT_EQ(10.0f, r.v[9]);
  EXPECT_EQ(0.0f, r.v[10]);   // the tab at column 66 brings "11.0" to column 73
  EXPECT_EQ(11.0f, r.v[11]);
}

}  // namespace
