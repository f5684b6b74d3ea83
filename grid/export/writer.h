#pragma once
// The SPEI NetCDF file that export and the in-process engine both write:
// variables, attributes, chunking, deflate and fill decided in one place.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/geometry.h"

namespace tgrid {
class task_pool;
}

namespace tgrid::exporter {

inline constexpr float fill_value = 1e30f;

struct output_spec {
  geometry geo;
  int first_year = 0, years = 0;
  int interval = 0;
  std::string reference;  // "" or "1961:1990"
  bool classic = false;
  // The global `source` attribute: what made the values.
  std::string source = "tarnovex-grid 1.0 with tarnovex (Tarnovex Version 10) and spei";
  // Extra global attributes, written after the standard ones, in this order.
  std::vector<std::pair<std::string, std::string>> attributes;
  // How the values were made, written as spei:* attributes of the variable.
  std::string pet_method = "Thornthwaite (1948)";
  std::string distribution = "log-logistic";
  std::string fitting = "unbiased probability-weighted moments";
  std::string heat_index_period;  // "" = the whole record, "FIRST:LAST"
  std::string fit_file;           // "" = fitted in this run to these data
  // A spei_flag variable beside spei (CF flag_values/flag_meanings, spei::value_flag).
  bool flags = false;
  // Compressed chunks made on threads of this writer and stored with HDF5's
  // direct chunk write; false: through netCDF-C's own filters (one thread).
  // The files are the same either way.
  bool direct_chunks = true;
};

// Global attributes that say where one input came from, by the names both
// export and the in-process engine write: input_tas_file, input_tas_var,
// input_tas_units, input_tas_units_given ("yes": the option's units over the
// file's attribute). `option` is "tas" or "pr"; empty texts are left out,
// `given` only when known.
void add_input_attributes(output_spec& spec, const std::string& option, const std::string& file,
                          const std::string& var, const std::string& units,
                          std::optional<bool> units_given);

// One outer row with only its cells present (any value or flag); the cells
// left out are the fill, so memory follows the cells, not the grid.
struct packed_row {
  std::vector<std::uint32_t> cells;  // inner indices, increasing
  std::vector<float> values;         // values[k * months + m], the fill for NaN
  std::vector<std::uint8_t> flags;   // likewise; empty: every flag 0
  std::size_t bytes() const {
    return cells.size() * sizeof(std::uint32_t) + values.size() * sizeof(float) + flags.size();
  }
};
// A row of put_rows' layout (values[i * months + m]), packed.
packed_row pack_row(const float* values, const std::uint8_t* flags, std::size_t inner,
                    std::size_t months);

class spei_writer {
 public:
  // What a writer may hold beside the bands of a run (put_rows): its row of
  // chunks, up to 16 MiB of rows of chunks being made, and the compressed
  // chunks not yet stored. A global 0.5-degree
  // land grid of 120 years holds 15 MB of land per row of chunks on average,
  // but 42 MB in its densest (Antarctica's 11 rows).
  static constexpr std::size_t memory_per_file = std::size_t(80) << 20;

  // Defines the file under a temporary name beside `final_name`; input_error
  // naming the file when it cannot.
  spei_writer(const std::filesystem::path& final_name, const output_spec& spec);
  ~spei_writer();  // removes the temporary file unless committed
  spei_writer(const spei_writer&) = delete;
  spei_writer& operator=(const spei_writer&) = delete;

  // Outer rows [row0, row0 + rows) of the source's storage order (lat or lon
  // rows of a grid, or stations), every inner cell, every month:
  // values[(row * inner + i) * months + m], NaN for no index or a cell left
  // out. Bands come in increasing order and may be of any size; the writer
  // buffers so that each compressed chunk is written once: the outer rows of
  // one chunk (at most max(one outer row, 65536 cells)), packed, so of their
  // cells present only (a global 0.5-degree land grid of 120 years: 11
  // outer rows, 15 MB on average and 42 MB in Antarctica's, where the whole
  // rows would be 46 MB), until their chunks are made and compressed (the
  // next row waits for that, unless the rows of chunks still being made hold
  // 16 MiB or less), with the compressed chunks not yet stored, and on
  // threads of its own 4 chunks of 256 KiB in flight for each.
  // With spec.flags, `flags` in the layout of `values` (0 where no cell).
  void put_rows(std::size_t row0, std::size_t rows, const float* values,
                const std::uint8_t* flags = nullptr);
  // Outer row `row` (the next one), packed: the same as put_rows of its cells.
  void put_row(std::size_t row, packed_row cells);
  // Threads that compress the chunks (0, the default: every core); takes
  // effect when given before the first rows.
  void set_threads(unsigned threads);
  // The chunks compressed on `pool`, shared with other work, in place of
  // threads of this writer; given before the first rows, it outlives the writer.
  void set_pool(task_pool* pool);
  // Every row given: write what is buffered and close, still under the
  // temporary name (so that several files can be renamed together).
  void close();
  // Closes when not closed yet, renames into place.
  void commit();

  const std::filesystem::path& final_name() const;
  std::size_t months() const;

 private:
  struct impl;
  std::unique_ptr<impl> p_;
};

}  // namespace tgrid::exporter
