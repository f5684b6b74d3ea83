// Runs a command and reports its wall time and peak resident memory, for
// machines without GNU time: peak_rss OUTFILE COMMAND [ARGS...]
// OUTFILE receives "wall_s=<seconds> peak_rss_kb=<kB> status=<status>".
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: peak_rss OUTFILE COMMAND [ARGS...]\n");
    return 2;
  }
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    execvp(argv[2], argv + 2);
    std::perror(argv[2]);
    _exit(127);
  }
  int status = 0;
  struct rusage ru {};
  if (pid < 0 || wait4(pid, &status, 0, &ru) < 0) {
    std::perror("peak_rss");
    return 2;
  }
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (FILE* f = std::fopen(argv[1], "w")) {
    std::fprintf(f, "wall_s=%.3f peak_rss_kb=%ld status=%d\n", wall, ru.ru_maxrss, code);
    std::fclose(f);
  }
  return code;
}
