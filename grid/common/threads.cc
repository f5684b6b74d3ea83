/*
 * Splits index ranges over threads and brings a worker's exception back to the caller. in_parts
 * hands out contiguous parts, for_each_index lets threads draw single indexes from a shared
 * counter. Where they start threads themselves, the caller works too and joins them before
 * rethrowing, so what the workers hold by reference outlives them.
 */
#include "common/threads.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace tgrid {

unsigned usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
  return std::max(1u, std::thread::hardware_concurrency());
}

void in_parts(std::size_t n, unsigned threads, std::size_t min_part,
              const std::function<void(std::size_t, std::size_t)>& body, task_pool* pool) {
  // A pool's threads are running already: parts pay no thread's start.
  const std::size_t least = std::max<std::size_t>(1, pool ? min_part / 16 : min_part);
  const std::size_t parts = std::clamp<std::size_t>(n / least, 1, std::max(1u, threads));
  if (parts <= 1) {
    body(0, n);
    return;
  }
  const std::size_t block = pool ? 16 : 64;
  // Rounding up to whole blocks only lengthens a part: with n 1000, 4 parts and blocks of 64, 250
  // becomes 256, so parts start at 0, 256, 512 and 768, the last one 232 long.
  const std::size_t per = ((n + parts - 1) / parts + block - 1) / block * block;
  if (pool) {
    pool->run_all((n + per - 1) / per, [&](std::size_t k) { body(k * per, std::min(n, (k + 1) * per)); });
    return;
  }
  std::vector<std::thread> helpers;
  std::exception_ptr failed;
  std::mutex failed_lock;
  auto run = [&](std::size_t c0, std::size_t c1) {
    try {
      body(c0, c1);
    } catch (...) {
      std::lock_guard<std::mutex> hold(failed_lock);
      if (!failed) failed = std::current_exception();
    }
  };
  for (std::size_t c0 = per; c0 < n; c0 += per) helpers.emplace_back(run, c0, std::min(n, c0 + per));
  run(0, std::min(n, per));
  for (auto& h : helpers) h.join();
  if (failed) std::rethrow_exception(failed);
}

void for_each_index(std::size_t n, unsigned threads, const std::function<void(std::size_t)>& body) {
  std::vector<std::exception_ptr> failed(n);
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i; (i = next++) < n;) try {
        body(i);
      } catch (...) {
        // Needs no lock: an index is drawn by one thread alone, and the slots are read after the
        // joins.
        failed[i] = std::current_exception();
      }
  };
  std::vector<std::thread> pool;
  for (unsigned k = 1; k < threads && k < n; ++k) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();
  for (const auto& e : failed)
    if (e) std::rethrow_exception(e);
}

}  // namespace tgrid
