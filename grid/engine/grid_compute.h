#pragma once
// The whole grid computed in process: the cells import hands over, in bands
// of outer rows, computed on a pool of threads and given back band by band in
// increasing order.
#include <cstddef>
#include <functional>

#include "engine/band.h"
#include "import/scan.h"

namespace tgrid::engine {

// Scale s's values of outer rows [row0, row0 + rows), every inner cell, every
// month: values[(row * inner + i) * months + m], NaN for no index. Called on
// the thread that called compute_grid, between reads of the inputs.
using band_output =
    std::function<void(std::size_t s, std::size_t row0, std::size_t rows, const float* values)>;

class worker_pool;

struct grid_settings {
  unsigned jobs = 1;  // threads of a pool of its own, without `pool`
  std::size_t memory_budget = std::size_t(2) << 30;  // of the bands held at once
  worker_pool* pool = nullptr;  // the threads, shared with the writers
};

// The rows of each band: a power of two, a band at most a sixteenth of the
// budget, at least one row, no more than an eighth of the rows or than make
// 64 cells for each of `threads`. As many bands are held at once (3 to 8) as
// the budget allows: one being read, several computed, one being written.
std::size_t band_rows(const grid_job& job, std::size_t outer, std::size_t memory_budget,
                      unsigned threads);
std::size_t bands_in_flight(const grid_job& job, std::size_t rows, std::size_t memory_budget);

// Every cell scan_cells hands over, computed; input_error naming the first
// cell that the tile path would refuse. Returns the scan's counts.
import::scan_summary compute_grid(import::prepared_inputs& in, const grid_job& job,
                                  const grid_settings& settings, const band_output& output,
                                  const std::function<void(double)>& progress = {});

}  // namespace tgrid::engine
