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

  // The digits are gathered on the way for the exact fast path below.
  std::uint64_t mantissa = 0;
  const char* const whole_digits = p;
  p = gather_digits(p, last, mantissa);
  int digits = static_cast<int>(p - whole_digits);
  int exponent10 = 0;
  if (p != last && *p == '.') {
    const char* const fraction_digits = ++p;
    p = gather_digits(p, last, mantissa);
    exponent10 = -static_cast<int>(p - fraction_digits);
    digits -= exponent10;
  }
  if (digits == 0) return nullptr;
  const char* exponent_mark = nullptr;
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
