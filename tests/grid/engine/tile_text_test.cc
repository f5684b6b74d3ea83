#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

#include "common/tile_fields.h"
#include "engine/band.h"

namespace tgrid {
namespace {

// The fields written in place against the appended ones import writes:
// every value of a tile and beyond on either side, then any long at all.
TEST(tile_fields, fields_in_place_as_appended) {
  auto same_f61 = [](long tenths) {
    std::string want;
    put_f61(want, tenths);
    char got[6];
    f61_at(got, tenths);
    ASSERT_EQ(want, std::string(got, 6)) << tenths;
  };
  for (long t = -200000; t <= 200000; ++t) same_f61(t);
  std::uint64_t state = 7;
  for (int i = 0; i < 200000; ++i) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    const auto t = static_cast<long>(state);
    if (t != std::numeric_limits<long>::min()) same_f61(t >> (i % 60));
  }
  for (int year = -20; year <= 12000; ++year) {
    std::string want;
    put_year(want, year);
    char got[5];
    year_at(got, year);
    ASSERT_EQ(want, std::string(got, 5)) << year;
  }
}

// The rows of a run of cells, a partial last year completed from the year
// before, as put_year and put_f61 make them.
TEST(tile_fields, tile_rows_as_import_writes_them) {
  engine::grid_job job;
  job.first_year = 999;
  job.months = 30;
  engine::band b;
  b.cells = {{1, "-179.75", "89.75", 0, 0}, {2, "0.25", "-0.25", 0, 1}};
  for (long c = 0; c < 2; ++c)
    for (long m = 0; m < 30; ++m) {
      b.tas.push_back((m - 15) * (c ? 701 : -3));
      b.pr.push_back(m * m * (c ? 111 : 1));
    }
  for (bool pr : {false, true}) {
    std::string want;
    for (std::size_t c = 0; c < 2; ++c) {
      want += b.cells[c].lon + " " + b.cells[c].lat + "\n";
      for (int y = 0; y < 3; ++y) {
        put_year(want, 999 + y);
        for (std::size_t m = 0; m < 12; ++m) {
          std::size_t k = static_cast<std::size_t>(y) * 12 + m;
          if (k >= 30) k -= 12;
          put_f61(want, (pr ? b.pr : b.tas)[c * 30 + k]);
        }
        want += '\n';
      }
    }
    std::string got = "left over";
    engine::tile_text(job, b, 0, 2, pr, got);
    EXPECT_EQ(want, got);
  }
}

}  // namespace
}  // namespace tgrid

namespace tgrid::engine {
namespace {

// Line feeds counted a word at a time against one by one: every byte value
// next to them, at every offset and length around a word.
TEST(read_back, line_feeds_counted_as_one_by_one) {
  std::string text;
  std::uint32_t state = 5;
  for (int i = 0; i < 5000; ++i) {
    state = state * 1664525u + 1013904223u;
    text += (state >> 28) < 5 ? '\n' : static_cast<char>(state >> 8);
  }
  for (std::size_t from = 0; from < 24; ++from)
    for (std::size_t len = 0; len < 40; ++len) {
      const std::string_view part = std::string_view(text).substr(from * 97, len * 53);
      EXPECT_EQ(static_cast<std::size_t>(std::count(part.begin(), part.end(), '\n')),
                line_feeds(part));
    }
  EXPECT_EQ(9u, line_feeds(std::string(9, '\n')));
  EXPECT_EQ(2u, line_feeds(std::string("\x0b\x8a\x0a\x0a\xff\x09\x0b\x8a\x89", 9)));
}

}  // namespace
}  // namespace tgrid::engine
