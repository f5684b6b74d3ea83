#pragma once
// Runs the built tarnovex (or any command) in a directory with a scripted
// standard input, and captures standard output, standard error and the exit
// status. `clear` and `ls` are replaced on PATH by stubs that print the
// markers "[clear]" and "[ls]" on a line of their own; the rest of PATH stays
// reachable (sh, awk, rm, chmod).

#include <string>
#include <vector>

struct run_result {
  std::string out;
  std::string err;
  int status = -1;  // exit status; 128 + signal number when killed by a signal
};

// Runs argv[0] (looked up on PATH when it has no slash) in `dir`. `env`
// entries "NAME=value" replace or add variables; TABSIZE is removed from the
// inherited environment unless given here. The stub directory always comes
// first on PATH (a "PATH=..." entry replaces what follows it). A run that
// outlives `timeout_seconds` is killed (status 128 + SIGKILL).
run_result run_command(const std::vector<std::string>& argv, const std::string& dir,
                       const std::string& input, const std::vector<std::string>& env = {},
                       int timeout_seconds = 120);

// run_command with the built tarnovex binary.
run_result run_tarnovex(const std::string& dir, const std::string& input,
                        const std::vector<std::string>& env = {});

// The directory that holds the `clear` and `ls` stubs.
std::string stub_dir();

// A fresh empty directory, removed when the test binary ends.
std::string temp_dir();

void write_file(const std::string& path, const std::string& text);
std::string read_file(const std::string& path);
bool file_exists(const std::string& path);

// Names in `dir`, sorted (no "." or "..").
std::vector<std::string> list_dir(const std::string& dir);
