#pragma once
// tarnovex-grid merge as a library: the tiles' result tables and cell indexes
// joined, in tile order, into the files one run over every cell would have
// written.
#include <functional>
#include <string>

#include "common/cli.h"
#include "common/workdir.h"

namespace tgrid::merge {

struct merge_options {
  fs::path workdir;
  int interval = 0;
};

// Filled from the command line; usage_error for a bad one.
merge_options merge_options_from(const parsed_args& args);

struct merge_summary {
  long cells = 0;
  int tiles = 0;
  fs::path table, index;
};

// Checks every tile (check_tile_results) under the work directory's lock and
// joins them; input_error naming the tiles when any is missing, failed, wrong
// or fitted on another reference period than the rest, and nothing written
// then. The two files come into place both or neither. `progress` is told
// what is being done ("checking", "merging") and the tile count so far.
merge_summary merge_tiles(const merge_options& options,
                          const std::function<void(const char*, int, int)>& progress = {});

}  // namespace tgrid::merge
