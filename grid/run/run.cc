// run: every tile of a work directory through tarnovex, side by side on GNU
// Parallel (this machine or several) or as a Slurm job array; run-tile: one
// tile, what each of those jobs runs.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <set>

#include "commands.h"
#include "common/errors.h"
#include "engine/tile_direct.h"
#include "run/tile_run.h"

namespace tgrid {

namespace {

std::vector<int> parse_intervals(const std::string& text) {
  std::vector<int> out;
  std::set<int> seen;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    std::string one = text.substr(start, comma - start);
    int k = static_cast<int>(parse_long("interval", one, 1, 99));
    if (seen.insert(k).second) out.push_back(k);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

int single_interval(const parsed_args& a) {
  auto text = a.get("interval");
  if (!text) throw usage_error("--interval K is required");
  return static_cast<int>(parse_long("interval", *text, 1, 99));
}

std::string reference_option(const parsed_args& a) {
  auto text = a.get("reference");
  if (!text) return "";
  return reference_text(parse_year_range("reference", *text));
}

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// Starts argv with stdout to `out` (unless empty); the child ends with us.
pid_t spawn(const std::vector<std::string>& argv, const fs::path& out = {}) {
  pid_t pid = ::fork();
  if (pid < 0)
    throw input_error(std::string("cannot start ") + argv[0] + ": " + std::strerror(errno));
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (!out.empty()) {
      int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) ::dup2(fd, 1);
    }
    ::signal(SIGPIPE, SIG_DFL);
    ::signal(SIGXFSZ, SIG_DFL);
    std::vector<char*> args;
    for (const auto& s : argv) args.push_back(const_cast<char*>(s.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    std::string msg =
        "tarnovex-grid run: cannot run " + argv[0] + ": " + std::strerror(errno) + "\n";
    if (::write(2, msg.data(), msg.size()) < 0) _exit(127);
    _exit(127);
  }
  return pid;
}

int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// "1-3,5,7-9": tile numbers as a Slurm array list.
std::string array_list(const std::vector<int>& tiles) {
  std::string out;
  for (size_t i = 0; i < tiles.size();) {
    size_t j = i;
    while (j + 1 < tiles.size() && tiles[j + 1] == tiles[j] + 1) ++j;
    if (!out.empty()) out += ",";
    out += std::to_string(tiles[i]);
    if (j > i) out.append("-").append(std::to_string(tiles[j]));
    i = j + 1;
  }
  return out;
}

struct setup {
  workdir w;
  keyvalues info;
  manifest m;
  programs progs;
  std::string reference;
  fs::path scratch;
  bool direct = false;  // --engine direct: each tile computed in process
};

setup open_setup(const parsed_args& a, const std::string& root) {
  setup s;
  s.w = open_workdir(fs::absolute(root).lexically_normal());
  s.info = read_keyvalues(s.w.info());
  s.m = read_manifest(s.w.manifest());
  s.reference = reference_option(a);
  const std::string engine = a.get_or("engine", "tarnovex");
  if (engine != "tarnovex" && engine != "direct")
    throw usage_error("--engine takes tarnovex or direct, not '" + engine + "'");
  s.direct = engine == "direct";
  if (auto period = a.get("reference");
      period && s.info.has("first_year") && s.info.has("last_year")) {
    auto [first, last] = parse_year_range("reference", *period);
    const int wf = std::atoi(s.info.get_or("first_year", "").c_str());
    const int wl = std::atoi(s.info.get_or("last_year", "").c_str());
    if (first < wf || last > wl)
      throw input_error(s.w.info().string() + ": the reference period " + s.reference +
                        " lies outside the tiles' years " + std::to_string(wf) + ":" +
                        std::to_string(wl));
  }
  s.progs = find_programs(a.get("tarnovex"), a.get("spei"));
  if (auto d = a.get("scratch")) {
    std::error_code ec;
    if (!fs::is_directory(*d, ec))
      throw input_error(*d + ": no such folder (given with --scratch)");
    s.scratch = fs::absolute(*d).lexically_normal();
  }
  return s;
}

std::vector<std::string> tile_command(const setup& s, const std::string& tile, int interval) {
  std::vector<std::string> c = {s.progs.tgrid.string(),
                                "run-tile",
                                s.w.root.string(),
                                tile,
                                "--interval",
                                std::to_string(interval),
                                "--tarnovex",
                                s.progs.tarnovex.string(),
                                "--spei",
                                s.progs.spei.string()};
  if (!s.reference.empty()) {
    c.push_back("--reference");
    c.push_back(s.reference);
  }
  if (!s.scratch.empty()) {
    c.push_back("--scratch");
    c.push_back(s.scratch.string());
  }
  if (s.direct) c.insert(c.end(), {"--engine", "direct"});
  return c;
}

fs::path slurm_script(const workdir& w, int interval) {
  return w.root / ("slurm" + interval_tag(interval) + ".sh");
}

fs::path write_slurm_script(const setup& s, const parsed_args& a, int interval,
                            const std::vector<int>& tiles) {
  const std::string tag = interval_tag(interval);
  const fs::path logs = s.w.root / ("slurm" + tag);
  std::error_code ec;
  fs::create_directories(logs, ec);
  if (ec) throw input_error(logs.string() + ": cannot create: " + ec.message());
  std::string array = array_list(tiles);
  if (auto m = a.get("max-running"))
    array.append("%").append(std::to_string(parse_long("max-running", *m, 1, 1000000)));
  std::string text =
      "#!/bin/bash\n"
      "# One array task per tile of " +
      s.w.root.string() + " at interval " + std::to_string(interval) +
      ", written by tarnovex-grid run.\n"
      "#SBATCH --job-name=tarnovex-" +
      tag +
      "\n"
      "#SBATCH --array=" +
      array +
      "\n"
      "#SBATCH --ntasks=1\n"
      "#SBATCH --cpus-per-task=1\n"
      "#SBATCH --output=" +
      (logs / "%4a.out").string() + "\n";
  if (auto p = a.get("partition")) text += "#SBATCH --partition=" + *p + "\n";
  if (auto t = a.get("time")) text += "#SBATCH --time=" + *t + "\n";
  std::string cmd = "exec";
  for (const auto& w : tile_command(s, "TILE", interval))
    cmd.append(" ").append(w == "TILE" ? std::string("\"$SLURM_ARRAY_TASK_ID\"") : shell_quote(w));
  text.append(cmd).append("\n");
  const fs::path script = slurm_script(s.w, interval);
  write_file_atomic(script, text);
  fs::permissions(script, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                  fs::perm_options::add, ec);
  return script;
}

int run_run(const parsed_args& a) {
  if (a.positional.size() != 1) throw usage_error("expected one WORKDIR");
  auto intervals_text = a.get("interval");
  if (!intervals_text) throw usage_error("--interval K[,K2,...] is required");
  const std::vector<int> intervals = parse_intervals(*intervals_text);
  std::string jobs;
  if (auto j = a.get("jobs")) jobs = std::to_string(parse_long("jobs", *j, 1, 100000));
  const bool slurm = a.has("slurm"), script_only = a.has("slurm-script");
  if ((a.has("partition") || a.has("time") || a.has("max-running")) && !slurm && !script_only)
    throw usage_error("--partition, --time and --max-running go with --slurm or --slurm-script");
  if ((slurm || script_only) && (a.has("jobs") || a.has("sshloginfile")))
    throw usage_error("--jobs and --sshloginfile are GNU Parallel's; Slurm places the tasks");
  if (slurm && script_only) throw usage_error("--slurm and --slurm-script exclude each other");
  if (auto f = a.get("sshloginfile"); f && ::access(f->c_str(), R_OK) != 0)
    throw input_error(*f + ": cannot read the sshlogin file");
  const setup s = open_setup(a, a.positional[0]);
  const bool tty = ::isatty(2);

  held_lock lock;
  if (!take_lock(s.w.root, true, false, false, lock))
    throw input_error(s.w.root.string() +
                      ": another tarnovex-grid run is working on this work directory");

  // A row format that tarnovex cannot take is refused before any tile runs.
  for (int k : intervals) dialogue_answers(s.info, s.w.info(), k);
  const int tiles = s.m.tiles();

  std::vector<std::vector<int>> pending(intervals.size());
  const workdir_info info = read_workdir_info(s.w);
  for (size_t i = 0; i < intervals.size(); ++i)
    for (int t = 1; t <= tiles; ++t)
      if (reason_to_run(check_tile_results(s.w, info, s.m, t, intervals[i]), s.reference))
        pending[i].push_back(t);

  if (script_only) {
    for (size_t i = 0; i < intervals.size(); ++i) {
      if (pending[i].empty()) {
        std::cerr << "interval " << intervals[i] << ": every tile is done already\n";
        continue;
      }
      fs::path script = write_slurm_script(s, a, intervals[i], pending[i]);
      std::cout << "sbatch " << shell_quote(script.string()) << "\n";
    }
    std::cout << "# when the jobs have ended, check (and complete) the tiles with:\n"
              << "# " << s.progs.tgrid.string() << " run " << shell_quote(s.w.root.string())
              << " --interval " << *intervals_text << (s.reference.empty() ? "" : " --reference ")
              << s.reference << " --slurm\n";
    return 0;
  }

  std::string engine = slurm ? "slurm" : "parallel";
  if (slurm) {
    std::vector<std::pair<int, pid_t>> jobs_started;
    for (size_t i = 0; i < intervals.size(); ++i) {
      if (pending[i].empty()) continue;
      fs::path script = write_slurm_script(s, a, intervals[i], pending[i]);
      if (tty)
        std::cerr << "interval " << intervals[i] << ": " << pending[i].size() << " of " << tiles
                  << " tiles submitted to Slurm; waiting for them\n";
      jobs_started.emplace_back(
          intervals[i], spawn({"sbatch", "--parsable", "--wait", script.string()},
                              s.w.root / ("slurm" + interval_tag(intervals[i])) / "job.txt"));
    }
    for (auto [k, p] : jobs_started) {
      int status = wait_for(p);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        std::cerr << "tarnovex-grid run: interval " << k << ": sbatch "
                  << slurm_script(s.w, k).string() << " ended with status "
                  << (WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)) << "\n";
    }
  } else {
    for (size_t i = 0; i < intervals.size(); ++i) {
      if (pending[i].empty()) continue;
      const int k = intervals[i];
      if (tty)
        std::cerr << "interval " << k << ": " << pending[i].size() << " of " << tiles
                  << " tiles to run\n";
      // Appended to, so that the log keeps every run's jobs; Parallel heads only a new log.
      std::error_code ec;
      if (!fs::exists(s.w.joblog(k), ec) || fs::file_size(s.w.joblog(k), ec) == 0)
        write_file_atomic(s.w.joblog(k),
                          "Seq\tHost\tStarttime\tJobRuntime\tSend\tReceive\tExitval\tSignal\t"
                          "Command\n");
      std::vector<std::string> c = {"parallel", "--joblog",
                                    std::string("+").append(s.w.joblog(k).string())};
      if (!jobs.empty()) c.insert(c.end(), {"--jobs", jobs});
      if (auto f = a.get("sshloginfile")) c.insert(c.end(), {"--sshloginfile", *f});
      if (tty) c.push_back("--bar");
      c.push_back("-q");
      for (auto& w : tile_command(s, "{}", k)) c.push_back(w);
      c.push_back("--quiet");
      c.push_back(":::");
      for (int t : pending[i]) c.push_back(tile_name(t));
      int status = wait_for(spawn(c));
      if (WIFEXITED(status) && WEXITSTATUS(status) == 127)
        throw input_error("cannot run GNU Parallel ('parallel'); install it (Debian: parallel)");
    }
  }

  int failed_total = 0;
  for (size_t i = 0; i < intervals.size(); ++i) {
    const int k = intervals[i];
    std::vector<std::pair<int, std::string>> failed;
    for (int t = 1; t <= tiles; ++t) {
      if (auto why = reason_to_run(check_tile_results(s.w, info, s.m, t, k), s.reference))
        failed.emplace_back(t, *why);
    }
    keyvalues rec;
    rec.set("interval", std::to_string(k));
    if (!s.reference.empty()) rec.set("reference", s.reference);
    rec.set("tiles", std::to_string(tiles));
    rec.set("tiles_done", std::to_string(tiles - static_cast<int>(failed.size())));
    std::string list;
    for (const auto& f : failed) list.append(list.empty() ? "" : " ").append(tile_name(f.first));
    rec.set("tiles_failed", list);
    rec.set("engine", engine);
    rec.set("tarnovex", s.progs.tarnovex.string());
    rec.set("spei", s.progs.spei.string());
    write_file_atomic(s.w.run_info(k), rec.text());
    if (failed.empty()) {
      if (tty) std::cerr << "interval " << k << ": all " << tiles << " tiles done\n";
      continue;
    }
    failed_total += static_cast<int>(failed.size());
    std::cerr << "tarnovex-grid run: interval " << k << ": " << failed.size() << " of " << tiles
              << " tiles failed:\n";
    for (const auto& f : failed) {
      std::cerr << "  tile " << tile_name(f.first) << ": " << f.second << "\n";
      if (f.second != "not run") std::cerr << transcript_tail(s.w, f.first, k, 5);
    }
  }
  return failed_total ? 1 : 0;
}

int run_tile_main(const parsed_args& a) {
  if (a.positional.size() != 2) throw usage_error("expected WORKDIR and TILE");
  const int interval = single_interval(a);
  const setup s = open_setup(a, a.positional[0]);
  const int tiles = s.m.tiles();
  const std::string& text = a.positional[1];
  char* end = nullptr;
  long tile = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || tile < 1 || tile > tiles)
    throw usage_error("TILE must be a tile number from 1 to " + std::to_string(tiles) + ", not '" +
                      text + "'");
  const int t = static_cast<int>(tile);
  if (s.direct)
    engine::run_tile_direct(s.w, t, interval, s.reference);
  else
    run_tile(s.w, t, interval, s.reference, s.progs,
             dialogue_answers(s.info, s.w.info(), interval), s.scratch);
  if (int sig = interrupting_signal()) {
    ::signal(sig, SIG_DFL);
    ::raise(sig);
  }
  auto why = reason_to_run(check_tile_results(s.w, read_workdir_info(s.w), s.m, t, interval),
                           s.reference);
  if (!why) return 0;
  if (!a.has("quiet"))
    std::cerr << "tarnovex-grid run-tile: tile " << tile_name(t) << ", interval " << interval
              << ": " << *why << "\n"
              << transcript_tail(s.w, t, interval, 5);
  return 1;
}

const std::string common_help =
    "  --reference FIRST:LAST  fit each calendar month on those whole years only\n"
    "                    (spei's reference period, given to it as SPEI_REFERENCE)\n"
    "  --tarnovex P      the tarnovex program (default: beside tarnovex-grid, else PATH)\n"
    "  --spei P          the spei calculator copied into each run folder (found the same way)\n"
    "  --scratch DIR     let tarnovex work in DIR (a fast local disk or /dev/shm), keeping\n"
    "                    its many small work files off a shared file system; the results\n"
    "                    are copied into the tile's folder\n"
    "  --engine E        tarnovex (default: the program itself, through its shell\n"
    "                    commands) or direct (the same code in process, no tarnovex,\n"
    "                    no spei and no shell; the same files, many times faster)\n";

}  // namespace

command run_command() {
  return {"run",
          "every tile through tarnovex, on all cores, several machines or Slurm",
          "tarnovex-grid run WORKDIR --interval K[,K2,...] [OPTIONS]",
          "Runs the unchanged tarnovex once per tile and interval, each in its own folder\n"
          "(tiles/0001/spei03/: transcript.txt, the result table and cell index), on GNU\n"
          "Parallel or as a Slurm job array. A tile is done when tarnovex exited 0, its\n"
          "transcript counts the tile's cells as processed and its result table holds as\n"
          "many blocks; a second run checks every tile and runs only those missing or\n"
          "wrong. Failed tiles are listed with the end of their transcripts (exit 1).\n"
          "Then 'tarnovex-grid merge' or 'export' takes the results.\n\n"
          "  --interval K[,K2,...]  SPEI intervals in months, 1 to 99, e.g. 1,3,6,12,24\n"
          "  --jobs N          tiles side by side on each machine (default: every core)\n"
          "  --sshloginfile F  spread the tiles over the machines of F (GNU Parallel's\n"
          "                    format); they must see WORKDIR and the programs at the same\n"
          "                    paths on a shared file system\n" +
              common_help +
              "  --slurm           submit a Slurm job array (one task per tile), wait, check\n"
              "  --slurm-script    write the job-array script (WORKDIR/slurmKK.sh) and print\n"
              "                    the sbatch command, without submitting\n"
              "  --partition P, --time T, --max-running M   the array's partition, time\n"
              "                    limit and the most tasks running at once\n\n"
              "The job log of GNU Parallel is WORKDIR/joblogKK.txt; WORKDIR/runKK.txt records\n"
              "the reference period and the tiles done.\n",
          {{"interval"},
           {"jobs", 'j'},
           {"reference"},
           {"tarnovex"},
           {"spei"},
           {"scratch"},
           {"sshloginfile"},
           {"slurm", 0, false},
           {"slurm-script", 0, false},
           {"partition"},
           {"time"},
           {"max-running"},
           {"engine"}},
          run_run};
}

command run_tile_command() {
  return {"run-tile",
          "one tile through tarnovex (what each job of run does)",
          "tarnovex-grid run-tile WORKDIR TILE --interval K [OPTIONS]",
          "Runs tarnovex on tile TILE (1, 2, ...) in a fresh folder tiles/NNNN/speiKK/ with a\n"
          "copy of spei, the dialogue answered from answers.txt there, TERM=dumb, and its\n"
          "console kept in transcript.txt; status.txt records its exit status. Exit 0 when\n"
          "the tile is done by run's rule, else 1 with the reason and the transcript's end.\n"
          "A second run-tile of the same tile waits for the first to end.\n\n"
          "  --interval K      SPEI interval in months, 1 to 99\n" +
              common_help + "  --quiet           no message when the tile is not done\n",
          {{"interval"}, {"reference"}, {"tarnovex"}, {"spei"}, {"scratch"}, {"quiet", 0, false},
           {"engine"}},
          run_tile_main};
}

}  // namespace tgrid
