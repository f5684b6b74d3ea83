#include "engine/writer_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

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

struct rows_message {
  std::uint64_t kind;
  std::size_t row0, rows;
  std::vector<float> values;
  std::vector<std::uint8_t> flags;  // empty: none sent
  unsigned threads = 0;
};

// The child: a thread takes the messages off the pipe (two bands ahead at
// most), the child's main thread alone calls netCDF.
[[noreturn]] void child_main(int in, int out, const std::filesystem::path& final_name,
                             const exporter::output_spec& spec) {
  std::mutex m;
  std::condition_variable cv;
  std::deque<rows_message> queue;
  bool ended = false;
  std::thread([&] {
    for (;;) {
      header h;
      rows_message msg{};
      if (!read_all(in, &h, sizeof h)) {
        msg.kind = 0;  // the parent went away or gave up
      } else {
        msg = {h.kind, h.row0, h.rows, std::vector<float>(h.count),
               std::vector<std::uint8_t>(h.flag_count), static_cast<unsigned>(h.threads)};
        if (h.count && !read_all(in, msg.values.data(), h.count * sizeof(float))) msg.kind = 0;
        if (h.flag_count && !read_all(in, msg.flags.data(), h.flag_count)) msg.kind = 0;
      }
      std::unique_lock<std::mutex> lock(m);
      cv.wait(lock, [&] { return queue.size() < 2; });
      queue.push_back(std::move(msg));
      const bool last = queue.back().kind == 0 || queue.back().kind == msg_commit;
      cv.notify_all();
      if (last) return;
    }
  }).detach();
  try {
    exporter::spei_writer writer(final_name, spec);
    while (!ended) {
      rows_message msg;
      {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return !queue.empty(); });
        msg = std::move(queue.front());
        queue.pop_front();
        cv.notify_all();
      }
      switch (msg.kind) {
        case msg_rows:
          if (msg.threads) writer.set_threads(msg.threads);
          writer.put_rows(msg.row0, msg.rows, msg.values.data(),
                          msg.flags.empty() ? nullptr : msg.flags.data());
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
