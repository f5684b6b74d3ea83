#pragma once
// run and run-tile as library functions: every tile of a work directory on
// GNU Parallel (this machine or several) or as a Slurm job array, and one
// tile, what each of those jobs runs.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/cli.h"
#include "common/workdir.h"
#include "run/tile_run.h"

namespace tgrid {

// What every tile job is given: the same for run and run-tile.
struct tile_job_options {
  fs::path workdir;
  std::optional<std::pair<int, int>> reference;
  std::optional<std::string> tarnovex, spei;  // found beside tarnovex-grid or on PATH when unset
  std::optional<fs::path> scratch;
  bool direct = false;  // --engine direct: each tile computed in process
};

enum class scheduler { parallel, slurm, slurm_script };

struct run_options {
  tile_job_options job;
  std::vector<int> intervals;
  scheduler on = scheduler::parallel;
  std::optional<long> jobs;  // GNU Parallel's
  std::optional<fs::path> sshloginfile;
  std::optional<std::string> partition, time;  // Slurm's
  std::optional<long> max_running;
  bool progress = false;  // Parallel's bar and a line per interval, for a terminal
};

struct tile_failure {
  int tile = 0;
  std::string why;
};

struct interval_result {
  int interval = 0;
  int tiles = 0;
  int started = 0;  // tiles given to Parallel or Slurm this time
  std::vector<tile_failure> failed;
  double seconds = 0;
  std::vector<std::string> problems;  // not of a tile: runKK.txt unwritten, sbatch's status
};

struct run_summary {
  std::vector<interval_result> intervals;
  // --slurm-script: the command that submits each script, and what to run after.
  std::vector<std::string> submit;
  std::vector<std::string> notes;  // intervals with nothing to submit
  bool ok() const;
};

// From the command line; usage_error for a bad one.
run_options run_options_from(const parsed_args& args);
// Runs (or, for slurm_script, writes) what is not done; input_error before
// anything is written when the work directory, a program or a value is wrong.
run_summary run_workdir(const run_options& options);
// "tarnovex-grid run: interval 3: 9 of 9 tiles done, 0 failed, 12.3 s; ..."
std::string summary_line(const run_summary& summary);

struct run_tile_options {
  tile_job_options job;
  int tile = 0;
  int interval = 0;
  bool quiet = false;
};
run_tile_options run_tile_options_from(const parsed_args& args);
// Runs the tile; "" when it is done afterwards, else why not.
std::string run_one_tile(const run_tile_options& options);

// The arguments of one tile's job, starting with tarnovex-grid itself:
// run-tile WORKDIR TILE --interval K, the programs found and the options of
// `job` (its paths absolute).
std::vector<std::string> tile_command(const programs& progs, const tile_job_options& job,
                                      const std::string& tile, int interval);

}  // namespace tgrid
