#include "commands.h"
#include "common/errors.h"

namespace tgrid {

static int export_run(const parsed_args&) { throw input_error("not built yet"); }

command export_command() {
  return {"export", "the results as CF-1.8 NetCDF", "tarnovex-grid export WORKDIR --interval K [-o FILE.nc] [--classic]", "", {}, export_run};
}

}  // namespace tgrid
