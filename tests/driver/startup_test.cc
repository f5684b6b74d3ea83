// The start-up dialogue's effect on the run state.
#include "driver/driver.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdlib>

#include "input/console_capture.h"

TEST(startup, interval_of_one_to_ninety_nine_taken_and_missing_set) {
  struct {
    std::string input;
    std::int32_t interval;
  } cases[] = {{"12\n", 12}, {"\n\n  99 \n", 99}, {"1\n", 1}, {"36 7\n", 36}, {"  24,\n", 24}};
  // The screen commands must not reach the terminal of the test.
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", "/nonexistent", 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    run_state st;
    st.dlg.exists = true;
    phase_result r = run_phase([&] { startup(st); }, c.input);
    EXPECT_FALSE(r.end.has_value());
    EXPECT_EQ(c.interval, st.interval);
    EXPECT_FALSE(st.dlg.exists);
    EXPECT_EQ(0xC11FFFF6u, std::bit_cast<std::uint32_t>(st.missing));
    EXPECT_EQ(-9.99999f, st.missing);
    EXPECT_NE(std::string::npos, r.out.find(" Enjoy ****"));
  }
  ::setenv("PATH", path.c_str(), 1);
}
