#include <string>
#include <string_view>

#include "records/digits.h"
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

namespace {

// Whether `rowfmt` is the table's own row format, "(i4,12f10.6)".
bool is_table_row_format(const format& rowfmt) {
  const auto& e = rowfmt.entries;
  return !rowfmt.grouped && e.size() == 2 && e[0].kind == entry_kind::I && e[0].repeat == 1 &&
         e[0].w == 4 && e[0].d < 0 && e[1].kind == entry_kind::F && e[1].repeat == 12 &&
         e[1].w == 10 && e[1].d == 6;
}

constexpr std::size_t table_row = 4 + 12 * 10;

// That row of year y, months v[0..11], with its line feed, into `line`, as
// the format writes it, where the year has four digits and every month's
// field is served by fixed_field_10_6; false, with `line` partly written,
// for any other row.
bool quick_table_row(std::int32_t y, const float* v, char* line) {
  if (y < 0 || y > 9999) return false;
  // I4: right-justified, blanks before the first digit.
  for (int k = 3; k >= 0; --k, y /= 10) line[k] = y > 0 || k == 3 ? static_cast<char>('0' + y % 10) : ' ';
  for (int m = 0; m < 12; ++m)
    if (!fixed_field_10_6(v[m], line + 4 + 10 * m)) return false;
  line[table_row] = '\n';
  return true;
}

}  // namespace

void write_result_rows(output_unit& out, const format& rowfmt, const result_state& res) {
  const bool quick = is_table_row_format(rowfmt);
  value row[13] = {0, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
  char line[table_row + 1];
  for (std::int32_t y = 1; y <= res.nyears; ++y) {
    const std::size_t first = static_cast<std::size_t>(12 * (y - 1));
    const float* months = res.monthbuf.data() + first;
    if (quick) {
      // In memory the row goes straight to its place in the text.
      if (std::string* text = out.memory_text()) {
        const std::size_t at = text->size();
        text->resize(at + table_row + 1);
        if (quick_table_row(res.startyear + y - 1, months, text->data() + at)) continue;
        text->resize(at);
      } else if (quick_table_row(res.startyear + y - 1, months, line)) {
        out.write_whole_record(std::string_view(line, table_row));
        continue;
      }
    }
    row[0] = value(res.startyear + y - 1);
    for (std::size_t m = 0; m < 12; ++m) row[m + 1] = value(months[m]);
    fmtwrite(out, rowfmt, row);
  }
}
