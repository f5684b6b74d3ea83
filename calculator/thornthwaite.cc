#include "thornthwaite.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>

namespace spei {

namespace {

// Day of the year that stands for each month in a common year.
constexpr std::array<int, 12> month_day = {15,  45,  74,  105, 135, 166,
                                           196, 227, 258, 288, 319, 349};
constexpr std::array<int, 12> month_length = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// (10·T/I)^a of each temperature T once: a record of one-decimal values has
// a few hundred distinct ones, and the power costs more than finding it.
class power_memo {
 public:
  power_memo(double i, double a) : i_(i), a_(a) { keys_.fill(0); }

  // T > 0: its bits are never 0, which marks a free slot.
  double operator()(double tt) {
    const std::uint64_t key = std::bit_cast<std::uint64_t>(tt);
    std::size_t slot = static_cast<std::size_t>((key * 0x9e3779b97f4a7c15u) >> (64 - slot_bits));
    for (int probe = 0; probe < 4; ++probe, slot = (slot + 1) & (slots - 1)) {
      if (keys_[slot] == key) return values_[slot];
      if (keys_[slot] == 0) {
        keys_[slot] = key;
        return values_[slot] = power(tt);
      }
    }
    return power(tt);
  }

  double power(double tt) const { return std::pow(10.0 * tt / i_, a_); }

 private:
  static constexpr int slot_bits = 11;
  static constexpr std::size_t slots = std::size_t{1} << slot_bits;
  double i_, a_;
  std::array<std::uint64_t, slots> keys_;
  std::array<double, slots> values_;
};

// Below this many months filling the memo costs more than it saves.
constexpr std::size_t memo_months = 240;

}  // namespace

bool is_leap_year(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int days_in_month(int year, int month) {
  if (month == 2 && is_leap_year(year)) return 29;
  return month_length[month - 1];
}

double daylight_hours(double latitude, int month, bool leap) {
  constexpr double pi = std::numbers::pi;
  const int day = month_day[month - 1] + (leap && month >= 2 ? 1 : 0);
  const double declination = 0.4093 * std::sin(2.0 * pi * day / 365.0 - 1.405);
  const double phi = latitude * pi / 180.0;
  // Beyond the polar circles the sun does not set or does not rise.
  const double c = std::clamp(-std::tan(phi) * std::tan(declination), -1.0, 1.0);
  return 24.0 * std::acos(c) / pi;
}

std::array<double, 12> monthly_climatology(std::span<const double> temp, int start_month) {
  std::array<double, 12> sum{};
  std::array<int, 12> count{};
  int c = start_month - 1;
  for (double t : temp) {
    if (std::isfinite(t)) {
      sum[c] += t;
      ++count[c];
    }
    if (++c == 12) c = 0;
  }
  std::array<double, 12> mean;
  for (int i = 0; i < 12; ++i) mean[i] = count[i] > 0 ? sum[i] / count[i] : std::numeric_limits<double>::quiet_NaN();
  return mean;
}

double heat_index(const std::array<double, 12>& climatology) {
  double index = 0.0;
  for (double t : climatology) {
    // A calendar month without any value adds nothing, like a month at or below 0 °C.
    if (t > 0.0) index += std::pow(t / 5.0, 1.514);
  }
  return index;
}

double thornthwaite_exponent(double i) {
  return 6.75e-7 * i * i * i - 7.71e-5 * i * i + 1.792e-2 * i + 0.49239;
}

void thornthwaite_pet(std::span<const double> temp, double latitude, int start_year,
                      int start_month, std::span<double> pet) {
  const double i = heat_index(monthly_climatology(temp, start_month));
  thornthwaite_pet(temp, latitude, start_year, start_month, i, thornthwaite_exponent(i), pet);
}

void thornthwaite_pet(std::span<const double> temp, double latitude, int start_year,
                      int start_month, double i, double a, std::span<double> pet) {

  // Day length depends only on the calendar month and whether the year is leap.
  std::array<std::array<double, 12>, 2> month_factor;
  for (int leap = 0; leap < 2; ++leap) {
    for (int m = 1; m <= 12; ++m) {
      const int days = (m == 2 && leap) ? 29 : month_length[m - 1];
      month_factor[leap][m - 1] =
          16.0 * (daylight_hours(latitude, m, leap != 0) / 12.0) * (days / 30.0);
    }
  }

  int year = start_year;
  int month = start_month;
  bool leap = is_leap_year(year);
  std::optional<power_memo> memo;
  if (temp.size() >= memo_months) memo.emplace(i, a);
  for (std::size_t t = 0; t < temp.size(); ++t) {
    const double tt = temp[t];
    if (std::isnan(tt) || std::isinf(tt)) {
      pet[t] = std::numeric_limits<double>::quiet_NaN();
    } else if (tt > 0.0 && i > 0.0) {
      pet[t] = month_factor[leap][month - 1] * (memo ? (*memo)(tt) : std::pow(10.0 * tt / i, a));
    } else {
      pet[t] = 0.0;
    }
    if (++month == 13) {
      month = 1;
      leap = is_leap_year(++year);
    }
  }
}

}  // namespace spei
