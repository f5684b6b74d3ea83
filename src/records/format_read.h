#pragma once
// One formatted input statement.

#include "records/compiled_format.h"
#include "records/item.h"
#include "records/unit.h"

// From the start of the next record. When `code` is given it receives the
// failure code behind an end or error outcome.
outcome fmtread(input_unit& u, const format& f, targets items, exits ex,
                int* code = nullptr);
