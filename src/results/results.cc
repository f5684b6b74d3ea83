/*
 * The result phase's entry point, returning at once with its arguments untouched.
 */
#include "results/results.h"

void writeresults(units&, text_field&, text_field&, std::int32_t, float, const run_tables&,
                  result_state&) {}
