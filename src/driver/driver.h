#pragma once
// The run driver: the start-up dialogue, the order of the phases and the
// final summary.

#include "driver/run_state.h"

// Screen clear and directory listing, banner and help text, the interval;
// then `exists` and `missing` are set.
void startup(run_state& st);

// Closes the result files, writes the summary, removes the work files and
// ends the run through stop(0).
[[noreturn]] void finish(run_state& st);

// The whole run, from startup to finish; always ends by throwing run_end.
[[noreturn]] void run(run_state& st);
