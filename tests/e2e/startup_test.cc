// Start-up: the screen clear and listing, banner, help text and interval
// prompt, and the ends of the run at that prompt.
#include <gtest/gtest.h>

#include "e2e/harness.h"
#include "e2e/transcript.h"

namespace t = transcript;

// The three input lines answer the prompts in turn: 3 the interval, nosuch.txt the temperature
// file name, and q the retry prompt. The folder must still be empty afterwards.
TEST(startup, whole_block_then_quit_at_the_first_retry_prompt) {
  std::string dir = temp_dir();
  run_result r = run_tarnovex(dir, "3\nnosuch.txt\nq\n");
  EXPECT_EQ(t::startup() + t::enjoy + t::temperature_prompt + t::missing("nosuch.txt"), r.out);
  EXPECT_EQ("", r.err);
  EXPECT_EQ(0, r.status);
  EXPECT_TRUE(list_dir(dir).empty());
}

TEST(startup, empty_lines_do_not_answer_the_interval_prompt) {
  std::string dir = temp_dir();
  // The two blank lines are passed over and 3 is taken from the third. The -9 after it is dropped
  // with its line: left over, it would answer the name prompt and appear in place of nosuch.txt.
  run_result r = run_tarnovex(dir, "\n   \n 3  -9\nnosuch.txt\nq\n");
  EXPECT_EQ(t::startup() + t::enjoy + t::temperature_prompt + t::missing("nosuch.txt"), r.out);
  EXPECT_EQ(0, r.status);
}

TEST(startup, fatal_report_at_the_interval_prompt) {
  struct {
    std::string input, message;
  } cases[] = {
      {"abc\n", "Illegal character in numeric input"},
      {"3.5\n", "Illegal character in numeric input"},
      {"", "Attempt to read past end of file"},
      {"\n\n", "Attempt to read past end of file"},
  };
  // In the last case the blank lines are skipped until the input runs out, so it ends like the
  // empty one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    std::string dir = temp_dir();
    run_result r = run_tarnovex(dir, c.input);
    EXPECT_EQ(t::startup(), r.out);
    EXPECT_EQ(t::fatal(c.message, "READ(UNIT=*"), r.err);
    EXPECT_EQ(255, r.status);
  }
}
