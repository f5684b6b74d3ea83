#pragma once
// export as a library: the results of a work directory at one or more
// intervals written as CF NetCDF through the shared writer.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tgrid::exporter {

struct export_options {
  std::filesystem::path workdir;
  std::vector<int> intervals;                   // in the order given, each once
  std::optional<std::filesystem::path> output;  // a file (one interval) or a folder
  bool classic = false;
  std::string command_line;                     // for the history attribute
};

struct export_file {
  std::filesystem::path path;
  int interval = 0;
  std::string from;  // "3 tiles" or "SPEIgrid__3.TSF"
};

struct export_summary {
  std::vector<export_file> files;
  std::size_t cells = 0;
  int first_year = 0, last_year = 0;
  bool classic = false;
};

// Where each interval's file goes: WORKDIR/speiKK.nc by default; with -o the
// file itself for one interval (inside it when it is a folder), a folder of
// speiKK.nc for several.
std::vector<std::filesystem::path> output_names(const export_options& o);

// Every interval's file or none: all are written under temporary names and
// renamed together once each is complete. input_error for what is wrong.
export_summary export_workdir(const export_options& o);

}  // namespace tgrid::exporter
