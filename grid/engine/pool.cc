/*
 * Threads share one locked deque of tasks, and each thread passes its own workspace to the tasks
 * it takes. Submitted and queued work joins at the back, while the helpers of run_all go to the
 * front. The caller of run_all works through the indices itself, so the call completes even when
 * no pool thread is free. Closing lets the deque run empty before the threads are joined.
 */
#include "engine/pool.h"

#include <atomic>
#include <exception>

namespace tgrid::engine {

worker_pool::worker_pool(unsigned threads) {
  if (threads == 0) threads = 1;
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

worker_pool::~worker_pool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closing_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

void worker_pool::push(std::function<void(cell_workspace&)> task, bool first) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (first) tasks_.push_front(std::move(task));
    else tasks_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void worker_pool::submit(std::function<void(cell_workspace&)> task) { push(std::move(task), false); }

void worker_pool::submit_all(std::vector<std::function<void(cell_workspace&)>> tasks) {
  if (tasks.empty()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& t : tasks) tasks_.push_back(std::move(t));
  }
  if (tasks.size() == 1) wake_.notify_one();
  else wake_.notify_all();
}

void worker_pool::queue(std::function<void()> task) {
  push([t = std::move(task)](cell_workspace&) { t(); }, false);
}

void worker_pool::run_all(std::size_t n, const std::function<void(std::size_t)>& body) {
  if (n == 0) return;
  // Helpers that start once every i is taken find nothing left; what they
  // share outlives this call.
  struct shared {
    std::atomic<std::size_t> next{0};
    std::size_t ended = 0, n = 0;
    std::exception_ptr error;
    std::size_t error_at = 0;
    std::mutex m;
    std::condition_variable cv;
    // Points at the caller's argument, which a late helper may outlive; it is followed only for an
    // i below n, and run_all waits for those.
    const std::function<void(std::size_t)>* body = nullptr;
  };
  auto st = std::make_shared<shared>();
  st->n = n;
  st->body = &body;
  const auto take = [](shared& s) {
    for (std::size_t i; (i = s.next.fetch_add(1)) < s.n;) {
      std::exception_ptr e;
      try {
        (*s.body)(i);
      } catch (...) {
        e = std::current_exception();
      }
      std::lock_guard<std::mutex> lock(s.m);
      // A failure does not stop the other indices; the error of the lowest i is kept, whichever
      // thread fails first.
      if (e && (!s.error || i < s.error_at)) s.error = e, s.error_at = i;
      if (++s.ended == s.n) s.cv.notify_all();
    }
  };
  // The caller counts as one worker: n = 5 on 8 threads queues 4 helpers.
  const std::size_t helpers = std::min<std::size_t>(n - 1, threads_.size());
  for (std::size_t k = 0; k < helpers; ++k) push([st, take](cell_workspace&) { take(*st); }, true);
  take(*st);
  std::unique_lock<std::mutex> lock(st->m);
  st->cv.wait(lock, [&] { return st->ended == st->n; });
  if (st->error) std::rethrow_exception(st->error);
}

void worker_pool::work() {
  cell_workspace w;
  for (;;) {
    std::function<void(cell_workspace&)> task;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return closing_ || !tasks_.empty(); });
      // Closing alone does not end a thread; the queue must be empty too.
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task(w);
  }
}

}  // namespace tgrid::engine
