#pragma once
// Reading tarnovex's result tables (SPEIgrid__K.TSF): one block per cell, a
// header line " LON LAT SPEI K mo.  RFMT=(i4,12f10.6)" and then one row per
// year, "(i4,12f10.6)", -9.999990 for a month without index.
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

namespace tgrid {

inline constexpr float result_missing = -9.999990f;

struct result_block {
  std::string header;  // the header line as it stands, without its line feed
  double lon = 0, lat = 0;
  int interval = 0;
  int first_year = 0;
  // 12 values per year from January of first_year; NaN where the table has
  // -9.999990 (no index).
  // Empty when the table was read for its shape only.
  std::vector<float> values;
  int nyears = 0;

  int years() const { return nyears; }
};

// input_error naming the file and line when a line is neither a header nor a
// row of the block it follows, or the years of a block are not consecutive.
// Without `values`, every row is checked the same way but its months are not
// converted (for checking a table's shape).
std::vector<result_block> read_result_table(const std::filesystem::path& tsf,
                                            bool values = true);

// The header line tarnovex writes for a cell at the coordinates lon_text and
// lat_text (as in the manifest) and the interval; ok is false when the texts
// are not two numbers.
std::string result_header(const std::string& lon_text, const std::string& lat_text, int interval,
                          bool& ok);

// Whether the file's last byte is a line feed (tarnovex ends every line with
// one, so a table without it was cut short); true for an empty file, false
// when it cannot be read.
bool ends_with_line_feed(const std::filesystem::path& file);

// One f10.6 field of a row, the same float strtof gives; false when the ten
// characters hold no number.
bool read_f10_6(const char* field, float& value);

}  // namespace tgrid
