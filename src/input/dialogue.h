#pragma once
// The fields of the input file dialogue, shared by both variants in turn.

#include <cstdint>

#include "records/field.h"

enum class variable { temperature, precipitation };

struct dialogue_state {
  text_field filename{40};  // the file name as typed
  bool exists = false;      // result of the existence test
  text_field answer{1};     // reply to the retry prompt (later the ";" separator)
  std::int32_t choice = 0;  // reply to the data-source menu
  text_field readfmt{40};   // row format of the current input file
  std::int32_t nheader = 0; // header lines to skip
};
