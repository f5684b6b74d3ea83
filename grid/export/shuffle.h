#pragma once
// HDF5's shuffle filter: byte j of every element together, for each j (the
// bytes past the last whole element kept at the end), and its inverse.
#include <cstddef>

namespace tgrid::exporter {

void shuffle(const void* in, void* out, std::size_t bytes, std::size_t size);
void unshuffle(const void* in, void* out, std::size_t bytes, std::size_t size);

}  // namespace tgrid::exporter
