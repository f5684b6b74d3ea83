#pragma once
// The two ways a subcommand ends early: a bad command line (exit 2, with the
// subcommand's usage line) and bad or unreadable input (exit 1, one message
// that names the file and what is wrong).
#include <stdexcept>
#include <string>

namespace tgrid {

struct usage_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct input_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace tgrid
