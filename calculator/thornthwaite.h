#pragma once

#include <array>
#include <span>

namespace spei {

bool is_leap_year(int year);
int days_in_month(int year, int month);

// Mean daylight hours of calendar month `month` (1..12) at `latitude` degrees.
double daylight_hours(double latitude, int month, bool leap);

// Mean temperature of each calendar month over the record; NaN for a calendar
// month that has no value. temp[0] falls in calendar month start_month.
std::array<double, 12> monthly_climatology(std::span<const double> temp, int start_month);

double heat_index(const std::array<double, 12>& climatology);
double thornthwaite_exponent(double heat_index);

// Thornthwaite potential evapotranspiration in mm for each month of the
// record; NaN where the temperature is missing.
void thornthwaite_pet(std::span<const double> temp, double latitude, int start_year,
                      int start_month, std::span<double> pet);
// The same with a heat index and exponent given (stored from an earlier record).
void thornthwaite_pet(std::span<const double> temp, double latitude, int start_year,
                      int start_month, double heat_index, double exponent,
                      std::span<double> pet);

}  // namespace spei
