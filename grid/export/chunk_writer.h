#pragma once
// The chunks of a NetCDF-4 variable compressed on several threads and stored
// with HDF5's direct chunk write: what HDF5's own filter pipeline declares
// (shuffle, deflate at its level), the deflate streams made by libdeflate,
// stored in the order given by a thread of this writer that only calls
// HDF5 (a thread-safe build), so that the thread that puts the chunks never
// waits on the disk. The file is opened once netCDF-C has defined and closed it.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/threads.h"
#include "export/write_behind.h"

namespace tgrid::exporter {

// The threads that the writers of a run share with the rest of its work.
using tgrid::task_pool;

// Threads that may compress for one file when `files` are written at once on
// this process's cores: at least 1.
unsigned compress_threads_for(std::size_t files);

class chunk_writer {
 public:
  // `path` closed by netCDF-C; `names` its chunked variables to write, each
  // over (unlimited time, ...) and extended here to `months` time steps. The
  // chunks are compressed on `pool` when given, else on `threads` threads of
  // this writer (1: by the caller of put). input_error naming `shown` when
  // HDF5 cannot open them.
  chunk_writer(const std::filesystem::path& path, const std::string& shown,
               const std::vector<std::string>& names, std::size_t months, unsigned threads,
               task_pool* pool = nullptr);
  ~chunk_writer();  // without finish: drops what is in flight, closes, reports nothing
  chunk_writer(const chunk_writer&) = delete;
  chunk_writer& operator=(const chunk_writer&) = delete;

  struct shape {
    std::vector<std::size_t> chunk;  // chunk sizes in the variable's dimensions' order
    std::size_t element_size = 0;
  };
  const shape& shape_of(std::size_t var) const { return vars_[var].layout; }

  // A chunk's uncompressed bytes, full size (edge chunks padded by the
  // caller), made by `make` into a buffer of that size on the compressing
  // thread, then compressed and stored at `offset` (element indices of the
  // chunk's first element), the chunks stored in the order given. With
  // threads of its own, waits while the chunks in flight hold more than a
  // small window; on a pool the caller bounds them (wait).
  using chunk_maker = std::function<void(std::byte* raw)>;
  void put(std::size_t var, const std::vector<std::size_t>& offset, chunk_maker make);
  // Returns once every chunk put but `left` is stored; input_error on a failure.
  void wait(std::size_t left = 0);
  // Returns once every chunk put is made and compressed (what `make` used
  // may go), stored or not; input_error on a failure.
  void wait_made();
  // Stores what is in flight and closes the file; input_error on a failure.
  void finish();

 private:
  struct job {
    std::size_t var = 0;
    std::vector<std::size_t> offset;
    chunk_maker make;
    std::vector<std::byte> data;
    std::uint32_t mask = 0;
    bool done = false, failed = false;
  };
  struct filter {
    bool shuffle = false;  // else deflate
    unsigned level = 0, element_size = 0;
    bool optional = false;
  };
  struct variable {
    std::int64_t id = -1;
    shape layout;
    std::size_t raw_bytes = 0;
    std::vector<filter> pipeline;
  };
  void compress(job& j, std::vector<std::byte>& cur, std::vector<std::byte>& other) const;
  void run(job& j);
  void store();
  void worker();
  void fail(const std::string& what);
  void close_all();
  void stop_threads();
  void throw_if_failed();

  std::string shown_;
  write_behind behind_;  // before the file: it outlives HDF5's closing of it
  std::int64_t file_ = -1;
  std::vector<variable> vars_;
  task_pool* pool_ = nullptr;
  std::size_t window_ = 0;                  // 0: no bound of its own
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<job>> order_;  // put and not yet stored, in order
  std::deque<std::shared_ptr<job>> todo_;   // not yet taken by a thread of this writer
  std::size_t running_ = 0;                 // jobs given to the pool and not yet ended
  std::size_t unmade_ = 0;                  // jobs put and not yet made
  std::string error_;                       // the first failure
  int error_errno_ = 0;
  bool stop_ = false, cancel_ = false;
  std::vector<std::thread> threads_;
  std::thread storer_;
};

}  // namespace tgrid::exporter
