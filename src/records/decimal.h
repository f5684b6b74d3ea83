#pragma once
// Decimal values in double and single precision: the powers of ten, the one
// conversion of "digits x 10^e", and the one rounding to single precision,
// for every reader of the record layer.

#include <cstdint>
#include <string_view>

// 10^k for 0 <= k <= max_exact_pow10: exact doubles.
constexpr int max_exact_pow10 = 22;
inline constexpr double exact_pow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                         1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                         1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
// 10^-k rounded, for the quick products of the fast readers.
inline constexpr double inverse_pow10[] = {1e0,   1e-1,  1e-2,  1e-3,  1e-4,  1e-5,
                                           1e-6,  1e-7,  1e-8,  1e-9,  1e-10, 1e-11,
                                           1e-12, 1e-13, 1e-14, 1e-15, 1e-16, 1e-17,
                                           1e-18, 1e-19, 1e-20, 1e-21, 1e-22};

// m x 10^e10, correctly rounded to double; beyond the double range infinity
// or zero.
double decimal_value(std::uint64_t m, std::int64_t e10);
// The same for a string of decimal digits of any length.
double decimal_value(std::string_view digits, std::int64_t e10);

// Rounds a double to single precision; from halfway past the largest float
// on, infinity of the same sign.
float to_single(double v);
