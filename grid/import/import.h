#pragma once
// import as a library: NetCDF inputs to a work directory of tiles.
#include <filesystem>
#include <functional>
#include <string>

#include "import/scan.h"

namespace tgrid {

struct import_settings {
  std::filesystem::path output;  // the work directory to make
  long cells_per_tile = 20000;
  std::string command;  // the command line recorded in workdir.txt
};

struct import_summary {
  import::scan_summary cells;
  int tiles = 0;
  long cells_per_tile = 0;
  int first_year = 0, last_year = 0;
  std::string calendar;
};

// Writes the work directory; `progress` is told the fraction read and the
// cells written so far (may be empty). input_error for every refusal.
import_summary import_workdir(const import::import_options& opt, const import_settings& set,
                              const std::function<void(double, long)>& progress = {});

}  // namespace tgrid
