#pragma once
// Cell matching, station files, work-file names and calculator runs.

#include <cstdint>
#include <vector>

#include "input/grid.h"
#include "records/field.h"
#include "records/unit.h"

struct run_tables {
  std::int32_t seqno = 0;            // sequence number of the next run
  text_field inname{12};             // station file name of the current run
  std::vector<text_field> outnames;  // entry k-1: output file name of run k (13 chars)
  std::vector<text_field> headers;   // entry k-1: header record of run k (80 chars)
  std::int32_t nruns = 0;
};

// Pairs every temperature cell with the precipitation cells at exactly its
// coordinates; one station file and one calculator run per pair.
void matchcells(units& io, text_field& cmdline, text_field& answer, const gridstore& tgrid,
                const gridstore& pgrid, std::int32_t interval, run_tables& runs);
