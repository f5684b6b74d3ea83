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
  std::vector<float> values;

  int years() const { return static_cast<int>(values.size() / 12); }
};

// input_error naming the file and line when a line is neither a header nor a
// row of the block it follows, or the years of a block are not consecutive.
std::vector<result_block> read_result_table(const std::filesystem::path& tsf);

// One f10.6 field of a row, the same float strtof gives; false when the ten
// characters hold no number.
bool read_f10_6(const char* field, float& value);

// The number of blocks (header lines) of a table, without reading its values;
// -1 when the file cannot be read.
long count_result_blocks(const std::filesystem::path& tsf);

}  // namespace tgrid
