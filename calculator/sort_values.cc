#include "sort_values.h"

#include <algorithm>
#include <cstddef>

namespace spei {

namespace {

// A calendar month's sample holds one value a year: it fits on the stack.
constexpr std::size_t most_on_stack = 512;

void sort4(double* v) {
  auto exchange = [v](int i, int j) {
    const double lo = std::min(v[i], v[j]);
    const double hi = std::max(v[i], v[j]);
    v[i] = lo;
    v[j] = hi;
  };
  exchange(0, 1);
  exchange(2, 3);
  exchange(0, 2);
  exchange(1, 3);
  exchange(1, 2);
}

// Which side goes next is data, not a branch: sorted random values would
// mispredict every other step.
void merge(const double* a, const double* a_end, const double* b, const double* b_end,
           double* out) {
  while (a != a_end && b != b_end) {
    const bool take_b = *b < *a;
    *out++ = *(take_b ? b : a);
    a += !take_b;
    b += take_b;
  }
  out = std::copy(a, a_end, out);
  std::copy(b, b_end, out);
}

}  // namespace

void sort_values(std::span<double> values) {
  const std::size_t n = values.size();
  if (n > most_on_stack || n < 8) {
    std::sort(values.begin(), values.end());
    return;
  }
  double* v = values.data();
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) sort4(v + i);
  std::sort(v + i, v + n);
  double buffer[most_on_stack];
  double* from = v;
  double* to = buffer;
  for (std::size_t width = 4; width < n; width *= 2) {
    for (std::size_t lo = 0; lo < n; lo += 2 * width) {
      const std::size_t mid = std::min(lo + width, n);
      const std::size_t hi = std::min(lo + 2 * width, n);
      merge(from + lo, from + mid, from + mid, from + hi, to + lo);
    }
    std::swap(from, to);
  }
  if (from != v) std::copy(from, from + n, v);
}

}  // namespace spei
