#pragma once
// The result files: the result table and the cell index.

#include <cstdint>

#include "calc/runs.h"
#include "records/compiled_format.h"
#include "records/field.h"
#include "records/unit.h"
#include "results/reader.h"

// The result phase: returns with the result table open on unit 69 and the
// cell index on unit 70.
void writeresults(units& io, text_field& cmdline, text_field& readfmt, std::int32_t interval,
                  float missing, const run_tables& runs, result_state& res);

// `tsfname` and `yxname` from the interval.
void resultnames(std::int32_t interval, result_state& res);

// One cell's rows of the result table: a row per year of `res`, in `rowfmt`.
void write_result_rows(output_unit& out, const format& rowfmt, const result_state& res);
