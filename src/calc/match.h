#pragma once
// Cell matching: one station file and one calculator run per pair of cells.

#include <cstdint>

#include "calc/runs.h"
#include "input/grid.h"
#include "records/field.h"
#include "records/unit.h"

// Pairs every temperature cell with the precipitation cells at exactly its
// coordinates; one station file and one calculator run per pair.
void matchcells(units& io, text_field& cmdline, text_field& answer, const gridstore& tgrid,
                const gridstore& pgrid, std::int32_t interval, run_tables& runs);
