#include "export/chunk_writer.h"

#include <hdf5.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <type_traits>

#include "common/errors.h"
#include "common/threads.h"
#include "export/shuffle.h"
#include "export/zlib_stream.h"

// The chunks are stored by a thread of their own while others call netCDF-C
// and HDF5: only a thread-safe HDF5 takes its calls from several threads.
#if !defined(H5_HAVE_THREADSAFE) || !H5_HAVE_THREADSAFE
#error "tarnovex-grid needs HDF5 built thread-safe"
#endif

namespace tgrid::exporter {

static_assert(std::is_same_v<hid_t, std::int64_t>, "hid_t kept as int64_t");

namespace {

// The most of a file's bytes waiting to be written before its next chunk
// is stored.
constexpr std::size_t write_ahead = std::size_t{1} << 20;

}  // namespace

unsigned compress_threads_for(std::size_t files) {
  return std::max<unsigned>(1, usable_cores() / static_cast<unsigned>(std::max<std::size_t>(1, files)));
}

chunk_writer::chunk_writer(const std::filesystem::path& path, const std::string& shown,
                           const std::vector<std::string>& names, std::size_t months,
                           unsigned threads, task_pool* pool)
    : shown_(shown), pool_(pool) {
  H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
  const hid_t fapl = behind_.fapl();
  file_ = fapl >= 0 ? H5Fopen(path.c_str(), H5F_ACC_RDWR, fapl) : -1;
  if (fapl >= 0) H5Pclose(fapl);
  if (file_ < 0) fail("cannot reopen to write its chunks");
  for (const std::string& name : names) {
    variable v;
    v.id = H5Dopen2(file_, name.c_str(), H5P_DEFAULT);
    vars_.push_back(v);
    variable& var = vars_.back();
    if (var.id < 0) fail("cannot open '" + name + "' to write its chunks");
    const hid_t dcpl = H5Dget_create_plist(var.id), type = H5Dget_type(var.id),
                space = H5Dget_space(var.id);
    const int rank = H5Sget_simple_extent_ndims(space);
    std::vector<hsize_t> chunk(std::max(rank, 1)), dims(std::max(rank, 1));
    bool ok = dcpl >= 0 && type >= 0 && rank >= 1 && H5Pget_layout(dcpl) == H5D_CHUNKED &&
              H5Pget_chunk(dcpl, rank, chunk.data()) == rank &&
              H5Sget_simple_extent_dims(space, dims.data(), nullptr) == rank;
    var.layout.element_size = type >= 0 ? H5Tget_size(type) : 0;
    const int nfilters = ok ? H5Pget_nfilters(dcpl) : 0;
    for (int k = 0; ok && k < nfilters; ++k) {
      unsigned flags = 0, cd[8] = {};
      std::size_t ncd = 8;
      const H5Z_filter_t id = H5Pget_filter2(dcpl, static_cast<unsigned>(k), &flags, &ncd, cd, 0,
                                             nullptr, nullptr);
      filter fl;
      fl.optional = (flags & H5Z_FLAG_OPTIONAL) != 0;
      if (id == H5Z_FILTER_SHUFFLE) {
        fl.shuffle = true;
        fl.element_size = ncd > 0 ? cd[0] : static_cast<unsigned>(var.layout.element_size);
      } else if (id == H5Z_FILTER_DEFLATE && ncd > 0) {
        fl.level = cd[0];
      } else {
        ok = false;
      }
      var.pipeline.push_back(fl);
    }
    var.raw_bytes = var.layout.element_size;
    for (int d = 0; d < rank; ++d) {
      var.layout.chunk.push_back(chunk[d]);
      var.raw_bytes *= chunk[d];
    }
    if (ok) {
      dims[0] = months;
      ok = H5Dset_extent(var.id, dims.data()) >= 0;
    }
    if (space >= 0) H5Sclose(space);
    if (type >= 0) H5Tclose(type);
    if (dcpl >= 0) H5Pclose(dcpl);
    if (!ok) fail("cannot write the chunks of '" + name + "'");
  }
  const unsigned workers = !pool_ && threads > 1 ? threads : 0;
  // A few chunks per thread in flight; on a pool the caller bounds them.
  window_ = pool_ ? 0 : 4 * std::max(1u, workers);
  for (unsigned k = 0; k < workers; ++k) threads_.emplace_back([this] { worker(); });
  storer_ = std::thread([this] { store(); });
}

chunk_writer::~chunk_writer() {
  {
    std::unique_lock<std::mutex> lock(m_);
    cancel_ = true;
    cv_.notify_all();
    // The pool's tasks of this writer end (at once, now) before it goes.
    cv_.wait(lock, [&] { return running_ == 0; });
  }
  stop_threads();
  close_all();
}

void chunk_writer::stop_threads() {
  {
    std::lock_guard<std::mutex> lock(m_);
    stop_ = true;
  }
  cv_.notify_all();
  for (std::thread& t : threads_) t.join();
  threads_.clear();
  if (storer_.joinable()) storer_.join();
}

void chunk_writer::close_all() {
  for (variable& v : vars_)
    if (v.id >= 0) H5Dclose(v.id), v.id = -1;
  if (file_ >= 0) H5Fclose(file_), file_ = -1;
}

void chunk_writer::fail(const std::string& what) {
  close_all();
  throw input_error(shown_ + ": " + what);
}

// Through the variable's filters from `cur`, which holds the raw chunk; the
// result is left in `cur`, `other` a scratch of the same kind.
void chunk_writer::compress(job& j, std::vector<std::byte>& cur, std::vector<std::byte>& other) const {
  const variable& v = vars_[j.var];
  std::size_t plane = 0;  // the length of a shuffled chunk's byte planes
  for (std::size_t k = 0; k < v.pipeline.size(); ++k) {
    const filter& fl = v.pipeline[k];
    if (fl.shuffle) {
      if (fl.element_size <= 1) continue;
      other.resize(cur.size());
      shuffle(cur.data(), other.data(), cur.size(), fl.element_size);
      plane = cur.size() / fl.element_size;
    } else {
      // A zlib stream, what HDF5's deflate filter reads back; room for the
      // worst case, so only a failure of the library leaves the chunk as it
      // is, an optional filter skipped.
      if (!zlib_stream(fl.level, cur.data(), cur.size(), other, plane)) {
        if (!fl.optional) {
          j.failed = true;
          return;
        }
        j.mask |= 1u << k;
        continue;
      }
    }
    cur.swap(other);
  }
}

// Makes and compresses one chunk, unless the writer is going. The chunk is
// made in scratch of the thread, kept for the next: only the stored bytes
// are a fresh allocation.
void chunk_writer::run(job& j) {
  bool skip;
  {
    std::lock_guard<std::mutex> lock(m_);
    skip = cancel_;
  }
  if (!skip) {
    thread_local std::vector<std::byte> cur, other;
    try {
      cur.resize(vars_[j.var].raw_bytes);
      j.make(cur.data());
      j.make = nullptr;
      compress(j, cur, other);
      if (!j.failed) j.data.assign(cur.begin(), cur.end());
    } catch (const std::exception&) {
      j.failed = true;
    }
  }
  std::lock_guard<std::mutex> lock(m_);
  j.done = true;
  --unmade_;
  if (pool_) --running_;
  cv_.notify_all();
}

void chunk_writer::worker() {
  for (;;) {
    std::shared_ptr<job> j;
    {
      std::unique_lock<std::mutex> lock(m_);
      cv_.wait(lock, [&] { return stop_ || cancel_ || !todo_.empty(); });
      if (cancel_ || todo_.empty()) return;
      j = std::move(todo_.front());
      todo_.pop_front();
    }
    run(*j);
  }
}

// The storing thread: the chunks at the head of the order as they are done.
void chunk_writer::store() {
  H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
  std::unique_lock<std::mutex> lock(m_);
  for (;;) {
    cv_.wait(lock, [&] {
      return cancel_ || (stop_ && order_.empty()) || (!order_.empty() && order_.front()->done);
    });
    if (cancel_ || order_.empty()) return;
    std::shared_ptr<job> j = order_.front();
    const bool skip = !error_.empty();
    lock.unlock();
    std::string why;
    int saved = 0;
    if (skip) {
    } else if (j->failed) {
      why = "cannot compress a chunk of its values";
    } else {
      std::vector<hsize_t> offset(j->offset.begin(), j->offset.end());
      // The file's writes go out behind the calls; a few chunks' worth waits.
      behind_.wait_below(write_ahead);
      errno = 0;
      if (H5Dwrite_chunk(vars_[j->var].id, H5P_DEFAULT, j->mask, offset.data(), j->data.size(),
                         j->data.data()) < 0) {
        saved = behind_.failure() != 0 ? behind_.failure() : errno;
        why = "cannot write a chunk of its values";
        // The thread's own error stack holds HDF5's copies of its messages.
        H5Eclear2(H5E_DEFAULT);
      }
    }
    j.reset();
    lock.lock();
    order_.pop_front();
    if (!why.empty() && error_.empty()) {
      error_ = why;
      error_errno_ = saved;
    }
    cv_.notify_all();
  }
}

void chunk_writer::throw_if_failed() {
  if (error_.empty()) return;
  errno = error_errno_;  // what the disk said, for the caller's message
  throw input_error(shown_ + ": " + error_);
}

void chunk_writer::put(std::size_t var, const std::vector<std::size_t>& offset, chunk_maker make) {
  if (file_ < 0) throw std::logic_error("chunk_writer: put after finish");
  auto j = std::make_shared<job>();
  j->var = var;
  j->offset = offset;
  j->make = std::move(make);
  std::unique_lock<std::mutex> lock(m_);
  if (window_) cv_.wait(lock, [&] { return order_.size() < window_ || !error_.empty(); });
  throw_if_failed();
  order_.push_back(j);
  ++unmade_;
  if (pool_) {
    ++running_;
    lock.unlock();
    pool_->queue([this, j] { run(*j); });
  } else if (!threads_.empty()) {
    todo_.push_back(std::move(j));
    cv_.notify_all();
  } else {
    lock.unlock();
    run(*j);
  }
}

void chunk_writer::wait_made() {
  std::unique_lock<std::mutex> lock(m_);
  cv_.wait(lock, [&] { return unmade_ == 0 || !error_.empty(); });
  throw_if_failed();
}

void chunk_writer::wait(std::size_t left) {
  std::unique_lock<std::mutex> lock(m_);
  cv_.wait(lock, [&] { return order_.size() <= left || !error_.empty(); });
  throw_if_failed();
}

void chunk_writer::finish() {
  if (file_ < 0) return;
  wait();
  stop_threads();
  bool ok = true;
  for (variable& v : vars_) {
    ok = H5Dclose(v.id) >= 0 && ok;
    v.id = -1;
  }
  ok = H5Fclose(file_) >= 0 && ok;
  file_ = -1;
  if (!ok) {
    if (behind_.failure() != 0) errno = behind_.failure();  // what the disk said
    throw input_error(shown_ + ": cannot close after writing its chunks");
  }
}

}  // namespace tgrid::exporter
