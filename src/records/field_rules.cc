#include "records/field_rules.h"

#include <cmath>
#include <limits>
#include <string>

#include "records/decimal.h"
#include "records/unit.h"

namespace {

// Characters of a numeric field after its leading blanks and tabs: blanks
// inside are skipped, or read as "0" while blanks count as zeros.
struct field_chars {
  std::string_view s;
  std::size_t at;
  bool zeros;

  static constexpr int end = -1;
  int next() {
    while (at < s.size()) {
      char c = s[at++];
      if (c == ' ') {
        if (zeros) return '0';
        continue;
      }
      return static_cast<unsigned char>(c);
    }
    return end;
  }
};

std::size_t skip_leading(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return i;
}

int digit_value(int c, int base) {
  int v;
  if (c >= '0' && c <= '9')
    v = c - '0';
  else if (c >= 'a' && c <= 'f')
    v = c - 'a' + 10;
  else if (c >= 'A' && c <= 'F')
    v = c - 'A' + 10;
  else
    return -1;
  return v < base ? v : -1;
}

}  // namespace

int read_integer_field(std::string_view field, int base, bool blanks_zero,
                       std::int32_t& out) {
  field_chars in{field, skip_leading(field), blanks_zero};
  int c = in.next();
  bool neg = false;
  if (c == '+' || c == '-') {
    neg = c == '-';
    c = in.next();
  }
  // Decimal values must fit a signed 32-bit integer; other bases give the
  // bit pattern of up to 32 bits.
  const std::uint64_t limit = base == 10 ? (neg ? 2147483648ull : 2147483647ull)
                                         : 0xffffffffull;
  std::uint64_t v = 0;
  for (; c != field_chars::end; c = in.next()) {
    int dv = digit_value(c, base);
    if (dv < 0) return err_numeric;
    v = v * static_cast<unsigned>(base) + static_cast<unsigned>(dv);
    if (v > limit) return err_numeric;
  }
  std::uint32_t bits = static_cast<std::uint32_t>(v);
  if (neg) bits = 0u - bits;
  out = static_cast<std::int32_t>(bits);
  return 0;
}

namespace {

// Infinity and NaN, by the first letter after the sign alone: true with the
// value in out. Blanks before it are skipped even while blanks count as
// zeros. `c` is the character read after the sign.
bool special_value(std::string_view field, const field_chars& in, int c, bool neg, float& out) {
  std::size_t k = in.at - (c == field_chars::end ? 0 : 1);
  while (k < field.size() && field[k] == ' ') ++k;
  const int l = k < field.size() ? (field[k] | 0x20) : 0;
  if (l == 'i') {
    out = neg ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
    return true;
  }
  if (l == 'n') {
    out = std::copysign(std::numeric_limits<float>::quiet_NaN(), neg ? -1.0f : 1.0f);
    return true;
  }
  return false;
}

// The digits and point of a real field, up to the first other character.
struct mantissa {
  std::uint64_t m = 0;           // first 19 significant digits
  int sig = 0;                   // digits in m
  std::int64_t int_dropped = 0;  // integer digits beyond the 19 kept
  std::int64_t frac_kept = 0;    // fraction digits in m (and leading zeros)
  std::int64_t frac_all = 0;     // every digit after the point
  bool dropped_nonzero = false;
  bool point = false;

  // Takes the characters from c on; returns the first that is no part.
  int scan(field_chars& in, int c) {
    for (;; c = in.next()) {
      if (c >= '0' && c <= '9') {
        if (point) ++frac_all;
        if (sig == 0 && c == '0') {
          if (point) ++frac_kept;
          continue;
        }
        if (sig < 19) {
          m = m * 10 + static_cast<unsigned>(c - '0');
          ++sig;
          if (point) ++frac_kept;
        } else {
          if (c != '0') dropped_nonzero = true;
          if (!point) ++int_dropped;
        }
        continue;
      }
      if (c == '.' && !point) {
        point = true;
        continue;
      }
      return c;
    }
  }
};

// An exponent part: a letter E or D with an optional sign, or a sign alone,
// then digits (none is 0). Returns the character after it; `has` says
// whether there was one.
int scan_exponent(field_chars& in, int c, bool& has, std::int64_t& value) {
  bool neg = false;
  has = false;
  value = 0;
  if (c == 'E' || c == 'e' || c == 'D' || c == 'd') {
    has = true;
    c = in.next();
    if (c == '+' || c == '-') {
      neg = c == '-';
      c = in.next();
    }
  } else if (c == '+' || c == '-') {
    has = true;
    neg = c == '-';
    c = in.next();
  }
  if (has) {
    for (; c >= '0' && c <= '9'; c = in.next())
      if (value < 1000000000) value = value * 10 + (c - '0');
  }
  if (neg) value = -value;
  return c;
}

}  // namespace

int read_real_field(std::string_view field, int d, int scale, bool blanks_zero,
                    float& out) {
  const std::size_t start = skip_leading(field);
  field_chars in{field, start, blanks_zero};
  int c = in.next();
  bool neg = false;
  if (c == '+' || c == '-') {
    neg = c == '-';
    c = in.next();
  }
  if (special_value(field, in, c, neg, out)) return 0;

  mantissa mt;
  c = mt.scan(in, c);
  bool has_exp = false;
  std::int64_t ev = 0;
  c = scan_exponent(in, c, has_exp, ev);
  if (c != field_chars::end) return err_numeric;

  const std::int64_t shift = ev - (mt.point ? 0 : (d > 0 ? d : 0)) - (has_exp ? 0 : scale);
  double v;
  if (mt.m == 0) {
    v = 0.0;
  } else if (!mt.dropped_nonzero) {
    v = decimal_value(mt.m, shift + mt.int_dropped - mt.frac_kept);
  } else {
    // More than 19 significant digits: hand every digit to the library.
    std::string all;
    field_chars again{field, start, blanks_zero};
    int k = again.next();
    if (k == '+' || k == '-') k = again.next();
    for (; (k >= '0' && k <= '9') || k == '.'; k = again.next()) {
      if (k == '.' || (all.empty() && k == '0')) continue;
      all.push_back(static_cast<char>(k));
    }
    // Leading zeros do not change the digits' integer value.
    v = decimal_value(all, shift - mt.frac_all);
  }
  out = to_single(neg ? -v : v);
  return 0;
}

bool read_logical_field(std::string_view field) {
  std::size_t i = 0;
  while (i < field.size() && (field[i] == ' ' || field[i] == '\t')) ++i;
  if (i < field.size() && field[i] == '.') ++i;
  return i < field.size() && (field[i] == 'T' || field[i] == 't');
}
