#pragma once
// Exact decimal digits of a single precision value, as both the free-form
// and the F-edit output need them: the first significant digits of the
// exact binary value, truncated (later digits are not looked at).

// For finite x != 0: fills digits[0..n-1] ('0'..'9', n <= 9) with the first n
// significant digits of |x|, truncated, and returns c such that
// |x| = 0.d1d2d3... * 10^c. For x == 0: n zeros and c = 0.
int exact_digits(float x, char* digits, int n);
