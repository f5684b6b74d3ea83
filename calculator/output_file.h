#pragma once

#include <string>
#include <string_view>

#include "series.h"
#include "station_file.h"

namespace spei {

// Writes v with six decimals, exactly as printf's "%.6f"; returns the end.
// `out` needs room for 400 characters.
char* format_fixed6(char* out, double v);

// The whole output file: four head lines, then "index pet balance" per month.
void format_output(const station& s, int scale, const spei_series& series, std::string& out);

// Writes `data` to a temporary name beside `path` and renames it into place,
// so that `path` appears only complete. On failure nothing is left and
// `error` says why.
bool write_output_file(const char* path, std::string_view data, std::string& error);

}  // namespace spei
