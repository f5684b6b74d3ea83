/*
 * Matches no cells: only the run count is set, to zero.
 */
#include "calc/calc.h"

void matchcells(units&, text_field&, text_field&, const gridstore&, const gridstore&,
                std::int32_t, run_tables& runs) {
  runs.nruns = 0;
}
