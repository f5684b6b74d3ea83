#pragma once
// One cell's every scale for spei --save-fit / --fit: as the engine's
// compute_cell, with a flag for every month, and the fits either kept (a
// fit made here) or taken from the fit file (no fitting at all).
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "flags.h"
#include "monitor/fit_file.h"
#include "reference.h"
#include "series.h"
#include "station_file.h"

namespace tgrid::monitor {

using scale_done_fn =
    std::function<void(std::size_t, const spei::spei_series&, std::span<const spei::value_flag>)>;

// Fitted on the record (the reference period's months when given), the heat
// index from the record: the index of compute_cell bit for bit. The fits go
// to `keep` when it is given. False with spei's message when spei would
// refuse the cell.
bool fit_cell(const spei::station& s, std::span<const int> scales,
              const spei::reference_period& reference, spei::spei_series& series,
              std::vector<spei::value_flag>& flags, cell_fit* keep, const scale_done_fn& scale_done,
              std::string& error);

// From a stored fit (its scales in the order of `scales`): PET with its heat
// index and exponent, and each scale's index without fitting.
void apply_cell(const spei::station& s, std::span<const int> scales, const cell_fit& stored,
                spei::spei_series& series, std::vector<spei::value_flag>& flags,
                const scale_done_fn& scale_done);

}  // namespace tgrid::monitor
