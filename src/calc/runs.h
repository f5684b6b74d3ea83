#pragma once
// Work-file names, calculator runs and the kept header records of the runs.

#include <cstdint>
#include <string>
#include <vector>

#include "records/field.h"
#include "records/unit.h"

struct run_tables {
  std::int32_t seqno = 0;            // sequence number of the next run
  text_field inname{12};             // station file name of the current run
  std::vector<text_field> innames;   // entry k-1: station file name of run k (12 chars)
  std::vector<text_field> outnames;  // entry k-1: output file name of run k (13 chars)
  std::vector<std::int32_t> statuses;  // entry k-1: exit status of run k as the shell gave it
  std::vector<text_field> headers;   // entry k-1: header record of run k (80 chars)
  std::int32_t nruns = 0;
};

// Work-file names stay unique up to this many runs (five digits).
constexpr std::int32_t maxruns = 99999;

// Names the work files of run `runs.seqno`: `inname` and its entries of
// `innames` and `outnames`. Past `maxruns` the run ends (status 1) before
// anything is written.
void worknames(units& io, run_tables& runs);

// Runs the calculator for run `runs.seqno` through the shell and keeps its
// status. Any file left under the run's output name is removed first, so
// that only this run can have written what the result phase reads.
void runspei(units& io, text_field& cmdline, std::int32_t interval, run_tables& runs);

// Removes whatever stands at the name (a file, or a link, not followed), so
// that the name is made afresh; one that cannot be removed ends the run
// (status 1). Nothing at the name is fine.
void removestale(units& io, const std::string& path);

// Removes the work files of runs 1 to `nruns`, each by its name; a name that
// cannot be removed gets a console line and the rest are still removed.
void removework(units& io, const run_tables& runs);

// Keeps the header record of run `runs.seqno`.
void cellheader(float lon, float lat, std::int32_t interval, run_tables& runs);
