#include "normal_quantile.h"

#include <gtest/gtest.h>

#include <cmath>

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

}  // namespace
}  // namespace spei
