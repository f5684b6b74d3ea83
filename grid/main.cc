// tarnovex-grid: NetCDF and large grids in, tarnovex runs on every core, a
// cluster or a batch scheduler, NetCDF results and pictures out.
#include <signal.h>

#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "commands.h"
#include "common/errors.h"
#include "common/workdir.h"

namespace {

// Turns a command line into one call of a subcommand's run function and the result into an exit
// status. The table of commands built at the start of main serves both the listing and the lookup
// by first argument, and what follows that argument is parsed against the chosen command's
// options. Failures in parsing or running reach main as exceptions: wrong usage ends with 2, other
// standard exceptions with 1.
std::vector<tgrid::command> all_commands() {
  return {tgrid::import_command(), tgrid::split_command(),    tgrid::run_command(),
          tgrid::run_tile_command(), tgrid::merge_command(), tgrid::export_command(),
          tgrid::plot_command(), tgrid::spei_command()};
}

void overview(std::ostream& out, const std::vector<tgrid::command>& cmds) {
  out << "usage: tarnovex-grid COMMAND [OPTIONS] ...\n\n"
         "Takes gridded monthly climate data to tarnovex and back: CF NetCDF or large\n"
         "casewise grids in, tiles of at most 20000 cells run on every core, several\n"
         "machines or a Slurm job array, NetCDF results and pictures out.\n\n"
         "Commands:\n";
  for (const auto& c : cmds) {
    std::string name = c.name;
    // Pads or cuts to ten characters, so "run" gains seven spaces; a longer name would be cut here
    // while main still matches it in full.
    name.resize(10, ' ');
    out << "  " << name << "  " << c.summary << "\n";
  }
  out << "\n'tarnovex-grid COMMAND --help' describes one command.\n";
}

}  // namespace

int main(int argc, char** argv) {
  // A reader that has gone away or a file-size limit shows as a failed write.
  signal(SIGPIPE, SIG_IGN);
  // A write past the limit then fails with EFBIG instead of killing the process. Ignored signals
  // stay ignored across exec, so a child process inherits both settings unless it resets them.
  signal(SIGXFSZ, SIG_IGN);
  std::ios::sync_with_stdio(true);
  auto cmds = all_commands();
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    overview(std::cerr, cmds);
    return 2;
  }
  if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    overview(std::cout, cmds);
    return 0;
  }
  if (args[0] == "--version") {
    std::cout << tgrid::program_version << "\n";
    return 0;
  }
  // Points into cmds, which must stay unchanged while cmd is in use.
  const tgrid::command* cmd = nullptr;
  for (const auto& c : cmds)
    if (c.name == args[0]) cmd = &c;
  if (!cmd) {
    std::cerr << "tarnovex-grid: '" << args[0] << "' is not a command\n"
              << "Try 'tarnovex-grid --help'.\n";
    return 2;
  }
  args.erase(args.begin());
  const std::string who = "tarnovex-grid " + cmd->name;
  // Handlers are tried in order, so std::exception, the base of std::bad_alloc, has to come last.
  try {
    tgrid::parsed_args parsed = tgrid::parse_args(args, cmd->options);
    if (parsed.help) {
      std::cout << "usage: " << cmd->usage << "\n\n" << cmd->help;
      // Commands whose options carry their help get the generated section.
      bool declared = false;
      for (const auto& o : cmd->options) declared = declared || !o.help.empty();
      if (declared) std::cout << "\n" << tgrid::options_help(cmd->options);
      return 0;
    }
    return cmd->run(parsed);
  } catch (const tgrid::usage_error& e) {
    std::cerr << who << ": " << e.what() << "\n"
              << "usage: " << cmd->usage << "\n"
              << "Try '" << who << " --help'.\n";
    return 2;
  } catch (const tgrid::input_error& e) {
    std::cerr << who << ": " << e.what() << "\n";
    return 1;
  } catch (const std::bad_alloc&) {
    std::cerr << who << ": out of memory\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << who << ": " << e.what() << "\n";
    return 1;
  }
}
