#pragma once
// What the engine's bands carry for spei --save-fit / --fit / --append: the
// stored fits to apply or the fits made to keep, and the flags of the values.
#include <functional>

#include "monitor/fit_file.h"

namespace tgrid::engine {
struct band;
}

namespace tgrid::monitor {

struct monitor_job {
  const fit_reader* stored = nullptr;  // compute from these fits, fitting nothing
  bool keep_fits = false;              // keep each cell's fits in its band
  // Each band once its last cell is computed, on the thread that computed
  // it, in any order: what needs no order (packing the values to write).
  std::function<void(const engine::band&)> band_computed;
  // Each band once computed, in increasing order, on the thread that reads.
  std::function<void(const engine::band&)> band_done;
};

}  // namespace tgrid::monitor
