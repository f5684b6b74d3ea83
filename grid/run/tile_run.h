#pragma once
// One tile's tarnovex run at one interval, and the rule that says whether it
// is done; shared by run, run-tile and their tests.
#include <optional>
#include <string>
#include <utility>

#include "common/tile_check.h"
#include "common/workdir.h"

namespace tgrid {

struct programs {
  fs::path tgrid, tarnovex, spei;
};

// --tarnovex / --spei when given, else beside tarnovex-grid (or where the
// build tree puts it), else on PATH; input_error when none is found.
programs find_programs(const std::optional<std::string>& tarnovex,
                       const std::optional<std::string>& spei);

// "1961:1990" for a period, "" for the whole record.
std::string reference_text(const std::optional<std::pair<int, int>>& reference);

// The console answers of tarnovex's dialogue for this work directory's tiles:
// the interval, each grid's name, its source (the CRU-UEA preset, or
// "Other?" with the preview left at once and the row format typed) and no
// header lines. input_error when a format does not fit tarnovex's 40 columns.
std::string dialogue_answers(const keyvalues& info, const fs::path& info_file, int interval);

// Runs tarnovex for one tile in a fresh run folder, waiting for any other run
// of the same tile and interval to end first, and records the run
// (write_tile_record). With a scratch folder, tarnovex works there
// (its many small work files kept off a shared file system) and its result
// files are copied into the run folder. Returns tarnovex's wait status.
// A failure before tarnovex started (the run folder, the scratch folder, the
// copy of spei, the exec itself) is recorded in status.txt and thrown as
// input_error. Links at tiles/ or tiles/NNNN are refused; one at the run
// folder is replaced. SIGTERM, SIGINT and SIGHUP are passed on to tarnovex.
int run_tile(const workdir& w, int tile, int interval, const std::string& reference,
             const programs& progs, const std::string& answers, const fs::path& scratch = {});

// Where tarnovex works with --scratch: one folder per work directory, tile and
// interval, cleared under the run's lock when it starts and removed at its end.
fs::path scratch_folder(const workdir& w, const fs::path& scratch, int tile, int interval);

// The signal that stopped the last run_tile (0 when none): run-tile ends by
// it once everything is cleared up.
int interrupting_signal();

// Why run must run the tile (again), or nullopt when it is done: its results
// are good by check_tile_results and were fitted on `reference`.
std::optional<std::string> reason_to_run(const tile_results& r, const std::string& reference);

// The last `lines` lines of the tile's transcript, each indented.
std::string transcript_tail(const workdir& w, int tile, int interval, int lines);

}  // namespace tgrid
