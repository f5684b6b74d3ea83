// tarnovex: the SPEI drought index for every cell of a gridded monthly
// climate data set, through an interactive console dialogue.

#include "driver/driver.h"
#include "driver/run_state.h"
#include "records/unit.h"

int main() {
  run_state st;
  try {
    run(st);
  } catch (const run_end& e) {
    st.io.close_all();
    if (e.fatal) write_report(e);
    return e.status;
  }
}
