#pragma once
// Translation of a format text into its compiled form.

#include <string_view>

#include "records/compiled_format.h"

// Translates a format text, the row plan included. Returns 0, or one of
// 10006 to 10012 and 10015 (10004 when memory runs out). Text after the
// balancing ")" is ignored.
int trans_format(std::string_view text, format& out);

// A constant format of the program, translated once; must translate.
format compile(std::string_view text);
