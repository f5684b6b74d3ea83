/*
 * Reads a time axis given as "UNIT since DATE" with a calendar name, and finds the year and month
 * of a value on it. parse_cf_time turns the start date into a day number with day_number, and
 * month_of adds the value in days and goes back through month_of_day. Both directions must use the
 * same calendar name, because day 0 differs between calendars: year 0 for the fixed-length ones,
 * 1970-01-01 for the others.
 */
#include "plot/cf_time.h"

#include <cctype>
#include <cmath>
#include <cstdio>

namespace tgrid {

namespace {

// Rounds down where plain division rounds towards zero: -1 over 400 gives -1, so dates before the
// starting year land in the right cycle.
long floor_div(long a, long b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

long gregorian_day(long y, int m, int d) {
  // Days from 1970-01-01 in the proleptic Gregorian calendar.
  y -= m <= 2;
  // Years are counted from March, which puts the leap day last, and in cycles of 400 years or
  // 146097 days. For 1970-01-01 the year is 1969, era 4, yoe 369, doy 306 and doe 135080; 584388 +
  // 135080 - 719468 is 0.
  long era = floor_div(y, 400);
  long yoe = y - era * 400;
  long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void gregorian_date(long z, long& y, int& m, int& d) {
  z += 719468;
  long era = floor_div(z, 146097);
  long doe = z - era * 146097;
  // The corrections take out the leap days, so that the last day of a cycle, 146096, still falls
  // in year 399 and not 400.
  long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = yoe + era * 400;
  long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  long mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y += m <= 2;
}

// The Julian calendar counted on the same day numbers as gregorian_day.
long julian_day(long y, int m, int d) {
  y -= m <= 2;
  long era = floor_div(y, 4);
  long yoe = y - era * 4;
  long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  // The shift differs by 2 from the Gregorian one, so both calendars share day numbers: Julian
  // 1582-10-05 and Gregorian 1582-10-15 are both -141427.
  return era * 1461 + yoe * 365 + doy - 719470;
}

void julian_date(long z, long& y, int& m, int& d) {
  z += 719470;
  long era = floor_div(z, 1461);
  long doe = z - era * 1461;
  // A cycle's last day, 1460, is the leap day; without the correction it would open a fifth year.
  long yoe = (doe - doe / 1460) / 365;
  y = yoe + era * 4;
  long doy = doe - 365 * yoe;
  long mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y += m <= 2;
}

constexpr int month_start_365[13] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365};
constexpr int month_start_366[13] = {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366};

// The first day of the Gregorian reform, 1582-10-15, as a day number.
const long reform_day = gregorian_day(1582, 10, 15);

long day_number(const std::string& cal, long y, int m, int d) {
  if (cal == "noleap") return y * 365 + month_start_365[m - 1] + d - 1;
  if (cal == "all_leap") return y * 366 + month_start_366[m - 1] + d - 1;
  if (cal == "360_day") return y * 360 + (m - 1) * 30 + d - 1;
  if (cal == "julian") return julian_day(y, m, d);
  if (cal == "standard") {
    long g = gregorian_day(y, m, d);
    // Dates before the reform are counted again as Julian. 1582-10-04 gives -141428, the day just
    // before reform_day, so the count has no gap.
    return g >= reform_day ? g : julian_day(y, m, d);
  }
  return gregorian_day(y, m, d);
}

year_month month_of_day(const std::string& cal, long z) {
  long y = 0;
  int m = 1, d = 1;
  auto fixed = [&](int len, const int* starts) {
    y = floor_div(z, len);
    long doy = z - y * len;
    // With m counted from 1, starts[m] is where the next month begins. Day 59 of a noleap year
    // passes 31 and 59 but not 90, which gives March.
    m = 1;
    while (m < 12 && doy >= starts[m]) ++m;
  };
  if (cal == "noleap") {
    fixed(365, month_start_365);
  } else if (cal == "all_leap") {
    fixed(366, month_start_366);
  } else if (cal == "360_day") {
    y = floor_div(z, 360);
    m = static_cast<int>((z - y * 360) / 30) + 1;
  } else if (cal == "julian" || (cal == "standard" && z < reform_day)) {
    julian_date(z, y, m, d);
  } else {
    gregorian_date(z, y, m, d);
  }
  return {static_cast<int>(y), m};
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

year_month cf_time_axis::month_of(double value) const {
  double days = origin_fraction + value * unit_days;
  // Half a second of slack for stamps stored in single precision.
  long whole = static_cast<long>(std::floor(days + 0.5 / 86400));
  return month_of_day(calendar, origin_day + whole);
}

std::optional<cf_time_axis> parse_cf_time(const std::string& units_text,
                                          const std::string& calendar_text) {
  cf_time_axis axis;
  std::string cal = lower(calendar_text);
  if (cal.empty() || cal == "gregorian" || cal == "standard") cal = "standard";
  else if (cal == "365_day") cal = "noleap";
  else if (cal == "366_day") cal = "all_leap";
  // Unknown names must stop here, since day_number and month_of_day treat a name they do not list
  // as proleptic Gregorian.
  if (cal != "standard" && cal != "proleptic_gregorian" && cal != "julian" && cal != "noleap" &&
      cal != "all_leap" && cal != "360_day")
    return std::nullopt;
  axis.calendar = cal;

  std::string units = lower(units_text);
  char unit[32] = {};
  int n = 0;
  // sscanf does not count %n in its result, so n still being 0 is what shows that "since" was
  // missing. The width of 31 leaves room for the closing NUL.
  if (std::sscanf(units.c_str(), " %31s since %n", unit, &n) != 1 || n == 0) return std::nullopt;
  std::string u = unit;
  if (u == "days" || u == "day" || u == "d") axis.unit_days = 1;
  else if (u == "hours" || u == "hour" || u == "h") axis.unit_days = 1.0 / 24;
  else if (u == "minutes" || u == "minute" || u == "min") axis.unit_days = 1.0 / 1440;
  else if (u == "seconds" || u == "second" || u == "s") axis.unit_days = 1.0 / 86400;
  else return std::nullopt;

  long y = 0;
  int m = 0, d = 0, hh = 0, mm = 0;
  double ss = 0;
  const char* p = units.c_str() + n;
  // The text is already in lower case, so the "T" of an ISO stamp matches as 't'. The time may be
  // absent; its fields then stay 0.
  int got = std::sscanf(p, "%ld-%d-%d%*[ t]%d:%d:%lf", &y, &m, &d, &hh, &mm, &ss);
  // The day is held only to 31, whatever the month, so 30 February passes, a real date in 360_day.
  if (got < 3 || m < 1 || m > 12 || d < 1 || d > 31) return std::nullopt;
  axis.origin_day = day_number(cal, y, m, d);
  axis.origin_fraction = (hh * 3600 + mm * 60 + ss) / 86400;
  return axis;
}

std::optional<year_month> parse_year_month(const std::string& text) {
  // With the length and digits checked first, std::stoi cannot throw below.
  if (text.size() != 7 || text[4] != '-') return std::nullopt;
  for (int i : {0, 1, 2, 3, 5, 6})
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
  year_month ym{std::stoi(text.substr(0, 4)), std::stoi(text.substr(5, 2))};
  if (ym.month < 1 || ym.month > 12) return std::nullopt;
  return ym;
}

std::string month_name(int month) {
  static const char* names[] = {"January", "February", "March",     "April",   "May",      "June",
                                "July",    "August",   "September", "October", "November", "December"};
  return month >= 1 && month <= 12 ? names[month - 1] : "?";
}

}  // namespace tgrid
