#include "export/chunk_writer.h"

#include <hdf5.h>
#include <sched.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "common/errors.h"
#include "common/threads.h"

namespace tgrid::exporter {

static_assert(std::is_same_v<hid_t, std::int64_t>, "hid_t kept as int64_t");

namespace {

// HDF5's shuffle filter: byte j of every element together, for each j.
void shuffle(const std::byte* in, std::byte* out, std::size_t bytes, unsigned size) {
  const std::size_t n = bytes / size;
  for (unsigned j = 0; j < size; ++j) {
    std::byte* o = out + j * n;
    for (std::size_t i = 0; i < n; ++i) o[i] = in[i * size + j];
  }
  std::memcpy(out + n * size, in + n * size, bytes - n * size);
}

}  // namespace

unsigned compress_threads_for(std::size_t files) {
  return std::max<unsigned>(1, usable_cores() / static_cast<unsigned>(std::max<std::size_t>(1, files)));
}

chunk_writer::chunk_writer(const std::filesystem::path& path, const std::string& shown,
                           const std::vector<std::string>& names, std::size_t months,
                           unsigned threads)
    : shown_(shown) {
  H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
  file_ = H5Fopen(path.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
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
    for (int d = 0; d < rank; ++d) var.layout.chunk.push_back(chunk[d]);
    if (ok) {
      dims[0] = months;
      ok = H5Dset_extent(var.id, dims.data()) >= 0;
    }
    if (space >= 0) H5Sclose(space);
    if (type >= 0) H5Tclose(type);
    if (dcpl >= 0) H5Pclose(dcpl);
    if (!ok) fail("cannot write the chunks of '" + name + "'");
  }
  const unsigned workers = threads > 1 ? threads : 0;
  window_ = workers > 0 ? 4 * workers : 1;
  for (unsigned k = 0; k < workers; ++k) pool_.emplace_back([this] { worker(); });
}

chunk_writer::~chunk_writer() {
  {
    std::lock_guard<std::mutex> lock(m_);
    stop_ = true;
  }
  work_cv_.notify_all();
  for (std::thread& t : pool_) t.join();
  close_all();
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

void chunk_writer::compress(job& j) const {
  const variable& v = vars_[j.var];
  std::vector<std::byte> other;
  for (std::size_t k = 0; k < v.pipeline.size(); ++k) {
    const filter& fl = v.pipeline[k];
    if (fl.shuffle) {
      if (fl.element_size <= 1) continue;
      other.resize(j.data.size());
      shuffle(j.data.data(), other.data(), j.data.size(), fl.element_size);
    } else {
      // As HDF5's deflate filter: room for zlib's bound, so only a zlib
      // failure leaves the chunk as it is, an optional filter skipped.
      uLongf n = compressBound(j.data.size());
      other.resize(n);
      const int status = compress2(reinterpret_cast<Bytef*>(other.data()), &n,
                                   reinterpret_cast<const Bytef*>(j.data.data()), j.data.size(),
                                   static_cast<int>(fl.level));
      if (status != Z_OK) {
        if (!fl.optional) {
          j.failed = true;
          return;
        }
        j.mask |= 1u << k;
        continue;
      }
      other.resize(n);
    }
    j.data.swap(other);
  }
}

void chunk_writer::worker() {
  for (;;) {
    std::shared_ptr<job> j;
    {
      std::unique_lock<std::mutex> lock(m_);
      work_cv_.wait(lock, [&] { return stop_ || !todo_.empty(); });
      if (todo_.empty()) return;
      j = std::move(todo_.front());
      todo_.pop_front();
    }
    compress(*j);
    {
      std::lock_guard<std::mutex> lock(m_);
      j->done = true;
    }
    done_cv_.notify_all();
  }
}

// Writes the finished chunks at the head of the order; with `all`, or while
// the window is full, waits for the next one.
void chunk_writer::write_done(bool all) {
  for (;;) {
    std::shared_ptr<job> j;
    {
      std::unique_lock<std::mutex> lock(m_);
      if (order_.empty()) return;
      const bool must = all || order_.size() >= window_;
      if (!order_.front()->done) {
        if (!must) return;
        done_cv_.wait(lock, [&] { return order_.front()->done; });
      }
      j = std::move(order_.front());
      order_.pop_front();
    }
    if (j->failed) fail("cannot compress a chunk of its values");
    std::vector<hsize_t> offset(j->offset.begin(), j->offset.end());
    if (H5Dwrite_chunk(vars_[j->var].id, H5P_DEFAULT, j->mask, offset.data(), j->data.size(),
                       j->data.data()) < 0)
      fail("cannot write a chunk of its values");
  }
}

void chunk_writer::put(std::size_t var, const std::vector<std::size_t>& offset,
                       std::vector<std::byte> raw) {
  if (file_ < 0) throw std::logic_error("chunk_writer: put after finish");
  auto j = std::make_shared<job>();
  j->var = var;
  j->offset = offset;
  j->data = std::move(raw);
  if (pool_.empty()) {
    compress(*j);
    j->done = true;
    std::lock_guard<std::mutex> lock(m_);
    order_.push_back(std::move(j));
  } else {
    {
      std::lock_guard<std::mutex> lock(m_);
      order_.push_back(j);
      todo_.push_back(std::move(j));
    }
    work_cv_.notify_one();
  }
  write_done(false);
}

void chunk_writer::finish() {
  if (file_ < 0) return;
  write_done(true);
  bool ok = true;
  for (variable& v : vars_) {
    ok = H5Dclose(v.id) >= 0 && ok;
    v.id = -1;
  }
  ok = H5Fclose(file_) >= 0 && ok;
  file_ = -1;
  if (!ok) throw input_error(shown_ + ": cannot close after writing its chunks");
}

}  // namespace tgrid::exporter
