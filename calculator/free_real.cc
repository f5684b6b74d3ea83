#include "free_real.h"

#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

namespace spei {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool is_missing_word(std::string_view word) {
  return equals_ignoring_case(word, "nan") || equals_ignoring_case(word, "na") ||
         equals_ignoring_case(word, "inf") || equals_ignoring_case(word, "infinity");
}

// A mantissa of at most 2^53 and a power of ten up to 1e22 are both exact
// doubles, so one multiplication or division rounds correctly.
constexpr double power10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                              1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                              1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// The rare number the fast path cannot round exactly goes to the library,
// which takes neither a leading '+' nor a 'd' exponent.
bool convert_by_library(const char* first, const char* last, bool negative,
                        const char* exponent_mark, bool large, double& value) {
  char small[64];
  std::string long_text;  // a number written with very many digits
  char* buffer = small;
  const std::size_t size = static_cast<std::size_t>(last - first);
  if (size > sizeof small) {
    long_text.resize(size);
    buffer = long_text.data();
  }
  if (*first == '+') ++first;
  std::memcpy(buffer, first, static_cast<std::size_t>(last - first));
  const std::size_t len = static_cast<std::size_t>(last - first);
  if (exponent_mark) buffer[exponent_mark - first] = 'e';
  auto [stop, ec] = std::from_chars(buffer, buffer + len, value);
  if (ec == std::errc::result_out_of_range) {
    // Too large for a double counts as infinite, hence missing; too small is zero.
    value = large ? std::numeric_limits<double>::quiet_NaN() : (negative ? -0.0 : 0.0);
    return true;
  }
  return ec == std::errc() && stop == buffer + len;
}

// Appends the decimal digits at `p` to `mantissa`, which wraps beyond 19
// digits (the caller counts them); returns the end of the digits.
const char* gather_digits(const char* p, const char* last, std::uint64_t& mantissa) {
  std::uint64_t m = mantissa;
  for (; p != last; ++p) {
    const unsigned digit = static_cast<unsigned char>(*p) - unsigned{'0'};
    if (digit > 9) break;
    m = m * 10 + digit;
  }
  mantissa = m;
  return p;
}

// The value of eight digit bytes, the most significant first: pairs, then
// fours, then the whole.
std::uint64_t digits_value(std::uint64_t d) {
  d = (d * 10 + (d >> 8)) & 0x00ff00ff00ff00ffu;
  d = (d & 0x000000ff000000ffu) * 100 + ((d >> 16) & 0x000000ff000000ffu);
  return (d & 0xffffffffu) * 10000 + (d >> 32);
}

// The digits of a number written as most month values are, d...d.d...d
// with eight digits at most, read from the 16 bytes at p at once: no branch
// on where its point falls, which varies from value to value. False, with
// nothing read, for any other form (an exponent, no whole digits, more
// digits): the caller then reads it digit by digit, to the same result.
// `digits` is the number's count of digits.
bool quick_digits(const char* p, std::uint64_t& mantissa, int& exponent10, int& digits,
                  const char*& end) {
  constexpr std::uint64_t ones = 0x0101010101010101u, high = ones * 0x80;
  std::uint64_t w[2];
  std::memcpy(w, p, 16);
  static_assert(std::endian::native == std::endian::little, "first byte lowest");
  // A byte is a digit exactly when its xor with '0' is below 10; the high
  // bit of every other byte, with no carry between bytes.
  std::uint64_t v[2], other[2];
  for (int k = 0; k < 2; ++k) {
    v[k] = w[k] ^ (ones * '0');
    other[k] = (((v[k] & ~high) + ones * (0x80 - 10)) | v[k]) & high;
  }
  if (other[0] & 0x80) return false;  // no whole digits
  const int point = std::countr_zero(other[0]) / 8;  // 8: all eight are digits
  if (point == 8 || static_cast<char>(w[0] >> (8 * point)) != '.') {
    // Digits alone, ended by a byte that starts no exponent.
    if (point == 8) return false;
    const char c = static_cast<char>(w[0] >> (8 * point));
    if (c == 'e' || c == 'E' || c == 'd' || c == 'D') return false;
    mantissa = digits_value(v[0] << (8 * (8 - point)));  // leading zeros in the low bytes
    exponent10 = 0;
    digits = point;
    end = p + point;
    return true;
  }
  // The first byte after the point's digits, within the 16.
  const std::uint64_t after0 = point == 7 ? 0 : other[0] >> (8 * (point + 1)) << (8 * (point + 1));
  int stop;
  if (after0 != 0) stop = std::countr_zero(after0) / 8;
  else if (other[1] != 0) stop = 8 + std::countr_zero(other[1]) / 8;
  else return false;
  if (stop - 1 > 8) return false;
  const char c = p[stop];
  if (c == 'e' || c == 'E' || c == 'd' || c == 'D') return false;
  // The digits on both sides of the point side by side, the last in the
  // top byte of the eight.
  const unsigned __int128 all = static_cast<unsigned __int128>(v[1]) << 64 | v[0];
  // 1 <= point <= 7 and point <= digits <= 8.
  digits = stop - 1;
  const std::uint64_t below = v[0] & (~std::uint64_t{0} >> (8 * (8 - point)));
  const std::uint64_t above = static_cast<std::uint64_t>(all >> (8 * (point + 1)));
  mantissa = digits_value((below | above << (8 * point)) << (8 * (8 - digits)));
  exponent10 = -(stop - 1 - point);
  end = p + stop;
  return true;
}

}  // namespace

const char* skip_blanks(const char* p, const char* last) {
  // Month lines come padded to a fixed width: spaces are taken eight at a
  // time, the first byte that is not a space found by its bit position.
  while (last - p >= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    const std::uint64_t other = word ^ 0x2020202020202020u;
    if (other != 0) {
      static_assert(std::endian::native == std::endian::little, "first byte lowest");
      p += std::countr_zero(other) / 8;
      break;
    }
    p += 8;
  }
  while (p != last && is_blank(*p)) ++p;
  return p;
}

const char* scan_free_real(const char* const first, const char* const last, double& value) {
  const char* p = first;
  const bool negative = p != last && *p == '-';
  if (p != last && (*p == '+' || *p == '-')) ++p;
  if (p != last && is_letter(*p)) {
    const char* const word = p;
    while (p != last && is_letter(*p)) ++p;
    if (!is_missing_word({word, static_cast<std::size_t>(p - word)})) return nullptr;
    value = std::numeric_limits<double>::quiet_NaN();
    return p;
  }

  std::uint64_t mantissa = 0;
  int exponent10 = 0, digits = 0;
  const char* exponent_mark = nullptr;
  if (last - p < 16 || !quick_digits(p, mantissa, exponent10, digits, p)) {
    // The digits are gathered on the way for the exact fast path below.
    const char* const whole_digits = p;
    p = gather_digits(p, last, mantissa);
    digits = static_cast<int>(p - whole_digits);
    if (p != last && *p == '.') {
      const char* const fraction_digits = ++p;
      p = gather_digits(p, last, mantissa);
      exponent10 = -static_cast<int>(p - fraction_digits);
      digits -= exponent10;
    }
    if (digits == 0) return nullptr;
    if (p != last && (lower(*p) == 'e' || lower(*p) == 'd')) {
      exponent_mark = p++;
      bool exponent_negative = false;
      if (p != last && (*p == '+' || *p == '-')) exponent_negative = *p++ == '-';
      const char* const exponent_digits = p;
      int exponent = 0;
      while (p != last && is_digit(*p)) {
        if (exponent < 100000) exponent = exponent * 10 + (*p - '0');
        ++p;
      }
      if (p == exponent_digits) return nullptr;
      exponent10 += exponent_negative ? -exponent : exponent;
    }
  }

  if (digits <= 19 && mantissa == 0) {
    value = negative ? -0.0 : 0.0;
    return p;
  }
  if (digits <= 19 && mantissa <= (std::uint64_t{1} << 53) && exponent10 >= -22 &&
      exponent10 <= 22) {
    const double m = static_cast<double>(mantissa);
    const double v = exponent10 < 0 ? m / power10[-exponent10] : m * power10[exponent10];
    value = negative ? -v : v;
    return p;
  }
  const bool large = exponent10 + digits > 0;
  return convert_by_library(first, p, negative, exponent_mark, large, value) ? p : nullptr;
}

bool parse_free_real(std::string_view field, double& value) {
  const char* const last = field.data() + field.size();
  const char* p = scan_free_real(skip_blanks(field.data(), last), last, value);
  return p != nullptr && skip_blanks(p, last) == last;
}

}  // namespace spei
