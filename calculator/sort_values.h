#pragma once

#include <span>

namespace spei {

// Sorts ascending, as std::sort does, for values without NaN. Where several
// values compare equal their order is unspecified (+0.0 and -0.0 among them).
void sort_values(std::span<double> values);

}  // namespace spei
