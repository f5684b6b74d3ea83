#pragma once
// Cell matching: one station file and one calculator run per pair of cells.

#include <cstdint>
#include <functional>

#include "calc/runs.h"
#include "input/grid.h"
#include "records/field.h"
#include "records/unit.h"

// Pairs every temperature cell with the precipitation cells at exactly its
// coordinates; one station file and one calculator run per pair.
void matchcells(units& io, text_field& cmdline, text_field& answer, const gridstore& tgrid,
                const gridstore& pgrid, std::int32_t interval, run_tables& runs);

// The pairing of matchcells with its messages: `pair(t, p)` for every pair
// that gets a calculator run, in the order of the runs.
void paircells(units& io, const gridstore& tgrid, const gridstore& pgrid,
               const std::function<void(std::int32_t, std::int32_t)>& pair);
