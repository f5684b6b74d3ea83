#pragma once
// A fixed set of std::threads taking tasks from one queue, each with a
// workspace of its own: the cells' computing and the writers' compressing
// share them, and work run_all is given goes ahead of what is queued.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/cell_chain.h"
#include "export/chunk_writer.h"

namespace tgrid::engine {

class worker_pool : public task_pool {
 public:
  explicit worker_pool(unsigned threads);
  ~worker_pool() override;  // finishes the queued tasks
  worker_pool(const worker_pool&) = delete;
  worker_pool& operator=(const worker_pool&) = delete;

  void submit(std::function<void(cell_workspace&)> task);
  // Several at once, behind what is queued: the threads waiting are woken
  // together rather than one call each.
  void submit_all(std::vector<std::function<void(cell_workspace&)>> tasks);
  void queue(std::function<void()> task) override;
  void run_all(std::size_t n, const std::function<void(std::size_t)>& body) override;
  unsigned size() const { return static_cast<unsigned>(threads_.size()); }

 private:
  void push(std::function<void(cell_workspace&)> task, bool first);
  void work();
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void(cell_workspace&)>> tasks_;
  bool closing_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace tgrid::engine
