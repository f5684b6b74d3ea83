#pragma once
// Free-form (list-directed) records.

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

// The digits and point of that text, without lead and sign, at p (16
// characters of room): their count (7, or 8 below 1), 0 for any other real.
// Inline for the station files, which write millions of them.
inline int tenths_digits(float x, char* p, bool& negative) {
  const double y = static_cast<double>(x) * 10.0;  // exact
  if (!(y > -1e6 && y < 1e6)) return 0;
  const long t = std::lrint(y);
  if (t == 0 || static_cast<float>(static_cast<double>(t) * 0.1) != x) return 0;
  // x lies within a float's rounding of t/10, far inside half a unit of the
  // sixth significant digit, so its six digits are those of t/10, zeros
  // after the tenth: "ddd.d00" (always 7 characters) or "0.d00000".
  negative = t < 0;
  const auto a = static_cast<std::uint32_t>(negative ? -t : t);
  if (a < 10) {
    std::memcpy(p, "0.000000", 8);
    p[2] = static_cast<char>('0' + a);
    return 8;
  }
  const int whole = 1 + (a >= 100) + (a >= 1000) + (a >= 10000) + (a >= 100000);
  constexpr std::uint32_t pad[] = {0, 10000, 1000, 100, 10, 1};
  std::uint32_t d = a * pad[whole];  // the six significant digits
  char six[6];
  for (int i = 5; i >= 0; --i, d /= 10) six[i] = static_cast<char>('0' + d % 10);
  for (int i = 0; i < 7; ++i) p[i] = i < whole ? six[i] : i == whole ? '.' : six[i - 1];
  return 7;
}

// real_text by the complete rule alone: the reference of that quick path.
void real_text_complete(float x, std::string& out);
