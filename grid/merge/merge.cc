#include "commands.h"
#include "common/errors.h"

namespace tgrid {

static int merge_run(const parsed_args&) { throw input_error("not built yet"); }

command merge_command() {
  return {"merge", "the tiles' result tables joined into one .TSF and one .yx", "tarnovex-grid merge WORKDIR --interval K", "", {}, merge_run};
}

}  // namespace tgrid
