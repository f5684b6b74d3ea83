#include "records/shaped_quad.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

struct lane_layout {
  std::uint32_t at, width;
  int d;  // -1: an integer field
};

// Four fields of a record, read one by one as the row plan reads a field of
// its column's usual layout.
struct one_by_one {
  bool ok = true;
  float reals[4] = {};
  std::int32_t ints[4] = {};
};

one_by_one read_alone(const std::string& rec, const lane_layout (&lanes)[4], const double* inv) {
  one_by_one r;
  for (int j = 0; j < 4; ++j) {
    plain_shape s;
    EXPECT_TRUE(make_shape(static_cast<int>(lanes[j].width), lanes[j].d, lanes[j].d >= 0, s));
    std::string w(8 - lanes[j].width, ' ');
    w += rec.substr(lanes[j].at, lanes[j].width);
    plain_field v;
    if (!shaped_word(plain_detail::load8(w.data()), s, v)) {
      r.ok = false;
      continue;
    }
    if (lanes[j].d >= 0)
      r.reals[j] = shaped_real(v.digits, v.neg, inv[j]);
    else if (!plain_integer(v, r.ints[j]))
      r.ok = false;
  }
  return r;
}

// Groups of four read at once against the same fields read one by one:
// the same refusals and bit for bit the same values. Layouts of every width
// and number of decimals, next to each other, with gaps, from the first
// column, on the two sides of a window; fields mostly of the usual shape,
// now and then with a character changed, blanks after the digits, or
// characters at random.
TEST(shaped_quad, groups_read_as_their_fields_one_by_one) {
  // Which path the four-at-once functions take here, in the test's output
  // and its XML record.
  const char* path = quads_use_vectors() ? "256-bit vectors" : "field by field (no AVX2 here)";
  std::printf("four fields at once run on: %s; the field-by-field path is run too\n", path);
  RecordProperty("quad_path", path);
  const std::vector<std::vector<lane_layout>> layouts = {
      {{5, 6, 1}, {11, 6, 1}, {17, 6, 1}, {23, 6, 1}},
      {{0, 6, 1}, {6, 6, 1}, {12, 6, 1}, {18, 6, 1}},
      {{0, 1, 0}, {1, 2, 1}, {3, 3, 2}, {6, 8, 7}},
      {{2, 8, 3}, {10, 8, 0}, {18, 8, 6}, {26, 8, 2}},
      {{1, 5, 2}, {9, 7, 4}, {40, 4, 1}, {44, 3, 0}},
      {{0, 4, -1}, {4, 4, -1}, {8, 8, -1}, {16, 1, -1}},
      {{3, 2, -1}, {5, 3, -1}, {20, 6, -1}, {26, 8, -1}},
  };
  const char odd[] = " -+.0123456789,eE\t/xN";
  unsigned seed = 5;
  auto next = [&seed](unsigned n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % n;
  };
  int accepted = 0, total = 0;
  for (const auto& layout : layouts) {
    quad_shape q;
    lane_layout lanes[4];
    double inv[4];
    std::size_t end = 0;
    for (int j = 0; j < 4; ++j) {
      lanes[j] = layout[static_cast<std::size_t>(j)];
      plain_shape s;
      ASSERT_TRUE(make_shape(static_cast<int>(lanes[j].width), lanes[j].d, lanes[j].d >= 0, s));
      inv[j] = 1.0;
      for (int k = 0; k < lanes[j].d; ++k) inv[j] /= 10.0;
      set_quad_lane(q, j, s, lanes[j].at, lanes[j].width, inv[j]);
      end = std::max<std::size_t>(end, lanes[j].at + lanes[j].width);
    }
    ASSERT_TRUE(set_quad_windows(q));
    ASSERT_GE(q.reach, end);
    for (int n = 0; n < 40000; ++n) {
      std::string rec(q.reach, '9');
      for (const lane_layout& l : lanes) {
        std::string f;
        const unsigned kind = next(32);
        if (kind < 30) {
          // A value as a program writes it in this field.
          char buf[32];
          const int digits = static_cast<int>(l.width) - (l.d >= 0 ? 1 : 0);
          long long top = 1;
          for (int k = 0; k < digits && k < 9; ++k) top *= 10;
          long long v = static_cast<long long>(next(static_cast<unsigned>(top)));
          if (next(3) == 0) v = -v / 10;
          if (l.d >= 0) {
            double x = static_cast<double>(v);
            for (int k = 0; k < l.d; ++k) x /= 10.0;
            std::snprintf(buf, sizeof buf, "%*.*f", static_cast<int>(l.width), l.d, x);
          } else {
            std::snprintf(buf, sizeof buf, "%*lld", static_cast<int>(l.width), v);
          }
          f = buf;
          if (next(10) == 0 && v == 0 && l.d >= 0) {
            // "-0.0" and the like.
            const std::size_t lead = f.find_first_not_of(' ');
            if (lead != std::string::npos && lead > 0) f[lead - 1] = '-';
          }
          if (kind == 29) f[next(static_cast<unsigned>(f.size()))] = odd[next(sizeof odd - 1)];
        } else if (kind == 30) {
          f = std::string(next(l.width), ' ');
          while (f.size() < l.width) f += static_cast<char>('0' + next(10));
          std::rotate(f.begin(), f.begin() + next(l.width), f.end());
        } else {
          for (unsigned k = 0; k < l.width; ++k) f += odd[next(sizeof odd - 1)];
        }
        if (f.size() != l.width) continue;  // wider than the field: left as '9's
        rec.replace(l.at, l.width, f);
      }
      const one_by_one want = read_alone(rec, lanes, inv);
      ++total;
      // The vectors where this processor has them, and field by field.
      for (bool vectors : {true, false}) {
        SCOPED_TRACE(vectors ? std::string("four at once: ") + path : "one by one");
        if (layout[0].d >= 0) {
          float got[4];
          ASSERT_EQ(want.ok, vectors ? shaped_quad_reals(rec.data(), &q, 1, got)
                                     : quad_reals_one_by_one(rec.data(), &q, 1, got))
              << "'" << rec << "'";
          if (!want.ok) continue;
          for (int j = 0; j < 4; ++j)
            ASSERT_EQ(std::bit_cast<std::uint32_t>(want.reals[j]),
                      std::bit_cast<std::uint32_t>(got[j]))
                << "'" << rec << "' lane " << j;
        } else {
          std::int32_t got[4];
          ASSERT_EQ(want.ok, vectors ? shaped_quad_integers(rec.data(), &q, 1, got)
                                     : quad_integers_one_by_one(rec.data(), &q, 1, got))
              << "'" << rec << "'";
          if (!want.ok) continue;
          for (int j = 0; j < 4; ++j)
            ASSERT_EQ(want.ints[j], got[j]) << "'" << rec << "' lane " << j;
        }
      }
      accepted += want.ok;
    }
  }
  // Both outcomes are met often.
  EXPECT_GT(accepted, total / 5);
  EXPECT_LT(accepted, total * 9 / 10);
}

// Several groups in one call: all or nothing, in order.
TEST(shaped_quad, runs_of_groups) {
  std::string rec = " 1901";
  for (int k = 0; k < 12; ++k) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%6.1f", -20.0 + 3.3 * k);
    rec += buf;
  }
  quad_shape q[3];
  plain_shape s;
  ASSERT_TRUE(make_shape(6, 1, true, s));
  for (int g = 0; g < 3; ++g) {
    for (int j = 0; j < 4; ++j)
      set_quad_lane(q[g], j, s, static_cast<std::uint32_t>(5 + 6 * (4 * g + j)), 6, 0.1);
    ASSERT_TRUE(set_quad_windows(q[g]));
  }
  EXPECT_EQ(rec.size(), q[2].reach);
  float got[12];
  ASSERT_TRUE(shaped_quad_reals(rec.data(), q, 3, got));
  for (int k = 0; k < 12; ++k)
    EXPECT_EQ(std::stof(rec.substr(static_cast<std::size_t>(5 + 6 * k), 6)), got[k]) << k;
  rec[5 + 6 * 10] = 'x';
  EXPECT_TRUE(shaped_quad_reals(rec.data(), q, 2, got));
  EXPECT_FALSE(shaped_quad_reals(rec.data(), q, 3, got));

  // A pair of fields further apart than a window holds.
  quad_shape apart;
  for (int j = 0; j < 4; ++j) set_quad_lane(apart, j, s, j == 1 ? 30u : 6u * j, 6, 0.1);
  EXPECT_FALSE(set_quad_windows(apart));
}

}  // namespace
