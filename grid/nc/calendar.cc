/*
 * Turns the numbers of a time coordinate into calendar dates. parse_time_units reduces the units
 * text to a reference day number, the seconds into that day and the length of a unit;
 * date_of_instant and date_of_value add whole days to that day number, and date_of turns the sum
 * back into a date. The same calendar must be passed at each step, since the day counts of the
 * calendars start from different origins.
 */
#include "nc/calendar.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>

#include "common/text.h"

namespace tgrid::cf {

namespace {

constexpr int month_days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
constexpr int before_month[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
// Julian day number of 1582-10-15, the first day of the Gregorian calendar.
constexpr long gregorian_start = 2299161;
// Reference years beyond this could not be turned into day numbers.
constexpr long max_reference_year = 10000000;

// Rounds towards minus infinity where C's division rounds towards zero: floor_div(-1, 4) is -1,
// not 0. Years and day numbers before the origin depend on it.
long floor_div(long a, long b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

bool gregorian_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
bool julian_leap(int y) { return floor_div(y, 4) * 4 == y; }

long jdn_gregorian(int y, int m, int d) {
  // The year is counted from March (mm 0) so that a leap day comes last and the month lengths fit
  // (153 * mm + 2) / 5: April, mm 1, starts after 31 days and May after 61. January and February
  // belong to the year before. 2000-01-01 gives yy 6799, mm 10 and day number 2451545.
  long a = (14 - m) / 12, yy = y + 4800 - a, mm = m + 12 * a - 3;
  return d + (153 * mm + 2) / 5 + 365 * yy + floor_div(yy, 4) - floor_div(yy, 100) +
         floor_div(yy, 400) - 32045;
}

long jdn_julian(int y, int m, int d) {
  long a = (14 - m) / 12, yy = y + 4800 - a, mm = m + 12 * a - 3;
  return d + (153 * mm + 2) / 5 + 365 * yy + floor_div(yy, 4) - 32083;
}

date from_jdn(long j, bool gregorian) {
  long b, c;
  if (gregorian) {
    // Undoes the day count: b is the century, d the year within it, e the day of a year starting
    // in March and m the month from March. For 2451545 these are 67, 99, 306 and 10; m / 10 is
    // then 1, which moves January into the next year, 2000.
    long a = j + 32044;
    b = floor_div(4 * a + 3, 146097);
    c = a - floor_div(146097 * b, 4);
  } else {
    b = 0;
    c = j + 32082;
  }
  long d = floor_div(4 * c + 3, 1461);
  long e = c - floor_div(1461 * d, 4);
  long m = (5 * e + 2) / 153;
  date out;
  out.day = static_cast<int>(e - (153 * m + 2) / 5 + 1);
  out.month = static_cast<int>(m + 3 - 12 * (m / 10));
  out.year = static_cast<int>(100 * b + d - 4800 + m / 10);
  return out;
}

}  // namespace

std::optional<calendar> parse_calendar(const std::string& name) {
  std::string n = lower(name);
  while (!n.empty() && (n.back() == ' ' || n.back() == '\0')) n.pop_back();
  if (n.empty() || n == "standard" || n == "gregorian") return calendar::standard;
  if (n == "proleptic_gregorian") return calendar::proleptic_gregorian;
  if (n == "julian") return calendar::julian;
  if (n == "noleap" || n == "365_day") return calendar::noleap;
  if (n == "all_leap" || n == "366_day") return calendar::all_leap;
  if (n == "360_day") return calendar::day360;
  return std::nullopt;
}

int days_in_month(calendar cal, int year, int month) {
  if (month < 1 || month > 12) {
    // Month 0 becomes December of the year before, and month 13 January of the year after.
    year += static_cast<int>(floor_div(month - 1, 12));
    month = static_cast<int>(month - 1 - 12 * floor_div(month - 1, 12)) + 1;
  }
  switch (cal) {
    case calendar::day360: return 30;
    case calendar::noleap: return month_days[month - 1];
    case calendar::all_leap: return month == 2 ? 29 : month_days[month - 1];
    case calendar::julian:
      return month == 2 && julian_leap(year) ? 29 : month_days[month - 1];
    case calendar::proleptic_gregorian:
      return month == 2 && gregorian_leap(year) ? 29 : month_days[month - 1];
    case calendar::standard:
      // The standard calendar goes from 4 to 15 October 1582, so ten of the 31 days are missing.
      if (year == 1582 && month == 10) return 21;
      if (month != 2) return month_days[month - 1];
      return (year < 1582 ? julian_leap(year) : gregorian_leap(year)) ? 29 : 28;
  }
  return 0;
}

long day_number(calendar cal, int y, int m, int d) {
  switch (cal) {
    case calendar::day360: return 360L * y + 30L * (m - 1) + (d - 1);
    case calendar::noleap: return 365L * y + before_month[m - 1] + (d - 1);
    case calendar::all_leap: return 366L * y + before_month[m - 1] + (m > 2) + (d - 1);
    case calendar::julian: return jdn_julian(y, m, d);
    case calendar::proleptic_gregorian: return jdn_gregorian(y, m, d);
    case calendar::standard: {
      long g = jdn_gregorian(y, m, d);
      // The Julian count of 4 October 1582 is 2299160, one less than gregorian_start, so the
      // numbers run on across the change and date_of can pick the rule with one comparison.
      return g >= gregorian_start ? g : jdn_julian(y, m, d);
    }
  }
  return 0;
}

date date_of(calendar cal, long n) {
  date out;
  switch (cal) {
    case calendar::day360: {
      out.year = static_cast<int>(floor_div(n, 360));
      // The year was rounded down, so the remainder is never negative: day -1 gives year -1 and
      // 359, which is day 30 of month 12.
      long r = n - 360L * out.year;
      out.month = static_cast<int>(r / 30 + 1);
      out.day = static_cast<int>(r % 30 + 1);
      return out;
    }
    case calendar::noleap:
    case calendar::all_leap: {
      bool leap = cal == calendar::all_leap;
      long len = leap ? 366 : 365;
      out.year = static_cast<int>(floor_div(n, len));
      long r = n - len * out.year;
      // Steps back from December to the last month starting on or before day r. Day 59 is 1 March
      // in noleap, while in all_leap March starts at 60 and it is 29 February.
      int m = 12;
      while (m > 1 && before_month[m - 1] + (leap && m > 2) > r) --m;
      out.month = m;
      out.day = static_cast<int>(r - before_month[m - 1] - (leap && m > 2) + 1);
      return out;
    }
    case calendar::julian: return from_jdn(n, false);
    case calendar::proleptic_gregorian: return from_jdn(n, true);
    case calendar::standard: return from_jdn(n, n >= gregorian_start);
  }
  return out;
}

std::optional<time_units> parse_time_units(const std::string& text, calendar cal,
                                           std::string& why) {
  std::string t = lower(text);
  auto since = t.find(" since ");
  if (since == std::string::npos) {
    why = "not 'UNIT since DATE'";
    return std::nullopt;
  }
  std::string unit = t.substr(0, since);
  unit.erase(0, unit.find_first_not_of(' '));
  time_units u;
  if (unit == "days" || unit == "day" || unit == "d") u.seconds_per_unit = 86400;
  else if (unit == "hours" || unit == "hour" || unit == "hr" || unit == "h") u.seconds_per_unit = 3600;
  else if (unit == "minutes" || unit == "minute" || unit == "min") u.seconds_per_unit = 60;
  else if (unit == "seconds" || unit == "second" || unit == "sec" || unit == "s") u.seconds_per_unit = 1;
  else {
    why = "the unit '" + unit + "' is not days, hours, minutes or seconds (months and years "
          "have no fixed length)";
    return std::nullopt;
  }
  const char* p = t.c_str() + since + 7;
  while (*p == ' ') ++p;
  char* end = nullptr;
  long y = std::strtol(p, &end, 10);
  if (end == p || *end != '-') {
    why = "no reference date YYYY-MM-DD";
    return std::nullopt;
  }
  // This bound must come before the year is narrowed to int for day_number.
  if (y < -max_reference_year || y > max_reference_year) {
    why = "the reference year " + std::string(p, static_cast<const char*>(end)) + " is out of range";
    return std::nullopt;
  }
  p = end + 1;
  long m = std::strtol(p, &end, 10);
  if (end == p || *end != '-' || m < 1 || m > 12) {
    why = "no reference date YYYY-MM-DD";
    return std::nullopt;
  }
  p = end + 1;
  long d = std::strtol(p, &end, 10);
  if (end == p || d < 1 || d > 31) {
    why = "no reference date YYYY-MM-DD";
    return std::nullopt;
  }
  p = end;
  double secs = 0;
  if (*p == ' ' || *p == 't') {
    while (*p == ' ' || *p == 't') ++p;
    if (std::isdigit(static_cast<unsigned char>(*p))) {
      const char* from = p;
      long hh = std::strtol(p, &end, 10), mi = 0;
      double ss = 0;
      p = end;
      if (*p == ':') {
        mi = std::strtol(p + 1, &end, 10);
        p = end;
        if (*p == ':') {
          ss = std::strtod(p + 1, &end);
          p = end;
        }
      }
      // Hour 24 and a leap second, 60, are accepted. The negated test also refuses seconds that
      // are NaN.
      if (hh < 0 || hh > 24 || mi < 0 || mi > 59 || !(ss >= 0 && ss < 61)) {
        why = "the time of day " + std::string(from, p) + " is out of range";
        return std::nullopt;
      }
      secs = static_cast<double>(hh * 3600 + mi * 60) + ss;
    }
  }
  while (*p == ' ') ++p;
  if (*p == 'z') ++p;
  else if (std::string(p).rfind("utc", 0) == 0) p += 3;
  while (*p == ' ') ++p;
  if (*p == '+' || *p == '-') {
    int sign = *p == '-' ? -1 : 1;
    const char* from = p;
    long hh = std::strtol(p + 1, &end, 10), mi = 0;
    const char* q = end;
    // Four digits hold hours and minutes together: +0530 is read as 530 and split into 5 and 30.
    // Otherwise the number is hours, with minutes after a colon if there is one.
    if (q - (p + 1) == 4) {
      mi = hh % 100;
      hh /= 100;
    } else if (*q == ':') {
      mi = std::strtol(q + 1, &end, 10);
    }
    p = end;
    if (hh < 0 || hh > 23 || mi < 0 || mi > 59) {
      why = "the time zone " + std::string(from, p) + " is out of range";
      return std::nullopt;
    }
    // A zone ahead of UTC reaches its midnight earlier, so its offset is subtracted: 00:00 +05:30
    // leaves -19800 seconds. A negative ref_seconds is valid, as days_from_reference rounds down
    // to the day before.
    secs -= sign * static_cast<double>(hh * 3600 + mi * 60);
  }
  while (*p == ' ') ++p;
  if (*p != '\0') {
    why = "cannot read the reference date and time";
    return std::nullopt;
  }
  u.ref_day = day_number(cal, static_cast<int>(y), static_cast<int>(m), static_cast<int>(d));
  u.ref_seconds = secs;
  return u;
}

namespace {

// Whole days from the reference date's midnight, within the reach.
double days_from_reference(const time_units& u, double value) {
  // To the millisecond first, so that a stamp at midnight computed in floating
  // point stays on its own day.
  double ms = std::nearbyint((u.ref_seconds + value * u.seconds_per_unit) * 1000.0);
  return std::floor(ms / 86400000.0);
}

}  // namespace

std::optional<date> date_of_instant(calendar cal, const time_units& u, double value) {
  double days = days_from_reference(u, value);
  // Written as a negation so that NaN fails it too; the cast to long below needs a finite number
  // within range.
  if (!(std::fabs(days) <= max_days_from_reference)) return std::nullopt;
  return date_of(cal, u.ref_day + static_cast<long>(days));
}

date date_of_value(calendar cal, const time_units& u, double value) {
  double days = days_from_reference(u, value);
  // clamp would let NaN through to the cast, so NaN is taken to the reference date.
  if (std::isnan(days)) days = 0;
  days = std::clamp(days, -max_days_from_reference, max_days_from_reference);
  return date_of(cal, u.ref_day + static_cast<long>(days));
}

}  // namespace tgrid::cf
