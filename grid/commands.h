#pragma once
// The subcommands of tarnovex-grid. Each job folder defines its own.
#include <string>
#include <vector>

#include "common/cli.h"

namespace tgrid {

struct command {
  std::string name;
  std::string summary;  // one line for the overview
  std::string usage;    // the usage line, without "usage: "
  std::string help;     // the rest of --help: what it does (the options follow, from `options`)
  std::vector<option_spec> options;
  int (*run)(const parsed_args& args);
};

command import_command();     // import/import.cc
command split_command();      // split/split.cc
command merge_command();      // merge/merge.cc
command export_command();     // export/export.cc
command run_command();        // run/run.cc
command run_tile_command();   // run/run.cc
command plot_command();       // plot/plot.cc
command spei_command();       // spei/spei.cc

}  // namespace tgrid
