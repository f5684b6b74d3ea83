#pragma once
// spei: NetCDF in, one SPEI NetCDF per interval out, computed in process on
// every core with the numbers of import -> run -> export.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "import/scan.h"
#include "monitor/monitor_run.h"

namespace tgrid {

struct spei_options {
  import::import_options input;
  std::vector<int> intervals;
  std::filesystem::path output;  // a folder, or with one interval a file name
  std::optional<std::pair<int, int>> reference;
  unsigned jobs = 0;             // 0: every core
  bool classic = false;
  std::string command;           // the command line, for the files' history
  // Bytes of cells held at once (bands being read, computed and written).
  std::size_t memory_budget = std::size_t(2) << 30;
  monitor::monitor_options monitor;  // --save-fit, --fit, --append
};

struct spei_result {
  import::scan_summary cells;
  int first_year = 0, last_year = 0;
  int months_after = 0;  // read after last_year (an --append ending inside a year)
  std::vector<std::filesystem::path> outputs;  // one per interval, in their order
  std::vector<monitor::flag_counts> flags;     // per interval: values of each flag written
  std::string appended;                        // the months --append added, or ""
};

// The output file of each interval: OUT/speiKK.nc, or OUT itself for one
// interval when OUT names a .nc file.
std::vector<std::filesystem::path> spei_output_files(const std::filesystem::path& out,
                                                     const std::vector<int>& intervals);

// Refuses what import refuses (input_error, the same texts) and a reference
// period outside the inputs' years; writes every output under a temporary
// name and renames them when all are complete. `progress` gets the fraction
// done; may be empty.
spei_result spei_netcdf(const spei_options& opt,
                        const std::function<void(double)>& progress = {});

}  // namespace tgrid
