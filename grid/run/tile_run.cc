#include "run/tile_run.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "common/errors.h"
#include "common/result_table.h"

namespace tgrid {

namespace {

bool executable(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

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
    if (dir.empty()) continue;
    fs::path p = fs::absolute(fs::path(dir) / name);
    if (executable(p)) return p;
  }
  throw input_error("cannot find " + name + " beside tarnovex-grid or on PATH; name it with --" +
                    name);
}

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

std::string reference_text(const std::optional<std::pair<int, int>>& reference) {
  if (!reference) return "";
  return std::to_string(reference->first) + ":" + std::to_string(reference->second);
}

std::string dialogue_answers(const keyvalues& info, const fs::path& info_file, int interval) {
  auto source = [&](const char* key, const char* other) {
    std::string format = info.get(key, info_file);
    if (format == "CRU-UEA") return std::string("1\n");
    if (format == "GPCC" && std::string(other) == "3") return std::string("2\n");
    if (format == "GPCC") format = "(i5,12f9.2)";
    if (format.empty() || format.size() > 40)
      throw input_error(info_file.string() + ": " + key + " '" + format +
                        "' is not a row format of 1 to 40 characters");
    // "m" leaves the preview at its first prompt, whatever the file's length.
    return std::string(other) + "\nm\n" + format + "\n";
  };
  return std::to_string(interval) + "\n../tmp.txt\n" + source("tmp_format", "2") +
         "0\n../pre.txt\n" + source("pre_format", "3") + "0\n";
}

int run_tile(const workdir& w, int tile, int interval, const std::string& reference,
             const programs& progs, const std::string& answers, const fs::path& scratch) {
  const fs::path tile_dir = w.tile_dir(tile);
  int lock = ::open(tile_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (lock < 0) throw input_error(tile_dir.string() + ": cannot open: " + std::strerror(errno));
  while (::flock(lock, LOCK_EX) != 0 && errno == EINTR) {
  }
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } close_lock{lock};

  const fs::path dir = w.run_dir(tile, interval);
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) throw input_error(dir.string() + ": cannot remove the earlier run: " + ec.message());
  fs::create_directories(dir, ec);
  if (ec) throw input_error(dir.string() + ": cannot create: " + ec.message());
  write_file_atomic(dir / "answers.txt", answers);

  // In scratch, tarnovex finds the tile's grids at the same relative names.
  fs::path run_in = dir;
  struct remover {
    fs::path p;
    ~remover() {
      std::error_code e;
      if (!p.empty()) fs::remove_all(p, e);
    }
  } scratch_dir;
  if (!scratch.empty()) {
    scratch_dir.p = scratch / ("tarnovex-grid-" + std::to_string(::getpid()) + "-" +
                               tile_name(tile) + "-" + interval_tag(interval));
    run_in = scratch_dir.p / dir.filename();
    fs::remove_all(scratch_dir.p, ec);
    fs::create_directories(run_in, ec);
    if (ec) throw input_error(run_in.string() + ": cannot create: " + ec.message());
    fs::create_symlink(fs::absolute(w.tile_tmp(tile)), scratch_dir.p / "tmp.txt", ec);
    if (!ec) fs::create_symlink(fs::absolute(w.tile_pre(tile)), scratch_dir.p / "pre.txt", ec);
    if (ec)
      throw input_error(scratch_dir.p.string() + ": cannot link the tile's grids: " + ec.message());
  }
  fs::copy_file(progs.spei, run_in / "spei", ec);
  if (ec)
    throw input_error(run_in.string() + "/spei: cannot copy " + progs.spei.string() + ": " +
                      ec.message());

  const fs::path transcript = w.transcript(tile, interval);
  pid_t pid = ::fork();
  if (pid < 0) throw input_error(std::string("cannot start tarnovex: ") + std::strerror(errno));
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    int out = ::open(transcript.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = ::open((dir / "answers.txt").c_str(), O_RDONLY);
    if (out < 0 || in < 0 || ::chdir(run_in.c_str()) != 0) _exit(127);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::setenv("TERM", "dumb", 1);
    if (reference.empty())
      ::unsetenv("SPEI_REFERENCE");
    else
      ::setenv("SPEI_REFERENCE", reference.c_str(), 1);
    ::signal(SIGPIPE, SIG_DFL);
    ::signal(SIGXFSZ, SIG_DFL);
    ::execl(progs.tarnovex.c_str(), "tarnovex", static_cast<char*>(nullptr));
    std::string msg =
        "tarnovex-grid: cannot run " + progs.tarnovex.string() + ": " + std::strerror(errno) + "\n";
    if (::write(2, msg.data(), msg.size()) < 0) _exit(127);
    _exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  fs::remove(run_in / "spei", ec);
  if (!scratch.empty()) {
    for (const fs::path& name : {w.tile_table(tile, interval), w.tile_index(tile, interval)}) {
      if (!fs::exists(run_in / name.filename(), ec)) continue;
      fs::copy_file(run_in / name.filename(), name, fs::copy_options::overwrite_existing, ec);
      if (ec) throw input_error(name.string() + ": cannot copy from scratch: " + ec.message());
    }
  }

  tile_record record;
  if (WIFSIGNALED(status))
    record.signal = WTERMSIG(status);
  else
    record.exit_status = WEXITSTATUS(status);
  record.reference = reference;
  record.tarnovex = progs.tarnovex;
  record.spei = progs.spei;
  write_tile_record(w, tile, interval, record);
  return status;
}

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
  for (size_t i = all.size() > static_cast<size_t>(lines) ? all.size() - lines : 0; i < all.size();
       ++i)
    out += "    " + all[i] + "\n";
  return out;
}

}  // namespace tgrid
