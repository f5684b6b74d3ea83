#pragma once
// One cell through the calculator in process, along the same functions a
// tarnovex run takes it through: the station file tarnovex writes for the
// cell (in memory), spei's reading and computation of it, spei's output text,
// and tarnovex's reading of that text into its month buffer. The numbers are
// those of the tile path because the code is.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "calc/station.h"
#include "input/grid.h"
#include "records/compiled_format.h"
#include "records/field.h"
#include "records/unit.h"
#include "reference.h"
#include "results/reader.h"
#include "flags.h"
#include "output_file.h"
#include "series.h"
#include "station_file.h"

namespace tgrid::engine {

// The missing value tarnovex fills its month buffer with.
inline constexpr float tarnovex_missing = -9.99999f;

// What one thread reuses from cell to cell.
struct cell_workspace {
  ::units io;
  text_field separator{1};
  station_scratch scratch;
  std::string station_text, output_text, copy_text, rows_text;
  std::string console_text;  // what the record layer writes to the console
  spei::station station;
  spei::spei_series series;
  std::vector<spei::value_flag> flags;
  spei::month_tails tails;  // unread_tails, for as many months as the last cell had
  result_state res;
  format rowfmt;
  // A run of cells' tile grids, read again into the same room for each run.
  gridstore tgrid, pgrid;
  cell_workspace();
};

// The station spei reads for temperature cell t and precipitation cell p
// (1-based), from the station file tarnovex writes for them; false with the
// message as spei gives it when spei would refuse it.
bool station_of_cell(cell_workspace& w, const gridstore& tgrid, const gridstore& pgrid,
                     std::int32_t t, std::int32_t p, std::string& error);

// Every scale of one cell: PET and balance once, then for each scale its
// index, handed to `scale_done(i, series)` for scales[i]. False with spei's
// message when spei would refuse the cell (a reference period it cannot fit).
bool compute_cell(const spei::station& s, std::span<const int> scales,
                  const spei::reference_period& reference, spei::spei_series& series,
                  const std::function<void(std::size_t, const spei::spei_series&)>& scale_done,
                  std::string& error);

// Tarnovex's month buffer for that index: spei's output text for it with
// the given ends of its month lines (spei::format_tails of the same series
// makes spei's own), copied as tarnovex copies it and read by tarnovex's
// reader into w.res.
void read_back(cell_workspace& w, int scale, const spei::spei_series& series,
               const spei::month_tails& tails);

// The same with the line ends of unread_tails, kept in w.tails from cell to
// cell: what the reader gives from spei's own text, without writing the
// PET and balance digits it passes over.
void read_back(cell_workspace& w, int scale, const spei::spei_series& series);

// " 0 0" as the end of each of `months` month lines. Tarnovex reads one value
// from each line of spei's output, the index at its start, and no more of
// the line than the blank after it, so any such ends give the same month
// buffer as spei's " PET balance".
void unread_tails(std::size_t months, spei::month_tails& tails);

// The line feeds in text.
std::size_t line_feeds(std::string_view text);

// The result-table rows of w.res, as tarnovex writes them, into w.rows_text.
void table_rows(cell_workspace& w);

}  // namespace tgrid::engine
