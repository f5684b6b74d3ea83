#pragma once
// Formats written as text in the tests: translated for the one statement,
// a translation failure being that statement's error (input) or its fatal
// report (output), and no record touched.

#include <span>
#include <string_view>

#include "records/format.h"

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
