#include "records/digits.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using u128 = unsigned __int128;

constexpr u128 pow10_u128(int k) {
  u128 p = 1;
  for (int i = 0; i < k; ++i) p *= 10;
  return p;
}

constexpr std::uint64_t pow10_u64(int k) {
  std::uint64_t p = 1;
  for (int i = 0; i < k; ++i) p *= 10;
  return p;
}

int to_decimal64(std::uint64_t v, char* out) {
  char tmp[24];
  int n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  } while (v != 0);
  for (int i = 0; i < n; ++i) out[i] = tmp[n - 1 - i];
  return n;
}

// Decimal digits of v, most significant first; returns their count.
int to_decimal(u128 v, char* out) {
  char tmp[40];
  int n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  } while (v != 0);
  for (int i = 0; i < n; ++i) out[i] = tmp[n - 1 - i];
  return n;
}

// Slow path for magnitudes beyond the 128-bit fast path: the C library's
// conversion is exact when given enough digits.
int slow_digits(double v, char* digits, int n) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "%.120e", v);
  int k = 0;
  for (const char* p = buf; *p && *p != 'e' && k < n; ++p)
    if (*p >= '0' && *p <= '9') digits[k++] = *p;
  while (k < n) digits[k++] = '0';
  const char* e = std::strchr(buf, 'e');
  return (e ? std::atoi(e + 1) : 0) + 1;
}

}  // namespace

int exact_digits(float x, char* digits, int n) {
  if (x == 0.0f || !std::isfinite(x)) {
    std::memset(digits, '0', static_cast<std::size_t>(n));
    return 0;
  }
  std::uint32_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  std::uint32_t expo = (bits >> 23) & 0xffu;
  std::uint64_t mant = bits & 0x7fffffu;
  int e2;
  if (expo == 0) {
    e2 = -149;  // subnormal
  } else {
    mant |= 0x800000u;
    e2 = static_cast<int>(expo) - 150;
  }
  char dec[48];
  int len;
  int c;
  int bitlen = 64 - __builtin_clzll(mant);
  if (e2 >= 0) {
    if (bitlen + e2 <= 64)
      len = to_decimal64(mant << e2, dec);
    else
      len = to_decimal(static_cast<u128>(mant) << e2, dec);
    c = len;
  } else {
    int s = -e2;
    // Scale by 10^k so that floor(mant * 10^k / 2^s) has at least 9 digits:
    // |x| >= 2^(bitlen-1-s), so log10|x| >= lb.
    int lb = static_cast<int>(std::floor((bitlen - 1 - s) * 0.30102999566398120));
    int k = 8 - lb;
    if (k < 0) k = 0;
    if (k <= 12 && s < 64) {
      std::uint64_t v = (mant * pow10_u64(k)) >> s;
      len = to_decimal64(v, dec);
    } else if (k <= 30 && s <= 127) {
      u128 v = (static_cast<u128>(mant) * pow10_u128(k)) >> s;
      len = to_decimal(v, dec);
    } else {
      return slow_digits(static_cast<double>(x), digits, n);
    }
    c = len - k;
  }
  for (int i = 0; i < n; ++i) digits[i] = i < len ? dec[i] : '0';
  return c;
}
