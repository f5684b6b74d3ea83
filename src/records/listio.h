#pragma once
// Free-form (list-directed) records.

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "records/item.h"
#include "records/unit.h"

// One free-form output statement: the items as one record (a text buffer
// may force more, of which it keeps the first).
void listwrite(output_unit& u, values items);
void listwrite(std::span<char> buffer, values items);
void listwrite(record_sink& sink, values items);

// One free-form input statement into the targets, from the start of the
// next record. No targets: consumes exactly one record.
outcome listread(input_unit& u, targets items, exits ex, int* code = nullptr);

// The free-form text of a real and of an integer, lead included
// ("  12.5000", " -179.750", "  3"). Exposed for tests and reuse.
void real_text(float x, std::string& out);
void integer_text(std::int32_t v, std::string& out);

// The free-form text of a real that is the single precision value of a
// decimal with one fraction digit below 10^5 in magnitude, other than zero
// (what a grid file's f6.1 fields read as), into out (16 characters at
// least): the text real_text gives, and its length; -1 for any other real.
int tenths_real_chars(float x, char* out);

// That text without its lead at p (16 characters of room): '-' or, with
// plus_blank, ' ', then the digits and point, "ddd.d00" (always 7) or
// "0.d00000"; the count, or 0 for any other real. Inline for the station
// files, which write millions of them.
inline int tenths_text(float x, char* p, bool plus_blank) {
  const double y = static_cast<double>(x) * 10.0;  // exact
  if (!(y > -1e6 && y < 1e6)) return 0;
  // The nearest integer, rounded half away (a tenth's y is within 0.1 of it).
  const auto t = static_cast<long>(y < 0 ? y - 0.5 : y + 0.5);
  if (t == 0 || static_cast<float>(static_cast<double>(t) * 0.1) != x) return 0;
  // x lies within a float's rounding of t/10, far inside half a unit of the
  // sixth significant digit, so its six digits are those of t/10, zeros
  // after the tenth.
  const bool negative = t < 0;
  const int lead = negative || plus_blank;
  *p = negative ? '-' : ' ';
  p += lead;
  const auto a = static_cast<std::uint32_t>(negative ? -t : t);
  if (a < 10) {
    std::memcpy(p, "0.000000", 8);
    p[2] = static_cast<char>('0' + a);
    return lead + 8;
  }
  const int whole = 1 + (a >= 100) + (a >= 1000) + (a >= 10000) + (a >= 100000);
  constexpr std::uint32_t pad[] = {0, 10000, 1000, 100, 10, 1};
  const std::uint32_t d = a * pad[whole];  // the six significant digits
  static constexpr auto pairs = [] {
    std::array<std::uint16_t, 100> v{};
    for (unsigned i = 0; i < 100; ++i)
      v[i] = static_cast<std::uint16_t>(('0' + i / 10) | ('0' + i % 10) << 8);
    return v;
  }();
  // The six digits as bytes of a word, the first in the lowest, and the
  // point put in after `whole` of them.
  std::uint64_t w = pairs[d / 10000] | std::uint64_t{pairs[d / 100 % 100]} << 16 |
                    std::uint64_t{pairs[d % 100]} << 32;
  const std::uint64_t low = (1ull << (8 * whole)) - 1;
  w = (w & low) | (std::uint64_t{'.'} << (8 * whole)) | ((w & ~low) << 8);
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
  std::memcpy(p, &w, 8);
  return lead + 7;
}

// real_text by the complete rule alone: the reference of that quick path.
void real_text_complete(float x, std::string& out);
