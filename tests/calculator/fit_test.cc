/*
 * Checks the log-logistic fit from its probability-weighted moments through to the probability and
 * the normal quantile. Small samples are worked by hand, and larger random ones are held against
 * properties the fit must have: its shape is the inverse of the sample L-skewness, and a mirrored
 * sample mirrors the probability. Samples that admit no fit must be refused.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "loglogistic.h"
#include "normal_quantile.h"
#include "pwm.h"

namespace spei {
namespace {

constexpr double pi = std::numbers::pi;

// The weights fall with rank and reach zero for the largest value, so the 10 enters w0 alone: w0 =
// 20/5, w1 = 20/20, w2 = 30/60.
TEST(Pwm, SmallSampleByHand) {
  // Sorted 1 2 3 4 10: w1 = (1·4 + 2·3 + 3·2 + 4·1)/(5·4), w2 = (1·12 + 2·6 + 3·2)/(5·12).
  const std::vector<double> x = {1, 2, 3, 4, 10};
  const pwm w = unbiased_pwm(x);
  EXPECT_DOUBLE_EQ(4.0, w.w0);
  EXPECT_DOUBLE_EQ(1.0, w.w1);
  EXPECT_DOUBLE_EQ(0.5, w.w2);
}

// The sample is the one above in shuffled order, so the fit must not count on sorted input.
TEST(Fit, SmallSampleByHand) {
  // beta = (2 - 4)/(6 - 4 - 3) = 2; Γ(3/2)Γ(1/2) = π/2; alpha = 2·2/(π/2); gamma = 4 - 4.
  std::vector<double> x = {10, 3, 1, 4, 2};
  loglogistic fit;
  ASSERT_TRUE(fit_loglogistic(x, fit));
  EXPECT_NEAR(2.0, fit.beta, 1e-14);
  EXPECT_NEAR(8.0 / pi, fit.alpha, 1e-14);
  EXPECT_NEAR(0.0, fit.gamma, 1e-14);
}

// Here w0 = 7, w1 = 2.5 and w2 = 7/6, so beta = (5 - 7)/(15 - 7 - 7) = -2. Alpha turns negative
// with it, and gamma becomes the upper bound instead of the lower.
TEST(Fit, LeftSkewedSampleIsBoundedAbove) {
  // The mirror image 11 - x of the sample above.
  std::vector<double> x = {1, 7, 8, 9, 10};
  loglogistic fit;
  ASSERT_TRUE(fit_loglogistic(x, fit));
  EXPECT_NEAR(-2.0, fit.beta, 1e-14);
  EXPECT_NEAR(-8.0 / pi, fit.alpha, 1e-14);
  EXPECT_NEAR(11.0, fit.gamma, 1e-14);
  EXPECT_DOUBLE_EQ(1.0, loglogistic_cdf(fit, 11.0));  // the upper bound
  EXPECT_DOUBLE_EQ(1.0, loglogistic_cdf(fit, 25.0));
  EXPECT_GT(loglogistic_cdf(fit, 8.0), loglogistic_cdf(fit, 7.0));
}

// Sample L-skewness from its definition as a U-statistic (Hosking 1990),
// independent of the probability-weighted moments.
double l_skewness(const std::vector<double>& sorted) {
  // The values must be in ascending order, since each pair and triple is taken as smaller to
  // larger. It needs three values that are not all equal, or the divisions become 0/0.
  const std::size_t n = sorted.size();
  double l2 = 0.0, l3 = 0.0, pairs = 0.0, triples = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) {
      l2 += sorted[j] - sorted[i];
      pairs += 1.0;
      for (std::size_t k = j + 1; k < n; ++k) {
        l3 += sorted[k] - 2.0 * sorted[j] + sorted[i];
        triples += 1.0;
      }
    }
  }
  return (l3 / triples / 3.0) / (l2 / pairs / 2.0);
}

TEST(Fit, InverseBetaIsTheSampleLSkewness) {
  std::mt19937 rng(7);
  std::gamma_distribution<double> right(2.0, 10.0);
  for (int sign : {1, -1}) {
    std::vector<double> x(40);
    // The negative sign reverses the skew, which must turn both beta and alpha negative.
    for (double& v : x) v = sign * right(rng);
    std::vector<double> sorted = x;
    std::sort(sorted.begin(), sorted.end());
    const double tau3 = l_skewness(sorted);
    loglogistic fit;
    ASSERT_TRUE(fit_loglogistic(x, fit));
    EXPECT_NEAR(tau3, 1.0 / fit.beta, 1e-12) << "sign " << sign;
    EXPECT_EQ(sign > 0, fit.beta > 0);
    EXPECT_EQ(sign > 0, fit.alpha > 0);
  }
}

// At that point alpha / (x - gamma) is 1 for either sign, so the probability is 1/(1 + 1).
TEST(Fit, IndexIsZeroAtGammaPlusAlpha) {
  for (const loglogistic fit : {loglogistic{3.0, 4.0, -2.0}, loglogistic{-3.0, -4.0, 50.0}}) {
    EXPECT_DOUBLE_EQ(0.5, loglogistic_cdf(fit, fit.gamma + fit.alpha));
    EXPECT_NEAR(0.0, normal_quantile(loglogistic_cdf(fit, fit.gamma + fit.alpha)), 1e-15);
  }
}

TEST(Fit, BelowTheLowerBoundTheProbabilityIsZero) {
  const loglogistic fit{3.0, 4.0, -2.0};
  EXPECT_EQ(0.0, loglogistic_cdf(fit, -2.0));
  EXPECT_EQ(0.0, loglogistic_cdf(fit, -100.0));
  EXPECT_NEAR(1.0 / (1.0 + std::pow(3.0 / 4.0, 4.0)), loglogistic_cdf(fit, 2.0), 1e-15);
}

TEST(Fit, MirroredSampleMirrorsTheProbability) {
  std::mt19937 rng(11);
  std::gamma_distribution<double> draw(3.0, 5.0);
  std::vector<double> x(60), y(60);
  for (std::size_t i = 0; i < x.size(); ++i) {
    x[i] = draw(rng);
    y[i] = 100.0 - x[i];
  }
  // The check reads a copy made before the fit, so it holds even if fitting reorders x.
  const std::vector<double> original = x;
  loglogistic fx, fy;
  ASSERT_TRUE(fit_loglogistic(x, fx));
  ASSERT_TRUE(fit_loglogistic(y, fy));
  for (double v : original) {
    EXPECT_NEAR(1.0 - loglogistic_cdf(fx, v), loglogistic_cdf(fy, 100.0 - v), 1e-12);
  }
}

// In the row with a single 10 among zeros, w1 and w2 are 0, so beta = -w0 / -w0 = 1, just on the
// limit. For 1 to 5, w0 = 3, w1 = 1 and w2 = 0.5 give the denominator 6 - 3 - 3 = 0.
TEST(Fit, NotPossible) {
  struct row {
    const char* why;
    std::vector<double> x;
  };
  // Seven months of 33.33 summed, the same in 30 years: the moments of these
  // equal values round to a denominator that is not quite zero.
  const double window = 33.33 + 33.33 + 33.33 + 33.33 + 33.33 + 33.33 + 33.33;
  const row rows[] = {
      {"equal values, rounded moments", std::vector<double>(30, window)},
      {"fewer than 4 values", {1, 2, 5}},
      {"no values", {}},
      {"all equal: zero denominator", {0, 0, 0, 0, 0, 0}},
      {"|beta| <= 1: L-skewness of magnitude one or more", {0, 0, 0, 0, 0, 0, 0, 0, 10}},
      {"symmetric sample: zero L-skewness, zero denominator", {1, 2, 3, 4, 5}},
  };
  for (const row& r : rows) {
    std::vector<double> x = r.x;
    loglogistic fit;
    EXPECT_FALSE(fit_loglogistic(x, fit)) << r.why;
  }
}

}  // namespace
}  // namespace spei
