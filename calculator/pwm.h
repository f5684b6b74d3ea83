#pragma once

#include <span>

namespace spei {

// Unbiased probability-weighted moments w_s = E[x (1-F)^s], s = 0, 1, 2, of a
// sample sorted ascending (at least three values).
struct pwm {
  double w0;
  double w1;
  double w2;
};

pwm unbiased_pwm(std::span<const double> sorted);

}  // namespace spei
