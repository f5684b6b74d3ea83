#pragma once
// Blank-filling and blank-squeezing of fixed-length text, and running a
// command line through the shell.

#include <cstddef>
#include <span>

#include "records/field.h"

// Every position of the field becomes a blank.
void blank(std::span<char> field);
inline void blank(text_field& f) { blank(f.span()); }

// Squeezes the blanks out of positions 1 to n of the field, in place: the
// non-blank characters close up towards position 1, blanks fill up to n.
void stringclean(std::span<char> field, std::size_t n);

// Runs the field's text without trailing blanks through the shell, waits for
// it and leaves the field all NUL. Returns the command's exit status as the
// shell gives it (128 plus the signal number for one killed by a signal), -1
// when no shell could be started; a failing command leaves its messages on
// the console.
int syscmd(text_field& cmdline);
