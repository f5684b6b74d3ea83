#include "sort_values.h"

#include <algorithm>
#include <cstddef>
#include <limits>

#include "avx512.h"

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

#ifdef SPEI_AVX512

// A bitonic network in AVX-512 registers: element 8·r + l of the padded
// array is lane l of register r. Every step compares each element with one
// partner and keeps the smaller at the lower place, so every step is a
// minimum and a maximum of whole registers. Those return one of two equal
// zeros for both, which is why no zero is let in (nor NaN).

// GCC 12's intrinsics start from a self-initialised "undefined" register,
// which its own uninitialised-use warning then reports.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

SPEI_AVX512_CODE inline __m512d reversed(__m512d v) {
  return _mm512_permutexvar_pd(_mm512_set_epi64(0, 1, 2, 3, 4, 5, 6, 7), v);
}

// Partner lane l ^ 1, l ^ 2, l ^ 4 (distance), or the mirror lane of its
// block of 2, 4, 8 (mirror): the lanes with the distance's bit, or the
// block's upper half, take the larger.
template <int distance, bool mirror>
SPEI_AVX512_CODE inline __m512d within(__m512d v) {
  __m512d p;
  if constexpr (distance == 1) p = _mm512_permute_pd(v, 0x55);
  else if constexpr (distance == 2)
    p = mirror ? _mm512_permutex_pd(v, 0x1b) : _mm512_permutex_pd(v, 0x4e);
  else p = mirror ? reversed(v) : _mm512_shuffle_f64x2(v, v, 0x4e);
  constexpr __mmask8 upper = distance == 1 ? 0xaa : distance == 2 ? 0xcc : 0xf0;
  return _mm512_mask_blend_pd(upper, _mm512_min_pd(v, p), _mm512_max_pd(v, p));
}

template <int R, int distance, bool mirror>
SPEI_AVX512_CODE inline void within_all(__m512d (&v)[R]) {
  for (int r = 0; r < R; ++r) v[r] = within<distance, mirror>(v[r]);
}

// Blocks of 2·width registers (width >= 1): with mirror, register r and the
// mirror image of its block's register, lanes reversed; otherwise r and r + width.
template <int R, int width, bool mirror>
SPEI_AVX512_CODE inline void across(__m512d (&v)[R]) {
  for (int b = 0; b < R; b += 2 * width)
    for (int r = b; r < b + width; ++r) {
      const int p = mirror ? 2 * b + 2 * width - 1 - r : r + width;
      const __m512d q = mirror ? reversed(v[p]) : v[p];
      const __m512d lo = _mm512_min_pd(v[r], q), hi = _mm512_max_pd(v[r], q);
      v[r] = lo;
      v[p] = mirror ? reversed(hi) : hi;
    }
}

// The half-cleaners of a merge whose blocks are 2·width registers, down to
// neighbouring lanes.
template <int R, int width>
SPEI_AVX512_CODE inline void clean(__m512d (&v)[R]) {
  if constexpr (width >= 1) {
    across<R, width, false>(v);
    clean<R, width / 2>(v);
  } else {
    within_all<R, 4, false>(v);
    within_all<R, 2, false>(v);
    within_all<R, 1, false>(v);
  }
}

template <int R, int width>
SPEI_AVX512_CODE inline void merges(__m512d (&v)[R]) {
  if constexpr (width <= R / 2) {
    across<R, width, true>(v);
    clean<R, width / 2>(v);
    merges<R, 2 * width>(v);
  }
}

template <int R>
SPEI_AVX512_CODE bool network(std::span<double> values) {
  const std::size_t n = values.size();
  const __m512d inf = _mm512_set1_pd(std::numeric_limits<double>::infinity());
  __m512d v[R];
  __mmask8 zero_or_nan = 0;
  for (int r = 0; r < R; ++r) {
    const std::size_t at = 8 * static_cast<std::size_t>(r);
    const std::size_t here = at < n ? std::min<std::size_t>(8, n - at) : 0;
    const auto lanes = static_cast<__mmask8>((1u << here) - 1);
    v[r] = _mm512_mask_loadu_pd(inf, lanes, values.data() + std::min(at, n));
    zero_or_nan |= _mm512_cmp_pd_mask(v[r], _mm512_setzero_pd(), _CMP_EQ_UQ);
  }
  if (zero_or_nan) return false;
  // Each register sorted on its own, then merged into blocks of 2, 4, ... registers.
  within_all<R, 1, true>(v);
  within_all<R, 2, true>(v);
  within_all<R, 1, false>(v);
  within_all<R, 4, true>(v);
  within_all<R, 2, false>(v);
  within_all<R, 1, false>(v);
  merges<R, 1>(v);
  for (int r = 0; r < R; ++r) {
    const std::size_t at = 8 * static_cast<std::size_t>(r);
    if (at >= n) break;
    const auto lanes = static_cast<__mmask8>((1u << std::min<std::size_t>(8, n - at)) - 1);
    _mm512_mask_storeu_pd(values.data() + at, lanes, v[r]);
  }
  return true;
}

#pragma GCC diagnostic pop

#endif  // SPEI_AVX512

}  // namespace

namespace sort_detail {

bool network_available() { return have_avx512(); }

bool network_sort(std::span<double> values) {
#ifdef SPEI_AVX512
  const std::size_t n = values.size();
  if (n < 8 || n > 256 || !network_available()) return false;
  if (n <= 16) return network<2>(values);
  if (n <= 32) return network<4>(values);
  if (n <= 64) return network<8>(values);
  if (n <= 128) return network<16>(values);
  return network<32>(values);
#else
  (void)values;
  return false;
#endif
}

void merge_sort(std::span<double> values) {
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

}  // namespace sort_detail

void sort_values(std::span<double> values) {
  if (!sort_detail::network_sort(values)) sort_detail::merge_sort(values);
}

}  // namespace spei
