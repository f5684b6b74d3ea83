#pragma once
// Runs a phase in-process with standard input taken from a text, standard
// output and standard error captured, and catches the end of the run.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>

#include "records/unit.h"

struct phase_result {
  std::string out, err;
  std::optional<run_end> end;  // set when the phase ended the run
};

inline std::string scratch_path(const std::string& tag) {
  const char* base = std::getenv("TMPDIR");
  return std::string(base && *base ? base : "/tmp") + "/tarnovex_" + tag + "_" +
         std::to_string(::getpid());
}

inline void write_text(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

inline std::string read_text(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Calls `phase` with fd 0 reading `input` and fd 1 going to a file.
inline phase_result run_phase(const std::function<void()>& phase, const std::string& input = "") {
  std::string in_path = scratch_path("stdin"), out_path = scratch_path("stdout"),
              err_path = scratch_path("stderr");
  write_text(in_path, input);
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
  r.out = read_text(out_path);
  r.err = read_text(err_path);
  for (const std::string& p : {in_path, out_path, err_path}) std::remove(p.c_str());
  return r;
}
