#pragma once
// Clearing the screen and listing the directory through the shell.

#include "records/field.h"

// How the two commands are put into `cmdline`: assigned as fixed-length text
// ("clear", "ls") at start-up, or written free-form (" clear", " ls") at the
// start of every pass of an input dialogue.
enum class showdir_form { assigned, written };

// Runs "clear", then "ls", each through `cmdline` and syscmd.
void showdir(text_field& cmdline, showdir_form form);
