#pragma once
// Free-form (list-directed) records.

#include <span>
#include <string>

#include "records/item.h"
#include "records/unit.h"

// One free-form output statement: the items as one record (a text buffer
// may force more, of which it keeps the first).
void listwrite(output_unit& u, values items);
void listwrite(std::span<char> buffer, values items);
void listwrite(record_sink& sink, values items);

// One free-form input statement into the targets, from the start of the
// next record. No targets: consumes exactly one record.
outcome listread(input_unit& u, targets items, exits ex, int* code = nullptr);

// The free-form text of a real and of an integer, lead included
// ("  12.5000", " -179.750", "  3"). Exposed for tests and reuse.
void real_text(float x, std::string& out);
void integer_text(std::int32_t v, std::string& out);

// The free-form text of a real that is the single precision value of a
// decimal with one fraction digit below 10^5 in magnitude, other than zero
// (what a grid file's f6.1 fields read as), into out (16 characters at
// least): the text real_text gives, and its length; -1 for any other real.
int tenths_real_chars(float x, char* out);
// real_text by the complete rule alone: the reference of that quick path.
void real_text_complete(float x, std::string& out);
