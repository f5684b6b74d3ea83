#pragma once
// What the tests of the formatted layer share: formats written as text and
// translated for the one statement (a translation failure being that
// statement's error on input, its fatal report on output, and no record
// touched), input from a scratch file, output to a file or a text buffer,
// and random text for numeric fields.

#include <bit>
#include <cmath>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "records/format.h"
#include "support/scratch.h"

inline outcome fmtread(input_unit& u, std::string_view text, targets items, exits ex,
                       int* code = nullptr) {
  format f;
  if (int c = trans_format(text, f)) {
    if (code) *code = c;
    return settle(c, ex, stmt_kind::read, u.number());
  }
  return fmtread(u, f, items, ex, code);
}

inline format translated_for_write(std::string_view text, int unit) {
  format f;
  if (int c = trans_format(text, f)) ioreport(c, stmt_kind::write, unit);
  return f;
}

inline void fmtwrite(output_unit& u, std::string_view text, values items) {
  fmtwrite(u, translated_for_write(text, u.number()), items);
}

inline void fmtwrite(std::span<char> buffer, std::string_view text, values items) {
  fmtwrite(buffer, translated_for_write(text, internal_unit), items);
}

inline int translate(std::string_view text) {
  format f;
  return trans_format(text, f);
}

inline std::uint32_t bits(float v) { return std::bit_cast<std::uint32_t>(v); }

struct read_result {
  outcome out;
  int code;
};

struct input_file {
  input_unit u{21};
  explicit input_file(const std::string& content) { u.open(scratch_file(content)); }
  read_result read(std::string_view fmt, std::vector<target> items, exits ex = exits::both) {
    int code = -1;
    outcome o = fmtread(u, fmt, targets(items), ex, &code);
    return {o, code};
  }
};

struct real_case {
  std::string fmt;
  std::string record;
  float expected;
};

// A format text of `depth` + 1 nested groups.
inline std::string nested(int depth) {
  std::string s(static_cast<std::size_t>(depth) + 1, '(');
  s += "i4";
  s.append(static_cast<std::size_t>(depth) + 1, ')');
  return s;
}

struct grid_row {
  std::int32_t year = -1;
  float v[12];
  grid_row() {
    for (float& x : v) x = -1.0f;
  }
  std::vector<target> items() {
    std::vector<target> t{year};
    for (float& x : v) t.emplace_back(x);
    return t;
  }
};

// Random text for numeric fields: mostly the plain shape, with the awkward
// characters mixed in.
struct field_maker {
  unsigned seed;
  unsigned next(unsigned n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % n;
  }
  std::string field() {
    static const char* const odd[] = {" ", "-", "+", ".", ",", "\t", "E", "d", "N", "i", "x", "0"};
    std::string f;
    if (next(3) != 0) {
      // A number as a program would write it, right-justified or not.
      char buf[40];
      const char* shapes[] = {"%6.1f", "%9.2f", "%5.0f", "%.3f", "%-7.1f", "%8.0f.", "%4.0f"};
      double x = (static_cast<int>(next(2000001)) - 1000000) / std::pow(10.0, next(7));
      std::snprintf(buf, sizeof buf, shapes[next(7)], x);
      f = buf;
      if (next(4) == 0) f[next(static_cast<unsigned>(f.size()))] = *odd[next(12)];
    } else {
      for (unsigned n = next(11); n > 0; --n)
        f += next(2) ? static_cast<char>('0' + next(10)) : *odd[next(12)];
    }
    return f;
  }
};


inline std::string to_file(std::string_view fmt, std::vector<value> items) {
  std::string path = scratch_path("out");
  output_unit u(69);
  u.create(path);
  fmtwrite(u, fmt, values(items));
  u.close();
  return file_text(path);
}

inline std::string to_buffer(std::size_t n, std::string_view fmt, std::vector<value> items) {
  std::string b(n, '#');
  fmtwrite(std::span<char>(b.data(), b.size()), fmt, values(items));
  return b;
}

struct write_case {
  std::string fmt;
  float x;
  std::string expected;
};
