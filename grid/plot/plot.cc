#include "commands.h"
#include "common/errors.h"

namespace tgrid {

static int plot_run(const parsed_args&) { throw input_error("not built yet"); }

command plot_command() {
  return {"plot", "a drought map of one month, or one cell's index through time", "tarnovex-grid plot map|series SOURCE [OPTIONS]", "", {}, plot_run};
}

}  // namespace tgrid
