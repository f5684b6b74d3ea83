#pragma once
// Output of code run in-process: standard output captured while a capture
// is alive, or a whole phase run with standard input taken from a text,
// standard output and standard error captured, and the end of the run caught.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "records/unit.h"
#include "support/scratch.h"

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

struct phase_result {
  std::string out, err;
  std::optional<run_end> end;  // set when the phase ended the run
};

// Calls `phase` with fd 0 reading `input` and fd 1 and 2 going to files.
inline phase_result run_phase(const std::function<void()>& phase, const std::string& input = "") {
  std::string in_path = scratch_path("stdin"), out_path = scratch_path("stdout"),
              err_path = scratch_path("stderr");
  put_file(in_path, input);
  std::fflush(stdout);
  std::fflush(stderr);
  int saved_in = ::dup(0), saved_out = ::dup(1), saved_err = ::dup(2);
  int in = ::open(in_path.c_str(), O_RDONLY);
  int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ::dup2(in, 0);
  ::dup2(out, 1);
  ::dup2(err, 2);
  ::close(in);
  ::close(out);
  ::close(err);
  phase_result r;
  try {
    phase();
  } catch (const run_end& e) {
    r.end = e;
  }
  ::dup2(saved_in, 0);
  ::dup2(saved_out, 1);
  ::dup2(saved_err, 2);
  ::close(saved_in);
  ::close(saved_out);
  ::close(saved_err);
  r.out = file_text(out_path);
  r.err = file_text(err_path);
  for (const std::string& p : {in_path, out_path, err_path}) std::remove(p.c_str());
  return r;
}
