/*
 * Queues the writes HDF5 makes through a virtual file driver and carries them out on one thread
 * per write_behind object. drv_write copies the bytes into the shared state and returns; the
 * thread takes pieces from the front and writes them with the state's mutex released. Calls that
 * need the file itself up to date drain the queue first. The first errno is kept in the state and
 * fails the later reads, writes, flushes and the close. An object serves one open file at a time,
 * and must outlive it.
 */
#include "export/write_behind.h"

#include "export/file_driver.h"

#include <fcntl.h>
#include <hdf5.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace tgrid::exporter {

namespace {

constexpr std::size_t piece_max = std::size_t{512} << 10;  // consecutive writes joined up to this
// Emptied buffers kept for the next pieces, so that steady writing need not allocate a buffer for
// each one.
constexpr std::size_t spares_kept = 2;
// Past this a write waits inside HDF5; the caller keeps below it (wait_below).
constexpr std::size_t hard_bound = std::size_t{64} << 20;

// 0, or the errno of the failure.
int write_all(int fd, const char* p, std::size_t n, std::uint64_t at) {
  // pwrite may take fewer bytes than asked, so the pointer, count and address advance by what it
  // took. A result of 0 is reported as EIO, or the loop would not end.
  while (n > 0) {
    const ssize_t k = ::pwrite(fd, p, std::min<std::size_t>(n, std::size_t{1} << 30),
                               static_cast<off_t>(at));
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return k < 0 ? errno : EIO;
    p += k;
    n -= static_cast<std::size_t>(k);
    at += static_cast<std::uint64_t>(k);
  }
  return 0;
}

}  // namespace

// Shared by the calling threads and the writing thread: m guards all of it but the thread itself.
// One condition variable serves every kind of wait, which is why changes wake all waiters.
struct write_behind::state {
  struct piece {
    std::uint64_t at = 0;
    std::vector<char> bytes;
  };
  std::mutex m;
  std::condition_variable cv;
  std::deque<piece> queue;  // in the order written; the thread takes the front
  std::vector<std::vector<char>> spare;
  std::size_t pending = 0;  // bytes in the queue and in the thread's hands
  bool stop = false;
  int failed = 0;
  int fd = -1;
  // Declared last, so that the mutex, the queue and the rest exist before run() starts using them.
  std::thread thread;

  state() : thread([this] { run(); }) {}
  ~state() {
    {
      // run() leaves only when the queue is empty, so pieces still queued are handled before join
      // returns.
      std::lock_guard<std::mutex> lock(m);
      stop = true;
    }
    cv.notify_all();
    thread.join();
  }

  void run() {
    std::unique_lock<std::mutex> lock(m);
    for (;;) {
      cv.wait(lock, [&] { return stop || !queue.empty(); });
      if (queue.empty()) return;
      piece p = std::move(queue.front());
      queue.pop_front();
      // After a failure the remaining pieces are dropped unwritten, but still counted off pending.
      const bool skip = failed != 0;
      const int to = fd;
      // The piece has left the queue, so add() can go on queueing during the write and cannot
      // append to bytes being written.
      lock.unlock();
      const int err = skip ? 0 : write_all(to, p.bytes.data(), p.bytes.size(), p.at);
      lock.lock();
      if (err != 0 && failed == 0) failed = err;
      // Counted off after the write, not when the piece is taken, so that pending == 0 means
      // nothing is still under way.
      pending -= p.bytes.size();
      // Buffers grown past piece_max by one large write are freed rather than kept.
      if (spare.size() < spares_kept && p.bytes.capacity() <= piece_max) {
        p.bytes.clear();
        spare.push_back(std::move(p.bytes));
      }
      cv.notify_all();
    }
  }

  // False with errno set once a write has failed.
  bool ok_locked() {
    if (failed == 0) return true;
    errno = failed;
    return false;
  }

  bool add(std::uint64_t at, const void* data, std::size_t n) {
    std::unique_lock<std::mutex> lock(m);
    // The test comes before the new bytes are counted, so pending can pass the bound by the size
    // of a write.
    cv.wait(lock, [&] { return pending < hard_bound || failed != 0; });
    if (!ok_locked()) return false;
    const char* p = static_cast<const char*>(data);
    if (!queue.empty()) {
      piece& last = queue.back();
      // Joined to the last piece alone, which keeps overlapping writes in the order they came. A
      // piece at 4096 holding 512 bytes takes a write at 4608. No wake-up is needed, as the thread
      // does not sleep while the queue holds something.
      if (last.at + last.bytes.size() == at && last.bytes.size() + n <= piece_max) {
        last.bytes.insert(last.bytes.end(), p, p + n);
        pending += n;
        return true;
      }
    }
    piece next;
    next.at = at;
    if (!spare.empty()) {
      next.bytes = std::move(spare.back());
      spare.pop_back();
    } else {
      // Room for a full piece at once, so that joining later writes does not reallocate.
      next.bytes.reserve(std::max(n, piece_max));
    }
    next.bytes.assign(p, p + n);
    queue.push_back(std::move(next));
    pending += n;
    lock.unlock();
    cv.notify_all();
    return true;
  }

  // Every write before on the file; false with errno when one failed.
  bool drain() {
    std::unique_lock<std::mutex> lock(m);
    // Also ends on a failure, when pieces may still be pending; the thread writes none of them
    // after that.
    cv.wait(lock, [&] { return pending == 0 || failed != 0; });
    return ok_locked();
  }
};

write_behind::write_behind() : s_(std::make_unique<state>()) {}
write_behind::~write_behind() = default;

void write_behind::wait_below(std::size_t bytes) {
  std::unique_lock<std::mutex> lock(s_->m);
  s_->cv.wait(lock, [&] { return s_->pending <= bytes || s_->failed != 0; });
}

int write_behind::failure() const {
  std::lock_guard<std::mutex> lock(s_->m);
  return s_->failed;
}

namespace {

// HDF5 holds a pointer to pub and as() casts it back to the whole, so pub must stay the first
// member. eof counts writes that are accepted but still queued.
struct driver_file {
  H5FD_t pub;  // filled in by HDF5
  write_behind::state* s = nullptr;
  int fd = -1;
  haddr_t eoa = 0, eof = 0;
  dev_t device = 0;
  ino_t inode = 0;
};

driver_file* as(H5FD_t* f) { return reinterpret_cast<driver_file*>(f); }
const driver_file* as(const H5FD_t* f) { return reinterpret_cast<const driver_file*>(f); }

void* info_get(H5FD_t* f) { return driver_info_of(as(f)->s); }

H5FD_t* drv_open(const char* name, unsigned flags, hid_t fapl, haddr_t maxaddr) {
  auto* s = static_cast<write_behind::state*>(driver_state(fapl));
  if (!s || !name || !*name || maxaddr == 0 || maxaddr == HADDR_UNDEF) return nullptr;
  {
    std::lock_guard<std::mutex> lock(s->m);
    if (s->fd >= 0) return nullptr;  // one file at a time
  }
  int o = (flags & H5F_ACC_RDWR) ? O_RDWR : O_RDONLY;
  if (flags & H5F_ACC_TRUNC) o |= O_TRUNC;
  if (flags & H5F_ACC_CREAT) o |= O_CREAT;
  if (flags & H5F_ACC_EXCL) o |= O_EXCL;
  const int fd = ::open(name, o | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  struct stat st{};
  auto* f = ::fstat(fd, &st) == 0 ? new (std::nothrow) driver_file : nullptr;
  // Without a driver_file nothing would own the descriptor, so it is closed here.
  if (!f) {
    ::close(fd);
    return nullptr;
  }
  f->s = s;
  f->fd = fd;
  f->eof = static_cast<haddr_t>(st.st_size);
  f->device = st.st_dev;
  f->inode = st.st_ino;
  // The descriptor is handed to the thread's state last; an open that failed earlier leaves the
  // object free for another file.
  std::lock_guard<std::mutex> lock(s->m);
  s->fd = fd;
  return &f->pub;
}

herr_t drv_close(H5FD_t* file) {
  driver_file* f = as(file);
  // Once drain returns no write is under way, whether it succeeded or not, so the descriptor can
  // be closed without the thread using it.
  const bool drained = f->s->drain();
  // ::close may change errno, and the failed write is the cause worth reporting.
  const int saved = errno;
  {
    std::lock_guard<std::mutex> lock(f->s->m);
    f->s->fd = -1;
  }
  const bool closed = ::close(f->fd) == 0;
  if (!drained) errno = saved;
  delete f;
  return drained && closed ? 0 : -1;
}

// Compares device and inode, so two names of one file count as the same file.
int drv_cmp(const H5FD_t* a, const H5FD_t* b) {
  const driver_file* x = as(a);
  const driver_file* y = as(b);
  if (x->device != y->device) return x->device < y->device ? -1 : 1;
  if (x->inode != y->inode) return x->inode < y->inode ? -1 : 1;
  return 0;
}

herr_t drv_query(const H5FD_t*, unsigned long* flags) {
  *flags = H5FD_FEAT_AGGREGATE_METADATA | H5FD_FEAT_ACCUMULATE_METADATA | H5FD_FEAT_DATA_SIEVE |
           H5FD_FEAT_AGGREGATE_SMALLDATA;
  return 0;
}

haddr_t drv_get_eoa(const H5FD_t* f, H5FD_mem_t) { return as(f)->eoa; }
herr_t drv_set_eoa(H5FD_t* f, H5FD_mem_t, haddr_t addr) {
  as(f)->eoa = addr;
  return 0;
}
haddr_t drv_get_eof(const H5FD_t* f, H5FD_mem_t) { return as(f)->eof; }
herr_t drv_get_handle(H5FD_t* f, hid_t, void** handle) {
  *handle = &as(f)->fd;
  return 0;
}

bool in_range(const driver_file* f, haddr_t addr, std::size_t size) {
  // Written as a subtraction because addr + size could wrap around. With eoa 100, addr 90 and size
  // 20, 20 exceeds the 10 bytes left and the call is refused.
  return addr != HADDR_UNDEF && addr <= f->eoa && size <= f->eoa - addr;
}

herr_t drv_read(H5FD_t* file, H5FD_mem_t, hid_t, haddr_t addr, size_t size, void* buf) {
  driver_file* f = as(file);
  // The bytes asked for may still be in the queue, so it is emptied before the file is read.
  if (!in_range(f, addr, size) || !f->s->drain()) return -1;
  char* p = static_cast<char*>(buf);
  while (size > 0) {
    const ssize_t k = ::pread(f->fd, p, std::min<std::size_t>(size, std::size_t{1} << 30),
                              static_cast<off_t>(addr));
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) return -1;
    if (k == 0) {  // past the end of the file: zeros, as sec2 reads there
      std::memset(p, 0, size);
      break;
    }
    p += k;
    size -= static_cast<std::size_t>(k);
    addr += static_cast<haddr_t>(k);
  }
  return 0;
}

herr_t drv_write(H5FD_t* file, H5FD_mem_t, hid_t, haddr_t addr, size_t size, const void* buf) {
  driver_file* f = as(file);
  if (!in_range(f, addr, size)) return -1;
  if (size == 0) return 0;
  if (!f->s->add(addr, buf, size)) return -1;
  // Raised when the write is accepted, before the bytes reach the file, so HDF5 sees the length
  // the file will have.
  f->eof = std::max(f->eof, addr + size);
  return 0;
}

herr_t drv_flush(H5FD_t* file, hid_t, hbool_t) { return as(file)->s->drain() ? 0 : -1; }

herr_t drv_truncate(H5FD_t* file, hid_t, hbool_t) {
  driver_file* f = as(file);
  // A queued write landing after ftruncate could lengthen the file again. With eoa 4096 and eof
  // 3000 the call extends the file instead of cutting it.
  if (!f->s->drain()) return -1;
  if (f->eoa == f->eof) return 0;
  if (::ftruncate(f->fd, static_cast<off_t>(f->eoa)) != 0) return -1;
  f->eof = f->eoa;
  return 0;
}

herr_t drv_lock(H5FD_t* f, hbool_t rw) {
  // LOCK_NB makes a lock held elsewhere fail at once instead of blocking inside HDF5.
  if (::flock(as(f)->fd, (rw ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0) return 0;
  return errno == ENOSYS ? 0 : -1;  // a file system without locks, as sec2 takes it
}
herr_t drv_unlock(H5FD_t* f) {
  if (::flock(as(f)->fd, LOCK_UN) == 0) return 0;
  return errno == ENOSYS ? 0 : -1;
}

hid_t driver_id() {
  // A local static, so the class is registered on first use and once, even when several threads
  // ask together.
  static hid_t id = [] {
    static H5FD_class_t c = driver_class("tarnovex_write_behind", info_get);
    c.open = drv_open;
    c.close = drv_close;
    c.cmp = drv_cmp;
    c.query = drv_query;
    c.get_eoa = drv_get_eoa;
    c.set_eoa = drv_set_eoa;
    c.get_eof = drv_get_eof;
    c.get_handle = drv_get_handle;
    c.read = drv_read;
    c.write = drv_write;
    c.flush = drv_flush;
    c.truncate = drv_truncate;
    c.lock = drv_lock;
    c.unlock = drv_unlock;
    return H5FDregister(&c);
  }();
  return id;
}

}  // namespace

std::int64_t write_behind::fapl() {
  const hid_t p = H5Pcreate(H5P_FILE_ACCESS);
  if (p < 0) return -1;
  // The list is tied to this object's state, which drv_open fetches back from it; the list is
  // closed again if that cannot be set.
  if (!set_driver(p, driver_id(), s_.get())) {
    H5Pclose(p);
    return -1;
  }
  return p;
}

}  // namespace tgrid::exporter
