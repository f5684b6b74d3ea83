#pragma once
// Cells of the grid in bands of outer rows, computed in process through the
// tile path's code: each run of cells is written as the tile grids hold it
// (the CRU-UEA rows import writes), read back by tarnovex's grid reader, and
// every cell sent through the calculator chain of cell_chain.h for every
// scale; the values are those export reads from the result tables.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "engine/cell_chain.h"
#include "import/scan.h"
#include "monitor/monitor_job.h"

namespace tgrid::engine {

struct grid_job {
  std::vector<int> scales;
  spei::reference_period reference;
  int first_year = 0;
  std::size_t months = 0;  // of every cell
  std::size_t inner = 0;   // cells per outer row
  const monitor::monitor_job* monitor = nullptr;  // flags and fits wanted
};

struct band_cell {
  long cell = 0;  // 1-based, in the source's order
  std::string lon, lat;
  std::size_t outer = 0, inner = 0;
};

struct band {
  std::size_t row0 = 0, rows = 0;
  std::vector<band_cell> cells;
  std::vector<std::int32_t> tas, pr;  // job.months tenths per cell, cell after cell
  // Per scale, values[(row - row0) * inner + i) * months + m]; NaN where no index.
  std::vector<std::vector<float>> values;
  // With job.monitor: per scale the flag of each value (0: no cell), laid out
  // as values; per cell (row * inner + i) its fits, stored or kept.
  std::vector<std::vector<std::uint8_t>> flags;
  std::vector<monitor::cell_fit> fits;
  std::atomic<std::size_t> chunks_left{0};
  std::mutex error_mutex;
  std::string error;  // the first cell that failed, and why

  void start(const grid_job& job, std::size_t first_row, std::size_t row_count);
  void add(const grid_job& job, const import::cell_record& rec);
  // Bytes a band of `rows` rows holds at most.
  static std::size_t bytes(const grid_job& job, std::size_t rows);
};

// Cells [c0, c1) of the band into its values; runs of cells on other threads
// may be computed at the same time.
void compute_cells(const grid_job& job, band& b, std::size_t c0, std::size_t c1,
                   cell_workspace& w);

// What read_f10_6 reads from finite x written in a result-table row (f10.6
// by the record layer), result_missing where the field is no number,
// without the row's text where the field's rounding alone gives it; false
// for x not finite.
bool table_value(float x, float& value);

// The tile grids' text of cells [c0, c1): the header line "LON LAT" and a
// (1x,i4,12f6.1) row per year, as import writes them.
void tile_text(const grid_job& job, const band& b, std::size_t c0, std::size_t c1,
               bool precipitation, std::string& out);

}  // namespace tgrid::engine
