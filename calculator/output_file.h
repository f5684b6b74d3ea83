#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "series.h"
#include "station_file.h"

namespace spei {

// Writes v with six decimals, exactly as printf's "%.6f"; returns the end.
// `out` needs room for 400 characters.
char* format_fixed6(char* out, double v);

// The whole output file: four head lines, then "index pet balance" per month.
void format_output(const station& s, int scale, const spei_series& series, std::string& out);

// The " pet balance" end of every month's line, the same at every scale:
// made once, it serves the outputs of several scales of one record.
struct month_tails {
  std::string text;
  std::vector<std::size_t> ends;  // where month t's end stops in `text`
};
void format_tails(const spei_series& series, month_tails& tails);
void format_output(const station& s, int scale, const spei_series& series,
                   const month_tails& tails, std::string& out);

// Writes `data` to a temporary name beside `path` and renames it into place,
// so that `path` appears only complete. On failure nothing is left and
// `error` says why.
bool write_output_file(const char* path, std::string_view data, std::string& error);

}  // namespace spei
