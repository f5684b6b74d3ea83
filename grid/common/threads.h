#pragma once
// Work spread over threads of the standard library, and how many cores there are.
#include <cstddef>
#include <functional>

namespace tgrid {

// Threads that the parts of a run share with the rest of its work.
class task_pool {
 public:
  virtual ~task_pool() = default;
  // Runs `task` on one of the threads, after the work queued before it.
  virtual void queue(std::function<void()> task) = 0;
  // Runs body(i) for every i in [0, n) on the threads, ahead of the work
  // queued, this thread among them; returns when every i is done, throwing
  // again the first exception.
  virtual void run_all(std::size_t n, const std::function<void(std::size_t)>& body) = 0;
};

// The cores this process may use (its CPU affinity, as GNU Parallel counts
// them), at least 1.
unsigned usable_cores();

// Runs body(c0, c1) over [0, n) in up to `threads` parts of at least
// min_part, whole blocks of 64 but the last, on threads of their own beside
// this one; or on `pool`'s, already running, in parts of a sixteenth of
// min_part and blocks of 16. The first exception thrown is thrown again here.
void in_parts(std::size_t n, unsigned threads, std::size_t min_part,
              const std::function<void(std::size_t, std::size_t)>& body,
              task_pool* pool = nullptr);

// Runs body(i) for every i in [0, n) on up to `threads` threads, this one
// among them, each taking the next i; when all have ended, the exception of
// the lowest i that threw is thrown again here.
void for_each_index(std::size_t n, unsigned threads, const std::function<void(std::size_t)>& body);

}  // namespace tgrid
