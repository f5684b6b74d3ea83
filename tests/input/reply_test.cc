// The reply at the retry prompt of the file dialogue: an all-blank line tries
// again; under TABSIZE=0 a tab is no blank, so a reply of a tab alone is read
// free-form like any other (its first value comes from the next line).

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/scratch.h"

namespace {

struct program_run {
  int status = -1;
  std::string out;
};

// tarnovex in a fresh working directory, the answers on standard input and
// TABSIZE set to `tabsize` (unset when empty).
program_run run_tarnovex(const std::string& answers, const std::string& tabsize) {
  work_dir dir;
  put_file("answers", answers);
  pid_t pid = fork();
  if (pid == 0) {
    int in = ::open("answers", O_RDONLY);
    int out = ::open("console", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0) _exit(120);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    if (tabsize.empty())
      unsetenv("TABSIZE");
    else
      setenv("TABSIZE", tabsize.c_str(), 1);
    execl(TARNOVEX_BIN, "tarnovex", static_cast<char*>(nullptr));
    _exit(121);
  }
  program_run r;
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status))
    r.status = WEXITSTATUS(status);
  r.out = file_text("console");
  return r;
}

int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(retry_reply, a_tab_alone_is_blank_only_where_tabs_become_blanks) {
  const std::string answers = "3\nnosuch.txt\n\t\nq\n";
  // Tabs kept: the reply is read free-form, its first value is the "q" of the
  // next line, and the run ends at once.
  program_run kept = run_tarnovex(answers, "0");
  EXPECT_EQ(0, kept.status) << kept.out;
  EXPECT_EQ(1, count(kept.out, "Enter Temperature file name")) << kept.out;
  // Tabs expanded: the reply is all blank, a new pass asks for a name again
  // and takes "q" as one.
  program_run expanded = run_tarnovex(answers, "");
  EXPECT_EQ(255, expanded.status) << expanded.out;
  EXPECT_EQ(2, count(expanded.out, "Enter Temperature file name")) << expanded.out;
  EXPECT_NE(std::string::npos, expanded.out.find("This file q ")) << expanded.out;
  // Blanks alone try again whatever the tab size.
  program_run blanks = run_tarnovex("3\nnosuch.txt\n   \nq\n", "0");
  EXPECT_EQ(2, count(blanks.out, "Enter Temperature file name")) << blanks.out;
}

}  // namespace
