// run: every tile of a work directory through tarnovex, side by side on GNU
// Parallel (this machine or several) or as a Slurm job array; run-tile: one
// tile, what each of those jobs runs.
#include "run/run.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "commands.h"
#include "common/errors.h"
#include "common/text.h"
#include "common/threads.h"
#include "engine/pool.h"
#include "engine/tile_direct.h"
#include "run/tile_run.h"

namespace tgrid {

namespace {

// Values that end up in the work directory's records or on a job's command
// line; a line feed there would start a new line of either.
std::optional<std::string> plain_value(const parsed_args& a, const std::string& option) {
  auto v = a.get(option);
  // An absent option passes through as an empty optional; only a value that was given can be
  // refused.
  if (v && !control_character(*v).empty())
    throw usage_error("--" + option + " holds a control character (" + control_character(*v) +
                      "); give it without");
  return v;
}

// Shared by run and run-tile, so both read the same job options by the same rules. The reference
// is not passed through plain_value because it is kept as a parsed pair of years and written out
// again by reference_text.
tile_job_options job_options_from(const parsed_args& a, const std::string& root) {
  tile_job_options job;
  job.workdir = root;
  if (auto r = a.get("reference")) job.reference = parse_year_range("reference", *r);
  job.tarnovex = plain_value(a, "tarnovex");
  job.spei = plain_value(a, "spei");
  if (auto d = plain_value(a, "scratch")) job.scratch = *d;
  const std::string engine = a.get_or("engine", "tarnovex");
  if (engine != "tarnovex" && engine != "direct")
    throw usage_error("--engine takes tarnovex or direct, not '" + engine + "'");
  job.direct = engine == "direct";
  return job;
}

// The work directory and programs as every tile job sees them: absolute paths.
struct setup {
  workdir w;
  keyvalues info;
  workdir_info typed;
  manifest m;
  programs progs;
  // The caller's options with the work directory and scratch folder made absolute. tile_command
  // must be given this copy and not the caller's, since a job may start in another directory.
  tile_job_options job;
  // The period as text, for the records and the done checks; an empty text means there is none to
  // record.
  std::string reference;
};

// Gathers what a tile job needs and throws before any lock is taken or job started. run_workdir
// and run_one_tile both go through it, so a tile's own process sees the same paths and applies the
// same checks as the run that launched it.
setup open_setup(const tile_job_options& job) {
  setup s;
  s.job = job;
  // Normalized as text only: "." and ".." are folded without asking the file system, and symbolic
  // links stay as they are.
  s.job.workdir = fs::absolute(job.workdir).lexically_normal();
  s.w = open_workdir(s.job.workdir);
  s.info = read_keyvalues(s.w.info());
  s.m = read_manifest(s.w.manifest());
  s.reference = reference_text(job.reference);
  s.typed = read_workdir_info(s.w);
  // Skipped when either year is 0, the mark of a work directory that does not give its years. Both
  // ends are inclusive: with tiles of 1950:2020, a reference of 1950:1980 passes and 1940:1970 is
  // refused because 1940 < 1950.
  if (job.reference && s.typed.first_year && s.typed.last_year) {
    const int wf = s.typed.first_year, wl = s.typed.last_year;
    if (job.reference->first < wf || job.reference->second > wl)
      throw input_error(s.w.info().string() + ": the reference period " + s.reference +
                        " lies outside the tiles' years " + std::to_string(wf) + ":" +
                        std::to_string(wl));
  }
  s.progs = find_programs(job.tarnovex, job.spei);
  if (job.scratch) {
    std::error_code ec;
    if (!fs::is_directory(*job.scratch, ec))
      throw input_error(job.scratch->string() + ": no such folder (given with --scratch)");
    s.job.scratch = fs::absolute(*job.scratch).lexically_normal();
  }
  return s;
}

// Why a tile's run at this interval is not done, "" when it is.
std::string tile_problem(const setup& s, int tile, int interval) {
  auto why = reason_to_run(check_tile_results(s.w, s.typed, s.m, tile, interval), s.reference);
  return why ? *why : "";
}

// What to change about a child before it starts; the defaults leave it our own input, output and
// directory. The descriptor in `in` stays the caller's to close.
struct spawn_io {
  int in = -1;   // the child's standard input, when >= 0
  fs::path out;  // its standard output, when not empty
  fs::path cwd;  // where it starts, when not empty
};

// Starts argv (the child ends with us). A program that cannot be started is
// reported here, through a close-on-exec pipe, as input_error.
pid_t spawn(const std::vector<std::string>& argv, const spawn_io& io = {}) {
  // Both ends close on exec. A successful exec therefore closes the child's write end and the
  // parent reads end of file, while a failed step sends its errno through the pipe first.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0)
    throw input_error("cannot start " + argv[0] + ": " + std::strerror(errno));
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(report[0]);
    ::close(report[1]);
    throw input_error("cannot start " + argv[0] + ": " + std::strerror(errno));
  }
  // In the child nothing may return or throw into the parent's code, so each path ends in exec or
  // _exit. Ignored signals would stay ignored across exec, which is why SIGPIPE and SIGXFSZ are
  // put back to their defaults for the new program.
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // Holds the first failure; each later step is skipped once it is set, so the parent hears of
    // the cause and not of a consequence.
    int err = 0;
    if (!io.out.empty()) {
      int fd = ::open(io.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0 || ::dup2(fd, 1) < 0) err = errno;
    }
    // The copy that dup2 makes does not carry the close-on-exec flag, so a descriptor opened with
    // it, such as run_on_parallel's, still reaches the program as its standard input.
    if (!err && io.in >= 0 && ::dup2(io.in, 0) < 0) err = errno;
    // Done after the output file is opened, so a relative output path counts from the parent's
    // directory, not from the new one.
    if (!err && !io.cwd.empty() && ::chdir(io.cwd.c_str()) != 0) err = errno;
    ::signal(SIGPIPE, SIG_DFL);
    ::signal(SIGXFSZ, SIG_DFL);
    if (!err) {
      std::vector<char*> args;
      for (const auto& s : argv) args.push_back(const_cast<char*>(s.c_str()));
      // execvp needs a null pointer after the last word. It returns only when it fails, so the
      // line after it always has an errno to keep.
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      err = errno;
    }
    // _exit rather than exit: the child holds a copy of the parent's buffered output and exit
    // handlers, which must not run a second time. Both branches end the same way; the test only
    // uses write's result.
    if (::write(report[1], &err, sizeof err) < 0) _exit(127);
    _exit(127);
  }
  ::close(report[1]);
  // The parent has closed its own write end by now; were it still open, the read below would never
  // see end of file and would hang after each successful start.
  int err = 0;
  ssize_t got;
  while ((got = ::read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  // A whole int means that the child never became the program. Zero bytes mean that exec closed
  // the pipe, and the pid is good.
  if (got == static_cast<ssize_t>(sizeof err)) {
    int status;
    // The failed child is reaped before the throw, because the caller never learns its pid and
    // could not do so.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    throw input_error("cannot run " + argv[0] + ": " + std::strerror(err));
  }
  return pid;
}

// Waits through interruptions by signals and returns the raw wait status, which exit_code turns
// into a number to show. Each pid from spawn must be waited for once.
int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// The shell's convention: an exit with 3 gives 3, and an end by SIGTERM (15) gives 128 + 15 = 143.
int exit_code(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Looks through PATH without running anything. An unset PATH finds nothing, and empty entries,
// which a shell would take as the current directory, are passed over.
bool on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "";
  for (size_t start = 0;;) {
    size_t colon = dirs.find(':', start);
    // At the last entry colon is npos, and the count becomes far larger than what is left; substr
    // cuts it at the end of the string.
    std::string dir = dirs.substr(start, colon - start);
    if (!dir.empty() && ::access((fs::path(dir) / name).c_str(), X_OK) == 0) return true;
    if (colon == std::string::npos) return false;
    start = colon + 1;
  }
}

// The steady clock does not jump when the machine's time is set, so a long run's duration stays
// right.
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// "1-3,5,7-9": tile numbers as a Slurm array list.
std::string array_list(const std::vector<int>& tiles) {
  std::string out;
  for (size_t i = 0; i < tiles.size();) {
    // Stretches j to the end of the run of consecutive numbers that starts at i. The list has to
    // be ascending, as pending_tiles makes it: 7, 8, 9 stop at 9 and give "7-9", while 5 followed
    // by 7 stays a lone "5".
    size_t j = i;
    while (j + 1 < tiles.size() && tiles[j + 1] == tiles[j] + 1) ++j;
    if (!out.empty()) out += ",";
    out += std::to_string(tiles[i]);
    if (j > i) out.append("-").append(std::to_string(tiles[j]));
    i = j + 1;
  }
  return out;
}

// One stem for the interval's log folder and, with ".sh" added, for its script, so the two stand
// side by side in the work directory.
std::string slurm_name(int interval) { return "slurm" + interval_tag(interval); }

// sbatch's options and the script, which it is given from the work
// directory. Slurm expands %-patterns in the whole output path, the work
// directory's part included, so its % are doubled; a backslash turns the
// patterns off and is itself dropped, so there it is doubled and the tasks
// share one log.
std::vector<std::string> sbatch_arguments(const run_options& o, const fs::path& root, int interval,
                                          const std::vector<int>& tiles) {
  // The limit on tasks running at once is part of the array's own syntax: tiles 1, 2, 3 and 5 with
  // a limit of 2 give "--array=1-3,5%2".
  std::string array = "--array=" + array_list(tiles);
  if (o.max_running) array.append("%").append(std::to_string(*o.max_running));
  std::vector<std::string> args = {"--job-name=tarnovex-" + interval_tag(interval), array,
                                   "--ntasks=1", "--cpus-per-task=1"};
  const std::string logs = (root / slurm_name(interval)).string();
  if (logs.find('\\') != std::string::npos) {
    std::string doubled;
    for (char c : logs) doubled.append(c == '\\' ? "\\\\" : std::string(1, c));
    // With one file for all tasks, Slurm must append; opening it afresh for each task would cut
    // off what the others had written.
    args.insert(args.end(), {"--open-mode=append", "--output=" + doubled + "/tasks.out"});
  } else {
    // A folder /data/50%/w is passed on as /data/50%%/w. Only the %4a added afterwards stays a
    // pattern, the task number padded to four digits, so task 7 writes 0007.out.
    std::string escaped;
    for (char c : logs) escaped.append(c == '%' ? "%%" : std::string(1, c));
    args.push_back("--output=" + escaped + "/%4a.out");
  }
  if (o.partition) args.push_back("--partition=" + *o.partition);
  if (o.time) args.push_back("--time=" + *o.time);
  // The script is named relative to the work directory, so sbatch has to be started there:
  // run_on_slurm sets the child's directory and write_slurm_scripts prints a cd in front.
  args.push_back(slurm_name(interval) + ".sh");
  return args;
}

// Writes one script per interval that serves each task of the array. The log folder is made first
// because Slurm is told to write into it.
fs::path write_slurm_script(const setup& s, int interval) {
  const fs::path logs = s.w.root / slurm_name(interval);
  std::error_code ec;
  fs::create_directories(logs, ec);
  if (ec) throw input_error(logs.string() + ": cannot create: " + ec.message());
  std::string exec = "exec";
  // "TILE" is a placeholder in the command. It becomes the task's variable in double quotes, for
  // the shell to expand when the task runs, while shell_word quotes the other words so that they
  // are taken literally.
  for (const auto& w : tile_command(s.progs, s.job, "TILE", interval))
    exec.append(" ").append(w == "TILE" ? std::string("\"$SLURM_ARRAY_TASK_ID\"") : shell_word(w));
  const std::string text =
      "#!/bin/bash\n"
      "# One task of a job array, run-tile on the task's tile; written by tarnovex-grid run,\n"
      "# which gives sbatch the array and its options from the work directory.\n" +
      exec + "\n";
  const fs::path script = s.w.root / (slurm_name(interval) + ".sh");
  write_file_atomic(script, text);
  // Only adds the execute bits. A failure is ignored, since sbatch reads the script's text and
  // does not execute the file itself.
  fs::permissions(script, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                  fs::perm_options::add, ec);
  return script;
}

// The submission as a line for a shell, from the same arguments that run_on_slurm uses but without
// its --parsable and --wait. It is correct only when typed in the work directory.
std::string sbatch_line(const run_options& o, const fs::path& root, int interval,
                        const std::vector<int>& tiles) {
  std::string line = "sbatch";
  for (const auto& w : sbatch_arguments(o, root, interval, tiles))
    line.append(" ").append(shell_word(w));
  return line;
}

// Every interval's array submitted at once, each sbatch waiting for its own.
void run_on_slurm(const setup& s, const run_options& o,
                  const std::vector<std::vector<int>>& pending,
                  std::vector<interval_result>& results) {
  // Each sbatch with the index of its interval; intervals with nothing pending are left out, so
  // positions here do not match those of `results`.
  std::vector<std::pair<size_t, pid_t>> started;
  // One start for all intervals, which are then waited for in order. If the first array ends after
  // 100 s and the second after 60 s, the second is only noticed after the first and is also given
  // about 100 s.
  const auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < pending.size(); ++i) {
    if (pending[i].empty()) continue;
    const int k = o.intervals[i];
    const fs::path script = write_slurm_script(s, k);
    if (o.progress)
      std::cerr << "interval " << k << ": " << pending[i].size() << " of " << s.m.tiles()
                << " tiles submitted to Slurm; waiting for them\n";
    // --wait keeps sbatch alive until the array has ended, which makes waiting for the process the
    // same as waiting for the tasks. --parsable cuts its output, kept in job.txt, down to the
    // job's identification.
    std::vector<std::string> c = {"sbatch", "--parsable", "--wait"};
    for (auto& w : sbatch_arguments(o, s.w.root, k, pending[i])) c.push_back(w);
    write_file_atomic(s.w.root / slurm_name(k) / "sbatch.txt",
                      sbatch_line(o, s.w.root, k, pending[i]) + "\n");
    // When sbatch cannot be started, the script just written is taken away again before the error
    // goes on.
    try {
      spawn_io io;
      io.out = s.w.root / slurm_name(k) / "job.txt";
      io.cwd = s.w.root;
      started.emplace_back(i, spawn(c, io));
    } catch (const input_error&) {
      std::error_code ec;
      fs::remove(script, ec);
      throw;
    }
  }
  for (auto [i, pid] : started) {
    int status = wait_for(pid);
    results[i].seconds = seconds_since(start);
    // Reported on its own, besides the later check of the tiles: the run then counts as not ok
    // even when each tile turns out done.
    if (status != 0)
      results[i].problems.push_back("interval " + std::to_string(o.intervals[i]) + ": sbatch " +
                                    slurm_name(o.intervals[i]) + ".sh ended with status " +
                                    std::to_string(exit_code(status)));
  }
}

// Every word of every job goes to Parallel as data on its standard input, NUL
// between words and a fixed count per job; the command template holds nothing
// but {1} ... {n}, so no name is read as a replacement string or by a shell.
void run_on_parallel(const setup& s, const run_options& o, int interval,
                     const std::vector<int>& tiles) {
  // Runs one interval's tiles through GNU Parallel and returns when it has ended. `tiles` must not
  // be empty, as per_job is taken from the jobs built here; run_workdir skips such intervals.
  const fs::path log = s.w.joblog(interval);
  std::error_code ec;
  // Appended to, so that the log keeps every run's jobs; Parallel heads only a new log.
  if (!fs::exists(log, ec) || fs::file_size(log, ec) == 0)
    write_file_atomic(log,
                      "Seq\tHost\tStarttime\tJobRuntime\tSend\tReceive\tExitval\tSignal\t"
                      "Command\n");
  std::string words;
  // The same for each tile, since the commands differ only in the tile's name. Parallel cuts the
  // stream by this count, so a command with one word more or less would shift all that follow.
  size_t per_job = 0;
  for (int t : tiles) {
    auto job = tile_command(s.progs, s.job, tile_name(t), interval);
    // The job stays silent about a tile that is not done, because run_main lists the failed tiles
    // with their transcripts once all have been checked.
    job.push_back("--quiet");
    per_job = job.size();
    for (const auto& w : job) words.append(w).push_back('\0');
  }
  // A file in memory holds the whole input before Parallel starts, so nobody has to feed a pipe
  // while waiting for the child.
  int in = ::memfd_create("tarnovex-grid-run", MFD_CLOEXEC);
  if (in < 0)
    throw input_error(std::string("cannot make GNU Parallel's input: ") + std::strerror(errno));
  // Closes the input however this function is left, including by a throw from the write below or
  // from spawn.
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } close_in{in};
  // The child shares this descriptor's file offset, so it has to be set back to 0; otherwise
  // Parallel would begin at the end and find no jobs.
  if (::write(in, words.data(), words.size()) != static_cast<ssize_t>(words.size()) ||
      ::lseek(in, 0, SEEK_SET) != 0)
    throw input_error(std::string("cannot write GNU Parallel's input: ") + std::strerror(errno));

  // The plus sign before the name is Parallel's way of asking for the log to be appended to.
  std::vector<std::string> c = {"parallel", "--joblog", "+" + log.string()};
  if (o.jobs) c.insert(c.end(), {"--jobs", std::to_string(*o.jobs)});
  if (o.sshloginfile) c.insert(c.end(), {"--sshloginfile", o.sshloginfile->string()});
  if (o.progress) c.push_back("--bar");
  // -0 splits the input at NUL, -N takes per_job words for each job and -q quotes them against the
  // shell. A plain command has 10 words and --quiet makes 11, so the template is {1} to {11}; a
  // reference adds two more.
  c.insert(c.end(), {"-0", "-N", std::to_string(per_job), "-q"});
  for (size_t i = 1; i <= per_job; ++i)
    c.push_back(std::string(1, '{').append(std::to_string(i)) + '}');
  spawn_io io;
  io.in = in;
  // Parallel's own exit status is dropped on purpose of the design: run_workdir checks each tile's
  // files afterwards and decides by those.
  wait_for(spawn(c, io));
}

// The done check of tiles[i] at intervals[i] for every i, on `threads` threads:
// each reads a tile's whole result table.
std::vector<std::string> tile_problems(const setup& s, const std::vector<std::pair<int, int>>& work,
                                       unsigned threads) {
  // Sized before the threads start, and each index writes only its own element, so no lock is
  // needed.
  std::vector<std::string> why(work.size());
  for_each_index(work.size(), threads,
                 [&](std::size_t i) { why[i] = tile_problem(s, work[i].first, work[i].second); });
  return why;
}

// hardware_concurrency may return 0 when it cannot tell, hence the floor of 1. The cap of 1024
// holds only for threads in this process: with --jobs 5000, Parallel is still given 5000.
unsigned thread_count(const run_options& o) {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  return o.jobs ? static_cast<unsigned>(std::min<long>(*o.jobs, 1024)) : cores;
}

// Every tile's problem at one interval ("" when done), tile t at [t - 1].
using tile_state = std::vector<std::string>;

// Records the interval in runKK.txt and fills `r` from every tile's problem.
void check_interval(const setup& s, int interval, const std::string& engine,
                    const tile_state& problems, interval_result& r) {
  r.interval = interval;
  r.tiles = s.m.tiles();
  // Going through the tiles in order keeps `failed` ascending, and with it the list in the record
  // and on the screen.
  for (int t = 1; t <= r.tiles; ++t)
    if (!problems[t - 1].empty()) r.failed.push_back({t, problems[t - 1]});
  keyvalues rec;
  rec.set("interval", std::to_string(interval));
  if (!s.reference.empty()) rec.set("reference", s.reference);
  rec.set("tiles", std::to_string(r.tiles));
  rec.set("tiles_done", std::to_string(r.tiles - static_cast<int>(r.failed.size())));
  std::string list;
  for (const auto& f : r.failed) list.append(list.empty() ? "" : " ").append(tile_name(f.tile));
  rec.set("tiles_failed", list);
  rec.set("engine", engine);
  rec.set("tarnovex", s.progs.tarnovex.string());
  rec.set("spei", s.progs.spei.string());
  // A record that cannot be written becomes a problem of this interval instead of an exception, so
  // the remaining intervals are still recorded and summarized; the run then ends with status 1.
  try {
    write_file_atomic(s.w.run_info(interval), rec.text());
  } catch (const input_error& e) {
    r.problems.push_back(e.what());
  }
}

// Every tile's problem at each interval, checked on `threads` threads.
std::vector<tile_state> check_all(const setup& s, const std::vector<int>& intervals,
                                  unsigned threads) {
  // All tiles of the first interval, then all of the second, and so on, in one list, so that the
  // threads stay busy across intervals.
  std::vector<std::pair<int, int>> work;
  for (int k : intervals)
    for (int t = 1; t <= s.m.tiles(); ++t) work.emplace_back(t, k);
  const std::vector<std::string> why = tile_problems(s, work, threads);
  std::vector<tile_state> out(intervals.size());
  // Undoes that order by division: with 100 tiles, i = 205 belongs to out[2] and is the sixth
  // pushed there, tile 6 at [5]. Without tiles the list is empty and nothing is divided.
  for (std::size_t i = 0; i < work.size(); ++i)
    out[i / static_cast<std::size_t>(s.m.tiles())].push_back(why[i]);
  return out;
}

// --engine direct on this machine: the tiles computed here, each at every
// interval it is not done at in one pass, their cells spread over the pool
// in chunks, at most one tile per thread (and one more) read in at a time.
// Each tile's problems afterwards go into `problems`.
class tiles_here {
 public:
  tiles_here(const setup& s, const run_options& o, unsigned threads)
      : s_(s), intervals_(o.intervals), progress_(o.progress), most_(threads + 1),
        pool_(threads) {}

  // Turns the lists of tiles per interval into lists of intervals per tile, so that a tile is read
  // once for all of them. Pending tiles {1, 2} at the first interval and {2} at the second give
  // at[0] = {0} and at[1] = {0, 1}.
  void run(const std::vector<std::vector<int>>& pending, std::vector<tile_state>& problems) {
    std::vector<std::vector<std::size_t>> at(static_cast<std::size_t>(s_.m.tiles()));
    for (std::size_t i = 0; i < pending.size(); ++i)
      for (int t : pending[i]) at[static_cast<std::size_t>(t - 1)].push_back(i);
    total_ = 0;
    for (const auto& a : at) total_ += a.empty() ? 0 : 1;
    for (std::size_t t = 0; t < at.size(); ++t) {
      if (at[t].empty()) continue;
      {
        // Waits for a free place before handing over the next tile, which bounds how many are in
        // memory. The waiting is done by the caller's thread, not by one of the pool, so the
        // workers remain free to finish tiles and call end.
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return in_flight_ < most_; });
        ++in_flight_;
      }
      // `problems` is captured by reference, which holds because run does not return before the
      // last tile has passed through end; the tile's interval list is copied.
      pool_.submit([this, tile = static_cast<int>(t) + 1, which = at[t], &problems](
                       engine::cell_workspace&) { start(tile, which, problems); });
    }
    std::unique_lock<std::mutex> lock(mutex_);
    // Relies on each submitted tile reaching end exactly once: when it cannot be opened, when it
    // has no chunks, or from its last chunk. A path that missed it would leave this waiting
    // forever.
    changed_.wait(lock, [&] { return finished_ == total_; });
    if (progress_) std::cerr << "\n";
    // Thrown only now, with no tile still at work on the caller's data.
    if (failed_) std::rethrow_exception(failed_);
  }

 private:
  // One tile on its way through the pool. Its chunk jobs share ownership, so it lives until the
  // last of them has gone.
  struct tile_task {
    int tile = 0;
    std::vector<std::size_t> which;  // indexes into the intervals
    std::unique_ptr<engine::direct_tile> run;
    std::atomic<std::size_t> left{0};
  };

  // Runs on a pool thread: opens the tile for its intervals, then queues its chunks as separate
  // jobs and returns without waiting for them.
  void start(int tile, const std::vector<std::size_t>& which, std::vector<tile_state>& problems) {
    auto task = std::make_shared<tile_task>();
    task->tile = tile;
    task->which = which;
    std::vector<int> intervals;
    for (std::size_t i : which) intervals.push_back(intervals_[i]);
    try {
      // A tile that cannot be opened is reported and ended like the others, so the rest of the run
      // goes on and the check in end supplies its reason.
      task->run = std::make_unique<engine::direct_tile>(s_.w, tile, intervals, s_.reference);
    } catch (const std::exception& e) {
      say("tarnovex-grid run: tile " + tile_name(tile) + ": " + e.what());
      end(*task, problems);
      return;
    }
    const std::size_t n = task->run->chunks();
    if (n == 0) return end(*task, problems);
    // Set before the first chunk is queued, since a worker may finish that chunk before the loop
    // comes to the next.
    task->left = n;
    for (std::size_t i = 0; i < n; ++i)
      pool_.submit([this, task, i, &problems](engine::cell_workspace& cw) {
        task->run->compute_chunk(i, cw);
        // The atomic decrement gives each chunk a different remainder, for three chunks 2, 1 and
        // 0, so exactly one thread sees 0 and ends the tile, whatever order they finish in.
        if (--task->left == 0) end(*task, problems);
      });
  }

  // The tile's files written and checked, its locks and memory let go.
  void end(tile_task& task, std::vector<tile_state>& problems) {
    try {
      if (task.run) task.run->finish();
    } catch (const std::exception& e) {
      say("tarnovex-grid run: tile " + tile_name(task.tile) + ": " + e.what());
    }
    // Let go before in_flight_ is lowered below, so that the next tile is not admitted while this
    // one still takes up memory.
    task.run.reset();
    std::vector<std::string> why(task.which.size());
    std::exception_ptr failed;
    // Checked without the mutex, since reading whole result tables under it would hold up the
    // other tiles. An exception is kept here and handed to run, which rethrows it on the caller's
    // thread.
    try {
      for (std::size_t k = 0; k < task.which.size(); ++k)
        why[k] = tile_problem(s_, task.tile, intervals_[task.which[k]]);
    } catch (...) {
      failed = std::current_exception();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // After a check that threw, the texts not yet filled are empty and would read as done. They
    // are not used, because run throws failed_ before its caller gets to them.
    for (std::size_t k = 0; k < task.which.size(); ++k)
      problems[task.which[k]][static_cast<std::size_t>(task.tile - 1)] = std::move(why[k]);
    if (failed && !failed_) failed_ = failed;
    --in_flight_;
    ++finished_;
    if (progress_)
      std::cerr << "\r" << finished_ << " of " << total_ << " tiles computed" << std::flush;
    changed_.notify_all();
  }

  // Takes mutex_ so that messages and the progress line do not mix. It must not be called with
  // mutex_ held, which is not recursive.
  void say(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::cerr << line << "\n";
  }

  // References, like intervals_ below: the setup and the options have to outlive this object.
  const setup& s_;
  const std::vector<int>& intervals_;
  const bool progress_;
  const std::size_t most_;
  // The last two are changed under mutex_. total_ is set before the first tile is submitted and
  // only read after that.
  std::size_t total_ = 0, finished_ = 0, in_flight_ = 0;
  std::exception_ptr failed_;  // a check that could not be made, for the caller
  std::mutex mutex_;
  std::condition_variable changed_;
  engine::worker_pool pool_;  // last: its threads end before the rest goes
};

// With an sshloginfile the direct engine still goes through GNU Parallel, each job being a
// run-tile with --engine direct on its machine.
bool in_process(const run_options& o) {
  return o.job.direct && o.on == scheduler::parallel && !o.sshloginfile;
}

// Asked before the lock is taken and the tiles are read, so a lacking program shows at once and
// not after a long check. Writing Slurm scripts needs neither program.
void check_tools(const run_options& o) {
  if (o.on == scheduler::parallel && !in_process(o) && !on_path("parallel"))
    throw input_error(
        "cannot run GNU Parallel: 'parallel' is not on PATH; install it (Debian: "
        "parallel)");
  if (o.on == scheduler::slurm && !on_path("sbatch"))
    throw input_error(
        "cannot run Slurm's sbatch: 'sbatch' is not on PATH; install Slurm's "
        "client (Debian: slurm-client) or use --slurm-script");
  if (o.sshloginfile && ::access(o.sshloginfile->c_str(), R_OK) != 0)
    throw input_error(o.sshloginfile->string() + ": cannot read the sshlogin file");
}

// Turns problems at [t - 1] back into tile numbers from 1. They come out ascending, which
// array_list counts on.
std::vector<std::vector<int>> pending_tiles(const std::vector<tile_state>& problems) {
  std::vector<std::vector<int>> pending(problems.size());
  for (size_t i = 0; i < problems.size(); ++i)
    for (size_t t = 0; t < problems[i].size(); ++t)
      if (!problems[i][t].empty()) pending[i].push_back(static_cast<int>(t) + 1);
  return pending;
}

// Submits nothing: it leaves the scripts in the work directory and returns the commands as text.
// The summary's intervals stay empty, as no tile has been run.
run_summary write_slurm_scripts(const setup& s, const run_options& o,
                                const std::vector<std::vector<int>>& pending) {
  run_summary out;
  for (size_t i = 0; i < o.intervals.size(); ++i) {
    if (pending[i].empty()) {
      out.notes.push_back("interval " + std::to_string(o.intervals[i]) +
                          ": every tile is done already");
      continue;
    }
    write_slurm_script(s, o.intervals[i]);
    out.submit.push_back(std::string("cd ").append(shell_word(s.w.root.string())) + " && " +
                         sbatch_line(o, s.w.root, o.intervals[i], pending[i]));
  }
  // Begins with "#", so that the printed lines can be given to a shell as they are without the
  // check starting before the jobs have ended.
  std::string again = "# " + shell_word(s.progs.tgrid.string()) + " run " +
                      shell_word(s.w.root.string()) + " --interval ";
  for (size_t i = 0; i < o.intervals.size(); ++i)
    again.append(i ? "," : "").append(std::to_string(o.intervals[i]));
  if (!s.reference.empty()) again += " --reference " + s.reference;
  out.submit.push_back("# when the jobs have ended, check (and complete) the tiles with:");
  out.submit.push_back(again + " --slurm");
  return out;
}

}  // namespace

// The run-tile command for one tile, used for Parallel's jobs and for the Slurm script, where
// `tile` is a placeholder. An option that run takes for its tiles has to be passed on here as
// well, or the jobs would run without it.
std::vector<std::string> tile_command(const programs& progs, const tile_job_options& job,
                                      const std::string& tile, int interval) {
  std::vector<std::string> c = {progs.tgrid.string(),
                                "run-tile",
                                job.workdir.string(),
                                tile,
                                "--interval",
                                std::to_string(interval),
                                "--tarnovex",
                                progs.tarnovex.string(),
                                "--spei",
                                progs.spei.string()};
  if (job.reference) c.insert(c.end(), {"--reference", reference_text(job.reference)});
  if (job.scratch) c.insert(c.end(), {"--scratch", job.scratch->string()});
  if (job.direct) c.insert(c.end(), {"--engine", "direct"});
  return c;
}

// True as well for a summary without intervals, the one that --slurm-script gives.
bool run_summary::ok() const {
  for (const auto& r : intervals)
    if (!r.failed.empty() || !r.problems.empty()) return false;
  return true;
}

// Reads and cross-checks run's options before the work directory is touched. An option of the
// other scheduler is refused rather than ignored, so nobody believes in a limit that has no
// effect.
run_options run_options_from(const parsed_args& a) {
  if (a.positional.size() != 1) throw usage_error("expected one WORKDIR");
  auto intervals = a.get("interval");
  if (!intervals) throw usage_error("--interval K[,K2,...] is required");
  run_options o;
  o.intervals = parse_intervals(*intervals);
  o.job = job_options_from(a, a.positional[0]);
  const bool slurm = a.has("slurm"), script_only = a.has("slurm-script");
  if (slurm && script_only) throw usage_error("--slurm and --slurm-script exclude each other");
  o.on = slurm ? scheduler::slurm : script_only ? scheduler::slurm_script : scheduler::parallel;
  if ((a.has("partition") || a.has("time") || a.has("max-running")) && o.on == scheduler::parallel)
    throw usage_error("--partition, --time and --max-running go with --slurm or --slurm-script");
  if (o.on != scheduler::parallel && (a.has("jobs") || a.has("sshloginfile")))
    throw usage_error("--jobs and --sshloginfile are GNU Parallel's; Slurm places the tasks");
  if (auto j = a.get("jobs")) o.jobs = parse_long("jobs", *j, 1, 100000);
  if (auto f = a.get("sshloginfile")) o.sshloginfile = *f;
  // Checked for control characters because partition and time go into sbatch's command line and
  // its copy in sbatch.txt.
  o.partition = plain_value(a, "partition");
  o.time = plain_value(a, "time");
  if (auto m = a.get("max-running")) o.max_running = parse_long("max-running", *m, 1, 1000000);
  // Progress is shown only when standard error is a terminal, which keeps it out of log files.
  o.progress = ::isatty(2);
  return o;
}

// Checks all tiles, runs those not done, checks again and records the outcome. Success is judged
// by the files found and not by what the jobs returned, so a run that was broken off is completed
// by starting it again.
run_summary run_workdir(const run_options& o) {
  const setup s = open_setup(o.job);
  check_tools(o);
  // Lives to the end of the function, so the lock also covers the second check and the writing of
  // the records.
  held_lock lock;
  if (!take_lock(s.w.root, true, false, false, lock))
    throw input_error(s.w.root.string() +
                      ": another tarnovex-grid run is working on this work directory (or a "
                      "merge or export is reading it)");

  // A row format that tarnovex cannot take is refused before any tile runs.
  for (int k : o.intervals) dialogue_answers(s.info, s.w.info(), k);
  const unsigned threads = thread_count(o);
  std::vector<tile_state> problems = check_all(s, o.intervals, threads);
  const std::vector<std::vector<int>> pending = pending_tiles(problems);
  if (o.on == scheduler::slurm_script) return write_slurm_scripts(s, o, pending);

  run_summary out;
  // Sized up front because the runners below fill in times and problems by interval index.
  out.intervals.resize(o.intervals.size());
  for (size_t i = 0; i < o.intervals.size(); ++i)
    out.intervals[i].started = static_cast<int>(pending[i].size());
  if (o.on == scheduler::slurm) {
    run_on_slurm(s, o, pending, out.intervals);
  } else if (in_process(o)) {
    for (size_t i = 0; i < o.intervals.size(); ++i)
      if (o.progress && !pending[i].empty())
        std::cerr << "interval " << o.intervals[i] << ": " << pending[i].size() << " of "
                  << s.m.tiles() << " tiles to run\n";
    // The intervals are computed together: each takes the whole time.
    const auto start = std::chrono::steady_clock::now();
    // A temporary: its threads have ended when this statement has. `problems` is updated in place
    // for the tiles it ran.
    tiles_here(s, o, threads).run(pending, problems);
    for (size_t i = 0; i < o.intervals.size(); ++i)
      if (!pending[i].empty()) out.intervals[i].seconds = seconds_since(start);
  } else {
    for (size_t i = 0; i < o.intervals.size(); ++i) {
      if (pending[i].empty()) continue;
      if (o.progress)
        std::cerr << "interval " << o.intervals[i] << ": " << pending[i].size() << " of "
                  << s.m.tiles() << " tiles to run\n";
      const auto start = std::chrono::steady_clock::now();
      run_on_parallel(s, o, o.intervals[i], pending[i]);
      out.intervals[i].seconds = seconds_since(start);
    }
  }
  // Jobs elsewhere may have left anything: every tile is checked again. Tiles
  // run here were checked as each ended, and the others found done.
  if (!in_process(o)) problems = check_all(s, o.intervals, threads);
  const std::string engine =
      o.on == scheduler::slurm ? "slurm" : in_process(o) ? "in-process" : "parallel";
  for (size_t i = 0; i < o.intervals.size(); ++i)
    check_interval(s, o.intervals[i], engine, problems[i], out.intervals[i]);
  return out;
}

// One line for all intervals, such as "tarnovex-grid run: interval 3: 98 of 100 tiles done, 2
// failed, 61.2 s", with further intervals after a semicolon.
std::string summary_line(const run_summary& summary) {
  std::string line = "tarnovex-grid run: ";
  for (size_t i = 0; i < summary.intervals.size(); ++i) {
    const auto& r = summary.intervals[i];
    char time[32];
    std::snprintf(time, sizeof time, "%.1f s", r.seconds);
    line += (i ? "; interval " : "interval ") + std::to_string(r.interval) + ": " +
            std::to_string(r.tiles - static_cast<long>(r.failed.size())) + " of " +
            std::to_string(r.tiles) + " tiles done, " + std::to_string(r.failed.size()) +
            " failed, " + time;
  }
  return line;
}

run_tile_options run_tile_options_from(const parsed_args& a) {
  if (a.positional.size() != 2) throw usage_error("expected WORKDIR and TILE");
  auto interval = a.get("interval");
  if (!interval) throw usage_error("--interval K is required");
  run_tile_options o;
  o.interval = static_cast<int>(parse_long("interval", *interval, 1, 99));
  o.job = job_options_from(a, a.positional[0]);
  const std::string& text = a.positional[1];
  char* end = nullptr;
  // Base 10 is given so that leading zeros do not mean octal: "0010" is tile 10, the form a padded
  // name has. "7x" fails because end stops at the x, and a number too large for long comes back as
  // its limit and fails the range test.
  long tile = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || tile < 1 || tile > 99999)
    throw usage_error("TILE must be a tile number (1, 2, ...), not '" + text + "'");
  o.tile = static_cast<int>(tile);
  o.quiet = a.has("quiet");
  return o;
}

// Runs the tile and returns why it is not done, or an empty text when it is. Errors that keep it
// from starting are thrown instead.
std::string run_one_tile(const run_tile_options& o) {
  setup s;
  try {
    s = open_setup(o.job);
  } catch (const input_error& e) {
    // so that run names why this tile could not start
    record_start_failure(o.job.workdir, std::to_string(o.tile), o.interval, e.what());
    throw;
  }
  // The upper bound can only be tested here, since the number of tiles is known from the manifest
  // and not when the options are read.
  if (o.tile > s.m.tiles())
    throw usage_error("TILE must be a tile number from 1 to " + std::to_string(s.m.tiles()) +
                      ", not " + std::to_string(o.tile));
  if (s.job.direct)
    engine::run_tile_direct(s.w, o.tile, o.interval, s.reference);
  else
    run_tile(s.w, o.tile, o.interval, s.reference, s.progs,
             dialogue_answers(s.info, s.w.info(), o.interval),
             s.job.scratch ? *s.job.scratch : fs::path());
  // A signal that came during the tile is raised again with its default action, so the process
  // ends by it and whoever started the job sees an interruption, not an ordinary failure.
  if (int sig = interrupting_signal()) {
    ::signal(sig, SIG_DFL);
    ::raise(sig);
  }
  return tile_problem(s, o.tile, o.interval);
}

namespace {

int run_main(const parsed_args& a) {
  const run_options o = run_options_from(a);
  const run_summary summary = run_workdir(o);
  // The notes go to standard error and the commands to standard output, so the latter can be piped
  // or saved by itself.
  if (o.on == scheduler::slurm_script) {
    for (const auto& n : summary.notes) std::cerr << n << "\n";
    for (const auto& line : summary.submit) std::cout << line << "\n";
    return 0;
  }
  const workdir w{fs::absolute(o.job.workdir).lexically_normal()};
  for (const auto& r : summary.intervals) {
    if (!r.failed.empty())
      std::cerr << "tarnovex-grid run: interval " << r.interval << ": " << r.failed.size() << " of "
                << r.tiles << " tiles failed:\n";
    for (const auto& f : r.failed) {
      std::cerr << "  tile " << tile_name(f.tile) << ": " << f.why << "\n";
      // A tile that was not run has no transcript worth showing. The comparison depends on the
      // exact words of that reason.
      if (f.why != "not run") std::cerr << transcript_tail(w, f.tile, r.interval, 5);
    }
    for (const auto& p : r.problems) std::cerr << "tarnovex-grid run: " << p << "\n";
  }
  std::cerr << summary_line(summary) << "\n";
  return summary.ok() ? 0 : 1;
}

// Exit status 1 is given with or without --quiet, which only drops the message, so the caller can
// still tell a tile that is not done.
int run_tile_main(const parsed_args& a) {
  const run_tile_options o = run_tile_options_from(a);
  const std::string why = run_one_tile(o);
  if (why.empty()) return 0;
  if (!o.quiet)
    std::cerr << "tarnovex-grid run-tile: tile " << tile_name(o.tile) << ", interval " << o.interval
              << ": " << why << "\n"
              << transcript_tail(workdir{fs::absolute(o.job.workdir).lexically_normal()}, o.tile,
                                 o.interval, 5);
  return 1;
}

// Shared by both commands, because run passes these options on to run-tile. A new one has to be
// read in job_options_from and added in tile_command too.
std::vector<option_spec> job_option_specs() {
  return {
      opt("reference", "FIRST:LAST",
          "fit each calendar month on those whole years only\n"
          "(spei's reference period, given to it as\n"
          "SPEI_REFERENCE)"),
      opt("tarnovex", "P", "the tarnovex program (default: beside\ntarnovex-grid, else on PATH)"),
      opt("spei", "P", "the spei calculator copied into each run folder\n(found the same way)"),
      opt("scratch", "DIR",
          "let tarnovex work in DIR (a fast local disk or\n"
          "/dev/shm), keeping its many small work files off a\n"
          "shared file system; the results are copied into\n"
          "the tile's folder"),
      opt("engine", "E",
          "tarnovex (default: the program itself, through its\n"
          "shell commands) or direct (the same code in process,\n"
          "no tarnovex, no spei and no shell; the same files,\n"
          "many times faster). With it, run on this machine\n"
          "computes the tiles itself on a pool of threads,\n"
          "without GNU Parallel")};
}

}  // namespace

command run_command() {
  std::vector<option_spec> options = {
      opt("interval", "K[,K2,...]", "SPEI intervals in months, 1 to 99, e.g. 1,3,6,12,24"),
      opt("jobs", 'j', "N",
          "tiles side by side on each machine, or threads of\n"
          "--engine direct here (default: one per core)"),
      opt("sshloginfile", "F",
          "spread the tiles over the machines of F (GNU\n"
          "Parallel's format); they must see WORKDIR and the\n"
          "programs at the same paths (a shared file system)")};
  for (auto& o : job_option_specs()) options.push_back(o);
  for (auto& o : std::vector<option_spec>{
           flag("slurm",
                "submit a Slurm job array (one task per tile),\nwait for it, check every tile"),
           flag("slurm-script",
                "write the job-array script (WORKDIR/slurmKK.sh)\n"
                "and print the sbatch command that submits it"),
           opt("partition", "P", "the array's Slurm partition"),
           opt("time", "T", "the time limit of each task (Slurm's format)"),
           opt("max-running", "M", "the most tasks of the array running at once")})
    options.push_back(o);
  return {"run",
          "every tile through tarnovex, on all cores, several machines or Slurm",
          "tarnovex-grid run WORKDIR --interval K[,K2,...] [OPTIONS]",
          "Runs the unchanged tarnovex once per tile and interval, each in its own folder\n"
          "(tiles/0001/spei03/: transcript.txt, the result table and cell index), on GNU\n"
          "Parallel or as a Slurm job array. A tile is done when tarnovex exited 0, its\n"
          "transcript counts the tile's cells as processed and its result table holds as\n"
          "many blocks; a second run checks every tile and runs only those missing or\n"
          "wrong. Failed tiles are listed with the end of their transcripts (exit 1).\n"
          "At the end one line on standard error gives, per interval, the tiles done and\n"
          "failed and the time taken. Then 'tarnovex-grid merge' or 'export' takes the\n"
          "results.\n\n"
          "The job log of GNU Parallel is WORKDIR/joblogKK.txt; WORKDIR/runKK.txt records\n"
          "the reference period and the tiles done.\n",
          options,
          run_main};
}

command run_tile_command() {
  std::vector<option_spec> options = {opt("interval", "K", "SPEI interval in months, 1 to 99")};
  for (auto& o : job_option_specs()) options.push_back(o);
  options.push_back(flag("quiet", "no message when the tile is not done"));
  return {"run-tile",
          "one tile through tarnovex (what each job of run does)",
          "tarnovex-grid run-tile WORKDIR TILE --interval K [OPTIONS]",
          "Runs tarnovex on tile TILE (1, 2, ...) in a fresh folder tiles/NNNN/speiKK/ with a\n"
          "copy of spei, the dialogue answered from answers.txt there, TERM=dumb, and its\n"
          "console kept in transcript.txt; status.txt records its exit status. Exit 0 when\n"
          "the tile is done by run's rule, else 1 with the reason and the transcript's end.\n"
          "A second run-tile of the same tile waits for the first to end.\n",
          options,
          run_tile_main};
}

}  // namespace tgrid
