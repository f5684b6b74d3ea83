#include "records/decimal.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

double decimal_value(std::uint64_t m, std::int64_t e10) {
  if (m == 0) return 0.0;
  if (m <= (1ull << 53) && e10 >= -max_exact_pow10 && e10 <= max_exact_pow10) {
    // Both operands exact: one correctly rounded operation.
    const double x = static_cast<double>(m);
    return e10 < 0 ? x / exact_pow10[-e10] : x * exact_pow10[e10];
  }
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, m);
  return decimal_value(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)), e10);
}

double decimal_value(std::string_view digits, std::int64_t e10) {
  // The decimal magnitude settles values far outside the double range
  // without handing huge exponents to the library.
  const std::int64_t mag = static_cast<std::int64_t>(digits.size()) + e10;
  if (mag > 330) return std::numeric_limits<double>::infinity();
  if (mag < -360) return 0.0;
  char tail[24];
  auto r = std::to_chars(tail, tail + sizeof tail, e10);
  const auto tail_len = static_cast<std::size_t>(r.ptr - tail);
  // Fields of a few dozen digits are the rule: no allocation for them.
  char small[96];
  std::string large;
  char* text = small;
  const std::size_t len = digits.size() + 1 + tail_len;
  if (len > sizeof small) {
    large.resize(len);
    text = large.data();
  }
  digits.copy(text, digits.size());
  text[digits.size()] = 'e';
  std::copy(tail, r.ptr, text + digits.size() + 1);
  double v = 0.0;
  auto res = std::from_chars(text, text + len, v);
  if (res.ec == std::errc::result_out_of_range)
    v = mag > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  return v;
}

float to_single(double v) {
  constexpr double to_inf = 0x1.ffffffp127;  // halfway past FLT_MAX
  const double m = std::fabs(v);
  if (m > std::numeric_limits<float>::max()) {
    const float big = m >= to_inf ? std::numeric_limits<float>::infinity()
                                  : std::numeric_limits<float>::max();
    return v < 0 ? -big : big;
  }
  return static_cast<float>(v);
}
