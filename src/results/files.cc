#include <string>

#include "records/format.h"
#include "records/listio.h"
#include "results/results.h"
#include "text/text.h"

void resultnames(std::int32_t interval, result_state& res, const result_work& w) {
  text_field name(30);
  name.assign("SPEIgrid___");
  const value items[] = {interval};
  if (interval < 10)
    fmtwrite(name.part(11, 11), w.i1, items);
  else
    fmtwrite(name.part(10, 11), w.i2, items);
  const std::string stem(name.view().substr(0, 11));
  res.tsfname.assign(stem + ".TSF");
  res.yxname.assign(stem + ".yx");
}

void writeresults(units& io, text_field& cmdline, text_field& readfmt, std::int32_t interval,
                  float missing, const run_tables& runs, result_state& res) {
  const result_work w;
  blank(readfmt);
  readfmt.assign("(i4,12f10.6)");
  // The row format is held as text but never changes: translated once.
  const format rowfmt = compile(readfmt.view());

  resultnames(interval, res, w);
  fmtwrite(io.con_out, w.created, {});
  const value tsf[] = {res.tsfname};
  fmtwrite(io.con_out, w.name1, tsf);
  const value yx[] = {res.yxname};
  fmtwrite(io.con_out, w.name2, yx);

  // Both files are replaced even when no run writes to them, so that an
  // earlier run's table is never presented as this run's.
  io.u69.create(res.tsfname.trimmed());
  io.u70.create(res.yxname.trimmed());
  const value heading[] = {"#Lon.\tLat\tVar\tRFMT"};
  listwrite(io.u70, heading);

  for (std::int32_t k = 1; k <= runs.nruns; ++k) {
    copyresult(io, cmdline, missing, runs, k, res, w);
    const value header[] = {runs.headers[static_cast<std::size_t>(k - 1)]};
    listwrite(io.u69, header);
    listwrite(io.u70, header);
    readresult(io, runs.outnames[static_cast<std::size_t>(k - 1)], missing, res, w);

    value row[13] = {0, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    for (std::int32_t y = 1; y <= res.nyears; ++y) {
      row[0] = value(res.startyear + y - 1);
      const std::size_t first = static_cast<std::size_t>(12 * (y - 1));
      for (std::size_t m = 0; m < 12; ++m) row[m + 1] = value(res.monthbuf[first + m]);
      fmtwrite(io.u69, rowfmt, row);
    }
  }
}
