#pragma once
// Conversion of one input field of a formatted record into a value. The
// field is the raw text the data entry took from the record; leading blanks
// and tabs are dropped here, other blanks are ignored or read as zeros.

#include <cstdint>
#include <string_view>

// Integer field in base 10, 2, 8 or 16. Returns 0 or err_numeric (a
// character outside the digit set, or a value beyond 32 bits); out is only
// written on success.
int read_integer_field(std::string_view field, int base, bool blanks_zero,
                       std::int32_t& out);

// Real field: d fraction digits when the field has no point, scale factor k
// for a field without exponent part. The value is taken in double precision
// and rounded to single. Returns 0 or err_numeric; out only written on success.
int read_real_field(std::string_view field, int d, int scale, bool blanks_zero,
                    float& out);

// The common shape of a real field, while blanks are ignored: blanks, an
// optional sign, digits with at most one point, trailing blanks, no more than
// 15 digits. Gives the value read_real_field gives; false for other fields.
inline bool plain_real_field(std::string_view field, int d, int scale, float& out) {
  static constexpr double exact[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                     1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                     1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  const char* p = field.data();
  const char* e = p + field.size();
  while (p < e && *p == ' ') ++p;
  bool neg = false;
  if (p < e && (*p == '-' || *p == '+')) neg = *p++ == '-';
  std::uint64_t m = 0;  // wraps harmlessly for long fields, which are refused
  const char* s = p;
  while (p < e && static_cast<unsigned char>(*p - '0') < 10) m = m * 10 + static_cast<unsigned>(*p++ - '0');
  std::ptrdiff_t n = p - s;
  int e10 = -(d > 0 ? d : 0);
  if (p < e && *p == '.') {
    const char* q = ++p;
    while (p < e && static_cast<unsigned char>(*p - '0') < 10) m = m * 10 + static_cast<unsigned>(*p++ - '0');
    n += p - q;
    e10 = -static_cast<int>(p - q);
  }
  while (p < e && *p == ' ') ++p;
  if (p != e || n == 0 || n > 15) return false;
  e10 -= scale;
  if (e10 < -22 || e10 > 22) return false;
  // m and the power of ten are exact: one correctly rounded operation.
  double x = static_cast<double>(static_cast<std::int64_t>(m));
  double v = e10 < 0 ? x / exact[-e10] : x * exact[e10];
  out = static_cast<float>(neg ? -v : v);  // below 1e38: inside the float range
  return true;
}

// Logical field: true when, after blanks and an optional ".", a T follows.
bool read_logical_field(std::string_view field);

// Rounds a double to single precision, overflowing to infinity instead of
// leaving the float range.
float to_single(double v);
