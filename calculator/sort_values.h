#pragma once

#include <span>

namespace spei {

// Sorts ascending, as std::sort does, for values without NaN. Where several
// values compare equal their order is unspecified (+0.0 and -0.0 among them).
void sort_values(std::span<double> values);

// The two ways it takes, each giving that order.
namespace sort_detail {
// Where the processor has AVX-512: lengths 8 to 256 without a zero (whose
// two signs the network could not keep apart) or NaN. False, with the
// values untouched, everywhere else.
bool network_sort(std::span<double> values);
bool network_available();
// Any length.
void merge_sort(std::span<double> values);
}  // namespace sort_detail

}  // namespace spei
