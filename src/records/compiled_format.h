#pragma once
// A translated format: the entries a statement walks, the literal texts, and
// what is worked out from them once for every statement that uses them.

#include <cstdint>
#include <string>
#include <vector>

#include "records/row_plan.h"

enum class entry_kind : std::uint8_t {
  // data entries
  I, B, O, Z, F, E, D, EN, ES, G, Q, A, L,
  // control entries
  X, T, TL, TR, slash, colon, dollar, S, SP, SS, BN, BZ, P,
  literal,
  group_open,
  group_close,
};

inline bool is_data(entry_kind k) { return k <= entry_kind::L; }

// Groups nest at most this deep, in translation and in format control.
constexpr int max_format_depth = 20;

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
  bool grouped = false;  // holds a group: walked by the cursor, not the straight loops
  row_plan plan;         // how input statements read it at fixed columns
};
