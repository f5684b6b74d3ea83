/*
 * Treats the whole elements as a matrix of bytes, n rows by size columns, and transposes it in
 * shuffle and back in unshuffle; the two buffers must not overlap and size must not be 0, since
 * both divide by it.
 */
#include "export/shuffle.h"

#include <cstring>

namespace tgrid::exporter {

void shuffle(const void* from, void* to, std::size_t bytes, std::size_t size) {
  const auto* in = static_cast<const unsigned char*>(from);
  auto* out = static_cast<unsigned char*>(to);
  const std::size_t n = bytes / size;
  // Four-byte elements fill their four planes in one pass over the input; the general branch gives
  // the same bytes with one pass per plane.
  if (size == 4) {
    unsigned char *o0 = out, *o1 = out + n, *o2 = out + 2 * n, *o3 = out + 3 * n;
    for (std::size_t i = 0; i < n; ++i) {
      o0[i] = in[4 * i];
      o1[i] = in[4 * i + 1];
      o2[i] = in[4 * i + 2];
      o3[i] = in[4 * i + 3];
    }
  } else {
    for (std::size_t j = 0; j < size; ++j) {
      unsigned char* o = out + j * n;
      for (std::size_t i = 0; i < n; ++i) o[i] = in[i * size + j];
    }
  }
  std::memcpy(out + n * size, in + n * size, bytes - n * size);
}

void unshuffle(const void* from, void* to, std::size_t bytes, std::size_t size) {
  const auto* in = static_cast<const unsigned char*>(from);
  auto* out = static_cast<unsigned char*>(to);
  const std::size_t n = bytes / size;
  for (std::size_t j = 0; j < size; ++j)
    for (std::size_t i = 0; i < n; ++i) out[i * size + j] = in[j * n + i];
  std::memcpy(out + n * size, in + n * size, bytes - n * size);
}

}  // namespace tgrid::exporter
