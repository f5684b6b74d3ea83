#include "export/zlib_stream.h"

#include <gtest/gtest.h>
#include <libdeflate.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

using tgrid::exporter::incompressible_prefix;
using tgrid::exporter::zlib_stream;

std::vector<std::byte> inflated(const std::vector<std::byte>& z, std::size_t n) {
  std::vector<std::byte> out(n + 1);
  uLongf len = out.size();
  EXPECT_EQ(Z_OK, uncompress(reinterpret_cast<Bytef*>(out.data()), &len,
                             reinterpret_cast<const Bytef*>(z.data()), z.size()));
  out.resize(len);
  return out;
}

// `random` bytes of noise, then `smooth` bytes of a slowly varying series, as
// the low and the high bytes of shuffled floats are.
std::vector<std::byte> data(std::size_t random, std::size_t smooth) {
  std::mt19937 gen(7);
  std::vector<std::byte> d;
  for (std::size_t i = 0; i < random; ++i) d.push_back(std::byte(gen() & 0xff));
  for (std::size_t i = 0; i < smooth; ++i) d.push_back(std::byte(0x3f + (i / 700) % 3));
  return d;
}

TEST(ZlibStream, InflatesToTheSameBytesAtEveryLevel) {
  struct row {
    std::size_t random, smooth, stored;
  };
  const row rows[] = {
      {0, 100000, 0},              // nothing to store: libdeflate's own stream
      {3 * 16384, 60000, 3 * 16384},
      {200000, 50000, 196608},     // more than one stored block
      {100000, 0, 98304},          // noise throughout, a tail deflated
      {10000, 40000, 0},           // less than a window of noise
      {0, 0, 0},                   // empty
  };
  // Level 1 is run_deflate's stream, the others libdeflate's behind the
  // stored blocks.
  for (const unsigned level : {1u, 6u})
  for (const row& r : rows) {
    SCOPED_TRACE(std::to_string(r.random) + " + " + std::to_string(r.smooth) + " at level " +
                 std::to_string(level));
    libdeflate_compressor* c = libdeflate_alloc_compressor(static_cast<int>(level));
    const auto d = data(r.random, r.smooth);
    EXPECT_EQ(r.stored, incompressible_prefix(d.data(), d.size()));
    std::vector<std::byte> z;
    ASSERT_TRUE(zlib_stream(c, level, d.data(), d.size(), z));
    EXPECT_EQ(d, inflated(z, d.size()));
    // Noise costs its own size and a few bytes a block; the rest shrinks.
    EXPECT_LE(z.size(), r.random + r.smooth / 20 + 64);
    if (r.stored == 0 && level != 1) {
      std::vector<std::byte> plain(libdeflate_zlib_compress_bound(c, d.size()));
      plain.resize(libdeflate_zlib_compress(c, d.data(), d.size(), plain.data(), plain.size()));
      EXPECT_EQ(plain, z);
    }
    libdeflate_free_compressor(c);
  }
}

}  // namespace
