#include "engine/writer_process.h"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "common/errors.h"
#include "export/chunk_writer.h"

namespace tgrid::engine {

namespace {

enum : std::uint64_t { msg_rows = 1, msg_close = 2, msg_commit = 3 };

// The packed rows a child holds beyond its writer's buffer.
constexpr std::size_t writer_queue_bytes = writer_process::queue_bytes;

struct header {
  std::uint64_t kind = 0, row0 = 0, rows = 0, count = 0, flag_count = 0;
  std::uint64_t threads = 0;  // compressing threads for the child, with rows
};

// The parent's ends of every child's pipes: each new child closes them, so
// that a pipe sees its end when its own writer closes it.
std::set<int>& parent_fds() {
  static std::set<int> fds;
  return fds;
}

bool write_all(int fd, const void* data, std::size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t k = ::write(fd, p, n);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}

// false at the end of the pipe or on a failure.
bool read_all(int fd, void* data, std::size_t n) {
  char* p = static_cast<char*>(data);
  while (n > 0) {
    const ssize_t k = ::read(fd, p, n);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}

// One outer row, or what to do next.
struct row_message {
  std::uint64_t kind = 0;
  std::size_t row = 0;
  exporter::packed_row cells;
  unsigned threads = 0;
};

// The child: a thread takes the messages off the pipe and packs their rows,
// the child's main thread alone calls netCDF. The rows queued are bounded in
// bytes, so that the pipe is read on while a row of chunks is compressed.
[[noreturn]] void child_main(int in, int out, const std::filesystem::path& final_name,
                             const exporter::output_spec& spec) {
  // Rows of megabytes come and go: a fixed threshold gives their memory back
  // when they go, where glibc's sliding one would keep it in the heap.
  ::mallopt(M_MMAP_THRESHOLD, 256 << 10);
  ::mallopt(M_ARENA_MAX, 2);
  std::mutex m;
  std::condition_variable cv;
  std::deque<row_message> queue;
  std::size_t queued = 0;  // bytes of the rows in the queue
  bool ended = false;
  const std::size_t inner = spec.geo.inner_length(), months = 12 * static_cast<std::size_t>(std::max(0, spec.years));
  std::thread([&] {
    const auto push = [&](row_message msg) {
      std::unique_lock<std::mutex> lock(m);
      cv.wait(lock, [&] { return queue.empty() || queued < writer_queue_bytes; });
      queued += msg.cells.bytes();
      queue.push_back(std::move(msg));
      cv.notify_all();
    };
    std::vector<float> values;
    std::vector<std::uint8_t> flags;
    for (;;) {
      header h;
      bool whole = read_all(in, &h, sizeof h);  // else the parent went away or gave up
      if (whole && h.kind == msg_rows) {
        values.resize(h.count);
        flags.resize(h.flag_count);
        whole = (!h.count || read_all(in, values.data(), h.count * sizeof(float))) &&
                (!h.flag_count || read_all(in, flags.data(), h.flag_count));
        for (std::size_t r = 0; whole && r < h.rows; ++r)
          push({msg_rows, h.row0 + r,
                exporter::pack_row(values.data() + r * inner * months,
                                   flags.empty() ? nullptr : flags.data() + r * inner * months,
                                   inner, months),
                r == 0 ? static_cast<unsigned>(h.threads) : 0u});
        if (whole) continue;
      }
      const std::uint64_t kind = whole ? h.kind : 0;
      push({kind, 0, {}, 0});
      if (kind == 0 || kind == msg_commit) return;
    }
  }).detach();
  try {
    exporter::spei_writer writer(final_name, spec);
    while (!ended) {
      row_message msg;
      {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return !queue.empty(); });
        msg = std::move(queue.front());
        queue.pop_front();
        queued -= msg.cells.bytes();
        cv.notify_all();
      }
      switch (msg.kind) {
        case msg_rows:
          if (msg.threads) writer.set_threads(msg.threads);
          writer.put_row(msg.row, std::move(msg.cells));
          break;
        case msg_close:
          writer.close();
          write_all(out, "c", 1);
          break;
        case msg_commit:
          writer.commit();
          write_all(out, "k", 1);
          ended = true;
          break;
        default:
          throw input_error("");  // nothing to say: the parent has ended the run
      }
    }
  } catch (const std::exception& e) {
    const std::string text = std::string("e") + e.what();
    write_all(out, text.data(), text.size());
    ::_exit(1);
  }
  ::_exit(0);
}

}  // namespace

writer_process::writer_process(const std::filesystem::path& final_name,
                               const exporter::output_spec& spec)
    : final_(final_name), row_values_(spec.geo.inner_length() * 12 * spec.years) {
  int down[2], up[2];
  if (::pipe2(down, O_CLOEXEC) != 0 || ::pipe2(up, O_CLOEXEC) != 0)
    throw input_error(final_name.string() + ": cannot start its writer: " + std::strerror(errno));
  const pid_t pid = ::fork();
  if (pid < 0)
    throw input_error(final_name.string() + ": cannot start its writer: " + std::strerror(errno));
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    for (int fd : parent_fds()) ::close(fd);
    ::close(down[1]);
    ::close(up[0]);
    child_main(down[0], up[1], final_name, spec);
  }
  pid_ = pid;
  // Fewer switches to the child for a row of megabytes; the default size where refused.
  ::fcntl(down[1], F_SETPIPE_SZ, 1 << 20);
  ::close(down[0]);
  ::close(up[1]);
  to_child_ = down[1];
  from_child_ = up[0];
  parent_fds().insert(to_child_);
  parent_fds().insert(from_child_);
}

writer_process::~writer_process() {
  parent_fds().erase(to_child_);
  parent_fds().erase(from_child_);
  if (to_child_ >= 0) ::close(to_child_);
  if (from_child_ >= 0) ::close(from_child_);
  int status;
  while (pid_ > 0 && ::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

void writer_process::send(std::uint64_t kind, std::size_t row0, std::size_t rows,
                          const float* values, const std::uint8_t* flags) {
  // Every writer has started by the first rows: the cores are shared among them.
  const std::uint64_t threads = kind == msg_rows ? exporter::compress_threads_for(parent_fds().size() / 2) : 0;
  header h{kind, row0, rows, values ? rows * row_values_ : 0, flags ? rows * row_values_ : 0, threads};
  if (write_all(to_child_, &h, sizeof h) &&
      (!values || write_all(to_child_, values, h.count * sizeof(float))) &&
      (!flags || write_all(to_child_, flags, h.flag_count)))
    return;
  await('?');  // the child has failed: its message says why
}

void writer_process::await(char want) {
  char c = 0;
  if (read_all(from_child_, &c, 1) && c == want) return;
  std::string text;
  char buf[512];
  for (ssize_t k; (k = ::read(from_child_, buf, sizeof buf)) > 0;) text.append(buf, k);
  if (c != 'e' || text.empty()) text = final_.string() + ": its writer ended unexpectedly";
  throw input_error(text);
}

void writer_process::put_rows(std::size_t row0, std::size_t rows, const float* values,
                              const std::uint8_t* flags) {
  send(msg_rows, row0, rows, values, flags);
}

void writer_process::close() {
  send(msg_close, 0, 0, nullptr);
  await('c');
}

void writer_process::commit() {
  send(msg_commit, 0, 0, nullptr);
  await('k');
}

}  // namespace tgrid::engine
