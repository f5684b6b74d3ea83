#pragma once
// The casewise grid reader.

#include "input/dialogue.h"
#include "input/grid.h"
#include "records/unit.h"

// Reads the file open on unit 21 (positioned after its header lines) with
// `dlg.readfmt` into `store`, closes it and writes the summary. More than
// `maxcells` cells, or a cell of more than `maxmonths` months, end the run
// (status 1) with a message; an unreadable header line or row format ends it
// with the fatal report.
void readgrid(units& io, const dialogue_state& dlg, gridstore& store, variable var);
