#pragma once
// The fields of the input file dialogue, shared by both variants in turn.

#include <cstdint>

#include "records/field.h"
#include "records/unit.h"

enum class variable { temperature, precipitation };

struct dialogue_state {
  text_field filename{40};  // the file name as typed
  bool exists = false;      // result of the existence test
  text_field answer{1};     // reply to the retry prompt (later the ";" separator)
  std::int32_t choice = 0;  // reply to the data-source menu
  text_field readfmt{40};   // row format of the current input file
  std::int32_t nheader = 0; // header lines to skip
};

// The input file dialogue for one variable: asks for a name until an existing
// file is named (a reply q or Q at the retry prompt ends the run), opens it on
// unit 21, sets `readfmt` and skips the header lines.
void askfile(units& io, text_field& cmdline, dialogue_state& dlg, variable var);

// The data-source menu: a preset row format, or the preview and a typed one.
void askformat(units& io, dialogue_state& dlg, variable var);

// The header-count prompt; skips that many whole lines of unit 21.
void skipheader(units& io, dialogue_state& dlg);
