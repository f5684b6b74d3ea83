#pragma once
// CF time coordinates to calendar months: "UNIT since DATE" in every CF
// calendar, for the time axis of an exported file.
#include <optional>
#include <string>

namespace tgrid {

struct year_month {
  int year = 0, month = 0;  // month 1..12
  bool operator==(const year_month&) const = default;
  int index() const { return year * 12 + month - 1; }
};

struct cf_time_axis {
  std::string calendar;      // normalised: standard, proleptic_gregorian, julian, noleap, all_leap, 360_day
  double unit_days = 1;      // length of one unit in days
  long origin_day = 0;       // the reference date as a day number of the calendar
  double origin_fraction = 0;

  year_month month_of(double value) const;
};

// nullopt when the units are not "days|hours|minutes|seconds since Y-M-D[ h:m:s]"
// or the calendar is not a CF one.
std::optional<cf_time_axis> parse_cf_time(const std::string& units, const std::string& calendar);

// "2012-07" as a month; nullopt when the text is not YYYY-MM.
std::optional<year_month> parse_year_month(const std::string& text);

std::string month_name(int month);  // 7 -> "July"

}  // namespace tgrid
