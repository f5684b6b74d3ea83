#pragma once
// What one tile's run folder (tiles/NNNN/speiKK/) holds, and whether those are
// good results: the one rule that run's done check, run-tile's exit status,
// merge, export and plot all go by, so that what run calls done the others
// accept, and a run again always mends what they refuse.
#include <optional>
#include <string>
#include <vector>

#include "common/result_table.h"
#include "common/workdir.h"

namespace tgrid {

// What a tile run leaves in status.txt for the check.
struct tile_record {
  std::optional<int> exit_status;  // tarnovex's exit status, when it ended by itself
  std::optional<int> signal;       // the signal that killed it
  std::string start_failure;       // why tarnovex could not be started ("" when it was)
  std::string reference;           // "FIRST:LAST", or "" for each cell's whole record
  fs::path tarnovex, spei;
};

// Writes status.txt into the tile's run folder, with the size and checksum of
// the result table and cell index standing there now, so that results
// changed afterwards (a run by hand, an edit) are not taken for this run's.
void write_tile_record(const workdir& w, int tile, int interval, const tile_record& record);

struct tile_block_shape {
  std::string header;  // the header line, without its line feed
  int first_year = 0, years = 0;
};

struct tile_results {
  int tile = 0, interval = 0;
  // Nothing of a run there: no status.txt and no result table or cell index.
  bool not_run = false;
  // No result table or no cell index (merge and export name these tiles apart).
  bool no_results = false;
  // status.txt stands there; false for a tile run by hand, whose reference
  // period is then taken as each cell's whole record (tarnovex's own default).
  bool recorded = false;
  std::optional<int> exit_status, signal;
  std::string start_failure;
  std::string reference;  // "FIRST:LAST", or "" for the whole record
  std::string tarnovex, spei;
  long processed = -1;  // the transcript's count of processed cells, -1 when absent
  long cells = 0;       // the tile's cells in the manifest
  std::vector<tile_block_shape> blocks;
  long index_lines = 0;  // lines of the cell index after its heading
  // Every way these results fall short, each naming the file; empty = good.
  std::vector<std::string> problems;

  bool good() const { return problems.empty(); }
  // The reference period as status.txt writes it: "1961:1990" or "whole record".
  std::string reference_label() const { return reference.empty() ? "whole record" : reference; }
};

// Reads the work directory's workdir.txt and manifest for one tile.
tile_results check_tile_results(const workdir& w, int tile, int interval);
// The same, with those already read (for checking every tile in turn).
tile_results check_tile_results(const workdir& w, const workdir_info& info, const manifest& m,
                                int tile, int interval);

// What is wrong with a result table (read as `blocks`) held against the
// manifest's cells it should hold: a cut last line, another number of blocks,
// a header line other than tarnovex writes for the cell's coordinates, or
// other years than the work directory's; "" when nothing is.
std::string table_problem(const workdir& w, const workdir_info& info, const fs::path& table,
                          const std::vector<result_block>& blocks,
                          const std::vector<const manifest_row*>& cells, int interval);

// Tiles of one interval that were fitted on differing reference periods:
// "" when all agree (or there are none), else a message naming them.
std::string reference_mismatch(const std::vector<tile_results>& tiles);

// What merge and export hold while they read the tiles' results: the work
// directory's lock, shared (run holds it alone while it works), and each
// tile's run lock at the interval (run-tile holds it while it runs).
// input_error naming the work directory or tile when a run is working.
std::vector<held_lock> lock_for_reading(const workdir& w, int tiles, int interval,
                                        const std::string& command);

// input_error when tiles/ or the tile's folder is a symbolic link: a work
// directory's folders must be its own, never followed elsewhere.
void refuse_links(const workdir& w, int tile);

// The tile's run folder at this interval made empty for a new run, whichever
// engine runs it; input_error when it cannot be.
fs::path fresh_run_folder(const workdir& w, int tile, int interval);

}  // namespace tgrid
