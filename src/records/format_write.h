#pragma once
// One formatted output statement: to a unit, a text buffer, or a sink.

#include <span>

#include "records/compiled_format.h"
#include "records/item.h"
#include "records/unit.h"

void fmtwrite(output_unit& u, const format& f, values items);
void fmtwrite(std::span<char> buffer, const format& f, values items);
void fmtwrite(record_sink& sink, const format& f, values items);
