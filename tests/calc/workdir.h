#pragma once
// In-process test support for the phases that work in the current directory
// and write to the console: a fresh working directory per test, and standard
// output captured into a string.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

// Makes a fresh directory the current one; restores and removes it at the end.
class work_dir {
 public:
  work_dir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tarnovex_run_XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
    old_ = std::filesystem::current_path();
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

inline void put_file(const std::string& path, const std::string& text, bool executable = false) {
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
  }
  if (executable) ::chmod(path.c_str(), 0755);
}

inline std::string get_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline bool has_file(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Sends file descriptor 1 (the console unit and the shell's commands) to a
// file while alive; text() gives what was written so far.
class stdout_capture {
 public:
  stdout_capture() {
    std::fflush(stdout);
    std::FILE* f = std::tmpfile();
    fd_ = ::dup(::fileno(f));
    std::fclose(f);
    saved_ = ::dup(1);
    ::dup2(fd_, 1);
  }
  ~stdout_capture() {
    restore();
    ::close(fd_);
  }
  stdout_capture(const stdout_capture&) = delete;
  stdout_capture& operator=(const stdout_capture&) = delete;

  std::string text() {
    std::fflush(stdout);
    std::string s;
    off_t end = ::lseek(fd_, 0, SEEK_END);
    s.resize(static_cast<std::size_t>(end));
    if (end > 0 && ::pread(fd_, s.data(), s.size(), 0) != end) s.clear();
    return s;
  }
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
    saved_ = -1;
  }

 private:
  int fd_ = -1;
  int saved_ = -1;
};
