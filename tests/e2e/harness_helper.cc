/*
 * Runs a program as a child process with scripted input and collects what it prints and how it
 * ends, in scratch directories that are removed at exit. The stubs and the numbered run
 * directories lie below one root, created on first use. A run first settles the environment and
 * finds the program, then forks; one poll loop feeds the input and drains both outputs until they
 * close, and the child is reaped last. Besides the function-local statics, a run changes the
 * process-wide SIGPIPE setting, which stays ignored afterwards.
 */
#include "e2e/harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

// POSIX leaves this declaration to the program.
extern char** environ;

namespace {

// The temporary directories of this test binary, removed at exit.
struct temp_root {
  std::string path;
  temp_root() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tarnovex_e2e_XXXXXX";
    // mkdtemp overwrites the X's in place, so it needs a writable, zero-terminated copy.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    path = buf.data();
  }
  ~temp_root() {
    // With an error code, a failed removal does not throw out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// Built on the first call and destroyed at normal exit. A forked child whose exec fails leaves
// through _exit, so it does not delete the parent's directory.
temp_root& root() {
  static temp_root r;
  return r;
}

void make_stub(const std::string& dir, const std::string& name) {
  std::string path = dir + "/" + name;
  write_file(path, "#!/bin/sh\nprintf '[" + name + "]\\n'\n");
  ::chmod(path.c_str(), 0755);
}

// The name is matched together with its equals sign, so an entry for PATH cannot replace one for
// PATHS.
void set_var(std::vector<std::string>& vars, const std::string& entry) {
  std::string name = entry.substr(0, entry.find('='));
  for (std::string& v : vars) {
    if (v.compare(0, name.size() + 1, name + "=") == 0) {
      v = entry;
      return;
    }
  }
  vars.push_back(entry);
}

// execve does no search of its own, so the child's PATH is walked here. An empty element means the
// current directory. A name found nowhere is returned as it is, which normally ends in status 127.
std::string find_program(const std::string& name, const std::string& path) {
  if (name.find('/') != std::string::npos) return name;
  std::stringstream ss(path);
  std::string d;
  while (std::getline(ss, d, ':')) {
    std::string p = (d.empty() ? "." : d) + "/" + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return name;
}

}  // namespace

std::string stub_dir() {
  static const std::string dir = [] {
    std::string d = root().path + "/stubs";
    ::mkdir(d.c_str(), 0755);
    make_stub(d, "clear");
    make_stub(d, "ls");
    return d;
  }();
  return dir;
}

std::string temp_dir() {
  static int n = 0;
  std::string d = root().path + "/run" + std::to_string(++n);
  if (::mkdir(d.c_str(), 0755) != 0) throw std::runtime_error("mkdir failed: " + d);
  return d;
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  if (!f) throw std::runtime_error("cannot write " + path);
}

// A file that cannot be opened reads as empty text, so a comparison with "" holds for an absent
// file too.
std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return {};
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool file_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::vector<std::string> list_dir(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

run_result run_command(const std::vector<std::string>& argv, const std::string& dir,
                       const std::string& input, const std::vector<std::string>& env,
                       int timeout_seconds) {
  std::vector<std::string> vars;
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "TABSIZE=", 8) != 0) vars.push_back(*e);
  }
  const char* inherited = std::getenv("PATH");
  set_var(vars, "PATH=" + stub_dir() + ":" + (inherited ? inherited : "/usr/bin:/bin"));
  // Applied after the inherited values and in order, so a later entry for the same name wins.
  for (const std::string& entry : env) {
    if (entry.compare(0, 5, "PATH=") == 0)
      set_var(vars, "PATH=" + stub_dir() + ":" + entry.substr(5));
    else
      set_var(vars, entry);
  }
  std::string path_value;
  for (const std::string& v : vars)
    if (v.compare(0, 5, "PATH=") == 0) path_value = v.substr(5);
  std::string program = find_program(argv.at(0), path_value);

  std::vector<char*> cargv;
  for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  std::vector<char*> cenv;
  // These pointers reach into vars, which must not change from here until the fork.
  for (std::string& v : vars) cenv.push_back(v.data());
  cenv.push_back(nullptr);

  int in[2], out[2], err[2];
  if (::pipe(in) || ::pipe(out) || ::pipe(err)) throw std::runtime_error("pipe failed");
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // The test ignores SIGPIPE for its own writes; the program gets it as usual.
    ::signal(SIGPIPE, SIG_DFL);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // The child must drop its own copy of the input's write end, or it would wait forever for the
    // end of its input.
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    ::execve(program.c_str(), cargv.data(), cenv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  ::fcntl(in[1], F_SETFL, O_NONBLOCK);
  ::signal(SIGPIPE, SIG_IGN);

  run_result r;
  std::size_t sent = 0;
  int in_fd = in[1];
  // With nothing to send, the child sees the end of its input at the first read.
  if (input.empty()) {
    ::close(in_fd);
    in_fd = -1;
  }
  int out_fd = out[0], err_fd = err[0];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  bool killed = false;
  char buf[65536];
  // The loop ends when both outputs are closed, not when the child exits, so output from processes
  // the child started is collected as well.
  while (out_fd >= 0 || err_fd >= 0) {
    pollfd fds[3];
    int n = 0;
    if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
    if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    // After the kill the loop goes on, to drain what is still in the pipes.
    if (left <= 0) {
      if (!killed) ::kill(pid, SIGKILL);
      killed = true;
      left = 1000;
    }
    int k = ::poll(fds, n, static_cast<int>(std::min<long long>(left, 1000)));
    if (k < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      // Hang-ups and errors pass this test as well; the read or write below then reports them.
      if (!fds[i].revents) continue;
      int fd = fds[i].fd;
      if (fd == in_fd) {
        ssize_t w = ::write(in_fd, input.data() + sent, input.size() - sent);
        if (w > 0) sent += static_cast<std::size_t>(w);
        // A child that stopped reading makes the write fail with EPIPE; the rest of the input is
        // given up as if sent.
        if (w < 0 && errno != EAGAIN && errno != EINTR) sent = input.size();
        if (sent >= input.size()) {
          ::close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      ssize_t got = ::read(fd, buf, sizeof buf);
      if (got > 0) {
        (fd == out_fd ? r.out : r.err).append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        ::close(fd);
        (fd == out_fd ? out_fd : err_fd) = -1;
      }
    }
  }
  // Closed before the wait, since a child still reading would otherwise never end.
  if (in_fd >= 0) ::close(in_fd);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Signal 11 thus gives 139, as a shell would report it.
  if (WIFEXITED(status))
    r.status = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    r.status = 128 + WTERMSIG(status);
  return r;
}

run_result run_tarnovex(const std::string& dir, const std::string& input,
                        const std::vector<std::string>& env) {
  return run_command({TARNOVEX_BIN}, dir, input, env);
}
