#include "input/readgrid.h"

#include <cstring>
#include <string>
#include <string_view>

#include "records/format.h"
#include "records/listio.h"

namespace {

struct readgrid_formats {
  format exceeded = compile("(/4x,'FILE SIZE EXCEEDED  ********************')");
  format cells_in_file = compile("(4x,'The number of grid cells in this file ',i8)");
  format permissable = compile("(4x,'EXCEEDS the number permissable ',i8)");
  format fatal = compile("(4x,'This is a fatal error.  Program Terminating')");
  format cell_exceeded = compile("(/4x,'CELL SIZE EXCEEDED  ********************')");
  format file = compile("(4x,'File : ',a)");
  format cell_at = compile("(4x,'The grid cell at longitude',a,' latitude',a)");
  format rows_permissable = compile("(4x,'has more yearly rows than the permissable ',i8)");
  format file_summary = compile("(/4x,'File : ',a)");
  format success = compile("(4x,'Successfully read.')");
  format temperature_cells = compile("(4x,'Number of grid cells = ',i8)");
  format precipitation_cells = compile("(4x,'Number of grid cells = ',i8,/)");
};

// An empty or all-blank line after the header skip is neither a row nor the
// end of a cell: the row format would read it as year 0 and twelve 0.0 values.
bool all_blank(std::string_view s) {
  return s.find_first_not_of(" \t") == std::string_view::npos;
}

[[noreturn]] void too_many_cells(units& io, const readgrid_formats& f, std::int32_t ncells) {
  fmtwrite(io.con_out, f.exceeded, {});
  const value count[] = {ncells};
  fmtwrite(io.con_out, f.cells_in_file, count);
  const value limit[] = {maxcells};
  fmtwrite(io.con_out, f.permissable, limit);
  fmtwrite(io.con_out, f.fatal, {});
  stop(1);
}

[[noreturn]] void too_many_rows(units& io, const readgrid_formats& f,
                                const dialogue_state& dlg, float lon, float lat) {
  std::string lon_text, lat_text;
  real_text(lon, lon_text);
  real_text(lat, lat_text);
  fmtwrite(io.con_out, f.cell_exceeded, {});
  const value name[] = {dlg.filename};
  fmtwrite(io.con_out, f.file, name);
  const value where[] = {std::string_view(lon_text), std::string_view(lat_text)};
  fmtwrite(io.con_out, f.cell_at, where);
  const value limit[] = {maxmonths / 12};
  fmtwrite(io.con_out, f.rows_permissable, limit);
  fmtwrite(io.con_out, f.fatal, {});
  stop(1);
}

}  // namespace

void readgrid(units& io, const dialogue_state& dlg, gridstore& store, variable var) {
  static const readgrid_formats f;
  input_unit& in = io.u21;

  // The row format is translated once for the whole file. One that does not
  // translate would fail every row read without using up a line, and the
  // reader would step back over the same header line for ever: the first row
  // read ends the run instead.
  format rowfmt;
  int fmt_code = trans_format(dlg.readfmt.view(), rowfmt);

  std::int32_t year = 0;
  float row[12] = {};
  const target row_items[] = {year,   row[0], row[1], row[2], row[3],  row[4], row[5],
                              row[6], row[7], row[8], row[9], row[10], row[11]};
  float lon = 0.0f, lat = 0.0f;
  const target header_items[] = {lon, lat};

  std::int32_t c = 1;
  for (;;) {
    // A null value or a slash leaves a coordinate as the fresh cell has it.
    lon = 0.0f;
    lat = 0.0f;
    if (listread(in, header_items, exits::end) == outcome::end) break;
    if (fmt_code != 0) ioreport(fmt_code, stmt_kind::read, in.number());
    const bool stored = c <= maxcells;
    // The rows go straight to the store, after the cells before.
    float* months = stored ? store.next_cell() : nullptr;
    if (stored && !months) ioreport(err_alloc, stmt_kind::read, in.number());
    std::int32_t nmonths = 0;
    std::int32_t firstyear = 0;
    for (;;) {
      std::string_view rec;
      int code = in.next_record(rec);
      if (code == err_eof) break;
      if (code != 0) ioreport(code, stmt_kind::read, in.number());
      if (all_blank(rec)) continue;
      in.backspace();
      if (fmtread(in, rowfmt, row_items, exits::error) != outcome::ok) break;
      if (!stored) continue;
      if (nmonths >= maxmonths) too_many_rows(io, f, dlg, lon, lat);
      if (nmonths == 0) firstyear = year;
      std::memcpy(months + nmonths, row, sizeof row);
      nmonths += 12;
    }
    if (stored) store.end_cell(lon, lat, firstyear, nmonths);
    ++c;
    in.backspace();
  }
  std::int32_t ncells = c - 1;
  in.close();
  if (ncells > maxcells) too_many_cells(io, f, ncells);
  const value name[] = {dlg.filename};
  fmtwrite(io.con_out, f.file_summary, name);
  fmtwrite(io.con_out, f.success, {});
  const value count[] = {ncells};
  fmtwrite(io.con_out,
           var == variable::temperature ? f.temperature_cells : f.precipitation_cells, count);
}
