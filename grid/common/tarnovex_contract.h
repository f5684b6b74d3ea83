#pragma once
// What tarnovex-grid relies on in tarnovex's behaviour, in one place: taken
// from tarnovex's own sources where they define it, named here where tarnovex
// only prints it. tests/grid/common/tarnovex_contract_test.cc holds each item
// against the real program's output.
#include <cstddef>
#include <string>

#include "input/grid.h"

namespace tgrid {

// The cells one run of tarnovex takes, and the years of one cell.
inline constexpr int tarnovex_max_cells = maxcells;
inline constexpr int tarnovex_max_years = maxmonths / 12;
// The longest row format tarnovex's "Other?" prompt keeps.
extern const std::size_t tarnovex_format_width;

// The result table and cell index tarnovex names for an interval:
// "SPEIgrid__3.TSF", "SPEIgrid_12.yx".
std::string result_table_name(int interval);
std::string cell_index_name(int interval);

// The transcript's line that counts the cells run, followed by the count.
inline constexpr const char* processed_count_text = "Number of Grid Cell processed are :";
// The cell index's first line, as tarnovex writes it.
inline constexpr const char* cell_index_heading = " #Lon.\tLat\tVar\tRFMT";

}  // namespace tgrid
