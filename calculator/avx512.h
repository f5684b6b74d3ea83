#pragma once
// Where spei_core has AVX-512 paths beside its scalar code: x86-64 with GCC
// or Clang, whose target attribute builds them into any build, and whose
// processor check picks them at run time. Each gives the scalar code's
// numbers to the bit.

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define SPEI_AVX512 1
#include <immintrin.h>
#define SPEI_AVX512_CODE __attribute__((target("avx512f")))
#endif

namespace spei {

// Whether this processor runs AVX-512F code, looked up once.
inline bool have_avx512() {
#ifdef SPEI_AVX512
  static const bool have = __builtin_cpu_supports("avx512f");
  return have;
#else
  return false;
#endif
}

}  // namespace spei
