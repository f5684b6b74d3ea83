#pragma once
// Edit-descriptor formats: a format text is translated into a compiled form
// (a vector of entries), which a small loop executes against the items.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "records/item.h"
#include "records/unit.h"

enum class entry_kind : std::uint8_t {
  // data entries
  I, B, O, Z, F, E, D, EN, ES, G, Q, A, L,
  // control entries
  X, T, TL, TR, slash, colon, dollar, S, SP, SS, BN, BZ, P,
  literal,
  group_open,
  group_close,
};

struct format_entry {
  entry_kind kind;
  std::int32_t repeat = 1;  // data entries and groups
  std::int32_t w = -1;      // width, -1 when absent (resolved by the item)
  std::int32_t d = -1;      // fraction digits (reals) / minimum digits (integers)
  std::int32_t e = -1;      // exponent digits
  std::int32_t n = 0;       // control entries: distance, column or scale factor
  std::uint32_t lit = 0;    // literal: offset into format::literals
  std::uint32_t litlen = 0;
  std::int32_t match = -1;  // group open/close: index of its partner
};

struct format {
  std::vector<format_entry> entries;
  std::string literals;
};

// Translates a format text. Returns 0, or one of 10006 to 10012 (10004 when
// memory runs out). Text after the balancing ")" is ignored.
int trans_format(std::string_view text, format& out);

// A constant format of the program, translated once; must translate.
format compile(std::string_view text);

// One formatted input statement, from the start of the next record. When
// `code` is given it receives the failure code behind an end or error outcome.
outcome fmtread(input_unit& u, const format& f, targets items, exits ex,
                int* code = nullptr);
// With a format held as text: translated first; a failure is the
// statement's error (with code 10006..10015) and consumes no record.
outcome fmtread(input_unit& u, std::string_view fmt_text, targets items, exits ex,
                int* code = nullptr);

// One formatted output statement.
void fmtwrite(output_unit& u, const format& f, values items);
void fmtwrite(std::span<char> buffer, const format& f, values items);
void fmtwrite(record_sink& sink, const format& f, values items);
void fmtwrite(output_unit& u, std::string_view fmt_text, values items);
void fmtwrite(std::span<char> buffer, std::string_view fmt_text, values items);
