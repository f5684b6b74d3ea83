#pragma once
// tarnovex-grid split as a library: casewise text grids cut into a work
// directory of tiles of whole cells.
#include <functional>
#include <string>

#include "common/cli.h"
#include "common/workdir.h"

namespace tgrid::split {

struct split_options {
  fs::path tmp, pre, output;
  std::string tmp_format = "CRU-UEA", pre_format = "CRU-UEA";
  long tmp_header_lines = 0, pre_header_lines = 0;
  long cells_per_tile = max_cells_per_tile;
  std::string command;  // recorded in workdir.txt
};

// Filled from the command line; usage_error for a bad one.
split_options split_options_from(const parsed_args& args);

struct split_summary {
  long cells = 0, tiles = 0, per_tile = 0;
  long tmp_cells = 0, pre_cells = 0;
  long no_partner = 0, other_first_year = 0, fewer_rows = 0, pre_unused = 0;
};

// Makes the work directory; input_error (nothing written) for a name or path
// holding a control character, an existing work directory, or sources that
// tarnovex could not run. `progress` is told each tile written and the count.
split_summary split_workdir(const split_options& options,
                            const std::function<void(long, long)>& progress = {});

}  // namespace tgrid::split
