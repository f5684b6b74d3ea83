#include <string>

#include "records/format.h"
#include "records/listio.h"
#include "results/files.h"
#include "text/text.h"

namespace {

struct files_formats {
  format i1 = compile("(i1)");
  format i2 = compile("(i2)");
  format created = compile("(/1x,'New OUTPUT files created are : ',/)");
  format names[2] = {compile("(4x,'[1] ',a)"), compile("(4x,'[2] ',a)")};
};

const files_formats& formats() {
  static const files_formats f;
  return f;
}

}  // namespace

void resultnames(std::int32_t interval, result_state& res) {
  const files_formats& f = formats();
  text_field name(30);
  name.assign("SPEIgrid___");
  const value items[] = {interval};
  if (interval < 10)
    fmtwrite(name.part(11, 11), f.i1, items);
  else
    fmtwrite(name.part(10, 11), f.i2, items);
  const std::string stem(name.view().substr(0, 11));
  res.tsfname.assign(stem + ".TSF");
  res.yxname.assign(stem + ".yx");
}

void writeresults(units& io, text_field& cmdline, text_field& readfmt, std::int32_t interval,
                  float missing, const run_tables& runs, result_state& res) {
  const files_formats& f = formats();
  blank(readfmt);
  readfmt.assign("(i4,12f10.6)");
  // The row format is held as text but never changes: translated once.
  const format rowfmt = compile(readfmt.view());

  resultnames(interval, res);
  fmtwrite(io.con_out, f.created, {});
  const value tsf[] = {res.tsfname};
  fmtwrite(io.con_out, f.names[0], tsf);
  const value yx[] = {res.yxname};
  fmtwrite(io.con_out, f.names[1], yx);

  // Both files are replaced even when no run writes to them, so that an
  // earlier run's table is never presented as this run's.
  io.u69.create(res.tsfname.trimmed());
  io.u70.create(res.yxname.trimmed());
  const value heading[] = {"#Lon.\tLat\tVar\tRFMT"};
  listwrite(io.u70, heading);

  for (std::int32_t k = 1; k <= runs.nruns; ++k) {
    copyresult(io, cmdline, missing, runs, k, res);
    const value header[] = {runs.headers[static_cast<std::size_t>(k - 1)]};
    listwrite(io.u69, header);
    listwrite(io.u70, header);
    readresult(io, runs.outnames[static_cast<std::size_t>(k - 1)], missing, res);

    write_result_rows(io.u69, rowfmt, res);
  }
}

void write_result_rows(output_unit& out, const format& rowfmt, const result_state& res) {
  value row[13] = {0, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
  for (std::int32_t y = 1; y <= res.nyears; ++y) {
    row[0] = value(res.startyear + y - 1);
    const std::size_t first = static_cast<std::size_t>(12 * (y - 1));
    for (std::size_t m = 0; m < 12; ++m) row[m + 1] = value(res.monthbuf[first + m]);
    fmtwrite(out, rowfmt, row);
  }
}
