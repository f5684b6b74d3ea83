#pragma once
// Edit-descriptor formats: a format text is translated into a compiled form
// (translate.h), which a small loop executes against the items of an input
// (format_read.h) or output statement (format_write.h).

#include "records/compiled_format.h"
#include "records/format_read.h"
#include "records/format_write.h"
#include "records/translate.h"
