#include "records/digits.h"

#include <array>
#include <bit>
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

// "00" to "99".
constexpr auto digit_pairs = [] {
  std::array<char, 200> pairs{};
  for (int i = 0; i < 100; ++i) {
    pairs[static_cast<std::size_t>(2 * i)] = static_cast<char>('0' + i / 10);
    pairs[static_cast<std::size_t>(2 * i + 1)] = static_cast<char>('0' + i % 10);
  }
  return pairs;
}();

constexpr auto pow10_table = [] {
  std::array<std::uint64_t, 20> t{};
  for (int i = 0; i < 20; ++i) t[static_cast<std::size_t>(i)] = pow10_u64(i);
  return t;
}();

constexpr auto pow10_table128 = [] {
  std::array<u128, 32> t{};
  for (int i = 0; i < 32; ++i) t[static_cast<std::size_t>(i)] = pow10_u128(i);
  return t;
}();

// Decimal digits of v, most significant first; returns their count.
template <typename uint>
int to_decimal(uint v, char* out) {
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

// The first 8 significant digits of |x| as one number (10^7 <= t < 10^8) in
// plain 64-bit or 128-bit arithmetic, for the normal values whose scaled
// product fits; false for the rest, which the complete computation serves.
bool quick_digits8(std::uint32_t bits, std::uint32_t& t, int& c) {
  const std::uint32_t expo = (bits >> 23) & 0xffu;
  if (expo == 0 || expo == 0xffu) return false;
  const std::uint64_t mant = (bits & 0x7fffffu) | 0x800000u;
  const int e2 = static_cast<int>(expo) - 150;
  std::uint64_t v;
  if (e2 >= 0) {
    if (e2 > 39) return false;
    v = mant << e2;  // an integer of 7 to 19 digits
    int len = 7;
    while (len < 19 && v >= pow10_table[static_cast<std::size_t>(len)]) ++len;
    c = len;
    if (len < 8) {
      t = static_cast<std::uint32_t>(v * 10);
    } else {
      t = static_cast<std::uint32_t>(v / pow10_table[static_cast<std::size_t>(len - 8)]);
    }
    return true;
  }
  // 2^(23-s) <= |x| < 2^(24-s); lb = floor((23-s) log10 2), so that
  // 10^7 <= |x| 10^k < 2 10^8 with k = 7 - lb.
  const int s = -e2;
  const int lb = ((23 - s) * 78913) >> 18;
  const int k = 7 - lb;
  if (k <= 12 && s < 64) {
    v = (mant * pow10_table[static_cast<std::size_t>(k)]) >> s;
  } else if (k <= 31 && s <= 127) {
    const u128 p = pow10_table128[static_cast<std::size_t>(k)];
    v = static_cast<std::uint64_t>((static_cast<u128>(mant) * p) >> s);
  } else {
    return false;
  }
  if (v < 10000000u) return false;  // not for a normal value; kept safe
  if (v >= 100000000u) {
    t = static_cast<std::uint32_t>(v / 10);
    c = 9 - k;
  } else {
    t = static_cast<std::uint32_t>(v);
    c = 8 - k;
  }
  return true;
}

}  // namespace

int exact_digits(float x, char* digits, int n) {
  std::uint32_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  std::uint32_t t;
  int c;
  if (n <= 8 && quick_digits8(bits, t, c)) {
    char d8[8];
    for (int i = 7; i >= 0; --i) {
      d8[i] = static_cast<char>('0' + t % 10);
      t /= 10;
    }
    std::memcpy(digits, d8, static_cast<std::size_t>(n));
    return c;
  }
  return exact_digits_complete(x, digits, n);
}

int exact_digits_complete(float x, char* digits, int n) {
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
      len = to_decimal(mant << e2, dec);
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
      len = to_decimal(v, dec);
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

int fixed_digits(float x, std::int64_t d, char* dg) {
  int i = x == 0 ? 0 : exact_digits(x, dg, 8);
  if (x == 0) std::memset(dg, '0', 8);
  if (d + i >= 0) {
    const std::int64_t q = d + i + 1 < 8 ? d + i + 1 : 8;
    if (dg[q - 1] >= '5') {
      dg[q - 1] = '0';
      std::int64_t k = q - 2;
      while (k >= 0 && dg[k] == '9') dg[k--] = '0';
      if (k >= 0) {
        ++dg[k];
      } else {
        dg[0] = '1';
        std::memset(dg + 1, '0', 7);
        ++i;
      }
    }
  }
  return i;
}

bool fixed_units(float x, int d, std::uint32_t& units) {
  if (!std::isfinite(x) || d < 0) return false;
  std::uint32_t t8 = 0;
  int c8 = 0;
  const bool quick = x == 0 || quick_digits8(std::bit_cast<std::uint32_t>(x), t8, c8);
  if (!quick || d + c8 > 7) return false;
  // The last place shown lies within the 8 digits: the value at d places
  // is one integer, rounded half up by the digit after it.
  units = 0;
  if (d + c8 >= 0) {
    // t8 / 10^k by the high half of a product: 2^64 / 10^k rounded up is
    // off by less than 1 in 2^64, which for t8 < 10^8 never reaches the
    // next whole number.
    static constexpr auto reciprocal = [] {
      std::array<std::uint64_t, 8> r{};
      for (int k = 1; k < 8; ++k) {
        const std::uint64_t p = pow10_u64(k);
        r[static_cast<std::size_t>(k)] = ~std::uint64_t{0} / p + 1;
      }
      return r;
    }();
    const int k = 7 - d - c8;
    const std::uint32_t q =
        k == 0 ? t8
               : static_cast<std::uint32_t>(
                     (static_cast<u128>(t8) * reciprocal[static_cast<std::size_t>(k)]) >> 64);
    units = (q + 5) / 10;
  }
  return true;
}

bool fixed_field_10_6(float x, char* out) {
  std::uint32_t units = 0;
  if (!fixed_units(x, 6, units) || units >= 100000000u) return false;
  auto pair = [](std::uint32_t v) {
    std::uint16_t two;
    std::memcpy(&two, &digit_pairs[2 * v], 2);
    return std::uint64_t{two};
  };
  const std::uint32_t whole = units / 1000000, fraction = units % 1000000;
  // A value that rounds to zero has no sign, nor has zero without `plus`.
  const std::uint64_t sign = x < 0 && units != 0 ? '-' : ' ';
  // Bytes 0 to 2: blanks, the sign and one or two digits of the whole part.
  const std::uint64_t lead = whole < 10 ? ' ' | sign << 8 | std::uint64_t{'0' + whole} << 16
                                        : sign | pair(whole) << 8;
  std::uint64_t head = lead | std::uint64_t{'.'} << 24 | pair(fraction / 10000) << 32 |
                       pair(fraction / 100 % 100) << 48;
  if constexpr (std::endian::native == std::endian::big) head = __builtin_bswap64(head);
  const auto tail = static_cast<std::uint16_t>(pair(fraction % 100));
  std::memcpy(out, &head, 8);
  std::memcpy(out + 8, &tail, 2);
  return true;
}

bool fixed_field(float x, int w, int d, bool plus, char* out) {
  if (w < 1 || w > fixed_field_max || d < 0 || d > fixed_field_max || !std::isfinite(x))
    return false;
  if (x == 0) x = 0.0f;  // minus zero is written as zero
  const char sign = x < 0 ? '-' : plus ? '+' : 0;
  std::uint32_t r = 0;
  if (fixed_units(x, d, r)) {
    const std::uint32_t rounded = r;
    char text[fixed_field_max + 12];
    char* e = text + sizeof text;
    char* b = e;
    if (d == 6 && r < 100000000) {
      // The result table's six places: the digits two at a time, none
      // waiting for the one after it.
      const std::uint32_t whole = r / 1000000, fraction = r % 1000000;
      std::memcpy(e - 6, &digit_pairs[2 * (fraction / 10000)], 2);
      std::memcpy(e - 4, &digit_pairs[2 * (fraction / 100 % 100)], 2);
      std::memcpy(e - 2, &digit_pairs[2 * (fraction % 100)], 2);
      e[-7] = '.';
      std::memcpy(e - 9, &digit_pairs[2 * whole], 2);
      b = e - 8 - (whole >= 10);
    } else {
      for (int k = 0; k < d; ++k) {
        *--b = static_cast<char>('0' + r % 10);
        r /= 10;
      }
      *--b = '.';
      do {
        *--b = static_cast<char>('0' + r % 10);
        r /= 10;
      } while (r != 0);
    }
    // A value that rounds to zero has no sign; zero itself has one unless no
    // decimal is shown.
    if (sign && (rounded != 0 || (x == 0 && d > 0))) *--b = sign;
    const int len = static_cast<int>(e - b);
    if (len > w) {
      std::memset(out, '*', static_cast<std::size_t>(w));
    } else {
      std::memset(out, ' ', static_cast<std::size_t>(w - len));
      std::memcpy(out + (w - len), b, static_cast<std::size_t>(len));
    }
    return true;
  }
  // The complete rule, for the values the quick one does not serve.
  struct {
    char* p;
    void fill(char c, std::int64_t n) {
      if (n <= 0) return;
      std::memset(p, c, static_cast<std::size_t>(n));
      p += n;
    }
    void put(const char* s, std::int64_t n) {
      std::memcpy(p, s, static_cast<std::size_t>(n));
      p += n;
    }
  } field{out};
  render_fixed(x, w, d, plus, field);
  return true;
}
