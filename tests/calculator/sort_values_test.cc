#include "sort_values.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace spei {
namespace {

using sort_way = void (*)(std::span<double>);

// sort_values, and each of its two ways where it applies.
void network_or_std(std::span<double> v) {
  if (!sort_detail::network_sort(v)) std::sort(v.begin(), v.end());
}
const sort_way ways[] = {sort_values, sort_detail::merge_sort, network_or_std};

// Bit for bit the array std::sort makes, for every length around the run
// and merge widths, the network's sizes and beyond the stack's room, with
// ties, infinities, subnormals and values sorted or reversed already.
TEST(SortValues, SameArrayAsStdSort) {
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> wide(-500.0, 800.0);
  std::uniform_int_distribution<int> few(-3, 3);
  constexpr double inf = std::numeric_limits<double>::infinity();
  const double odd[] = {inf, -inf, std::numeric_limits<double>::denorm_min(),
                        -std::numeric_limits<double>::max(), 1e-300, 0.0};
  std::vector<std::size_t> lengths = {300, 511, 512, 513, 600};
  for (std::size_t n = 0; n <= 260; ++n) lengths.push_back(n);
  for (std::size_t n : lengths) {
    for (int kind = 0; kind < 5; ++kind) {
      std::vector<double> v(n);
      for (double& x : v) {
        x = kind == 1 ? few(rng) : wide(rng);
        if (kind == 2 && rng() % 5 == 0) x = odd[rng() % std::size(odd)];
      }
      if (kind == 3) std::sort(v.begin(), v.end());
      if (kind == 4) std::sort(v.rbegin(), v.rend());
      std::vector<double> want = v;
      std::sort(want.begin(), want.end());
      for (std::size_t w = 0; w < std::size(ways); ++w) {
        std::vector<double> got = v;
        ways[w](got);
        for (std::size_t i = 0; i < n; ++i)
          ASSERT_EQ(std::bit_cast<std::uint64_t>(want[i]), std::bit_cast<std::uint64_t>(got[i]))
              << "way " << w << " n " << n << " kind " << kind << " at " << i;
      }
    }
  }
}

// +0.0 and -0.0 compare equal: both sorts put them among the zeros, in some
// order, and every one of them is kept.
TEST(SortValues, SignedZerosAmongTheZeros) {
  std::vector<double> v = {1.0, -0.0, -2.0, 0.0, 3.0, -0.0, 0.5, 0.0, -1.0, 2.0};
  sort_values(v);
  const std::vector<double> want = {-2.0, -1.0, 0.0, 0.0, 0.0, 0.0, 0.5, 1.0, 2.0, 3.0};
  EXPECT_EQ(want, v);
  auto negative_zeros = [](const std::vector<double>& x) {
    return std::count_if(x.begin(), x.end(), [](double y) { return std::signbit(y) && y == 0; });
  };
  EXPECT_EQ(2, negative_zeros(v));
  std::mt19937_64 rng(6);
  for (std::size_t n = 8; n <= 300; ++n) {
    std::vector<double> x(n);
    for (double& y : x)
      y = (rng() % 3 == 0) ? static_cast<double>(rng() % 5) - 2.0 : ((rng() & 1) ? -0.0 : 0.0);
    const auto before = negative_zeros(x);
    std::vector<double> want_values = x;
    std::sort(want_values.begin(), want_values.end());
    sort_values(x);
    ASSERT_EQ(want_values, x) << n;
    ASSERT_EQ(before, negative_zeros(x)) << n;
  }
}

// The network takes every zero-free length from 8 to 256 where the
// processor has it, and leaves the values as they were where it refuses.
TEST(SortValues, NetworkTakesWhatItCanAndLeavesTheRest) {
  if (!sort_detail::network_available()) GTEST_SKIP() << "no AVX-512 here";
  std::mt19937_64 rng(8);
  std::uniform_real_distribution<double> wide(-500.0, 800.0);
  for (std::size_t n = 0; n <= 300; ++n) {
    std::vector<double> v(n);
    for (double& x : v) x = wide(rng);
    std::vector<double> kept = v;
    const bool taken = sort_detail::network_sort(v);
    ASSERT_EQ(n >= 8 && n <= 256, taken) << n;
    if (!taken) ASSERT_EQ(kept, v) << n;
    if (n < 8) continue;
    for (double odd : {0.0, -0.0, std::nan("")}) {
      std::vector<double> w = kept;
      w[rng() % n] = odd;
      const std::vector<double> before = w;
      ASSERT_FALSE(sort_detail::network_sort(w)) << n;
      for (std::size_t i = 0; i < n; ++i)
        ASSERT_EQ(std::bit_cast<std::uint64_t>(before[i]), std::bit_cast<std::uint64_t>(w[i]));
    }
  }
}

}  // namespace
}  // namespace spei
