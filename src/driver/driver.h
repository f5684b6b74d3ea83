#pragma once
// The run driver: the start-up dialogue, the order of the phases and the
// final summary.

#include "driver/run_state.h"

// Takes the lock on the working directory for the life of the process; when
// another run holds it, one console line and the end of the run (status 1)
// before anything is shown or written.
void lockdir(run_state& st);

// Screen clear and directory listing, banner and help text, the interval
// (one outside 1 to 99 ends the run, status 1); then `exists` and `missing`
// are set.
void startup(run_state& st);

// Closes the result files, writes the summary, removes the work files of
// the runs and ends the run through stop(0).
[[noreturn]] void finish(run_state& st);

// The whole run, from startup to finish; always ends by throwing run_end.
[[noreturn]] void run(run_state& st);
