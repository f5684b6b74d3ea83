#pragma once
// The chunks of a NetCDF-4 variable compressed on several threads and stored
// with HDF5's direct chunk write: the bytes HDF5's own filter pipeline would
// store (shuffle, deflate), made by zlib on a small pool, written in order by
// the one thread that talks to HDF5. The file is opened once netCDF-C has
// defined and closed it.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tgrid::exporter {

// Threads that may compress for one file when `files` are written at once on
// this process's cores: at least 1.
unsigned compress_threads_for(std::size_t files);

class chunk_writer {
 public:
  // `path` closed by netCDF-C; `names` its chunked variables to write, each
  // over (unlimited time, ...) and extended here to `months` time steps.
  // input_error naming `shown` when HDF5 cannot open them.
  chunk_writer(const std::filesystem::path& path, const std::string& shown,
               const std::vector<std::string>& names, std::size_t months, unsigned threads);
  ~chunk_writer();  // without finish: closes what it can, reports nothing
  chunk_writer(const chunk_writer&) = delete;
  chunk_writer& operator=(const chunk_writer&) = delete;

  struct shape {
    std::vector<std::size_t> chunk;  // chunk sizes in the variable's dimensions' order
    std::size_t element_size = 0;
  };
  const shape& shape_of(std::size_t var) const { return vars_[var].layout; }

  // A chunk's uncompressed bytes, full size (edge chunks padded by the
  // caller): taken now, compressed on the pool and written at `offset`
  // (element indices of the chunk's first element) in the order given. Waits
  // while the chunks in flight hold more than a small window.
  void put(std::size_t var, const std::vector<std::size_t>& offset, std::vector<std::byte> raw);
  // Writes what is in flight and closes the file; input_error on a failure.
  void finish();

 private:
  struct job {
    std::size_t var = 0;
    std::vector<std::size_t> offset;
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
    std::vector<filter> pipeline;
  };
  void compress(job& j) const;
  void write_done(bool all);
  void worker();
  void fail(const std::string& what);
  void close_all();

  std::string shown_;
  std::int64_t file_ = -1;
  std::vector<variable> vars_;
  std::size_t window_ = 1;
  std::mutex m_;
  std::condition_variable work_cv_, done_cv_;
  std::deque<std::shared_ptr<job>> order_;  // put and not yet written, in order
  std::deque<std::shared_ptr<job>> todo_;   // not yet taken by a worker
  bool stop_ = false;
  std::vector<std::thread> pool_;
};

}  // namespace tgrid::exporter
