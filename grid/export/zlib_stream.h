#pragma once
// A zlib stream (RFC 1950), what HDF5's deflate filter reads back. At level
// 1, the level of every file this program writes, the stream is
// run_deflate's (run_deflate.h). At other levels it is libdeflate's; after
// the shuffle the low bytes of the floats come first and are close to
// random: deflate cannot shrink them and spends most of its time trying.
// Such a leading run is written as stored blocks, the rest deflated behind
// it, in the same stream.
#include <cstddef>
#include <vector>

struct libdeflate_compressor;

namespace tgrid::exporter {

// How many leading bytes of `data` look incompressible, in whole windows of
// 16 KiB: a window whose byte histogram carries more than 7.95 bits a byte.
std::size_t incompressible_prefix(const std::byte* data, std::size_t n);

// `data` compressed into `out` (resized) at `level`; false when the library
// failed. `c` is a libdeflate compressor of that level. `segment`: the
// length of the parts that differ in kind (the planes of a shuffled chunk),
// 0 when there are none.
bool zlib_stream(libdeflate_compressor* c, unsigned level, const std::byte* data, std::size_t n,
                 std::vector<std::byte>& out, std::size_t segment = 0);

// The same with a compressor of the calling thread's, made once for it.
bool zlib_stream(unsigned level, const std::byte* data, std::size_t n, std::vector<std::byte>& out,
                 std::size_t segment = 0);

}  // namespace tgrid::exporter
