/*
 * Takes the format width and the per-interval file names from tarnovex's own dialogue_state and
 * resultnames, so they follow its definitions; names are trimmed of their padding.
 */
#include "common/tarnovex_contract.h"

#include "input/dialogue.h"
#include "results/files.h"

namespace tgrid {

const std::size_t tarnovex_format_width = dialogue_state{}.readfmt.size();

namespace {
result_state names(int interval) {
  result_state res;
  resultnames(interval, res);
  return res;
}
}  // namespace

std::string result_table_name(int interval) {
  return std::string(names(interval).tsfname.trimmed());
}

std::string cell_index_name(int interval) { return std::string(names(interval).yxname.trimmed()); }

}  // namespace tgrid
