/*
 * Checks the text helpers for quoting, control characters and shortened lists. Quoted words are
 * judged by sending them through a real bash and comparing what comes back, not by the quoted
 * form, except for a plain path that must stay bare.
 */
#include "common/text.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "common/errors.h"

namespace tgrid {
namespace {

// What bash makes of a quoted word: the word itself, whatever it holds.
std::string through_bash(const std::string& word) {
  // Two shells parse this. The outer quoting carries the whole command past the shell popen
  // starts, so the inner bash is the one that undoes the quoting of the word. The %s format adds
  // no line feed that would spoil the comparison.
  const std::string cmd = "bash -c " + shell_quote("printf %s " + word);
  std::FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[256];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST(ShellQuoting, EveryNameComesBackFromTheShellAsItWas) {
  for (const std::string name :
       {"work", "my work", "it's", "\"q\"", "$(touch X)", "`id`", "{}", "{= =}", "%j", "a\nb",
        "~user", "*", "a;b", "#c", "x\\y", "-n"}) {
    EXPECT_EQ(name, through_bash(shell_word(name))) << name;
    EXPECT_EQ(name, through_bash(shell_quote(name))) << name;
  }
  EXPECT_EQ("plain/path_1.nc", shell_word("plain/path_1.nc"));
}

TEST(ControlCharacters, RefusedWithThemShownInTheMessage) {
  // Passing false lets a tab through; by default it is reported, in its escaped form.
  EXPECT_EQ("", control_character("a\tb", false));
  EXPECT_EQ("\\t", control_character("a\tb"));
  EXPECT_EQ("\\x7f", control_character("a\x7f"));
  try {
    refuse_control_characters("-o", "w\nx");
    FAIL() << "no refusal";
  } catch (const input_error& e) {
    EXPECT_EQ("-o 'w\\nx' holds a control character (\\n), which a work directory's files cannot hold",
              std::string(e.what()));
  }
  // With a cap of 2, the third item is only counted: 3 - 2 gives "1 more".
  EXPECT_EQ("0001, 0002 and 1 more", capped_list({"0001", "0002", "0003"}, ", ", " ", "", 2));
}

}  // namespace
}  // namespace tgrid
