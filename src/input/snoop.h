#pragma once
// The file preview.

#include "records/unit.h"

// The interactive preview of the file open on unit 21; returns with the file
// rewound to its first line.
void snoop(units& io);
