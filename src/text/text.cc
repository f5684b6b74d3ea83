#include "text/text.h"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <string>

void blank(std::span<char> field) { std::fill(field.begin(), field.end(), ' '); }

void stringclean(std::span<char> field, std::size_t n) {
  if (n <= 1) return;
  n = std::min(n, field.size());
  auto last = std::remove(field.begin(), field.begin() + n, ' ');
  std::fill(last, field.begin() + n, ' ');
}

int syscmd(text_field& cmdline) {
  std::string cmd = cmdline.command();
  // The run ignores these two so that a failed write of its own is reported;
  // the commands it runs get them as usual.
  struct sigaction usual {};
  usual.sa_handler = SIG_DFL;
  sigemptyset(&usual.sa_mask);
  struct sigaction pipe_was {}, fsize_was {};
  ::sigaction(SIGPIPE, &usual, &pipe_was);
  ::sigaction(SIGXFSZ, &usual, &fsize_was);
  const int wait_status = std::system(cmd.c_str());
  ::sigaction(SIGPIPE, &pipe_was, nullptr);
  ::sigaction(SIGXFSZ, &fsize_was, nullptr);
  std::fill(cmdline.data(), cmdline.data() + cmdline.size(), '\0');
  if (wait_status == -1) return -1;
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return WEXITSTATUS(wait_status);
}
