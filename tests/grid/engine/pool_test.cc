#include "engine/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace tgrid::engine {
namespace {

// run_all goes ahead of the queued work: with every thread of the pool
// held and more work queued behind, it still ends, each index once.
TEST(WorkerPool, RunAllGoesAheadOfTheQueueAndRunsEachIndexOnce) {
  worker_pool pool(3);
  std::mutex m;
  std::condition_variable cv;
  bool go = false;
  std::atomic<int> queued_ran{0};
  pool.queue([&] {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return go; });
  });
  for (int k = 0; k < 50; ++k) pool.queue([&] { ++queued_ran; });
  std::vector<std::atomic<int>> seen(1000);
  pool.run_all(seen.size(), [&](std::size_t i) { ++seen[i]; });
  for (std::size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(1, seen[i].load()) << i;
  {
    std::lock_guard<std::mutex> lock(m);
    go = true;
  }
  cv.notify_all();
  pool.run_all(0, [](std::size_t) { FAIL(); });
}

TEST(WorkerPool, RunAllThrowsTheLowestIndexThatFailedAfterEveryIndexEnded) {
  worker_pool pool(4);
  std::atomic<int> ran{0};
  try {
    pool.run_all(200, [&](std::size_t i) {
      ++ran;
      if (i == 150 || i == 37) throw std::runtime_error("index " + std::to_string(i));
    });
    FAIL() << "nothing thrown";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ("index 37", e.what());
  }
  EXPECT_EQ(200, ran.load());
}

}  // namespace
}  // namespace tgrid::engine
