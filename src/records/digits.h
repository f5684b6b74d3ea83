#pragma once
// Exact decimal digits of a single precision value, as both the free-form
// and the F-edit output need them: the first significant digits of the
// exact binary value, truncated (later digits are not looked at); and the
// one renderer of the F edit.

#include <cmath>
#include <cstdint>
#include <cstring>

// For finite x != 0: fills digits[0..n-1] ('0'..'9', n <= 9) with the first n
// significant digits of |x|, truncated, and returns c such that
// |x| = 0.d1d2d3... * 10^c. For x == 0: n zeros and c = 0.
int exact_digits(float x, char* digits, int n);

// The same digits by the complete computation alone, for every value: the
// reference the quick path of exact_digits is held to.
int exact_digits_complete(float x, char* digits, int n);

// The digits of Fw.d output: the first 8 significant digits of the exact
// value, rounded once at place d after the point (or at the 8th digit), the
// carry included. Returns i, the number of digits before the point.
int fixed_digits(float x, std::int64_t d, char* digits);

// |x| rounded to d places as fixed_field rounds it, in units of 10^-d, where
// its quick rule applies (which fixed_field itself takes); false otherwise.
bool fixed_units(float x, int d, std::uint32_t& units);

// Fields of Fw.d output up to this width are built by fixed_field.
constexpr int fixed_field_max = 40;

// The w characters of finite x under Fw.d (1 <= w <= fixed_field_max,
// 0 <= d <= fixed_field_max), written as the F edit writes them: the first 8
// significant digits, rounded once at the last place shown (or at the 8th
// digit), right-justified, asterisks when they do not fit; `plus` gives a
// positive value its sign. False, with nothing written, for any other case.
bool fixed_field(float x, int w, int d, bool plus, char* out);

// The F10.6 field of x as fixed_field writes it, for the values its quick
// rule serves: its ten characters stored as one 8-byte and one 2-byte word,
// so that whatever copies the field next reads it whole from the stores.
// False, with nothing written, for any other value.
bool fixed_field_10_6(float x, char* out);

// Fw.d of x, every value and width (w = 0: as narrow as the value needs),
// through o.fill(c, n) (n copies of c; nothing for n <= 0) and o.put(p, n):
// the first 8 significant digits of the exact value, rounded once at the
// last place shown (or at the 8th digit), right-justified, w asterisks when
// they do not fit; NaN and INF with their signs.
template <class out>
void render_fixed(float x, std::int64_t w, std::int64_t d, bool plus, out& o) {
  if (std::isnan(x) || std::isinf(x)) {
    char t[4];
    std::int64_t n = 0;
    if (std::signbit(x))
      t[n++] = '-';
    else if (plus)
      t[n++] = '+';
    std::memcpy(t + n, std::isnan(x) ? "NaN" : "INF", 3);
    n += 3;
    if (w == 0) w = n;
    if (n > w) return o.fill('*', w);
    o.fill(' ', w - n);
    return o.put(t, n);
  }
  if (x == 0) x = 0.0f;  // minus zero is written as zero
  const char sign = x < 0 ? '-' : plus ? '+' : 0;
  char dg[8];
  const std::int64_t i = fixed_digits(x, d, dg);
  // n digits from digit `from` on; zeros past the 8th.
  auto digits = [&](std::int64_t from, std::int64_t n) {
    const std::int64_t shown = from < 8 ? (n < 8 - from ? n : 8 - from) : 0;
    if (shown > 0) o.put(dg + from, shown);
    o.fill('0', n - (shown > 0 ? shown : 0));
  };
  const std::int64_t inner = (sign ? w - 1 : w) - d - 1;  // columns before the point
  if (i > 0) {
    const std::int64_t e = w == 0 ? i : inner;
    if (e - i < 0) return o.fill('*', w);
    o.fill(' ', e - i);
    if (sign) o.put(&sign, 1);
    digits(0, i);
    o.put(".", 1);
    digits(i, d);
  } else if (i + d <= 0) {
    // Rounds to zero at d places: no sign.
    if (w == 0) w = d + 2;
    if (w < d + 2) return o.fill('*', w);
    o.fill(' ', w - d - 2);
    o.put("0.", 2);
    o.fill('0', d);
  } else {
    const std::int64_t e = w == 0 ? 1 : inner;
    if (e < 1) return o.fill('*', w);
    o.fill(' ', e - 1);
    if (sign) o.put(&sign, 1);
    o.put("0.", 2);
    o.fill('0', -i);
    digits(0, d + i);
  }
}
