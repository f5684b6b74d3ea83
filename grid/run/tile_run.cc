/*
 * Runs the interactive tarnovex program unattended for one tile and interval, with its prompts
 * answered from a file and its output kept as a transcript. run_tile takes the run lock, prepares
 * the run folder and, when asked, a scratch folder, copies spei in, then forks tarnovex and waits.
 * A child that cannot start reports the reason through a pipe, which becomes an input_error; one
 * that did start yields a wait status. Either outcome goes into the tile record. The signal
 * handler, the waiting parent and interrupting_signal share two file-level variables.
 */
#include "run/tile_run.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "common/errors.h"
#include "common/result_table.h"
#include "common/tarnovex_contract.h"

namespace tgrid {

namespace {

bool executable(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

// A path given by option is final: when it is not executable the search stops with an error
// instead of falling back to another copy. Otherwise the `beside` candidates win over PATH, in
// order.
fs::path find_program(const std::string& name, const std::optional<std::string>& given,
                      const std::vector<fs::path>& beside) {
  if (given) {
    fs::path p = fs::absolute(*given);
    if (!executable(p)) throw input_error(*given + ": no such program (given with --" + name + ")");
    return p;
  }
  for (const auto& p : beside)
    if (executable(p)) return p;
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    // An empty PATH entry conventionally means the current directory; it is skipped here.
    if (dir.empty()) continue;
    // Made absolute because the child changes directory before it executes the program.
    fs::path p = fs::absolute(fs::path(dir) / name);
    if (executable(p)) return p;
  }
  throw input_error("cannot find " + name + " beside tarnovex-grid or on PATH; name it with --" +
                    name);
}

// `ok` tells a file that cannot be opened from an empty one; both return "".
std::string slurp(const fs::path& p, bool& ok) {
  std::ifstream in(p, std::ios::binary);
  ok = static_cast<bool>(in);
  std::ostringstream s;
  if (ok) s << in.rdbuf();
  return s.str();
}

}  // namespace

programs find_programs(const std::optional<std::string>& tarnovex,
                       const std::optional<std::string>& spei) {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  fs::path dir = self.parent_path();
  programs p;
  p.tgrid = self;
  // Installed, the three stand side by side; in the build tree, one folder up.
  p.tarnovex = find_program("tarnovex", tarnovex, {dir / "tarnovex", dir / ".." / "tarnovex"});
  p.spei = find_program("spei", spei, {dir / "spei", dir / ".." / "calculator" / "spei"});
  p.tarnovex = p.tarnovex.lexically_normal();
  p.spei = p.spei.lexically_normal();
  return p;
}

// {1961, 1990} gives "1961:1990". Unset gives "", which start_tarnovex turns into an absent
// SPEI_REFERENCE and reason_to_run words as "whole record".
std::string reference_text(const std::optional<std::pair<int, int>>& reference) {
  if (!reference) return "";
  return std::to_string(reference->first) + ":" + std::to_string(reference->second);
}

// One line per prompt, in the order tarnovex asks. Interval 3 with both formats CRU-UEA gives 3,
// ../tmp.txt, 1, 0, ../pre.txt, 1, 0. Any other format replaces its 1 with three lines: 2 (tmp) or
// 3 (pre), m, and the format itself. The ../ paths need the run folder to sit directly below the
// folder with the grids, which prepare_scratch reproduces.
std::string dialogue_answers(const keyvalues& info, const fs::path& info_file, int interval) {
  auto source = [&](const char* key, const char* other) {
    std::string format = info.get(key, info_file);
    if (format == "CRU-UEA") return std::string("1\n");
    if (format.empty() || format.size() > tarnovex_format_width())
      throw input_error(info_file.string() + ": " + key + " '" + format +
                        "' is not a row format of 1 to " + std::to_string(tarnovex_format_width()) +
                        " characters");
    // "m" leaves the preview at its first prompt, whatever the file's length.
    return std::string(other) + "\nm\n" + format + "\n";
  };
  return std::to_string(interval) + "\n../tmp.txt\n" + source("tmp_format", "2") +
         "0\n../pre.txt\n" + source("pre_format", "3") + "0\n";
}

namespace {

// Written or read inside a signal handler, hence volatile sig_atomic_t. Zero means no child: kill
// with pid 0 would signal the whole process group.
volatile std::sig_atomic_t child_pid = 0;
volatile std::sig_atomic_t stop_signal = 0;

// The signal is stored before the pid is tested, so one that arrives before child_pid is set is
// still passed on by run_tarnovex.
void forward_signal(int sig) {
  stop_signal = sig;
  if (child_pid > 0) ::kill(static_cast<pid_t>(child_pid), sig);
}

// SIGTERM, SIGINT and SIGHUP go on to tarnovex while it runs, so that run-tile
// lives to clear its scratch folder and record the signal.
struct forwarding {
  struct sigaction old[3];
  static constexpr int signals[3] = {SIGTERM, SIGINT, SIGHUP};
  forwarding() {
    // sa_flags stays zero, without SA_RESTART, so a signal interrupts read and waitpid with EINTR;
    // the loops in run_tarnovex retry both.
    struct sigaction sa {};
    sa.sa_handler = forward_signal;
    sigemptyset(&sa.sa_mask);
    for (int k = 0; k < 3; ++k) ::sigaction(signals[k], &sa, &old[k]);
  }
  ~forwarding() {
    // After waitpid the pid may belong to another process, so it is forgotten before anything else
    // here.
    child_pid = 0;
    for (int k = 0; k < 3; ++k) ::sigaction(signals[k], &old[k], nullptr);
  }
};

// A short name of the work directory, so that two of them can share --scratch.
std::string root_tag(const fs::path& root) {
  // 32-bit FNV-1a over the normalized absolute path, wrapping modulo 2^32. The same path gives the
  // same tag in every process, and /a/b/../w and /a/w agree. The result is eight hex digits.
  std::uint32_t h = 2166136261u;
  for (unsigned char c : fs::absolute(root).lexically_normal().string()) h = (h ^ c) * 16777619u;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08x", h);
  return buf;
}

// The child's side: every failure before tarnovex runs goes back through the
// close-on-exec pipe, which the exec closes unread on success.
[[noreturn]] void start_tarnovex(int report, const fs::path& transcript, const fs::path& answers,
                                 const fs::path& run_in, const programs& progs,
                                 const std::string& reference) {
  // _exit, not exit, so that the forked copy neither runs the parent's exit handlers nor flushes
  // its buffered output a second time.
  auto fail = [&](const std::string& what) {
    std::string msg = what + ": " + std::strerror(errno);
    if (::write(report, msg.data(), msg.size()) < 0) _exit(127);
    _exit(127);
  };
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  // Until the exec the child still has the parent's handler, which would merely note a signal in
  // the child's own memory and carry on.
  for (int sig : forwarding::signals) ::signal(sig, SIG_DFL);
  // O_NOFOLLOW makes the open fail if the transcript's name is a symbolic link.
  int out = ::open(transcript.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644);
  if (out < 0) fail("cannot create " + transcript.string());
  int in = ::open(answers.c_str(), O_RDONLY);
  if (in < 0) fail("cannot open " + answers.string());
  // Only after both opens, since relative transcript and answers paths must resolve against the
  // parent's directory.
  if (::chdir(run_in.c_str()) != 0) fail("cannot enter " + run_in.string());
  ::dup2(in, 0);
  ::dup2(out, 1);
  ::dup2(out, 2);
  ::setenv("TERM", "dumb", 1);
  // Removed rather than left alone, so that a value inherited from the caller's environment cannot
  // change the run.
  if (reference.empty())
    ::unsetenv("SPEI_REFERENCE");
  else
    ::setenv("SPEI_REFERENCE", reference.c_str(), 1);
  ::signal(SIGPIPE, SIG_DFL);
  ::signal(SIGXFSZ, SIG_DFL);
  ::execl(progs.tarnovex.c_str(), "tarnovex", static_cast<char*>(nullptr));
  // Reached only when execl returned, which it does only on failure.
  fail("cannot run " + progs.tarnovex.string());
  _exit(127);
}

// Starts tarnovex and waits for it: its wait status, or input_error with the
// reason it could not start.
int run_tarnovex(const fs::path& transcript, const fs::path& answers, const fs::path& run_in,
                 const programs& progs, const std::string& reference) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0)
    throw input_error(std::string("cannot start tarnovex: ") + std::strerror(errno));
  // Installed before the fork, so that no signal can end this process while a child is already
  // running.
  forwarding forward;
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(report[0]);
    ::close(report[1]);
    throw input_error(std::string("cannot start tarnovex: ") + std::strerror(errno));
  }
  if (pid == 0) start_tarnovex(report[1], transcript, answers, run_in, progs, reference);
  child_pid = pid;
  // Catches a signal that came before child_pid was set. One landing between these two statements
  // is sent twice.
  if (stop_signal) ::kill(pid, stop_signal);
  ::close(report[1]);
  // The parent's write end had to be closed first: while it was open, the loop below would never
  // see end of file.
  std::string why;
  char buf[512];
  for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    why.append(buf, static_cast<std::size_t>(n));
  }
  ::close(report[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Any text in the pipe means the exec never happened. The child has been reaped by now, so
  // throwing leaves no zombie.
  if (!why.empty()) throw input_error(why);
  return status;
}


void prepare_run_folder(const workdir& w, int tile, int interval, const std::string& answers) {
  const fs::path dir = fresh_run_folder(w, tile, interval);
  write_file_atomic(dir / "answers.txt", answers);
}

// In scratch, tarnovex finds the tile's grids at the same relative names.
fs::path prepare_scratch(const workdir& w, int tile, int interval, const fs::path& folder) {
  const fs::path run_in = folder / w.run_dir(tile, interval).filename();
  std::error_code ec;
  // Clears what a killed run may have left; create_symlink would fail on an old link.
  fs::remove_all(folder, ec);
  fs::create_directories(run_in, ec);
  if (ec) throw input_error(run_in.string() + ": cannot create: " + ec.message());
  // The targets are absolute because a relative one would be resolved from the scratch folder.
  fs::create_symlink(fs::absolute(w.tile_tmp(tile)), folder / "tmp.txt", ec);
  if (!ec) fs::create_symlink(fs::absolute(w.tile_pre(tile)), folder / "pre.txt", ec);
  if (ec) throw input_error(folder.string() + ": cannot link the tile's grids: " + ec.message());
  return run_in;
}

}  // namespace

fs::path scratch_folder(const workdir& w, const fs::path& scratch, int tile, int interval) {
  return scratch /
         ("tarnovex-grid-" + root_tag(w.root) + "-" + tile_name(tile) + "-" + interval_tag(interval));
}

// Returns the raw wait status, to be read with WIFEXITED and the like. A tarnovex that started and
// then failed is not an exception; input_error means that the run could not be started or its
// results not copied or recorded. Failures in refuse_links or take_lock come before the try and
// leave no record.
int run_tile(const workdir& w, int tile, int interval, const std::string& reference,
             const programs& progs, const std::string& answers, const fs::path& scratch) {
  refuse_links(w, tile);
  held_lock lock;
  take_lock(w.run_lock(tile, interval), true, true, true, lock);

  tile_record record;
  record.reference = reference;
  record.tarnovex = progs.tarnovex;
  record.spei = progs.spei;
  const fs::path dir = w.run_dir(tile, interval);
  // Declared outside the try so that the scratch folder outlives the copying back below, and after
  // `lock` so that it is removed first. An empty path means no scratch.
  struct remover {
    fs::path p;
    ~remover() {
      std::error_code e;
      if (!p.empty()) fs::remove_all(p, e);
    }
  } scratch_dir;
  int status = 0;
  try {
    prepare_run_folder(w, tile, interval, answers);
    fs::path run_in = dir;
    if (!scratch.empty()) {
      // Set before prepare_scratch, so that a half-built folder is removed when that throws.
      scratch_dir.p = scratch_folder(w, scratch, tile, interval);
      run_in = prepare_scratch(w, tile, interval, scratch_dir.p);
    }
    std::error_code ec;
    // There is no overwrite option, so this fails if a spei is already there and relies on a fresh
    // folder.
    fs::copy_file(progs.spei, run_in / "spei", ec);
    if (ec)
      throw input_error(run_in.string() + "/spei: cannot copy " + progs.spei.string() + ": " +
                        write_failure(run_in / "spei", ec.value()));
    status = run_tarnovex(w.transcript(tile, interval), dir / "answers.txt", run_in, progs,
                          reference);
    fs::remove(run_in / "spei", ec);
  } catch (const input_error& e) {
    record.start_failure = e.what();
    std::error_code ec;
    // A record is written only into a real directory; through a symbolic link it would land
    // somewhere else.
    if (fs::is_directory(dir, ec) && !fs::is_symlink(dir, ec)) {
      try {
        write_tile_record(w, tile, interval, record);
      } catch (const input_error&) {
        // the first failure is the one to report
      }
    }
    throw;
  }
  if (WIFSIGNALED(status))
    record.signal = WTERMSIG(status);
  else
    record.exit_status = WEXITSTATUS(status);
  // Held back until the record is written and both files have been tried; the first failure is the
  // one thrown.
  std::string copy_failure;
  if (!scratch.empty())
    for (const fs::path& name : {w.tile_table(tile, interval), w.tile_index(tile, interval)}) {
      std::error_code ec;
      const fs::path from = scratch_dir.p / dir.filename() / name.filename();
      // A run that failed may have produced neither file, and the record should then show its
      // status, not a copy error.
      if (!fs::exists(from, ec)) continue;
      fs::copy_file(from, name, fs::copy_options::overwrite_existing, ec);
      if (ec && copy_failure.empty())
        copy_failure = name.string() + ": cannot copy from scratch: " + write_failure(name, ec.value());
    }
  write_tile_record(w, tile, interval, record);
  if (!copy_failure.empty()) throw input_error(copy_failure);
  return status;
}

// 0 when none came. The value outlasts run_tarnovex, as nothing resets it.
int interrupting_signal() { return stop_signal; }

// Leaves a reason behind when a job failed before run_tile could. It gives up silently wherever
// recording is not possible.
void record_start_failure(const fs::path& root, const std::string& tile_text, int interval,
                          const std::string& why) {
  char* end = nullptr;
  const long tile = std::strtol(tile_text.c_str(), &end, 10);
  // "", "12x", "0" and "100000" are all turned away; strtol clamps an overflowing number, which
  // then fails the upper bound.
  if (tile_text.empty() || *end != '\0' || tile < 1 || tile > 99999) return;
  try {
    const workdir w = open_workdir(fs::absolute(root).lexically_normal());
    const int t = static_cast<int>(tile);
    std::error_code ec;
    if (!fs::is_directory(w.tile_dir(t), ec)) return;
    refuse_links(w, t);
    held_lock lock;
    // When the lock is not obtained, the run folder is left to whoever holds it.
    if (!take_lock(w.run_lock(t, interval), true, false, true, lock)) return;
    // Earlier results, good or not, are this failure's to keep.
    if (fs::exists(w.run_dir(t, interval), ec) || fs::is_symlink(w.run_dir(t, interval), ec))
      return;
    fs::create_directory(w.run_dir(t, interval), ec);
    if (ec) return;
    tile_record record;
    record.start_failure = why;
    write_tile_record(w, t, interval, record);
  } catch (const input_error&) {
    // the reason is given on standard error all the same
  }
}

// nullopt means the results can stay. Results that are not good must carry at least one problem,
// since front() on an empty list is undefined.
std::optional<std::string> reason_to_run(const tile_results& r, const std::string& reference) {
  if (!r.good()) return r.problems.front();
  if (r.reference != reference)
    return "run with the reference period " + r.reference_label() + ", not " +
           (reference.empty() ? std::string("whole record") : reference);
  return std::nullopt;
}

std::string transcript_tail(const workdir& w, int tile, int interval, int lines) {
  bool ok = false;
  std::string text = slurp(w.transcript(tile, interval), ok);
  if (!ok) return "    (no transcript)\n";
  std::vector<std::string> all;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) all.push_back(l);
  std::string out;
  // With 100 lines and `lines` 20 this starts at index 80. A shorter transcript starts at 0; the
  // comparison keeps the unsigned subtraction from wrapping.
  for (size_t i = all.size() > static_cast<size_t>(lines) ? all.size() - lines : 0; i < all.size();
       ++i)
    out += "    " + all[i] + "\n";
  return out;
}

}  // namespace tgrid
