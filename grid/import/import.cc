#include "commands.h"
#include "common/errors.h"

namespace tgrid {

static int import_run(const parsed_args&) { throw input_error("not built yet"); }

command import_command() {
  return {"import", "NetCDF (CF grid or station collection) to a work directory of tiles", "tarnovex-grid import --tas FILE.nc --pr FILE.nc -o WORKDIR [OPTIONS]", "", {}, import_run};
}

}  // namespace tgrid
