#pragma once
// A fixed set of std::threads taking tasks from one queue, each with a
// workspace of its own.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/cell_chain.h"

namespace tgrid::engine {

class worker_pool {
 public:
  explicit worker_pool(unsigned threads);
  ~worker_pool();  // finishes the queued tasks
  worker_pool(const worker_pool&) = delete;
  worker_pool& operator=(const worker_pool&) = delete;

  void submit(std::function<void(cell_workspace&)> task);
  unsigned size() const { return static_cast<unsigned>(threads_.size()); }

 private:
  void work();
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void(cell_workspace&)>> tasks_;
  bool closing_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace tgrid::engine
