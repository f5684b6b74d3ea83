#pragma once
// CF calendars and time units: a time coordinate's values to calendar months,
// the length of each month, and the day numbers export writes.
#include <optional>
#include <string>

namespace tgrid::cf {

enum class calendar { standard, proleptic_gregorian, julian, noleap, all_leap, day360 };

// The CF names, any case: standard/gregorian, proleptic_gregorian, julian,
// noleap/365_day, all_leap/366_day, 360_day; an empty text is standard.
std::optional<calendar> parse_calendar(const std::string& name);

// Any month: one outside 1 ... 12 counts on from January of `year`, so that a
// month index split with C's division (m / 12, m % 12 + 1) still names it.
int days_in_month(calendar cal, int year, int month);
// A count of days that grows by one each day of the calendar (a Julian day
// number for the three real-world calendars).
long day_number(calendar cal, int year, int month, int day);

struct date {
  int year = 0, month = 0, day = 0;
};
date date_of(calendar cal, long day_number);

// "UNIT since YYYY-MM-DD[ hh:mm[:ss]][ Z|UTC|+hh:mm]" with UNIT days, hours,
// minutes or seconds (and their abbreviations).
struct time_units {
  double seconds_per_unit = 86400;
  long ref_day = 0;           // day number of the reference date
  double ref_seconds = 0;     // seconds into that day
};
// nullopt with `why` set when the text is not such units.
std::optional<time_units> parse_time_units(const std::string& text, calendar cal,
                                           std::string& why);

// Instants further than this from the reference date (about 270 million
// years) are not read: no calendar year of the data is that far.
constexpr double max_days_from_reference = 1e11;

// The calendar date holding the instant `value` of a time coordinate;
// nullopt when the value is not finite or further than max_days_from_reference.
std::optional<date> date_of_instant(calendar cal, const time_units& u, double value);
// The same, with an instant out of reach taken to the nearest one in reach.
date date_of_value(calendar cal, const time_units& u, double value);

}  // namespace tgrid::cf
