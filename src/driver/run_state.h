#pragma once
// The process-wide state of one run, owned by main and handed to each phase.

#include <cstdint>

#include "calc/runs.h"
#include "input/dialogue.h"
#include "input/grid.h"
#include "records/field.h"
#include "records/unit.h"
#include "results/reader.h"

struct run_state {
  units io;
  text_field cmdline{400};  // the one command buffer
  std::int32_t interval = 0;
  float missing = 0.0f;
  dialogue_state dlg;
  gridstore tgrid;
  gridstore pgrid;
  run_tables runs;
  result_state res;
  int lockfd = -1;  // the working directory, locked for the whole run
};
