#pragma once
// Temporary files and directories of the tests: one fresh scratch directory
// per test binary for files written and read back whole, and a fresh working
// directory per test for the phases that work in the current one.

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

// A fresh directory under TMPDIR (or /tmp) named after `stem`.
inline std::string make_temp_dir(const std::string& stem) {
  const char* base = getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + stem + "_XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed for " + tmpl);
  return buf.data();
}

// A fresh directory under TMPDIR (or /tmp) named after `stem`, removed with
// what it holds at the end of the scope.
struct scoped_temp_dir {
  std::filesystem::path dir;
  explicit scoped_temp_dir(const std::string& stem) : dir(make_temp_dir(stem)) {}
  ~scoped_temp_dir() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  scoped_temp_dir(const scoped_temp_dir&) = delete;
  scoped_temp_dir& operator=(const scoped_temp_dir&) = delete;
  std::filesystem::path operator/(const std::string& name) const { return dir / name; }
};

// Removed at the end of the test binary, not by forked children.
struct scratch_directory {
  std::string path = make_temp_dir("tarnovex_tests");
  pid_t owner = getpid();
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

inline void put_file(const std::string& path, const std::string& text, bool executable = false) {
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
  }
  if (executable) ::chmod(path.c_str(), 0755);
}

inline std::string scratch_file(const std::string& content, const std::string& stem = "in") {
  std::string path = scratch_path(stem);
  put_file(path, content);
  return path;
}

inline std::string file_text(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

inline bool has_file(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Makes a fresh directory the current one; restores and removes it at the end.
class work_dir {
 public:
  work_dir() : path_(make_temp_dir("tarnovex_run")), old_(std::filesystem::current_path()) {
    std::filesystem::current_path(path_);
  }
  ~work_dir() {
    std::error_code ec;
    std::filesystem::current_path(old_, ec);
    std::filesystem::remove_all(path_, ec);
  }
  work_dir(const work_dir&) = delete;
  work_dir& operator=(const work_dir&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::filesystem::path old_;
};
