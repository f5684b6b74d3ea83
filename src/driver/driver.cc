/*
 * Drives one interactive run, from the lock on the working folder to the removal of its work
 * files. The phases share a single run_state: the dialogues fill the input fields, the reads fill
 * the two grids, matching takes the grids and the run tables, and the results phase takes those
 * same tables. The order is fixed, since a phase uses what earlier ones left behind. Nothing here
 * returns a status; a run ends through stop, whose run_end main catches.
 */
#include "driver/driver.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "calc/match.h"
#include "input/dialogue.h"
#include "input/readgrid.h"
#include "input/showdir.h"
#include "records/format.h"
#include "records/listio.h"
#include "results/files.h"
#include "text/text.h"

namespace {

struct startup_formats {
  format banner = compile("(/1x,'Tarnovex Version 10 Max Grid Cell = ',i6,' **********')");
  // The size must agree with the list: one string more does not compile, one fewer leaves a
  // default format that startup would still write out.
  format help[16] = {
      compile("(//1x,'Program Tarnovex <compute> requires:')"),
      compile("(/1x,'[1] A casewise gridded temperature file with no')"),
      compile("(1x,'    missing values, and one header line seperating')"),
      compile("(1x,'    each cell or case containing the Longitude and')"),
      compile("(1x,'    Latitude, separated by a comma or a space as the')"),
      compile("(1x,'    first two strings on the line.')"),
      compile("(/1x,'[2] A gridded precipitation data file of the same')"),
      compile("(1x,'    structure as the temperature file containing ')"),
      compile("(1x,'    grid or case records of equal length with the same')"),
      compile("(1x,'    coordinates.')"),
      compile("(/1x,'[3] The correct fortran format string to read each')"),
      compile("(1x,'    line of data (as real numbers) in both files. The ')"),
      compile("(1x,'    format strings can be different for each input file.')"),
      compile("(/1x,'[4] Lastly you must enter a value between 1 and 24 ')"),
      compile("(1x,'    representing the culmulative interval for which')"),
      compile("(1x,'    the SPEI is calculated which can be done now.',/)"),
  };
  // The $ holds the cursor on the prompt line, so the reply is typed right after the arrow.
  format interval_prompt = compile("(/1x,'  > ENTER SPEI Cumulative Interval ==> ',$)");
  format enjoy = compile("(/1x,'Enjoy ***********************************************')");
  format badinterval = compile("(/1x,'** The interval must be from 1 to 99 months, not ',i0)");
  format terminating = compile("(1x,'Program Terminating')");
};

struct lock_formats {
  format busy = compile("(1x,'** Another run is working in this folder. Program Terminating')");
};

struct finish_formats {
  format normal = compile("(/1x,' Normal Termination of program')");
  format processed = compile("(4x,'Number of Grid Cell processed are : ',i8)");
};

}  // namespace

void lockdir(run_state& st) {
  // Held on the folder itself until the process ends: nothing is left behind.
  st.lockfd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // LOCK_NB makes a second run fail at once instead of waiting. When the folder cannot be opened
  // the run goes on unlocked, with a negative lockfd.
  if (st.lockfd < 0 || ::flock(st.lockfd, LOCK_EX | LOCK_NB) == 0) return;
  // A file system without locks runs as it would without this one.
  if (errno != EWOULDBLOCK) return;
  static const lock_formats f;
  fmtwrite(st.io.con_out, f.busy, {});
  stop(1);
}

void startup(run_state& st) {
  static const startup_formats f;
  showdir(st.cmdline, showdir_form::assigned);
  const value cells[] = {maxcells};
  fmtwrite(st.io.con_out, f.banner, cells);
  for (const format& line : f.help) fmtwrite(st.io.con_out, line, {});
  fmtwrite(st.io.con_out, f.interval_prompt, {});
  // A null reply such as a lone slash stores nothing, so the interval keeps its initial 0 and the
  // range check turns it down.
  const target answer[] = {st.interval};
  listread(st.io.con_in, answer, exits::none);
  // The calculator command gives the interval two columns, and the
  // calculator takes none below 1.
  if (st.interval < 1 || st.interval > 99) {
    const value interval[] = {st.interval};
    fmtwrite(st.io.con_out, f.badinterval, interval);
    fmtwrite(st.io.con_out, f.terminating, {});
    stop(1);
  }
  fmtwrite(st.io.con_out, f.enjoy, {});
  st.dlg.exists = false;
  st.missing = -9.99999f;
}

void finish(run_state& st) {
  static const finish_formats f;
  st.io.u69.close();
  st.io.u70.close();
  fmtwrite(st.io.con_out, f.normal, {});
  const value nruns[] = {st.runs.nruns};
  fmtwrite(st.io.con_out, f.processed, nruns);
  // The names to remove are kept in the run tables, and stop does not return, so the removal has
  // to come before it.
  removework(st.io, st.runs);
  stop(0);
}

void run(run_state& st) {
  lockdir(st);
  startup(st);
  askfile(st.io, st.cmdline, st.dlg, variable::temperature);
  readgrid(st.io, st.dlg, st.tgrid, variable::temperature);
  // The second dialogue blanks the file name and row format in dlg and opens unit 21 again, so the
  // temperature file must be read and closed first.
  askfile(st.io, st.cmdline, st.dlg, variable::precipitation);
  readgrid(st.io, st.dlg, st.pgrid, variable::precipitation);
  matchcells(st.io, st.cmdline, st.dlg.answer, st.tgrid, st.pgrid, st.interval, st.runs);
  writeresults(st.io, st.cmdline, st.dlg.readfmt, st.interval, st.missing, st.runs, st.res);
  finish(st);
}
