#pragma once
// Calculator output reader and result files.

#include <cstdint>
#include <vector>

#include "calc/calc.h"
#include "records/field.h"
#include "records/format.h"
#include "records/unit.h"

struct result_state {
  std::vector<float> monthbuf = std::vector<float>(1800);  // positions 1..1800 at [0..1799]
  std::int32_t startyear = 0;
  std::int32_t startmonth = 0;
  std::int32_t lastpos = 0;
  std::int32_t nyears = 0;
  std::int32_t linecount = 0;
  text_field tsfname{30};
  text_field yxname{30};
};

// The result phase: returns with the result table open on unit 69 and the
// cell index on unit 70.
void writeresults(units& io, text_field& cmdline, text_field& readfmt, std::int32_t interval,
                  float missing, const run_tables& runs, result_state& res);

constexpr std::int32_t maxpos = 1800;  // months of `monthbuf`

// The constant formats of the phase, translated once.
struct result_work {
  format i4 = compile("(i4)");
  format i1 = compile("(i1)");
  format i2 = compile("(i2)");
  format start = compile("(i4,1x,i2)");
  format notfound = compile("(/1x,'** Warning file ',a,' not found')");
  format notfound2 = compile("(1x,'This probably means the spei executable program')");
  format notfound3 = compile("(1x,'is not in this directory. Find it and put it')");
  format notfound4 = compile("(1x,'here and try again. Program Terminating')");
  format badmonth = compile("(/1x,'** Error file ',a,' gives the start month ',i0,', not 1 to 12')");
  format toolong = compile("(/1x,'** Error file ',a,' holds more values than fit into ',i0,' months')");
  format terminating = compile("(1x,'Program Terminating')");
  format created = compile("(/1x,'New OUTPUT files created are : ',/)");
  format name1 = compile("(4x,'[1] ',a)");
  format name2 = compile("(4x,'[2] ',a)");
};

// Run k (1-based): refills `monthbuf` with `missing`, ends the run (status 1)
// when the calculator left no output, counts the output's lines, copies it
// through awk into tmp.spei and opens that on unit 21.
void copyresult(units& io, text_field& cmdline, float missing, const run_tables& runs,
                std::int32_t k, result_state& res, const result_work& w);

// The awk command that copies `outname` into tmp.spei, built in `cmdline`.
void copycommand(text_field& cmdline, const text_field& outname, std::int32_t linecount,
                 const result_work& w);

// Reads tmp.spei into the start, `monthbuf`, `lastpos` and `nyears`, then
// closes and deletes it. A start month outside 1..12 or values past
// position 1800 end the run (status 1) with a message naming `outname`.
void readresult(units& io, const text_field& outname, float missing, result_state& res,
                const result_work& w);

// `tsfname` and `yxname` from the interval.
void resultnames(std::int32_t interval, result_state& res, const result_work& w);
