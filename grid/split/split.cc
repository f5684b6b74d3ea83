#include "commands.h"
#include "common/errors.h"

namespace tgrid {

static int split_run(const parsed_args&) { throw input_error("not built yet"); }

command split_command() {
  return {"split", "casewise text grids of any size to a work directory of tiles", "tarnovex-grid split --tmp TMP.txt --pre PRE.txt -o WORKDIR [OPTIONS]", "", {}, split_run};
}

}  // namespace tgrid
