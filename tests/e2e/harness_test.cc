// The harness itself: what the dialogue tests rely on.
#include <gtest/gtest.h>

#include "e2e/harness.h"

TEST(harness, captures_output_status_and_input_in_its_directory) {
  std::string dir = temp_dir();
  write_file(dir + "/here.txt", "x");
  // cat passes the input through, and ls is the stub, so its marker appears instead of here.txt.
  run_result r = run_command({"sh", "-c", "cat; ls here.txt; echo oops >&2; exit 3"}, dir,
                             "line one\nline two\n");
  EXPECT_EQ("line one\nline two\n[ls]\n", r.out);
  EXPECT_EQ("oops\n", r.err);
  EXPECT_EQ(3, r.status);
}

TEST(harness, stubs_first_on_path_real_tools_reachable_tabsize_given) {
  std::string dir = temp_dir();
  run_result r = run_command(
      {"sh", "-c", "clear; echo a | awk '{print $1 \"b\"}'; echo \"$TABSIZE\"; touch f; rm f"},
      dir, "", {"TABSIZE=4"});
  EXPECT_EQ("[clear]\nab\n4\n", r.out);
  EXPECT_EQ("", r.err);
  EXPECT_EQ(0, r.status);
  // The empty folder shows that the real rm took f away again.
  EXPECT_TRUE(list_dir(dir).empty());
}

// A pipe normally holds far less than this megabyte, so cat blocks on its output unless the
// harness reads while it is still writing.
TEST(harness, large_input_and_output_do_not_deadlock) {
  std::string dir = temp_dir();
  std::string big(1 << 20, 'x');
  big += '\n';
  run_result r = run_command({"cat"}, dir, big);
  EXPECT_EQ(big, r.out);
  EXPECT_EQ(0, r.status);
}
