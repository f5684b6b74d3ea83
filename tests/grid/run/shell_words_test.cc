// The words of the Slurm script's exec line and of the printed sbatch
// commands: bash must read each back as the very same string, on one line.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/text.h"

namespace tgrid {
namespace {

// What bash makes of `printf %s WORD`.
std::string through_bash(const std::string& word) {
  int out[2];
  if (::pipe(out) != 0) return "<pipe failed>";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    const std::string line = "printf %s " + word;
    ::execl("/bin/bash", "bash", "--norc", "-c", line.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  ::close(out[1]);
  std::string got;
  char buf[256];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) got.append(buf, n);
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return got;
}

TEST(ShellWord, BashReadsBackEveryName) {
  const std::vector<std::string> names = {
      "/plain/path",
      "with blank",
      "it's",
      "\"double\"",
      "$(touch marker)",
      "`touch marker`",
      "{} {#} {%} {.} {= system(\"touch marker\") =}",
      "%j and 100%",
      "line\nfeed",
      "tab\tand\rreturn\x01",
      "back\\slash \\' both",
      "!bang #hash ~tilde",
      "~",
      "",
  };
  for (const auto& name : names) {
    const std::string word = shell_word(name);
    EXPECT_EQ(std::string::npos, word.find('\n')) << word;
    EXPECT_EQ(name, through_bash(word)) << word;
  }
}

}  // namespace
}  // namespace tgrid
