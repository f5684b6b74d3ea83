#include "pwm.h"

#include <cstddef>

namespace spei {

pwm unbiased_pwm(std::span<const double> sorted) {
  const double m = static_cast<double>(sorted.size());
  double s0 = 0.0, s1 = 0.0, s2 = 0.0;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    // With 1-based rank r = i + 1: m - r and m - r - 1.
    const double a = m - static_cast<double>(i + 1);
    const double x = sorted[i];
    s0 += x;
    s1 += x * a;
    s2 += x * a * (a - 1.0);
  }
  return {s0 / m, s1 / (m * (m - 1.0)), s2 / (m * (m - 1.0) * (m - 2.0))};
}

}  // namespace spei
