/*
 * Gives each calculator run its numbered work files, launches it through the shell and removes the
 * files at the end. The sequence number in the run tables picks the entry that naming, launch and
 * header share, so the caller must make the names before launching and raise the number only after
 * the header is kept. The final removal goes by the run count instead.
 */
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "calc/runs.h"
#include "records/format.h"
#include "records/listio.h"
#include "text/text.h"

namespace {

struct runs_formats {
  format name_digits[5] = {compile("(i1)"), compile("(i2)"), compile("(i3)"), compile("(i4)"),
                           compile("(i5)")};
  format command = compile("(a,1x,i2,1x,2(a,1x))");
  format toomany = compile("(/1x,'** More than ',i5,' matched cell pairs: no work-file name for run ',i6)");
  format noremove = compile("(/1x,'** Cannot remove the earlier file ',a,' : ',a)");
  format noclean = compile("(1x,'** Cannot remove the work file ',a,' : ',a)");
  format terminating = compile("(1x,'Program Terminating')");
};

// Compiled on the first call and shared by the later ones.
const runs_formats& formats() {
  static const runs_formats f;
  return f;
}

// Counts divisions by ten: 345 goes to 34, then 3, giving 3. Zero counts as one digit.
std::int32_t decimal_digits(std::int32_t n) {
  std::int32_t d = 1;
  for (std::int32_t v = n; v >= 10; v /= 10) ++d;
  return d;
}

}  // namespace

void worknames(units& io, run_tables& runs) {
  const runs_formats& f = formats();
  const std::int32_t n = runs.seqno;
  // A sixth digit would have no place in the names and would index past the end of `name_digits`.
  if (n > maxruns) {
    const value items[] = {maxruns, n};
    fmtwrite(io.con_out, f.toomany, items);
    fmtwrite(io.con_out, f.terminating, {});
    stop(1);
  }
  // The three lists grow in step, so that entry n-1 is there when the launch stores its status.
  while (runs.outnames.size() < static_cast<std::size_t>(n)) {
    runs.innames.emplace_back(12);
    runs.outnames.emplace_back(13);
    runs.statuses.push_back(0);
  }
  text_field& outname = runs.outnames[static_cast<std::size_t>(n - 1)];
  runs.inname.assign("tovk.in_____");
  outname.assign("tovk.out_____");
  const std::int32_t d = decimal_digits(n);
  const format& digits = f.name_digits[d - 1];
  const value items[] = {n};
  // Digits replace the last underscores: run 42 has d = 2, so positions 11-12 give tovk.in___42
  // and 12-13 give tovk.out___42.
  fmtwrite(runs.inname.part(static_cast<std::size_t>(13 - d), 12), digits, items);
  fmtwrite(outname.part(static_cast<std::size_t>(14 - d), 13), digits, items);
  runs.innames[static_cast<std::size_t>(n - 1)] = runs.inname;
}

void runspei(units& io, text_field& cmdline, std::int32_t interval, run_tables& runs) {
  const runs_formats& f = formats();
  const std::size_t k = static_cast<std::size_t>(runs.seqno - 1);
  const text_field& outname = runs.outnames[k];
  const value items[] = {"./spei", interval, runs.inname, outname};
  fmtwrite(cmdline.span(), f.command, items);
  // Removed here, not through the shell: the commands run stay those of the run.
  removestale(io, outname.trimmed());
  runs.statuses[k] = syscmd(cmdline);
}

void removestale(units& io, const std::string& path) {
  // A file that does not exist counts as removed.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return;
  const runs_formats& f = formats();
  const value why[] = {std::string_view(path), std::strerror(errno)};
  fmtwrite(io.con_out, f.noremove, why);
  fmtwrite(io.con_out, f.terminating, {});
  stop(1);
}

// Unlike a stale output file, one that cannot be removed here is only reported, and the loop goes
// on.
void removework(units& io, const run_tables& runs) {
  const runs_formats& f = formats();
  for (const std::vector<text_field>* names : {&runs.outnames, &runs.innames}) {
    for (std::int32_t k = 1; k <= runs.nruns; ++k) {
      const text_field& name = (*names)[static_cast<std::size_t>(k - 1)];
      if (::unlink(name.trimmed().c_str()) == 0 || errno == ENOENT) continue;
      const value why[] = {name, std::strerror(errno)};
      fmtwrite(io.con_out, f.noclean, why);
    }
  }
}

void cellheader(float lon, float lat, std::int32_t interval, run_tables& runs) {
  while (runs.headers.size() < static_cast<std::size_t>(runs.seqno)) runs.headers.emplace_back(80);
  text_field& header = runs.headers[static_cast<std::size_t>(runs.seqno - 1)];
  // Cleared first, so no text of an earlier header can remain behind a shorter one.
  blank(header);
  const value items[] = {lon, "  ", lat, "  SPEI", interval, "mo.  RFMT=(i4,12f10.6)"};
  listwrite(header.span(), items);
}
