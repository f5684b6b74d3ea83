#include "normal_quantile.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace spei {
namespace {

TEST(NormalQuantile, KnownValues) {
  struct row {
    double p;
    double z;
  };
  const row rows[] = {
      {0.5, 0.0},
      {0.975, 1.959963984540054},
      {0.025, -1.959963984540054},
      {0.001, -3.090232306167814},
      {0.8413447460685429, 1.0},  // Φ(1)
      {1e-10, -6.361340902404056},
  };
  for (const row& r : rows) {
    EXPECT_NEAR(r.z, normal_quantile(r.p), 1e-12 * (1.0 + std::fabs(r.z))) << "p = " << r.p;
  }
}

// Through all three ranges of the approximation, the quantile inverts the
// distribution function to near double precision. Only the lower tail: above
// 0.5, p itself carries too few digits of 1 - p.
TEST(NormalQuantile, InvertsDistributionFunction) {
  for (double z = -37.0; z <= 0.0; z += 0.01) {
    const double p = normal_cdf(z);
    const double back = normal_quantile(p);
    EXPECT_NEAR(z, back, 1e-12 * (1.0 + std::fabs(z))) << "z = " << z;
  }
}

TEST(NormalQuantile, IsOddAboutOneHalf) {
  // 1 - p is exact for these.
  for (double p : {0x1p-40, 0x1p-20, 0x1p-8, 0.0625, 0.25, 0.375, 0.4375}) {
    EXPECT_NEAR(-normal_quantile(p), normal_quantile(1.0 - p), 1e-14) << "p = " << p;
  }
}

// Several at once, the numbers of one at a time to the bit: every range,
// the central range's edges at |p - 0.5| = 0.425 and the doubles beside
// them, 0, 1, NaN, and every length of a last group of eight. A multiply
// and add fused into one rounding changes some of them.
TEST(NormalQuantile, SeveralAtOnceGiveTheNumbersOfOne) {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<double> p;
  for (int i = 0; i < 200000; ++i) p.push_back(unit(rng));
  for (double edge : {0.075, 0.925, 0.5, 0.001, 0.999}) {
    double below = edge, above = edge;
    for (int k = 0; k < 40; ++k) {
      p.push_back(below = std::nextafter(below, 0.0));
      p.push_back(above = std::nextafter(above, 1.0));
    }
  }
  for (double odd : {0.0, 1.0, std::nan(""), 0x1p-1074, 1e-300, 0.5})
    for (int k = 0; k < 9; ++k) p.insert(p.begin() + static_cast<long>(rng() % p.size()), odd);
  for (std::size_t tail = 0; tail <= 9; ++tail) {
    const std::size_t n = p.size() - tail;
    std::vector<double> z(n, -1.0);
    normal_quantiles(p.data(), n, z.data());
    for (std::size_t i = 0; i < n; ++i) {
      if (std::isnan(p[i])) {
        ASSERT_TRUE(std::isnan(z[i])) << i;
        continue;
      }
      ASSERT_EQ(std::bit_cast<std::uint64_t>(normal_quantile(p[i])),
                std::bit_cast<std::uint64_t>(z[i]))
          << "p = " << p[i] << " at " << i << " of " << n;
    }
  }
}

}  // namespace
}  // namespace spei
