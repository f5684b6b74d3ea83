#pragma once
// Calculator output reader and result files.

#include <cstdint>
#include <vector>

#include "calc/calc.h"
#include "records/field.h"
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
