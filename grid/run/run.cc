#include "commands.h"
#include "common/errors.h"

namespace tgrid {

static int run_run(const parsed_args&) { throw input_error("not built yet"); }

command run_command() {
  return {"run", "every tile through tarnovex, on all cores, several machines or Slurm",
          "tarnovex-grid run WORKDIR --interval K[,K2,...] [OPTIONS]", "", {}, run_run};
}

command run_tile_command() {
  return {"run-tile", "one tile through tarnovex (what each job of run does)",
          "tarnovex-grid run-tile WORKDIR TILE --interval K", "", {}, run_run};
}

}  // namespace tgrid
