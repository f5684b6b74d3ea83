/*
 * Takes an optional reference period from the command line or the environment and tests it against
 * a station record in two stages. take_reference runs before the positional arguments are read,
 * because it removes the option from argv. The year check needs only the record's dates, while the
 * value check needs the counts that come out of the index computation. In both stages a function
 * builds the message, an empty string meaning no problem, and a thin wrapper prints it with the
 * input file's name.
 */
#include "reference.h"

#include <cstdio>
#include <string>
#include <cstdlib>
#include <cstring>

namespace spei {

namespace {

constexpr int exit_usage = 2;
constexpr int exit_failure = 1;
// Equal to the smallest sample fit_loglogistic accepts; the two limits belong together.
constexpr int min_fit_values = 4;

bool parse_year(const char* begin, const char* end, int& year) {
  // At most four digits keeps v within 9999, so the sum below cannot overflow.
  if (begin == end || end - begin > 4) return false;
  int v = 0;
  for (const char* p = begin; p != end; ++p) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + (*p - '0');
  }
  if (v < 1) return false;
  year = v;
  return true;
}

bool parse_period(const char* text, reference_period& period) {
  const char* colon = std::strchr(text, ':');
  if (!colon) return false;
  // The split is at the first colon, so in "1:2:3" the second part is "2:3", which parse_year
  // refuses.
  return parse_year(text, colon, period.first) &&
         parse_year(colon + 1, text + std::strlen(text), period.last);
}

}  // namespace

int take_reference(int& argc, char** argv, reference_period& period) {
  const char* text = nullptr;
  const char* source = "--reference";
  for (int i = 1; i < argc; ++i) {
    int taken = 0;
    if (std::strcmp(argv[i], "--reference") == 0) {
      if (i + 1 >= argc) {
        std::fprintf(stderr,
                     "spei: --reference needs FIRST:LAST; usage: spei [--reference FIRST:LAST] "
                     "SCALE INFILE OUTFILE\n");
        return exit_usage;
      }
      // A repeated option overwrites the earlier text, so the last one wins, and each occurrence
      // is removed.
      text = argv[i + 1];
      taken = 2;
    } else if (std::strncmp(argv[i], "--reference=", 12) == 0) {
      text = argv[i] + 12;
      taken = 1;
    } else {
      continue;
    }
    // The shift runs up to argv[argc], so the closing null pointer moves down too.
    for (int j = i; j + taken <= argc; ++j) argv[j] = argv[j + taken];
    argc -= taken;
    // The next argument now sits in this slot, so the loop must look at the same index again.
    --i;
  }
  int bad_status = exit_usage;
  if (!text) {
    const char* env = std::getenv("SPEI_REFERENCE");
    if (!env || *env == '\0') return 0;
    text = env;
    source = "SPEI_REFERENCE";
    // Status 2 is kept for a bad command line, and a malformed environment variable is not one.
    bad_status = exit_failure;
  }
  if (!parse_period(text, period)) {
    std::fprintf(stderr, "spei: %s '%s' is not a period FIRST:LAST of years, e.g. 1961:1990\n",
                 source, text);
    // parse_period may have stored the first year before the second failed, as with "1961:x"; the
    // reset drops it.
    period = {};
    return bad_status;
  }
  if (period.first > period.last) {
    std::fprintf(stderr, "spei: %s %s is reversed: the first year is after the last\n", source,
                 text);
    period = {};
    return exit_failure;
  }
  return 0;
}

std::string reference_years_problem(const station& s, const reference_period& period) {
  const long months = static_cast<long>(s.precip.size());
  const int first_whole = s.start_month == 1 ? s.start_year : s.start_year + 1;
  // The sum is the month after the record's end, counted from year 0; its year is the first one
  // not complete. A record from March 1950 with 24 months gives 23426 / 12 = 1952, so 1951 is the
  // last whole year, and also the first.
  const int last_whole =
      static_cast<int>((s.start_year * 12L + (s.start_month - 1) + months) / 12) - 1;
  if (period.first >= first_whole && period.last <= last_whole) return "";
  char text[160];
  if (first_whole > last_whole)
    std::snprintf(text, sizeof text,
                  "reference period %d:%d lies outside the record, which holds no whole "
                  "calendar year",
                  period.first, period.last);
  else
    std::snprintf(text, sizeof text,
                  "reference period %d:%d lies outside the record's whole years %d:%d",
                  period.first, period.last, first_whole, last_whole);
  return text;
}

bool check_reference_years(const char* infile, const station& s, const reference_period& period) {
  const std::string problem = reference_years_problem(s, period);
  if (problem.empty()) return true;
  std::fprintf(stderr, "spei: %s: %s\n", infile, problem.c_str());
  return false;
}

std::string reference_values_problem(const reference_period& period,
                                     const std::array<int, 12>& values) {
  char months[64];
  std::size_t len = 0;
  // Listed months all lie below this starting value, so whenever a message is built it has become
  // their true minimum.
  int fewest = min_fit_values;
  for (int c = 0; c < 12; ++c) {
    if (values[c] < min_fit_values) {
      len += std::snprintf(months + len, sizeof months - len, " %d", c + 1);
      if (values[c] < fewest) fewest = values[c];
    }
  }
  if (len == 0) return "";
  char text[200];
  std::snprintf(text, sizeof text,
                "reference period %d:%d holds fewer than %d defined values (as few as %d) "
                "for calendar month(s)%s",
                period.first, period.last, min_fit_values, fewest, months);
  return text;
}

bool check_reference_values(const char* infile, const reference_period& period,
                            const std::array<int, 12>& values) {
  const std::string problem = reference_values_problem(period, values);
  if (problem.empty()) return true;
  std::fprintf(stderr, "spei: %s: %s\n", infile, problem.c_str());
  return false;
}

}  // namespace spei
