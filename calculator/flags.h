#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace spei {

// How one month's index came about. 0 is left for "no cell".
enum class value_flag : std::uint8_t {
  fitted = 1,          // from the calendar month's fit, within the bounds
  clamped_low = 2,     // at -3.09: the probability fell at or below its bound
  clamped_high = 3,    // at +3.09
  first_months = 4,    // no index: one of the first scale-1 months of the record
  too_few_values = 5,  // no index: the calendar month had fewer values than a fit needs
  fit_failed = 6,      // no index: the calendar month's values admit no fit
  missing_input = 7,   // no index: a month of the window lacks temperature or precipitation
};

constexpr int flag_count = 7;

// Blank-free names, in the order of the values (CF flag_meanings).
constexpr std::array<std::string_view, flag_count> flag_names = {
    "fitted",         "clamped_at_minus_3.09", "clamped_at_plus_3.09", "first_months_of_interval",
    "too_few_values", "fit_not_possible",      "missing_input"};

constexpr std::string_view flag_name(value_flag f) {
  return flag_names[static_cast<int>(f) - 1];
}

}  // namespace spei
