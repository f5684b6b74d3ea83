/*
 * Learns from a dataset's creation property list how its chunks are shaped and filtered, and
 * undoes those filters on a raw chunk in memory. The pipeline places that read_chunk_storage
 * records are the bit numbers decode_chunk tests in a chunk's mask, so the description must be
 * read first. Decoding runs against the pipeline: inflate, then unshuffle.
 */
#include "export/stored_chunk.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "export/shuffle.h"

namespace tgrid::exporter {

std::size_t chunk_storage::chunk_bytes() const {
  std::size_t n = elem;
  for (hsize_t c : chunk) n *= static_cast<std::size_t>(c);
  return n;
}

bool read_chunk_storage(hid_t d, chunk_storage& s) {
  const hid_t dcpl = H5Dget_create_plist(d), type = H5Dget_type(d), space = H5Dget_space(d);
  const int rank = space >= 0 ? H5Sget_simple_extent_ndims(space) : -1;
  s = chunk_storage{};
  s.dims.assign(static_cast<std::size_t>(std::max(rank, 0)), 0);
  s.chunk.assign(s.dims.size(), 0);
  // The tests run left to right and stop at the first failure, so the chunk and extent calls see a
  // positive rank and vectors of that length.
  bool ok = rank > 0 && dcpl >= 0 && type >= 0 && H5Pget_layout(dcpl) == H5D_CHUNKED &&
            H5Pget_chunk(dcpl, rank, s.chunk.data()) == rank &&
            H5Sget_simple_extent_dims(space, s.dims.data(), nullptr) == rank;
  const int filters = ok ? H5Pget_nfilters(dcpl) : 0;
  for (int k = 0; ok && k < filters; ++k) {
    unsigned flags = 0, cd[8] = {};
    std::size_t ncd = 8;
    const H5Z_filter_t id =
        H5Pget_filter2(dcpl, static_cast<unsigned>(k), &flags, &ncd, cd, 0, nullptr, nullptr);
    // Shuffle is accepted in first place alone, because decode_chunk inflates before it
    // unshuffles; a second deflate is refused too.
    if (id == H5Z_FILTER_SHUFFLE && k == 0)
      s.shuffle_at = k;
    else if (id == H5Z_FILTER_DEFLATE && ncd > 0 && s.deflate_at < 0)
      s.deflate_at = k, s.level = static_cast<int>(cd[0]);
    else
      ok = false;
  }
  if (ok) s.elem = H5Tget_size(type);
  for (hid_t h : {dcpl, type, space})
    if (h >= 0) H5Idec_ref(h);
  return ok;
}

bool decode_chunk(const chunk_storage& s, const std::vector<char>& stored, std::uint32_t mask,
                  char* out) {
  const std::size_t bytes = s.chunk_bytes();
  // A filter's bit in the mask: skipped for this chunk.
  std::vector<char> plain;
  const std::vector<char>* raw = &stored;
  if (s.deflate_at >= 0 && !(mask & (1u << s.deflate_at))) {
    plain.resize(bytes);
    // Goes in as the room in plain and comes back as the length inflated; a stream that ends short
    // is refused.
    uLongf n = bytes;
    if (uncompress(reinterpret_cast<Bytef*>(plain.data()), &n,
                   reinterpret_cast<const Bytef*>(stored.data()), stored.size()) != Z_OK ||
        n != bytes)
      return false;
    raw = &plain;
  }
  if (raw->size() != bytes) return false;
  if (s.shuffle_at >= 0 && s.elem > 1 && !(mask & (1u << s.shuffle_at)))
    unshuffle(raw->data(), out, bytes, s.elem);
  else
    std::memcpy(out, raw->data(), bytes);
  return true;
}

}  // namespace tgrid::exporter
