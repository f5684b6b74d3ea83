#include "balance.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace spei {
namespace {

// Bit for bit each window summed on its own, oldest month first, and no sum
// where a month of the window is missing: for every length around the
// eight and sixteen windows computed side by side, scales up to beyond the
// series, and balances that cancel exactly, with gaps.
TEST(Accumulate, EachWindowItsOwnSumInOrder) {
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> tenths(-900, 900);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (std::size_t n = 0; n <= 60; ++n) {
    for (int kind = 0; kind < 3; ++kind) {
      std::vector<double> b(n);
      for (std::size_t t = 0; t < n; ++t) {
        // Tenths, which rarely add up exactly; a dry cold season that cancels.
        b[t] = kind == 1 ? (t % 2 ? -0.3 : 0.1 + 0.2) : tenths(rng) / 10.0;
        if (kind == 2 && t % 13 == 5) b[t] = nan;
      }
      for (int scale = 1; scale <= 64; ++scale) {
        std::vector<double> x(n, 12345.0);
        accumulate(b, scale, x);
        for (std::size_t t = 0; t < n; ++t) {
          const auto k = static_cast<std::size_t>(scale);
          bool gap = t + 1 < k;
          double sum = 0.0;
          for (std::size_t j = t + 1 >= k ? t + 1 - k : 0; j <= t; ++j) {
            gap = gap || std::isnan(b[j]);
            sum += b[j];
          }
          if (gap) {
            EXPECT_TRUE(std::isnan(x[t])) << "n " << n << " scale " << scale << " t " << t;
          } else {
            EXPECT_EQ(std::bit_cast<std::uint64_t>(sum), std::bit_cast<std::uint64_t>(x[t]))
                << "n " << n << " scale " << scale << " t " << t;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace spei
