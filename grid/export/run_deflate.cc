#include "export/run_deflate.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

namespace tgrid::exporter {

namespace {

static_assert(std::endian::native == std::endian::little, "bits go out lowest first");

constexpr int literal_symbols = 286;  // 0-255 bytes, 256 the block's end, 257-285 lengths
constexpr int end_of_block = 256;
constexpr std::size_t min_match = 3, max_match = 258;
constexpr std::size_t longest_block = 128 * 1024, default_segment = 64 * 1024;
constexpr std::size_t stored_max = 65535;  // the most a stored block holds
constexpr std::size_t shortest_segment = 4096;

struct length_code {
  std::uint16_t symbol = 0;
  std::uint8_t extra_bits = 0;
  std::uint16_t extra = 0;
};

// RFC 1951 3.2.5: the symbol and extra bits of every match length.
constexpr std::array<length_code, max_match + 1> length_codes = [] {
  constexpr int base[] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                          31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
  constexpr int extra[] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                           2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
  std::array<length_code, max_match + 1> t{};
  for (int c = 0; c < 29; ++c) {
    const int last = c == 28 ? 258 : base[c + 1] - 1;
    for (int len = base[c]; len <= last; ++len)
      t[static_cast<std::size_t>(len)] = {static_cast<std::uint16_t>(257 + c),
                                          static_cast<std::uint8_t>(extra[c]),
                                          static_cast<std::uint16_t>(len - base[c])};
  }
  return t;
}();

// The extra bits of the length symbols 257 ... 285.
constexpr std::array<std::uint8_t, 29> length_extra_bits = [] {
  std::array<std::uint8_t, 29> t{};
  for (std::size_t len = min_match; len <= max_match; ++len)
    t[length_codes[len].symbol - 257u] = length_codes[len].extra_bits;
  return t;
}();

// The code-length symbols in the order their lengths are sent.
constexpr int length_order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

class bit_writer {
 public:
  explicit bit_writer(std::byte* out) : out_(out) {}
  // At most 32 bits, lowest first.
  void put(std::uint32_t bits, int n) {
    acc_ |= static_cast<std::uint64_t>(bits) << count_;
    count_ += n;
    if (count_ >= 32) {
      const auto low = static_cast<std::uint32_t>(acc_);
      std::memcpy(out_, &low, 4);
      out_ += 4;
      acc_ >>= 32;
      count_ -= 32;
    }
  }
  // The same for at most 56 bits with fewer than 8 pending, without a
  // branch: eight bytes stored and the whole ones kept. The output must have
  // eight bytes of room past the stream's end (run_deflate_bound leaves it).
  void put_whole_bytes(std::uint64_t bits, int n) {
    acc_ |= bits << count_;
    count_ += n;
    std::memcpy(out_, &acc_, 8);
    out_ += count_ >> 3;
    acc_ >>= count_ & ~7;
    count_ &= 7;
  }
  // Pads with zero bits to a whole byte; returns where the next byte goes.
  std::byte* align() {
    while (count_ > 0) {
      *out_++ = std::byte(acc_ & 0xff);
      acc_ >>= 8;
      count_ -= 8;
    }
    acc_ = 0;
    count_ = 0;
    return out_;
  }
  void skip_to(std::byte* at) { out_ = at; }

 private:
  std::byte* out_;
  std::uint64_t acc_ = 0;
  int count_ = 0;
};

constexpr std::size_t most_symbols = literal_symbols;

// Huffman code lengths for the n counts of f (0: the symbol is not used).
// Two symbols at least get a code, so that every code is complete as
// inflate requires. The symbols are sorted by count, and the lengths found
// in place in linear time (Moffat and Katajainen, "In-place calculation of
// minimum-redundancy codes", 1995): a heap costs more than the block's
// symbols take to count.
void huffman_lengths(std::uint32_t* f, std::size_t n, std::uint8_t* len) {
  std::size_t used = 0;
  for (std::size_t s = 0; s < n; ++s) used += f[s] != 0;
  for (std::size_t s = 0; used < 2 && s < n; ++s)
    if (f[s] == 0) f[s] = 1, ++used;
  // Count and symbol in one key, the count above the symbol's nine bits;
  // a block's counts stay below 2^23.
  std::array<std::uint32_t, most_symbols> key;
  std::size_t m = 0;
  for (std::size_t s = 0; s < n; ++s)
    if (f[s] != 0) key[m++] = f[s] << 9 | static_cast<std::uint32_t>(s);
  std::sort(key.begin(), key.begin() + m);
  std::array<std::uint32_t, most_symbols> a;
  for (std::size_t i = 0; i < m; ++i) a[i] = key[i] >> 9;
  // First pass, left to right: each inner node's weight, and the parent
  // of each inner node consumed.
  std::size_t root = 0, leaf = 2;
  a[0] += a[1];
  for (std::size_t next = 1; next + 1 < m; ++next) {
    if (leaf >= m || a[root] < a[leaf]) {
      a[next] = a[root];
      a[root++] = static_cast<std::uint32_t>(next);
    } else {
      a[next] = a[leaf++];
    }
    if (leaf >= m || (root < next && a[root] < a[leaf])) {
      a[next] += a[root];
      a[root++] = static_cast<std::uint32_t>(next);
    } else {
      a[next] += a[leaf++];
    }
  }
  // Second pass, right to left: the depth of each inner node.
  a[m - 2] = 0;
  for (std::size_t next = m - 2; next-- > 0;) a[next] = a[a[next]] + 1;
  // Third pass: the leaves' depths, the deepest at the front.
  std::size_t avail = 1, taken = 0, depth = 0, next = m;
  std::ptrdiff_t inner = static_cast<std::ptrdiff_t>(m) - 2;
  while (avail > 0) {
    while (inner >= 0 && a[static_cast<std::size_t>(inner)] == depth) ++taken, --inner;
    while (avail > taken) a[--next] = static_cast<std::uint32_t>(depth), --avail;
    avail = 2 * taken;
    ++depth;
    taken = 0;
  }
  std::fill(len, len + n, std::uint8_t{0});
  for (std::size_t i = 0; i < m; ++i)
    len[key[i] & 0x1ff] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, a[i]));
}

// The same, none longer than `limit`: the counts are halved until the code fits.
void limited_lengths(const std::uint32_t* freq, std::size_t n, int limit, std::uint8_t* len) {
  std::array<std::uint32_t, most_symbols> f;
  std::copy(freq, freq + n, f.begin());
  for (;;) {
    huffman_lengths(f.data(), n, len);
    if (*std::max_element(len, len + n) <= limit) return;
    for (std::size_t s = 0; s < n; ++s)
      if (f[s] != 0) f[s] = (f[s] + 1) / 2;
  }
}

std::uint32_t reversed(std::uint32_t code, int bits) {
  std::uint32_t r = 0;
  for (int i = 0; i < bits; ++i, code >>= 1) r = (r << 1) | (code & 1);
  return r;
}

// The canonical codes of the lengths (RFC 1951 3.2.2), bit-reversed for the writer.
void canonical_codes(const std::uint8_t* len, std::size_t n, std::uint32_t* code) {
  int count[16] = {};
  for (std::size_t s = 0; s < n; ++s) ++count[len[s]];
  count[0] = 0;
  std::uint32_t next[16] = {};
  std::uint32_t c = 0;
  for (int bits = 1; bits < 16; ++bits) {
    c = (c + static_cast<std::uint32_t>(count[bits - 1])) << 1;
    next[bits] = c;
  }
  for (std::size_t s = 0; s < n; ++s)
    code[s] = len[s] ? reversed(next[len[s]]++, len[s]) : 0;
}

// How many bytes from p on equal c.
std::size_t run_of(const std::byte* p, const std::byte* end, std::byte c) {
  const std::uint64_t pattern = 0x0101010101010101ull * static_cast<std::uint8_t>(c);
  const std::byte* q = p;
  while (end - q >= 8) {
    std::uint64_t w;
    std::memcpy(&w, q, 8);
    if (const std::uint64_t x = w ^ pattern; x != 0)
      return static_cast<std::size_t>(q - p) + static_cast<std::size_t>(std::countr_zero(x) / 8);
    q += 8;
  }
  while (q != end && *q == c) ++q;
  return static_cast<std::size_t>(q - p);
}

// A block's symbols: below 256 a literal, else 256 plus a match length at distance 1.
struct block_tokens {
  std::vector<std::uint16_t> tokens;
  std::array<std::uint32_t, literal_symbols> freq{};

  // The symbols are gathered in locals: a byte pointer may point anywhere,
  // and the members would be read and written again at every byte.
  void take(const std::byte* p, const std::byte* end) {
    tokens.resize(static_cast<std::size_t>(end - p));
    std::uint16_t* out = tokens.data();
    std::uint32_t f[literal_symbols] = {};
    while (p != end) {
      const std::byte c = *p++;
      *out++ = static_cast<std::uint16_t>(c);
      ++f[static_cast<std::uint8_t>(c)];
      if (p == end || *p != c) continue;
      std::size_t run = run_of(p, end, c);
      while (run >= min_match) {
        const std::size_t len = std::min(run, max_match);
        *out++ = static_cast<std::uint16_t>(256 + len);
        ++f[length_codes[len].symbol];
        run -= len;
        p += len;
      }
    }
    tokens.resize(static_cast<std::size_t>(out - tokens.data()));
    f[end_of_block] = 1;
    std::copy(f, f + literal_symbols, freq.begin());
  }
};

// The code lengths of the literal/length and distance codes, run-length
// coded with the code-length alphabet (RFC 1951 3.2.7).
struct length_header {
  std::vector<std::uint8_t> symbols, extras;
  std::array<std::uint32_t, 19> freq{};

  void emit(int symbol, int extra = 0) {
    symbols.push_back(static_cast<std::uint8_t>(symbol));
    extras.push_back(static_cast<std::uint8_t>(extra));
    ++freq[static_cast<std::size_t>(symbol)];
  }

  void take(const std::uint8_t* lengths, std::size_t n) {
    symbols.clear();
    extras.clear();
    freq.fill(0);
    for (std::size_t i = 0; i < n;) {
      const std::uint8_t v = lengths[i];
      std::size_t run = 1;
      while (i + run < n && lengths[i + run] == v) ++run;
      i += run;
      if (v == 0) {
        while (run >= 11) {
          const std::size_t r = std::min<std::size_t>(run, 138);
          emit(18, static_cast<int>(r - 11));
          run -= r;
        }
        if (run >= 3) {
          emit(17, static_cast<int>(run - 3));
          run = 0;
        }
      } else {
        emit(v);
        --run;
        while (run >= 3) {
          const std::size_t r = std::min<std::size_t>(run, 6);
          emit(16, static_cast<int>(r - 3));
          run -= r;
        }
      }
      for (; run > 0; --run) emit(v);
    }
  }
};

int extra_bits_of(int code_length_symbol) {
  return code_length_symbol == 16 ? 2 : code_length_symbol == 17 ? 3 : code_length_symbol == 18 ? 7 : 0;
}

void put_stored(bit_writer& w, const std::byte* p, std::size_t n, bool last) {
  do {
    const std::size_t len = std::min(n, stored_max);
    n -= len;
    w.put(last && n == 0 ? 1 : 0, 1);
    w.put(0, 2);
    std::byte* o = w.align();
    const auto l = static_cast<std::uint16_t>(len), nl = static_cast<std::uint16_t>(~len);
    std::memcpy(o, &l, 2);
    std::memcpy(o + 2, &nl, 2);
    if (len > 0) std::memcpy(o + 4, p, len);  // the empty stream's data may be null
    w.skip_to(o + 4 + len);
    p += len;
  } while (n > 0);
}

struct scratch {
  block_tokens block;
  length_header header;
};

void put_block(bit_writer& w, const std::byte* p, std::size_t n, bool last, scratch& s) {
  block_tokens& b = s.block;
  b.take(p, p + n);
  std::uint8_t lit_len[literal_symbols];
  limited_lengths(b.freq.data(), literal_symbols, 15, lit_len);
  std::size_t hlit = literal_symbols;
  while (hlit > 257 && lit_len[hlit - 1] == 0) --hlit;
  // Distance 1 only, in a complete code of two.
  std::uint8_t lengths[literal_symbols + 2];
  std::memcpy(lengths, lit_len, hlit);
  lengths[hlit] = lengths[hlit + 1] = 1;
  length_header& h = s.header;
  h.take(lengths, hlit + 2);
  std::uint8_t cl_len[19];
  limited_lengths(h.freq.data(), 19, 7, cl_len);
  std::size_t hclen = 19;
  while (hclen > 4 && cl_len[length_order[hclen - 1]] == 0) --hclen;

  std::uint64_t bits = 3 + 5 + 5 + 4 + 3 * hclen;
  for (std::size_t k = 0; k < h.symbols.size(); ++k)
    bits += cl_len[h.symbols[k]] + static_cast<std::uint64_t>(extra_bits_of(h.symbols[k]));
  for (int sym = 0; sym < literal_symbols; ++sym) {
    std::uint64_t per = lit_len[sym];
    // A length's extra bits, and its distance's one bit.
    if (sym > end_of_block) per += length_extra_bits[static_cast<std::size_t>(sym - 257)] + 1u;
    bits += per * b.freq[static_cast<std::size_t>(sym)];
  }
  // A stored block costs its bytes, four more and the padding to a byte.
  const std::uint64_t stored_bits = 8 * (n + 5 * ((n + stored_max - 1) / stored_max)) + 7;
  if (bits >= stored_bits) return put_stored(w, p, n, last);

  std::uint32_t lit_code[literal_symbols], cl_code[19];
  canonical_codes(lit_len, literal_symbols, lit_code);
  canonical_codes(cl_len, 19, cl_code);
  w.put(last ? 1 : 0, 1);
  w.put(2, 2);  // dynamic Huffman codes
  w.put(static_cast<std::uint32_t>(hlit - 257), 5);
  w.put(1, 5);  // two distance codes
  w.put(static_cast<std::uint32_t>(hclen - 4), 4);
  for (std::size_t k = 0; k < hclen; ++k) w.put(cl_len[length_order[k]], 3);
  for (std::size_t k = 0; k < h.symbols.size(); ++k) {
    const int sym = h.symbols[k];
    w.put(cl_code[sym], cl_len[sym]);
    if (const int e = extra_bits_of(sym)) w.put(h.extras[k], e);
  }
  // Every token's bits in one entry, the count of them in the top half: a
  // literal's code, or a match's length code, extra bits and distance code 0.
  std::uint64_t token_bits[256 + max_match + 1];
  for (int t = 0; t < 256; ++t)
    token_bits[t] = lit_code[t] | static_cast<std::uint64_t>(lit_len[t]) << 32;
  for (std::size_t len = min_match; len <= max_match; ++len) {
    const length_code& lc = length_codes[len];
    const int l = lit_len[lc.symbol];
    token_bits[256 + len] = (lit_code[lc.symbol] | static_cast<std::uint32_t>(lc.extra) << l) |
                            static_cast<std::uint64_t>(l + lc.extra_bits + 1) << 32;
  }
  // On a copy of the writer, whose fields then stay in registers. A token
  // is at most 15 + 5 + 1 bits.
  bit_writer out = w;
  // Two tokens at a time: 42 bits at most, on top of at most 7 pending once
  // the header's whole bytes are out (it may leave up to 31).
  out.put_whole_bytes(0, 0);
  const std::uint16_t* t = b.tokens.data();
  const std::size_t count = b.tokens.size();
  std::size_t i = 0;
  for (; i + 2 <= count; i += 2) {
    const std::uint64_t e0 = token_bits[t[i]], e1 = token_bits[t[i + 1]];
    const int n0 = static_cast<int>(e0 >> 32);
    out.put_whole_bytes(static_cast<std::uint32_t>(e0) |
                            static_cast<std::uint64_t>(static_cast<std::uint32_t>(e1)) << n0,
                        n0 + static_cast<int>(e1 >> 32));
  }
  if (i < count) {
    const std::uint64_t e = token_bits[t[i]];
    out.put_whole_bytes(static_cast<std::uint32_t>(e), static_cast<int>(e >> 32));
  }
  out.put(lit_code[end_of_block], lit_len[end_of_block]);
  w = out;
}

}  // namespace

std::size_t run_deflate_bound(std::size_t n) {
  // Stored blocks at worst: five bytes and a bit of padding for each of at
  // most n / 4096 + n / 65535 + 3 blocks.
  return n + n / 512 + 64;
}

std::size_t run_deflate(const std::byte* data, std::size_t n, std::size_t segment,
                        std::byte* out) {
  thread_local scratch s;
  segment = segment == 0 ? default_segment : std::max(segment, shortest_segment);
  bit_writer w(out);
  if (n == 0) {
    put_stored(w, data, 0, true);
  }
  for (std::size_t at = 0; at < n;) {
    const std::size_t seg_end = std::min(n, (at / segment + 1) * segment);
    // A long segment in blocks of equal length, none longer than longest_block.
    const std::size_t left = seg_end - at;
    const std::size_t pieces = (left + longest_block - 1) / longest_block;
    const std::size_t len = (left + pieces - 1) / pieces;
    for (std::size_t k = 0; k < pieces; ++k) {
      const std::size_t m = std::min(len, seg_end - at);
      put_block(w, data + at, m, at + m == n, s);
      at += m;
    }
  }
  return static_cast<std::size_t>(w.align() - out);
}

}  // namespace tgrid::exporter
