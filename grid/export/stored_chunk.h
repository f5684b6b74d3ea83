#pragma once
// A chunked HDF5 dataset's chunks as stored: their shape and the filters
// this program writes and reads itself (shuffle first, then deflate, or
// fewer), and a chunk read raw (H5Dread_chunk) decoded as HDF5 would.
#include <hdf5.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tgrid::exporter {

struct chunk_storage {
  std::vector<hsize_t> dims, chunk;
  std::size_t elem = 0;   // bytes of a stored element
  int shuffle_at = -1;    // the filters' places in the pipeline, -1 without
  int deflate_at = -1;
  int level = -1;         // deflate's
  std::size_t chunk_bytes() const;
};

// False where the dataset is not chunked or its pipeline holds another filter.
bool read_chunk_storage(hid_t dataset, chunk_storage& out);

// `stored` (a chunk as H5Dread_chunk gives it, `mask` its filters skipped)
// inflated and unshuffled into `out`, s.chunk_bytes() bytes; false where
// zlib fails or the sizes do not agree.
bool decode_chunk(const chunk_storage& s, const std::vector<char>& stored, std::uint32_t mask,
                  char* out);

}  // namespace tgrid::exporter
