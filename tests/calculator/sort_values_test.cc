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

// Bit for bit the array std::sort makes, for every length around the run
// and merge widths and beyond the stack's room, with ties, infinities,
// subnormals and values sorted or reversed already.
TEST(SortValues, SameArrayAsStdSort) {
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> wide(-500.0, 800.0);
  std::uniform_int_distribution<int> few(-3, 3);
  constexpr double inf = std::numeric_limits<double>::infinity();
  const double odd[] = {inf, -inf, std::numeric_limits<double>::denorm_min(),
                        -std::numeric_limits<double>::max(), 1e-300, 0.0};
  std::vector<std::size_t> lengths = {255, 256, 257, 300, 511, 512, 513, 600};
  for (std::size_t n = 0; n <= 140; ++n) lengths.push_back(n);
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
      sort_values(v);
      for (std::size_t i = 0; i < n; ++i)
        ASSERT_EQ(std::bit_cast<std::uint64_t>(want[i]), std::bit_cast<std::uint64_t>(v[i]))
            << "n " << n << " kind " << kind << " at " << i;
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

}  // namespace
}  // namespace spei
