#pragma once
// Work spread over threads of the standard library, and how many cores there are.
#include <cstddef>
#include <functional>

namespace tgrid {

// The cores this process may use (its CPU affinity, as GNU Parallel counts
// them), at least 1.
unsigned usable_cores();

// Runs body(c0, c1) over [0, n) in up to `threads` parts of at least
// min_part, whole blocks of 64 but the last, on threads of their own beside
// this one; the first exception thrown is thrown again here.
void in_parts(std::size_t n, unsigned threads, std::size_t min_part,
              const std::function<void(std::size_t, std::size_t)>& body);

// Runs body(i) for every i in [0, n) on up to `threads` threads, this one
// among them, each taking the next i; when all have ended, the exception of
// the lowest i that threw is thrown again here.
void for_each_index(std::size_t n, unsigned threads, const std::function<void(std::size_t)>& body);

}  // namespace tgrid
