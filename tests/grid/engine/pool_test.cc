#include "engine/pool.h"

#include "common/threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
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

// in_parts on a pool: every index in exactly one part, parts in blocks of
// 16 but the last, and a part's exception thrown again to the caller; the
// same with threads of its own.
TEST(WorkerPool, InPartsCoversEveryIndexOnceOnThePoolAndOnItsOwnThreads) {
  worker_pool pool(4);
  for (task_pool* on : {static_cast<task_pool*>(&pool), static_cast<task_pool*>(nullptr)}) {
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{17}, std::size_t{125},
                          std::size_t{1000}}) {
      std::vector<std::atomic<int>> seen(n);
      std::mutex m;
      std::vector<std::pair<std::size_t, std::size_t>> parts;
      in_parts(n, 8, 16, [&](std::size_t c0, std::size_t c1) {
        for (std::size_t c = c0; c < c1; ++c) ++seen[c];
        std::lock_guard<std::mutex> lock(m);
        parts.emplace_back(c0, c1);
      }, on);
      for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(1, seen[i].load()) << n << " " << i;
      if (on && n >= 32) {
        EXPECT_GT(parts.size(), 1u) << n;
      }
      for (const auto& [c0, c1] : parts) {
        if (c1 != n) {
          EXPECT_EQ(0u, (c1 - c0) % (on ? 16 : 64)) << n;
        }
      }
    }
    EXPECT_THROW(in_parts(500, 8, 16, [](std::size_t c0, std::size_t) {
                   if (c0 > 0) throw std::runtime_error("part " + std::to_string(c0));
                 }, on),
                 std::runtime_error);
  }
}

// submit_all: every task runs once, with tasks queued before and after it.
TEST(WorkerPool, SubmitAllRunsEveryTaskOnce) {
  std::vector<std::atomic<int>> seen(300);
  {
    worker_pool pool(3);
    pool.submit([&](cell_workspace&) { ++seen[0]; });
    std::vector<std::function<void(cell_workspace&)>> tasks;
    for (std::size_t i = 1; i < 299; ++i) tasks.emplace_back([&, i](cell_workspace&) { ++seen[i]; });
    pool.submit_all(std::move(tasks));
    pool.submit_all({});
    pool.submit([&](cell_workspace&) { ++seen[299]; });
  }  // the pool finishes its queue before it goes
  for (std::size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(1, seen[i].load()) << i;
}

}  // namespace
}  // namespace tgrid::engine
