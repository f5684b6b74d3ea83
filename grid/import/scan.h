#pragma once
// The reading half of import as a library: the inputs opened and checked, and
// every cell that goes into a tile handed to a sink in the source's order.
// import writes tiles from it; spei computes in process from the same cells,
// so both leave out the same cells for the same reasons.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "import/source.h"

namespace tgrid::import {

// The fewest whole years import takes: the fit of each calendar month needs
// 4 values.
inline constexpr int min_years = 4;

struct import_options {  // every input option of import
  std::vector<std::filesystem::path> tas, pr;  // one or more files each
  std::optional<std::filesystem::path> tasmax, tasmin;
  std::optional<std::string> tas_var, pr_var, tas_units, pr_units;
  bool tas_is_mean = false;
  std::optional<std::pair<int, int>> years;
  // Also the months after the last whole year that every input holds (a
  // monitor's update adds a month at a time); never when --years ends earlier.
  bool months_after_last_year = false;
  // Also the months before the first whole year that every input holds, as
  // a year whose months not held are those of the year after (only where
  // no month depends on the months after it: an update from a stored fit).
  bool months_before_first_year = false;
  // Fewer are enough where nothing is fitted (an update from a stored fit).
  int fewest_years = min_years;
};

struct cell_record {  // one cell that import writes into a tile
  long cell;                // 1-based, in the source's cell order
  std::string lon, lat;     // the header-line texts ("%.4f")
  double lon_value, lat_value;  // the source's exact coordinates
  std::vector<long> index;  // {lat_index, lon_index} or {station}
  std::size_t outer, inner; // position in the source's storage order
  const long* tas_tenths;   // months() values: tenths of degC, as f6.1 writes them
  const long* pr_tenths;    // tenths of mm
};

// A cell left out of the tiles, and why ("all months missing", ...).
struct left_out_record {
  std::vector<long> index;  // {lat_index, lon_index} or {station}
  double lon_value, lat_value;
  std::string why;
};

struct cell_sink {
  virtual ~cell_sink() = default;
  virtual void cell(const cell_record&) = 0;
  virtual void left_out(const left_out_record&) {}
};

struct scan_summary {
  long written = 0, all_missing = 0, some_missing = 0, one_variable = 0;
  double median_annual_pr = 0;  // mm, over the cells written
};

// The opened, checked sources and the period; read only through the
// functions below.
class prepared_inputs {
 public:
  struct state;
  explicit prepared_inputs(std::unique_ptr<state> s);
  ~prepared_inputs();
  prepared_inputs(const prepared_inputs&) = delete;
  prepared_inputs& operator=(const prepared_inputs&) = delete;
  state& get() { return *s_; }
  const state& get() const { return *s_; }

 private:
  std::unique_ptr<state> s_;
};

// Opens and checks everything exactly as import does; every refusal of import
// is thrown from here (input_error), before any cell is read.
std::unique_ptr<prepared_inputs> prepare_inputs(const import_options&);
int first_year(const prepared_inputs&);
int last_year(const prepared_inputs&);
std::size_t months(const prepared_inputs&);  // 12 * years, and the months after them
// The months read after the last whole year (0 unless months_after_last_year).
std::size_t months_after_last_year(const prepared_inputs&);
// The months of that year not held, filled (0 unless months_before_first_year).
std::size_t months_filled_before(const prepared_inputs&);
const source& temperature(const prepared_inputs&);  // its axes are the output's
const source& precipitation(const prepared_inputs&);
std::size_t outer_length(const prepared_inputs&);
std::size_t inner_length(const prepared_inputs&);
// The threads scan_cells converts and checks a band's cells on; else
// threads of its own, where a band is large enough.
void use_pool(prepared_inputs&, task_pool* pool);

// Reads in bands of outer rows and hands every cell that import would write
// to `sink`, in source order; counts the rest. Throws import's per-cell
// refusals. `progress` is told the fraction done (0..1); may be empty.
scan_summary scan_cells(prepared_inputs&, cell_sink& sink,
                        const std::function<void(double)>& progress = {});

// The files of --tas/--pr values: each a file name or a quoted glob pattern
// ("T_*.nc") of several, in name order; input_error when a pattern matches
// nothing.
std::vector<std::filesystem::path> expand_files(const std::vector<std::string>& values,
                                                const std::string& option);

// Import's summary of the cells left out: "N (all missing A, some missing B,
// only one variable present C)".
std::string left_out_text(const scan_summary&);

}  // namespace tgrid::import
