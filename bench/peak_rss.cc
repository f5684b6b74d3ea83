// Runs a command and reports its wall time and peak memory, for machines
// without GNU time: peak_rss [--wall] OUTFILE COMMAND [ARGS...]
// OUTFILE receives "wall_s=<seconds> peak_rss_kb=<kB> status=<status>
// tree_pss_kb=<kB> tree_rss_kb=<kB>": peak_rss_kb is ru_maxrss (the largest
// single process of the tree); tree_pss_kb and tree_rss_kb the peak over time
// of the sum of PSS and of RSS over the command and all its descendants,
// sampled from /proc every 50 ms.
//
// With --wall nothing is sampled and the two tree figures are 0. Reading a
// process's smaps_rollup walks its mappings under the lock its page faults
// and mmaps take, and the first sample falls on the dynamic loader's
// mappings: on a run of a tenth of a second the sampler alone added about
// 15 % to the wall time. Runs timed for speed alone take --wall.
#include <dirent.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>

namespace {

// kB of the field `name` in /proc/PID/smaps_rollup; 0 when the process is gone.
long rollup_kb(pid_t pid, const char* name) {
  std::string path = "/proc/" + std::to_string(pid) + "/smaps_rollup";
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return 0;
  char line[256];
  long kb = 0;
  const std::size_t n = std::strlen(name);
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, name, n) == 0) {
      kb = std::atol(line + n);
      break;
    }
  std::fclose(f);
  return kb;
}

// The processes descended from `root`, itself included.
std::set<pid_t> tree_of(pid_t root) {
  std::map<pid_t, pid_t> parent;
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      const pid_t pid = std::atoi(e->d_name);
      if (pid <= 0) continue;
      std::string path = std::string("/proc/") + e->d_name + "/stat";
      FILE* f = std::fopen(path.c_str(), "r");
      if (!f) continue;
      char buf[512];
      const std::size_t k = std::fread(buf, 1, sizeof buf - 1, f);
      std::fclose(f);
      buf[k] = 0;
      // The command name may hold spaces: the parent follows its closing paren.
      const char* close = std::strrchr(buf, ')');
      int ppid = 0;
      if (close && std::sscanf(close + 1, " %*c %d", &ppid) == 1) parent[pid] = ppid;
    }
    ::closedir(d);
  }
  std::set<pid_t> tree{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, ppid] : parent)
      if (tree.count(ppid) && tree.insert(pid).second) grew = true;
  }
  return tree;
}

}  // namespace

int main(int argc, char** argv) {
  const bool sample = !(argc > 1 && std::strcmp(argv[1], "--wall") == 0);
  if (!sample) {
    --argc;
    ++argv;
  }
  if (argc < 3) {
    std::fprintf(stderr, "usage: peak_rss [--wall] OUTFILE COMMAND [ARGS...]\n");
    return 2;
  }
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    execvp(argv[2], argv + 2);
    std::perror(argv[2]);
    _exit(127);
  }
  std::atomic<bool> done{false};
  long peak_pss = 0, peak_rss = 0;
  std::thread sampler([&] {
    while (sample && !done) {
      long pss = 0, rss = 0;
      for (pid_t p : tree_of(pid)) {
        pss += rollup_kb(p, "Pss:");
        rss += rollup_kb(p, "Rss:");
      }
      peak_pss = std::max(peak_pss, pss);
      peak_rss = std::max(peak_rss, rss);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  int status = 0;
  struct rusage ru {};
  const bool waited = pid >= 0 && wait4(pid, &status, 0, &ru) >= 0;
  // The command's time ends here, not when the sampler wakes from its sleep.
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  done = true;
  sampler.join();
  if (!waited) {
    std::perror("peak_rss");
    return 2;
  }
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (FILE* f = std::fopen(argv[1], "w")) {
    std::fprintf(f, "wall_s=%.3f peak_rss_kb=%ld status=%d tree_pss_kb=%ld tree_rss_kb=%ld\n", wall,
                 ru.ru_maxrss, code, peak_pss, peak_rss);
    std::fclose(f);
  }
  return code;
}
