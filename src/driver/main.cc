// tarnovex: the SPEI drought index for every cell of a gridded monthly
// climate data set, through an interactive console dialogue.

#include <csignal>

#include "driver/driver.h"
#include "driver/run_state.h"
#include "records/unit.h"

int main() {
  // A write past a file-size limit or into a closed pipe then fails and ends
  // the run through the fatal report of that write.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  run_state st;
  try {
    run(st);
  } catch (const run_end& e) {
    st.io.close_all();
    if (e.fatal) write_report(e);
    return e.status;
  }
}
