#include "export/run_deflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using tgrid::exporter::run_deflate;
using tgrid::exporter::run_deflate_bound;

// zlib's raw inflate of the whole stream: the bytes, and whether it ended
// exactly at the stream's end.
std::vector<std::byte> inflated(const std::vector<std::byte>& z, std::size_t expect, bool& whole) {
  z_stream s{};
  EXPECT_EQ(Z_OK, inflateInit2(&s, -15));
  std::vector<std::byte> out(expect + 64);
  s.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(z.data()));
  s.avail_in = static_cast<uInt>(z.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&s, Z_FINISH);
  whole = rc == Z_STREAM_END && s.avail_in == 0;
  out.resize(s.total_out);
  inflateEnd(&s);
  return out;
}

std::vector<std::byte> compressed(const std::vector<std::byte>& d, std::size_t segment) {
  std::vector<std::byte> z(run_deflate_bound(d.size()));
  z.resize(run_deflate(d.data(), d.size(), segment, z.data()));
  return z;
}

// The four byte planes of shuffled floats over a grid row by row: cells at
// sea the fill (1e30f), cells on land a smooth field with noisy low bits.
std::vector<std::byte> shuffled_floats(std::size_t cells, double land, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<float> v(cells);
  for (std::size_t i = 0; i < cells; ++i) {
    const bool sea = static_cast<double>(i % 720) / 720.0 >= land;
    v[i] = sea ? 1e30f : static_cast<float>(std::sin(i * 0.01) * 2.0 + (gen() % 1000) * 1e-6);
  }
  std::vector<std::byte> out(cells * 4);
  for (std::size_t i = 0; i < cells; ++i) {
    std::byte b[4];
    std::memcpy(b, &v[i], 4);
    for (std::size_t k = 0; k < 4; ++k) out[k * cells + i] = b[k];
  }
  return out;
}

TEST(RunDeflate, EveryKindOfInputInflatesToItselfWithinTheBound) {
  std::mt19937 gen(11);
  auto bytes = [&](std::size_t n, auto&& f) {
    std::vector<std::byte> d(n);
    for (std::size_t i = 0; i < n; ++i) d[i] = std::byte(f(i) & 0xff);
    return d;
  };
  // Counts growing as Fibonacci's: a Huffman code of them is deeper than
  // deflate's 15 bits, which the code's lengths must be cut to.
  std::vector<std::byte> deep;
  std::uint64_t a = 1, b = 1;
  for (int sym = 0; sym < 24; ++sym) {
    for (std::uint64_t k = 0; k < a; ++k) deep.push_back(std::byte(sym * 7 % 256));
    const std::uint64_t c = a + b;
    a = b;
    b = c;
  }
  // The same symbols interleaved, so that runs do not swallow them.
  std::vector<std::byte> deep_mixed(deep.size());
  for (std::size_t i = 0; i < deep.size(); ++i) deep_mixed[i] = deep[(i * 7919) % deep.size()];
  struct row {
    std::string name;
    std::vector<std::byte> data;
    std::size_t segment;
    std::size_t most;  // the stream's length may not exceed this
  };
  const std::vector<row> rows = {
      {"empty", {}, 0, 8},
      {"one byte", {std::byte{42}}, 0, 8},
      {"one long run", std::vector<std::byte>(300000, std::byte{0xca}), 0, 2000},
      {"runs of 1 to 300", bytes(200000, [](std::size_t i) { return (i / (1 + i % 300)) % 5; }), 0, 200000},
      {"noise: stored", bytes(200000, [&](std::size_t) { return gen(); }), 0, 200000 + 100},
      {"few symbols", bytes(100000, [&](std::size_t) { return 0x3f + gen() % 3; }), 0, 25000},
      {"deep code", deep, 0, deep.size()},
      {"deep code, interleaved", deep_mixed, 0, deep_mixed.size()},
      {"floats at sea and on land", shuffled_floats(63360, 0.3, 1), 63360, 4 * 63360 / 2},
      {"floats on land", shuffled_floats(63360, 1.0, 2), 63360, 4 * 63360},
      {"small segments", shuffled_floats(20000, 0.5, 3), 100, 4 * 20000},
  };
  // A block that starts with two long tokens, a rare byte and a long run of
  // it, after headers that leave every count of bits pending: the bodies'
  // bytes skewed a little differently each time.
  std::vector<row> many = rows;
  for (int k = 0; k < 400; ++k) {
    std::geometric_distribution<int> skewed(0.01 + 0.0005 * k);
    std::vector<std::byte> d(200, std::byte{0xfe});
    while (d.size() < 20000) d.push_back(std::byte(static_cast<unsigned char>(skewed(gen) % 200)));
    many.push_back({"long tokens first, " + std::to_string(k), d, 0, d.size()});
  }
  for (const row& r : many) {
    SCOPED_TRACE(r.name);
    const auto z = compressed(r.data, r.segment);
    EXPECT_LE(z.size(), run_deflate_bound(r.data.size()));
    EXPECT_LE(z.size(), r.most);
    bool whole = false;
    EXPECT_EQ(r.data, inflated(z, r.data.size(), whole));
    EXPECT_TRUE(whole);
  }
}

}  // namespace
