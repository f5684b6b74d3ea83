#pragma once

#include <cstdint>
// Exact decimal digits of a single precision value, as both the free-form
// and the F-edit output need them: the first significant digits of the
// exact binary value, truncated (later digits are not looked at).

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

// Fields of Fw.d output up to this width are built by fixed_field.
constexpr int fixed_field_max = 40;

// The w characters of finite x under Fw.d (1 <= w <= fixed_field_max,
// 0 <= d <= fixed_field_max), written as the F edit writes them: the first 8
// significant digits, rounded once at the last place shown (or at the 8th
// digit), right-justified, asterisks when they do not fit; `plus` gives a
// positive value its sign. False, with nothing written, for any other case.
bool fixed_field(float x, int w, int d, bool plus, char* out);
