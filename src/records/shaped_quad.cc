#include "records/shaped_quad.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TARNOVEX_VECTOR_QUADS 1
#include <immintrin.h>
#endif

namespace {

// The word of lane j as shaped_word takes it: the field right-aligned,
// blanks in front.
std::uint64_t word(const char* rec, const quad_shape& q, int j) {
  char b[8] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
  std::memcpy(b + 8 - q.width[j], rec + q.at[j], q.width[j]);
  return plain_detail::load8(b);
}

#if TARNOVEX_VECTOR_QUADS

const bool has_vectors = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();

#define VECTOR_CODE __attribute__((target("avx2")))

VECTOR_CODE inline __m256i load4(const std::uint64_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// The rule of shaped_word in every byte of the four words at once, with
// byte compares in place of the carry tricks: the digits of each field in
// the low 32 bits of its lane, and all ones in the lanes of a negative field.
VECTOR_CODE inline bool quad_digits(const char* rec, const quad_shape& q, __m256i& value,
                                    __m256i& neg) {
  const __m256i blanks = _mm256_set1_epi8(' ');
  const __m256i before = load4(q.before);
  const __m256i windows = _mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(rec + q.window[0]))),
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(rec + q.window[1])), 1);
  const __m256i x = _mm256_or_si256(
      _mm256_shuffle_epi8(windows, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q.shuffle))),
      load4(q.fill));
  const __m256i t = _mm256_sub_epi8(x, _mm256_set1_epi8('0'));
  const __m256i digit = _mm256_cmpeq_epi8(_mm256_min_epu8(t, _mm256_set1_epi8(9)), t);
  // In front of the digits: a run of other characters from the first byte,
  // all blanks but the last, which may be '-'.
  const __m256i lead = _mm256_andnot_si256(digit, before);
  const __m256i last = _mm256_andnot_si256(_mm256_srli_epi64(lead, 8), lead);
  const __m256i minus = _mm256_and_si256(last, _mm256_cmpeq_epi8(x, _mm256_set1_epi8('-')));
  const __m256i blank = _mm256_cmpeq_epi8(x, blanks);
  __m256i bad = _mm256_and_si256(_mm256_xor_si256(x, _mm256_set1_epi8('.')), load4(q.point));
  bad = _mm256_or_si256(bad, _mm256_andnot_si256(digit, load4(q.after)));
  bad = _mm256_or_si256(bad,
                        _mm256_and_si256(lead, _mm256_add_epi64(lead, _mm256_set1_epi64x(1))));
  bad = _mm256_or_si256(bad, _mm256_andnot_si256(_mm256_or_si256(blank, minus), lead));
  if (!_mm256_testz_si256(bad, bad)) return false;

  const __m256i close = load4(q.close);
  __m256i v = _mm256_and_si256(t, digit);  // digit values, 0 elsewhere
  v = _mm256_or_si256(_mm256_slli_epi64(_mm256_and_si256(v, close), 8),
                      _mm256_andnot_si256(close, v));  // the point's byte closed up
  // Pairs of digits, then fours, then the eight, the first the most significant.
  v = _mm256_add_epi16(_mm256_mullo_epi16(v, _mm256_set1_epi16(10)), _mm256_srli_epi16(v, 8));
  v = _mm256_and_si256(v, _mm256_set1_epi16(0xff));
  v = _mm256_madd_epi16(v, _mm256_set1_epi32(100 | 1 << 16));
  value = _mm256_add_epi64(_mm256_mul_epu32(v, _mm256_set1_epi64x(10000)),
                           _mm256_srli_epi64(v, 32));
  // All ones in the lanes of a negative field.
  neg = _mm256_xor_si256(_mm256_cmpeq_epi64(minus, _mm256_setzero_si256()),
                         _mm256_set1_epi64x(-1));
  return true;
}

// The low 32 bits of the four lanes, side by side.
VECTOR_CODE inline __m128i low_halves(__m256i v) {
  return _mm256_castsi256_si128(
      _mm256_permutevar8x32_epi32(v, _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6)));
}

VECTOR_CODE bool quad_reals_vector(const char* rec, const quad_shape* q, std::size_t count,
                                   float* out) {
  for (std::size_t g = 0; g < count; ++g, out += 4) {
    __m256i v, neg;
    if (!quad_digits(rec, q[g], v, neg)) return false;
    // The sign on the factor, so that "-0.0" keeps it.
    const __m256d m = _mm256_xor_pd(
        _mm256_loadu_pd(q[g].inverse),
        _mm256_castsi256_pd(_mm256_and_si256(neg, _mm256_set1_epi64x(INT64_MIN))));
    _mm_storeu_ps(out, _mm256_cvtpd_ps(_mm256_mul_pd(_mm256_cvtepi32_pd(low_halves(v)), m)));
  }
  return true;
}

VECTOR_CODE bool quad_integers_vector(const char* rec, const quad_shape* q, std::size_t count,
                                      std::int32_t* out) {
  for (std::size_t g = 0; g < count; ++g, out += 4) {
    __m256i v, neg;
    if (!quad_digits(rec, q[g], v, neg)) return false;
    const __m128i m = low_halves(neg);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                     _mm_sub_epi32(_mm_xor_si128(low_halves(v), m), m));
  }
  return true;
}

#endif

}  // namespace

bool quad_reals_one_by_one(const char* rec, const quad_shape* q, std::size_t count,
                           float* out) {
  for (std::size_t g = 0; g < count; ++g)
    for (int j = 0; j < 4; ++j) {
      plain_field v;
      if (!shaped_word(word(rec, q[g], j), q[g].shapes[j], v)) return false;
      *out++ = shaped_real(v.digits, v.neg, q[g].inverse[j]);
    }
  return true;
}

bool quad_integers_one_by_one(const char* rec, const quad_shape* q, std::size_t count,
                              std::int32_t* out) {
  for (std::size_t g = 0; g < count; ++g)
    for (int j = 0; j < 4; ++j) {
      plain_field v;
      if (!shaped_word(word(rec, q[g], j), q[g].shapes[j], v) || !plain_integer(v, *out++))
        return false;
    }
  return true;
}

void set_quad_lane(quad_shape& q, int j, const plain_shape& s, std::uint32_t at,
                   std::uint32_t width, double inverse) {
  q.shapes[j] = s;
  q.at[j] = at;
  q.width[j] = width;
  q.fill[j] = plain_detail::ones * ' ' & ~(~0ull << (8 * (8 - width)));
  q.point[j] = s.point_mask;
  q.before[j] = s.before;
  q.after[j] = ~(s.before | s.point_mask);
  q.close[j] = s.close;
  q.inverse[j] = inverse;
}

bool set_quad_windows(quad_shape& q) {
  q.reach = 0;
  for (int h = 0; h < 2; ++h) {
    const int a = 2 * h, b = a + 1;
    const std::size_t end = std::max<std::size_t>(q.at[a] + q.width[a], q.at[b] + q.width[b]);
    const std::size_t start = std::min(q.at[a], q.at[b]);
    const std::size_t window = end >= 16 ? end - 16 : 0;
    if (start < window) return false;
    q.window[h] = static_cast<std::uint32_t>(window);
    q.reach = std::max(q.reach, window + 16);
    for (int j = a; j <= b; ++j) {
      const unsigned pad = 8 - q.width[j];
      for (unsigned i = 0; i < 8; ++i)
        q.shuffle[8 * j + i] =
            i < pad ? 0x80 : static_cast<std::uint8_t>(q.at[j] - window + (i - pad));
    }
  }
  return true;
}

bool quads_use_vectors() {
#if TARNOVEX_VECTOR_QUADS
  return has_vectors;
#else
  return false;
#endif
}

bool shaped_quad_reals(const char* rec, const quad_shape* q, std::size_t count, float* out) {
#if TARNOVEX_VECTOR_QUADS
  if (has_vectors) return quad_reals_vector(rec, q, count, out);
#endif
  return quad_reals_one_by_one(rec, q, count, out);
}

bool shaped_quad_integers(const char* rec, const quad_shape* q, std::size_t count,
                          std::int32_t* out) {
#if TARNOVEX_VECTOR_QUADS
  if (has_vectors) return quad_integers_vector(rec, q, count, out);
#endif
  return quad_integers_one_by_one(rec, q, count, out);
}
