#pragma once
// Scratch files for the record layer's tests: one fresh directory per test
// binary, files written and read back whole.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

// Removed at the end of the test binary, not by forked children.
struct scratch_directory {
  std::string path;
  pid_t owner = getpid();
  scratch_directory() {
    const char* tmp = getenv("TMPDIR");
    path = std::string(tmp && *tmp ? tmp : "/tmp") + "/tarnovex_records_XXXXXX";
    if (!mkdtemp(path.data())) ADD_FAILURE() << "mkdtemp failed";
  }
  ~scratch_directory() {
    std::error_code ec;
    if (getpid() == owner) std::filesystem::remove_all(path, ec);
  }
};

inline const std::string& scratch_dir() {
  static const scratch_directory dir;
  return dir.path;
}

// A path in the scratch directory, unique per call.
inline std::string scratch_path(const std::string& stem) {
  static int serial = 0;
  return scratch_dir() + "/" + stem + "_" + std::to_string(++serial);
}

inline std::string scratch_file(const std::string& content, const std::string& stem = "in") {
  std::string path = scratch_path(stem);
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

inline std::string file_text(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}
