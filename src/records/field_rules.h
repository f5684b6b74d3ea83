#pragma once
// The complete rules of one input field of a formatted record: the field is
// the raw text the data entry took from the record; leading blanks and tabs
// are dropped here, other blanks are ignored or read as zeros.

#include <cstdint>
#include <string_view>

// Integer field in base 10, 2, 8 or 16. Returns 0 or err_numeric (a
// character outside the digit set, or a value beyond 32 bits); out is only
// written on success.
int read_integer_field(std::string_view field, int base, bool blanks_zero,
                       std::int32_t& out);

// Real field: d fraction digits when the field has no point, scale factor k
// for a field without exponent part. The value is taken in double precision
// and rounded to single; a field of no digits is 0, an exponent part after no
// digits included. Returns 0 or err_numeric; out only written on success.
int read_real_field(std::string_view field, int d, int scale, bool blanks_zero,
                    float& out);

// Logical field: true when, after blanks and an optional ".", a T follows.
bool read_logical_field(std::string_view field);
