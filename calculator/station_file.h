#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "free_real.h"

namespace spei {

// One location's monthly record. Missing values are NaN.
struct station {
  std::string name;
  double latitude = 0.0;
  int start_year = 0;
  int start_month = 1;
  std::vector<double> precip;  // mm
  std::vector<double> temp;    // °C
};

// Where a station file went wrong; line 0 when the fault is not on a line.
struct read_error {
  int line = 0;
  std::string message;
};

bool parse_station(std::string_view text, station& out, read_error& error);
bool read_station_file(const char* path, station& out, read_error& error);

}  // namespace spei
