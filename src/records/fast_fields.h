#pragma once
// The bit-level fast readers of numeric input fields: the shapes grid files
// hold millions of, checked and converted a 64-bit word at a time. Each
// accepts only fields whose value it gives exactly as the complete rule of
// field_rules.h does; anything else is left to that rule (README.md lists
// each fast path, its reference and the test that holds them together).

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "records/decimal.h"

// The common shape of a numeric field while blanks are ignored: blanks, an
// optional sign, digits with at most one point, where only blanks stand
// before the last 8 columns. Grid files hold millions of such fields,
// so the last 8 columns are looked at as one 64-bit word, without a branch
// per character; any other field is left to read_integer_field and
// read_real_field, which give the same values for these.
struct plain_field {
  std::uint32_t digits = 0;  // the digits as one number, the point left out
  std::int32_t frac = -1;    // digits after the point; -1 without a point
  bool neg = false;
};

namespace plain_detail {

constexpr std::uint64_t ones = 0x0101010101010101ull;

// 8 characters as a word, the first one in the lowest byte.
inline std::uint64_t load8(const char* p) {
  std::uint64_t x;
  std::memcpy(&x, p, 8);
  if constexpr (std::endian::native == std::endian::big) x = __builtin_bswap64(x);
  return x;
}

}  // namespace plain_detail

// The field right-aligned in a word (its last character in the highest
// byte), blanks in front of it: they would be dropped with the leading
// blanks. False for any other shape, and for blanks after the digits
// (left-justified fields are left to the complete rule).
inline bool plain_word(std::uint64_t x, plain_field& out) {
  using namespace plain_detail;
  out = plain_field{};
  // Every character must lie between ' ' and '?' (0x20 to 0x3f); inside
  // that range a few carry-free byte sums mark the blanks, digits and points
  // in bit 4 of their bytes.
  if (((x & (ones * 0xe0)) ^ (ones * 0x20)) != 0) return false;
  const std::uint64_t b4 = ones * 0x10;
  const std::uint64_t used = (((x & (ones * 0x1f)) + ones * 0x1f) >> 1) & b4;  // not ' '
  if (used == 0) return true;
  const std::uint64_t digit = x & (x + ones * 0x06) & b4;  // '0' to '9'
  const std::uint64_t point = ~((((x ^ (ones * 0x0e)) & (ones * 0x1f)) + ones * 0x1f) >> 1) & b4;
  const std::uint64_t lead = used & (0 - used);  // the first character
  const auto c = static_cast<unsigned char>(x >> (__builtin_ctzll(lead) - 4));
  // The characters a field may begin with, by their distance from ' '.
  constexpr std::uint32_t may_lead = 1u << ('+' - ' ') | 1u << ('-' - ' ') |
                                     1u << ('.' - ' ') | 0x3ffu << ('0' - ' ');
  // Blanks only in front; after the first character only digits and at most
  // one point. Checked without a branch on the sign, which comes at random.
  if ((((0 - lead) & b4) ^ used) != 0 || (used & ~(digit | point | lead)) != 0 ||
      (point & (point - 1)) != 0 || ((may_lead >> (c - ' ')) & 1) == 0)
    return false;
  out.neg = c == '-';

  std::uint64_t v = x & (ones * 0x0f) & ((digit >> 4) * 0xff);  // digit values
  if (point) {
    const unsigned q = static_cast<unsigned>(__builtin_ctzll(point)) - 4;  // its byte, in bits
    const std::uint64_t before = (1ull << q) - 1;
    v = ((v & before) << 8) | (v & ~before);  // the point's byte closed up
    out.frac = 7 - static_cast<std::int32_t>(q / 8);
  }
  // Eight digit values, the first in the lowest byte, to one number.
  v = v * 10 + (v >> 8);
  v = (((v & 0x000000ff000000ffull) * (100 + (1000000ull << 32))) +
       (((v >> 16) & 0x000000ff000000ffull) * (1 + (10000ull << 32)))) >> 32;
  out.digits = static_cast<std::uint32_t>(v);
  return true;
}

// The layout a column of a grid file nearly always has: blanks, an optional
// '-', digits, and for a real field the point at a fixed byte followed by
// digits up to the end ("  -3.7" in F6.1). The word is as plain_word takes
// it; the shape is fixed when the format is known, so the check is a few
// masks with no search for the point. Whatever it accepts plain_word accepts
// with the same digits, point position and sign; false for anything else,
// which plain_word then decides.
struct plain_shape {
  std::uint64_t point_mask = 0;  // the point's byte; 0 for an integer field
  std::uint64_t point = 0;       // '.' in that byte
  std::uint64_t before = ~0ull;  // the bytes in front of the point (all without one)
  std::uint64_t close = 0;       // the bytes moved up over the point
  std::int32_t frac = -1;        // digits after the point; -1 without one
};

// The shape of an Iw field (d < 0) or an Fw.d field whose point stands
// right before the last d columns; false when d leaves no room for it.
inline bool make_shape(int w, int d, bool real, plain_shape& s) {
  s = plain_shape{};
  if (!real) return w >= 1 && w <= 8;
  if (w < 1 || w > 8 || d < 0 || d > w - 1) return false;
  const unsigned at = 8 * (7 - static_cast<unsigned>(d));  // the point's byte, in bits
  s.point_mask = 0xffull << at;
  s.point = static_cast<std::uint64_t>('.') << at;
  s.before = (1ull << at) - 1;
  s.close = s.before;
  s.frac = d;
  return true;
}

inline bool shaped_word(std::uint64_t x, const plain_shape& s, plain_field& out) {
  using namespace plain_detail;
  const std::uint64_t hi = ones * 0x80;
  const std::uint64_t t = x ^ (ones * '0');  // digits to their values
  const std::uint64_t nondigit = (((t & (ones * 0x7f)) + ones * 0x76) | t) & hi;
  const std::uint64_t after = ~(s.before | s.point_mask);
  // In front of the digits the other characters must come first (a run
  // from the first byte up), all blanks but the last, which is ' ' or '-'.
  // Checked as one sum of masks: no branch per character or on the sign,
  // which comes at random.
  const std::uint64_t lead = ((nondigit & s.before) >> 7) * 0xff;  // their bytes
  const std::uint64_t last = lead & ~(lead >> 8);                  // the last one
  const std::uint64_t z = (x ^ (ones * ' ')) & lead;               // 0 for blanks
  const std::uint64_t minus = last & (ones * ('-' ^ ' '));
  if (((x & s.point_mask) ^ s.point) | (nondigit & after) | (lead & (lead + 1)) |
      static_cast<std::uint64_t>((z != 0) & (z != minus)))
    return false;
  const bool neg = z != 0;
  std::uint64_t v = t & ~(((nondigit >> 7) & ones) * 0xff);
  v = ((v & s.close) << 8) | (v & ~s.close);  // the point's byte closed up
  v = v * 10 + (v >> 8);
  v = (((v & 0x000000ff000000ffull) * (100 + (1000000ull << 32))) +
       (((v >> 16) & 0x000000ff000000ffull) * (1 + (10000ull << 32)))) >> 32;
  out.digits = static_cast<std::uint32_t>(v);
  out.frac = s.frac;
  out.neg = neg;
  return true;
}

// The field is the n characters at rec[pos] (rec may go on beyond them: it
// is read from, never past its end). False for any shape plain_word refuses.
inline bool plain_field_at(std::string_view rec, std::size_t pos, std::size_t n,
                           plain_field& out) {
  using namespace plain_detail;
  const char* p = rec.data() + pos;
  if (n > 8) {
    for (std::size_t k = 0; k < n - 8; ++k)
      if (p[k] != ' ') return false;
    p += n - 8;
    pos += n - 8;
    n = 8;
  }
  if (n == 0) {
    out = plain_field{};
    return true;
  }
  const unsigned pad = 8 * (8 - static_cast<unsigned>(n));
  const std::uint64_t keep = ~0ull << pad;
  const std::uint64_t blanks = ones * ' ';
  std::uint64_t x;
  if (pos + n >= 8) {
    x = load8(p + n - 8);
  } else if (rec.size() - pos >= 8) {
    x = load8(p) << pad;
  } else {
    char b[8] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
    std::memcpy(b + 8 - n, p, n);
    x = load8(b);
  }
  return plain_word((x & keep) | (blanks & ~keep), out);
}

// The value of a plain real field: d fraction digits when it has no point,
// scale factor k. The digits and the power of ten are exact doubles, so one
// division is the correctly rounded value read_real_field gives. False when
// the power of ten is not exact.
inline bool plain_real(const plain_field& f, int d, int scale, float& out) {
  std::int64_t k = static_cast<std::int64_t>(f.frac >= 0 ? f.frac : (d > 0 ? d : 0)) + scale;
  if (k < -max_exact_pow10 || k > max_exact_pow10) return false;
  double x = static_cast<double>(f.digits);
  double v;
  if (k >= 0) {
    // The product is within 2 units of the last place of the quotient; the
    // single precision value is the same unless the 29 bits rounded away lie
    // near a tie, where the division decides.
    v = x * inverse_pow10[k];
    const std::uint64_t low = std::bit_cast<std::uint64_t>(v) & ((1ull << 29) - 1);
    if (low - ((1ull << 28) - 8) <= 16) v = x / exact_pow10[k];
  } else {
    v = x * exact_pow10[-k];
  }
  // The sign bit set without a branch: signs in a grid file come at random.
  v = std::bit_cast<double>(std::bit_cast<std::uint64_t>(v) |
                            (static_cast<std::uint64_t>(f.neg) << 63));
  out = static_cast<float>(v);  // below 1e31: inside the float range
  return true;
}

// The value of a field of a column's usual shape (at most 7 digits, d of
// them after the point, d at most 7): the digits times 10^-d in double
// precision, rounded to single. A division would be exact to begin with but
// costs a row of grid values several times more; the product rounds to the
// same float as the quotient for every such field (tested over all of
// them), which is the value plain_real gives. inverse is 10^-d.
inline float shaped_real(std::uint32_t digits, bool neg, double inverse) {
  // The sign on the factor, without a branch: signs in a grid file come at
  // random, and "-0.0" keeps its sign.
  const double m = std::bit_cast<double>(std::bit_cast<std::uint64_t>(inverse) |
                                         (static_cast<std::uint64_t>(neg) << 63));
  return static_cast<float>(static_cast<double>(digits) * m);
}

// The value of a plain integer field; false when it has a point.
inline bool plain_integer(const plain_field& f, std::int32_t& out) {
  if (f.frac >= 0) return false;
  auto v = static_cast<std::int32_t>(f.digits);  // at most 8 digits
  out = f.neg ? -v : v;
  return true;
}
