#pragma once
// A tile's run computed in process: tarnovex's reading of the tile grids and
// its pairing of cells, the calculator through the same code (cell_chain.h),
// and the result table and cell index written as tarnovex writes them, with
// no tarnovex, no spei and no shell.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/workdir.h"
#include "engine/cell_chain.h"

namespace tgrid::engine {

// The row format tarnovex's dialogue takes for a grid of the work directory:
// a preset's own format, or the one typed.
std::string tile_row_format(const std::string& format_key, bool precipitation);

// One tile's runs at one or more intervals in three stages, so that its
// cells can be computed on many threads at once and each cell's PET and
// balance serve every interval: the constructor takes the tile's run lock of
// each interval, makes each run folder fresh, reads the tile grids once and
// pairs their cells; compute_chunk computes one chunk of the cells (any
// chunks on any threads, each with a workspace of its own); finish writes,
// for each interval, what tarnovex would have written had it taken the cells
// in order, stopping at the first that fails.
class direct_tile {
 public:
  // input_error when the tile's folders are links or a run folder cannot be
  // made fresh; a run that ends while reading the grids leaves no chunks.
  direct_tile(const workdir& w, int tile, const std::vector<int>& intervals,
              const std::string& reference);
  ~direct_tile();
  direct_tile(const direct_tile&) = delete;
  direct_tile& operator=(const direct_tile&) = delete;

  std::size_t chunks() const { return chunks_.size(); }
  // Computes the chunk, then writes it and those after it that are done,
  // when every chunk before it is written.
  void compute_chunk(std::size_t chunk, cell_workspace& cw);
  // Once every chunk is computed: the end of each interval's table and
  // index, its transcript and status.txt; returns the highest exit status
  // (0 when every run ended normally, the reasons in the transcripts).
  int finish();

 private:
  struct pair_at {
    std::int32_t t = 0, p = 0;
    std::size_t transcript_at = 0;  // the transcript's length when tarnovex reached the pair
  };
  struct chunk_out {
    std::string table, index;  // the blocks and index lines of the cells done
    std::size_t done = 0;      // cells computed before the first that failed
    std::string error;         // that cell's message, when spei refused it
    std::exception_ptr ended;  // or the end of the run it met
    bool stopped() const { return !error.empty() || ended; }
  };
  struct chunk {
    std::size_t first = 0, count = 0;
    std::vector<chunk_out> out;  // one per interval
  };
  // What one interval's run writes, in the order of the chunks.
  struct run_state {
    int interval = 0;
    held_lock lock;
    std::unique_ptr<::units> io;
    std::size_t written = 0;  // chunks written whole
    std::int32_t processed = 0;
    bool opened = false, open_failed = false;
    bool stopped = false;           // at a chunk that failed, or a failed write
    std::exception_ptr write_ended;  // that write's end of the run
  };
  struct grids;

  void compute_cell_runs(chunk& c, std::size_t k, cell_workspace& cw, std::string& block,
                         std::string& line);
  void open_files(run_state& r);
  void write_ready(std::size_t run);  // by the one thread writing
  bool ready() const;
  int finish_run(std::size_t run);

  const workdir& w_;
  int tile_;
  std::string reference_text_;
  std::vector<run_state> runs_;
  std::string transcript_;        // the console while the grids were read and paired
  std::size_t before_pairs_ = 0;  // its length when the grids were read
  std::unique_ptr<grids> grids_;
  std::vector<pair_at> pairs_;
  std::vector<chunk> chunks_;
  std::exception_ptr ended_;  // an end of the run while the grids were read
  std::vector<std::atomic<bool>> complete_;  // chunks computed
  std::mutex write_mutex_;  // who writes the runs' files
  std::condition_variable written_;
  bool writing_ = false;
};

// Runs tile `tile` at `interval` in a fresh run folder, leaving the result
// table, the cell index, a transcript and status.txt as a tarnovex run does.
// `reference` is "" or "FIRST:LAST". Returns 0, or 1 when the run failed (its
// reason in the transcript).
int run_tile_direct(const workdir& w, int tile, int interval, const std::string& reference);

}  // namespace tgrid::engine
