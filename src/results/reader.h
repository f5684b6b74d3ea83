#pragma once
// The calculator output reader: each run's output checked, copied through
// awk into tmp.spei and read into the month buffer.

#include <cstdint>
#include <vector>

#include "calc/runs.h"
#include "records/field.h"
#include "records/unit.h"

constexpr std::int32_t maxpos = 1800;  // months of `monthbuf`

struct result_state {
  std::vector<float> monthbuf = std::vector<float>(maxpos);  // positions 1..1800 at [0..1799]
  std::int32_t startyear = 0;
  std::int32_t startmonth = 0;
  std::int32_t lastpos = 0;
  std::int32_t nyears = 0;
  std::int32_t linecount = 0;
  text_field tsfname{30};
  text_field yxname{30};
};

// Run k (1-based): refills `monthbuf` with `missing`, ends the run (status 1)
// when the calculator left no output or its run failed, counts the output's
// lines, copies it through awk into tmp.spei, ends the run (status 1) when
// the copy is not whole, and opens it on unit 21.
void copyresult(units& io, text_field& cmdline, float missing, const run_tables& runs,
                std::int32_t k, result_state& res);

// The awk command that copies `outname` into tmp.spei, built in `cmdline`.
void copycommand(text_field& cmdline, const text_field& outname, std::int32_t linecount);

// Reads tmp.spei into the start, `monthbuf`, `lastpos` and `nyears`, then
// closes and deletes it. A start month outside 1..12 or values past
// position 1800 end the run (status 1) with a message naming `outname`.
void readresult(units& io, const text_field& outname, float missing, result_state& res);
