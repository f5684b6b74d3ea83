#pragma once
// Whole runs with a fake calculator: grid files, the dialogue answers, and a
// `spei` script that logs how it was called and writes a prepared output.

#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "e2e/harness.h"

struct grid_cell {
  std::string lon, lat;                 // header line texts
  int firstyear = 1901;
  std::vector<std::string> months;      // value texts, 12 per year, at most 6 characters
};

// A casewise grid file read by the preset "(1x,i4,12f6.1)": a header line per
// cell, then its yearly rows.
inline std::string grid_text(const std::vector<grid_cell>& cells) {
  std::string s;
  char field[32];
  for (const grid_cell& c : cells) {
    s += c.lon + " " + c.lat + "\n";
    for (std::size_t m = 0; m < c.months.size(); ++m) {
      if (m % 12 == 0) {
        std::snprintf(field, sizeof field, " %4d", c.firstyear + static_cast<int>(m / 12));
        s += field;
      }
      std::snprintf(field, sizeof field, "%6s", c.months[m].c_str());
      s += field;
      if (m % 12 == 11) s += "\n";
    }
  }
  return s;
}

// Twelve months of one value text.
inline std::vector<std::string> year_of(const std::string& v, int years = 1) {
  return std::vector<std::string>(static_cast<std::size_t>(12 * years), v);
}

// The answers of a whole run: the interval, then each file with the preset
// CRU-UEA format and no header line.
inline std::string answers(const std::string& interval) {
  return interval + "\ntmp.txt\n1\n0\npre.txt\n1\n0\n";
}

// The fake calculator. It appends its arguments to spei.argv and the command
// text the shell was given to spei.shell (the parent's command line, as
// "sh|-c|text"), keeps a copy of its station file as kept.<name>, and writes
// its output (the last argument) from a prepared file src.<output name>, or
// nothing when there is none.
inline const char* fake_spei =
    "#!/bin/sh\n"
    "for a; do out=$a; done\n"
    "printf '%s\\n' \"$*\" >> spei.argv\n"
    "tr '\\000' '|' < /proc/$PPID/cmdline >> spei.shell; echo >> spei.shell\n"
    "[ -f \"$2\" ] && cp \"$2\" \"kept.$2\"\n"
    "[ -f \"src.$out\" ] && cp \"src.$out\" \"$out\"\n"
    "exit 0\n";

// A run directory with both grids and the fake calculator (not executable:
// the run makes it so).
inline std::string run_dir(const std::vector<grid_cell>& tcells,
                           const std::vector<grid_cell>& pcells) {
  std::string dir = temp_dir();
  write_file(dir + "/tmp.txt", grid_text(tcells));
  write_file(dir + "/pre.txt", grid_text(pcells));
  write_file(dir + "/spei", fake_spei);
  return dir;
}

// A calculator output: two lines, the start line, one more line, the values.
inline std::string output_text(const std::string& start, const std::vector<std::string>& values) {
  std::string s = "SPEI output\nof a fake calculator\n" + start + "\nvalues:\n";
  for (const std::string& v : values) s += v + "\n";
  return s;
}

inline std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> v;
  std::size_t b = 0;
  while (b < text.size()) {
    std::size_t e = text.find('\n', b);
    if (e == std::string::npos) e = text.size();
    v.push_back(text.substr(b, e - b));
    b = e + 1;
  }
  return v;
}

inline std::string blanks(std::size_t n) { return std::string(n, ' '); }
