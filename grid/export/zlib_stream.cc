#include "export/zlib_stream.h"

#include "export/run_deflate.h"

#include <libdeflate.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace tgrid::exporter {

namespace {

constexpr std::size_t window = 16384;
constexpr std::size_t stored_max = 65535;  // the most a stored block holds

bool looks_random(const std::byte* p) {
  std::array<std::uint32_t, 256> count{};
  for (std::size_t i = 0; i < window; ++i) ++count[static_cast<unsigned char>(p[i])];
  // Bits a byte of the histogram's entropy; uniform bytes give ~7.99 here.
  double sum = 0;
  for (std::uint32_t k : count)
    if (k) sum += k * std::log2(static_cast<double>(k));
  const double bits = std::log2(static_cast<double>(window)) - sum / window;
  return bits > 7.95;
}

// RFC 1950's two header bytes, with the level hint libdeflate gives.
std::array<std::byte, 2> zlib_header(unsigned level) {
  const unsigned hint = level < 2 ? 0 : level < 6 ? 1 : level < 8 ? 2 : 3;
  unsigned h = (0x78u << 8) | (hint << 6);
  h += 31 - h % 31;
  return {std::byte(h >> 8), std::byte(h & 0xff)};
}

}  // namespace

std::size_t incompressible_prefix(const std::byte* data, std::size_t n) {
  std::size_t k = 0;
  while (n - k >= window && looks_random(data + k)) k += window;
  return k;
}

namespace {

// RFC 1950's frame around the deflate stream that `body` writes at its
// argument in at most `bound` bytes and returns the length of (0: failed):
// the two header bytes, and the Adler-32 of `data` after it. False when
// the body failed.
template <class Body>
bool framed(unsigned level, const std::byte* data, std::size_t n, std::size_t bound,
            std::vector<std::byte>& out, Body body) {
  out.resize(2 + bound + 4);
  std::byte* o = out.data();
  const auto header = zlib_header(level);
  *o++ = header[0];
  *o++ = header[1];
  const std::size_t m = body(o);
  if (m == 0) return false;
  o += m;
  const std::uint32_t sum = libdeflate_adler32(1, data, n);
  for (int s = 24; s >= 0; s -= 8) *o++ = std::byte((sum >> s) & 0xff);
  out.resize(static_cast<std::size_t>(o - out.data()));
  return true;
}

}  // namespace

bool zlib_stream(libdeflate_compressor* c, unsigned level, const std::byte* data, std::size_t n,
                 std::vector<std::byte>& out, std::size_t segment) {
  if (level == 1)
    return framed(level, data, n, run_deflate_bound(n), out,
                  [&](std::byte* o) { return run_deflate(data, n, segment, o); });
  const std::size_t stored = incompressible_prefix(data, n);
  if (stored == 0) {
    out.resize(libdeflate_zlib_compress_bound(c, n));
    const std::size_t m = libdeflate_zlib_compress(c, data, n, out.data(), out.size());
    out.resize(m);
    return m != 0;
  }
  const std::size_t rest = n - stored;
  const std::size_t blocks = (stored + stored_max - 1) / stored_max;
  const std::size_t bound = libdeflate_deflate_compress_bound(c, rest);
  return framed(level, data, n, blocks * 5 + stored + bound, out, [&](std::byte* start) {
    std::byte* o = start;
    // Stored blocks, never the last: the deflated rest ends the stream. Each
    // ends on a byte, where the deflated data may begin.
    for (std::size_t at = 0; at < stored;) {
      const std::size_t len = std::min(stored_max, stored - at);
      *o++ = std::byte{0};  // BFINAL 0, BTYPE 00, then padding to the byte
      *o++ = std::byte(len & 0xff);
      *o++ = std::byte(len >> 8);
      *o++ = std::byte(~len & 0xff);
      *o++ = std::byte((~len >> 8) & 0xff);
      std::memcpy(o, data + at, len);
      o += len;
      at += len;
    }
    const std::size_t m = libdeflate_deflate_compress(c, data + stored, rest, o, bound);
    return m == 0 ? 0 : static_cast<std::size_t>(o + m - start);
  });
}

bool zlib_stream(unsigned level, const std::byte* data, std::size_t n, std::vector<std::byte>& out,
                 std::size_t segment) {
  struct cached {
    libdeflate_compressor* c = nullptr;
    unsigned level = 0;
    ~cached() {
      if (c) libdeflate_free_compressor(c);
    }
  };
  thread_local cached mine;
  if (level != 1 && (!mine.c || mine.level != level)) {
    if (mine.c) libdeflate_free_compressor(mine.c);
    mine.c = libdeflate_alloc_compressor(static_cast<int>(std::min(level, 12u)));
    mine.level = level;
    if (!mine.c) return false;
  }
  return zlib_stream(mine.c, level, data, n, out, segment);
}

}  // namespace tgrid::exporter
