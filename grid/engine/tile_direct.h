#pragma once
// A tile's run computed in process: tarnovex's reading of the tile grids and
// its pairing of cells, the calculator through the same code (cell_chain.h),
// and the result table and cell index written as tarnovex writes them, with
// no tarnovex, no spei and no shell.
#include <string>

#include "common/workdir.h"

namespace tgrid::engine {

// The row format tarnovex's dialogue takes for a grid of the work directory:
// a preset's own format, or the one typed.
std::string tile_row_format(const std::string& format_key, bool precipitation);

// Runs tile `tile` at `interval` in a fresh run folder, leaving the result
// table, the cell index, a transcript and status.txt as a tarnovex run does.
// `reference` is "" or "FIRST:LAST". Returns 0, or 1 when the run failed (its
// reason in the transcript).
int run_tile_direct(const workdir& w, int tile, int interval, const std::string& reference);

}  // namespace tgrid::engine
