#pragma once

#include <array>
#include <string>

#include "station_file.h"

namespace spei {

// The years whose accumulated balances each calendar month's fit is made on;
// first == 0 means the whole record.
struct reference_period {
  int first = 0;
  int last = 0;
  bool given() const { return first != 0; }
};

// Takes "--reference FIRST:LAST" (or "--reference=FIRST:LAST") out of argv,
// else reads SPEI_REFERENCE; the option wins. Returns 0, or the exit status
// after one line on standard error.
int take_reference(int& argc, char** argv, reference_period& period);

// Whether the period lies within the whole calendar years of the record;
// otherwise one line on standard error naming the station file.
bool check_reference_years(const char* infile, const station& s, const reference_period& period);

// Whether every calendar month has at least the fit's minimum of defined
// values in the period; otherwise one line on standard error naming them.
bool check_reference_values(const char* infile, const reference_period& period,
                            const std::array<int, 12>& values);

// The texts of those two checks, without the file's name; "" when fine.
std::string reference_years_problem(const station& s, const reference_period& period);
std::string reference_values_problem(const reference_period& period,
                                     const std::array<int, 12>& values);

}  // namespace spei
