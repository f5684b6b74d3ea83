#pragma once
// import as a library: NetCDF inputs to a work directory of tiles.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/cli.h"
#include "common/workdir.h"
#include "import/scan.h"

namespace tgrid {

// The input options of import, which every command that reads NetCDF as import
// does takes alike: their declarations, and the options read from them (a
// usage_error as import gives it). `words` gets them back as a command line.
std::vector<option_spec> input_option_specs();
import::import_options input_options_from(const parsed_args& args, std::string& words);

struct import_settings {
  std::filesystem::path output;  // the work directory to make
  long cells_per_tile = 0;  // 0: about cells / cores, at most 20000
  std::string command;  // the command line recorded in workdir.txt
};

struct import_summary {
  import::scan_summary cells;
  int tiles = 0;
  long cells_per_tile = 0;
  int first_year = 0, last_year = 0;
  std::string calendar;
  std::vector<std::string> left_stations;  // the lines of left_out.tsv
  std::string warning;                     // "warning: ..." or empty
};

// Writes the work directory; `progress` is told the fraction read and the
// cells written so far (may be empty). input_error for every refusal.
class out_file;

// The cells import is handed, written as the CRU-UEA casewise grids tarnovex
// reads: first into one staged pair of grids, cut into tiles by finish() once
// the count of cells (and so the tile size) is known.
class tile_writer : public import::cell_sink {
 public:
  // per_tile 0: about cells / cores, at most 20000.
  tile_writer(const workdir& w, long per_tile, int first_year, std::size_t months, bool stations);
  ~tile_writer() override;
  void cell(const import::cell_record& c) override;
  void left_out(const import::left_out_record& c) override;
  // Station ids for left_out's lines (may stay unset).
  void set_ids(const std::vector<std::string>* ids) { ids_ = ids; }
  // Writes the tiles; returns the cells per tile used.
  long finish();
  int tiles() const { return tiles_; }
  long written() const { return static_cast<long>(man.rows.size()); }
  manifest man;
  // Stations left out: id, index, lon, lat, why (tab-separated lines).
  std::vector<std::string> left_;

 private:
  void flush();
  const workdir& w_;
  long per_tile_;
  int first_year_;
  std::size_t months_;
  bool stations_;
  int tiles_ = 0;
  const std::vector<std::string>* ids_ = nullptr;
  std::unique_ptr<out_file> staged_tmp_, staged_pre_;
  std::size_t staged_bytes_ = 0;
  std::vector<std::size_t> block_end_;  // end of each cell's block in the staged grids
  std::string tmp_text_, pre_text_;
};

import_summary import_workdir(const import::import_options& opt, const import_settings& set,
                              const std::function<void(double, long)>& progress = {});

}  // namespace tgrid
