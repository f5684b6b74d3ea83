#include "sort_values.h"

#include <algorithm>
#include <cstddef>
#include <limits>

namespace spei {

namespace {

// A calendar month's sample holds one value a year: it fits on the stack.
constexpr std::size_t most_on_stack = 512;

void sort4(double* v) {
  // A select, not min and max: those give one zero twice for -0.0 and +0.0.
  auto exchange = [v](int i, int j) {
    const bool swap = v[j] < v[i];
    const double lo = swap ? v[j] : v[i];
    const double hi = swap ? v[i] : v[j];
    v[i] = lo;
    v[j] = hi;
  };
  exchange(0, 1);
  exchange(2, 3);
  exchange(0, 2);
  exchange(1, 3);
  exchange(1, 2);
}

// Merges the sorted halves [0, half) and [half, 2·half) of `from`: the
// smallest half taken from the front and the largest from the back at once,
// two independent chains, and neither can run past its half. Which side
// goes next is data, not a branch, which sorted random values mispredict.
void merge_halves(const double* from, std::size_t half, double* to) {
  const double* left = from;
  const double* right = from + half;
  const double* left_back = from + half - 1;
  const double* right_back = from + 2 * half - 1;
  double* front = to;
  double* back = to + 2 * half - 1;
  for (std::size_t k = 0; k < half; ++k) {
    const bool take_left = *left <= *right;
    *front++ = *(take_left ? left : right);
    left += take_left;
    right += !take_left;
    const bool take_left_back = *right_back < *left_back;
    *back-- = *(take_left_back ? left_back : right_back);
    left_back -= take_left_back;
    right_back -= !take_left_back;
  }
}

// The last pair of a pass, whose right side may be short or empty.
void merge_uneven(const double* left, const double* mid, const double* right_end, double* to) {
  const double* right = mid;
  while (left != mid && right != right_end) {
    const bool take_left = *left <= *right;
    *to++ = *(take_left ? left : right);
    left += take_left;
    right += !take_left;
  }
  to = std::copy(left, mid, to);
  std::copy(right, right_end, to);
}

// The same for two neighbouring pairs of halves, side by side: four chains.
void merge_two(const double* from, std::size_t half, double* to) {
  struct chain {
    const double* left;
    const double* right;
    const double* left_back;
    const double* right_back;
    double* front;
    double* back;
  };
  chain c[2];
  for (int j = 0; j < 2; ++j) {
    const double* f = from + 2 * half * j;
    double* t = to + 2 * half * j;
    c[j] = {f, f + half, f + half - 1, f + 2 * half - 1, t, t + 2 * half - 1};
  }
  for (std::size_t k = 0; k < half; ++k) {
    for (chain& h : c) {
      const bool take_left = *h.left <= *h.right;
      *h.front++ = *(take_left ? h.left : h.right);
      h.left += take_left;
      h.right += !take_left;
      const bool take_left_back = *h.right_back < *h.left_back;
      *h.back-- = *(take_left_back ? h.left_back : h.right_back);
      h.left_back -= take_left_back;
      h.right_back -= !take_left_back;
    }
  }
}

}  // namespace

void sort_values(std::span<double> values) {
  const std::size_t n = values.size();
  if (n > most_on_stack || n < 8) {
    std::sort(values.begin(), values.end());
    return;
  }
  // Filled with +inf up to a power of two, every merge is of equal halves,
  // taken from both ends; where that would add more than a third, only up to
  // whole fours, and the last pair of each pass is merged from the front.
  std::size_t size = 8;
  while (size < n) size *= 2;
  if (4 * n < 3 * size) size = (n + 3) / 4 * 4;
  double first[most_on_stack], second[most_on_stack];
  std::copy(values.begin(), values.end(), first);
  std::fill(first + n, first + size, std::numeric_limits<double>::infinity());
  for (std::size_t i = 0; i < size; i += 4) sort4(first + i);
  double* from = first;
  double* to = second;
  for (std::size_t width = 4; width < size; width *= 2) {
    std::size_t lo = 0;
    for (; lo + 4 * width <= size; lo += 4 * width) merge_two(from + lo, width, to + lo);
    for (; lo < size; lo += 2 * width) {
      const std::size_t mid = std::min(lo + width, size);
      const std::size_t hi = std::min(lo + 2 * width, size);
      if (hi - lo == 2 * width) merge_halves(from + lo, width, to + lo);
      else merge_uneven(from + lo, from + mid, from + hi, to + lo);
    }
    std::swap(from, to);
  }
  std::copy(from, from + n, values.begin());
}

}  // namespace spei
