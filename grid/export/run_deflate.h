#pragma once
// A deflate stream (RFC 1951) of literals and runs, made at several times
// the speed of an LZ77 search. Each run of one byte repeated becomes that
// byte and matches at distance 1; every other byte is a literal. They are
// Huffman-coded in a dynamic block per segment, or stored where that is no
// larger. The shuffled bytes of a chunk of SPEI values repeat almost only in
// runs (the fill of the cells at sea, the same sign and exponent month after
// month, the flags), so a search for longer matches shrinks them little
// further and spends most of the time of the compression looking.
#include <cstddef>

namespace tgrid::exporter {

// The most run_deflate writes for n bytes.
std::size_t run_deflate_bound(std::size_t n);

// data[0, n) as one complete deflate stream into `out`, which holds at
// least run_deflate_bound(n) bytes; a block begins every `segment` bytes
// (0: every 64 KiB; at least 4 KiB) and at least every 128 KiB. Returns the
// stream's length.
std::size_t run_deflate(const std::byte* data, std::size_t n, std::size_t segment,
                        std::byte* out);

}  // namespace tgrid::exporter
