// spei SCALE INFILE OUTFILE: the drought index of one station's monthly record.

#include <cstdio>
#include <cstring>
#include <string>

#include "output_file.h"
#include "reference.h"
#include "series.h"
#include "station_file.h"

namespace {

// Scripts see these two values as the exit statuses promised in the help text, so both places have
// to change together.
constexpr int exit_usage = 2;
constexpr int exit_failure = 1;

constexpr const char usage[] = "usage: spei SCALE INFILE OUTFILE\n";

constexpr const char help[] =
    "usage: spei SCALE INFILE OUTFILE\n"
    "       spei --reference FIRST:LAST SCALE INFILE OUTFILE\n"
    "Standardized Precipitation-Evapotranspiration Index of one station's monthly record.\n"
    "  SCALE    accumulation in months, a whole number from 1 to 1200\n"
    "  INFILE   station file: name; latitude; start year;month; 12; then precip;temp per month\n"
    "  OUTFILE  head lines, then per month: index (or NA), PET, balance\n"
    "  --reference FIRST:LAST  fit on the balances of those whole calendar years only\n"
    "           (also from SPEI_REFERENCE=FIRST:LAST; the option wins); the index of\n"
    "           every month is computed from that fit\n"
    "Method: Thornthwaite PET from daylight hours and the heat index of the monthly\n"
    "climatology; balance D = P - PET summed over SCALE months; for each calendar month\n"
    "a log-logistic fit by unbiased probability-weighted moments over the whole record\n"
    "or the reference period;\n"
    "index = standard normal quantile of the fitted probability, bounded to [-3.09, 3.09].\n"
    "Exit status 0 when OUTFILE was written; otherwise 1 (2 for a bad command line).\n";

// A whole number of months from 1 to 1200, digits only.
bool parse_scale(const char* text, int& scale) {
  if (*text == '\0') return false;
  int value = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    value = value * 10 + (*p - '0');
    // Testing inside the loop keeps the next multiplication small, so a digit string of any length
    // cannot overflow: "12000" passes 1, 12, 120 and 1200, then stops at 12000.
    if (value > 1200) return false;
  }
  // Zero gets this far, as "0" or "000"; leading zeros before a valid number are accepted, so
  // "012" gives 12.
  if (value < 1) return false;
  scale = value;
  return true;
}

void report_failed_fits(const char* infile, const spei::spei_series& series) {
  // Even with all twelve months listed the text takes 27 characters and the terminator, so
  // snprintf never truncates and len stays a true offset.
  char months[64];
  std::size_t len = 0;
  for (int c = 0; c < 12; ++c) {
    if (series.fit_failed[c]) len += std::snprintf(months + len, sizeof months - len, " %d", c + 1);
  }
  if (len == 0) return;
  std::fprintf(stderr, "spei: %s: fit not possible, no index for calendar month(s)%s\n", infile,
               months);
}

}  // namespace

int main(int argc, char** argv) {
  spei::reference_period reference;
  // This has to come first: it takes the option out of argv and lowers argc, so the checks below
  // see positional arguments only, wherever the option stood.
  if (int status = spei::take_reference(argc, argv, reference)) return status;
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(help, stdout);
    return 0;
  }
  if (argc != 4) {
    std::fprintf(stderr, "spei: expected 3 arguments, got %d; %s", argc - 1, usage);
    return exit_usage;
  }
  const char* infile = argv[2];
  const char* outfile = argv[3];
  int scale;
  if (!parse_scale(argv[1], scale)) {
    std::fprintf(stderr, "spei: scale '%s' is not a whole number from 1 to 1200; %s", argv[1],
                 usage);
    return exit_usage;
  }

  spei::station station;
  spei::read_error read_error;
  if (!spei::read_station_file(infile, station, read_error)) {
    // A positive line number points at a place in the input; otherwise the message is about the
    // file as a whole.
    if (read_error.line > 0)
      std::fprintf(stderr, "spei: %s:%d: %s\n", infile, read_error.line,
                   read_error.message.c_str());
    else
      std::fprintf(stderr, "spei: %s: %s\n", infile, read_error.message.c_str());
    return exit_failure;
  }
  // The years can be judged from the record's start and length alone, so a period outside it is
  // refused before anything is computed.
  if (reference.given() && !spei::check_reference_years(infile, station, reference))
    return exit_failure;

  spei::spei_series series;
  spei::compute_spei(station, scale, series, reference);
  // The counts per calendar month exist only once compute_spei has filled them in. Checking here,
  // before write_output_file, leaves an earlier output untouched when the period holds too few
  // values.
  if (reference.given() && !spei::check_reference_values(infile, reference, series.fit_values))
    return exit_failure;

  std::string text;
  spei::format_output(station, scale, series, text);
  std::string write_error;
  if (!spei::write_output_file(outfile, text, write_error)) {
    std::fprintf(stderr, "spei: %s: %s\n", outfile, write_error.c_str());
    return exit_failure;
  }
  // A calendar month without a fit is only a warning: the output is already in place and the
  // status stays 0.
  report_failed_fits(infile, series);
  return 0;
}
