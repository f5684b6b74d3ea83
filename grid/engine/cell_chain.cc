#include "engine/cell_chain.h"

#include <algorithm>
#include <cstring>

#include "records/format.h"
#include "results/files.h"

namespace tgrid::engine {

cell_workspace::cell_workspace() : rowfmt(compile("(i4,12f10.6)")) {
  separator.data()[0] = ';';  // matchcells's separator of the month values
  // Whatever the record layer would show on the console stays here.
  io.con_out.create_text(console_text);
  tgrid.months.huge_pages = false;
  pgrid.months.huge_pages = false;
}

bool station_of_cell(cell_workspace& w, const gridstore& tgrid, const gridstore& pgrid,
                     std::int32_t t, std::int32_t p, std::string& error) {
  w.io.u69.create_text(w.station_text);
  station_records(w.io.u69, w.separator, tgrid, pgrid, t, p, w.scratch);
  w.io.u69.close();
  spei::read_error e;
  if (spei::parse_station(w.station_text, w.station, e)) return true;
  error = (e.line > 0 ? "line " + std::to_string(e.line) + ": " : std::string()) + e.message;
  return false;
}

bool compute_cell(const spei::station& s, std::span<const int> scales,
                  const spei::reference_period& reference, spei::spei_series& series,
                  const std::function<void(std::size_t, const spei::spei_series&)>& scale_done,
                  std::string& error) {
  if (reference.given()) {
    error = spei::reference_years_problem(s, reference);
    if (!error.empty()) return false;
  }
  spei::compute_balance(s, series);
  for (std::size_t i = 0; i < scales.size(); ++i) {
    spei::compute_index(s, scales[i], series, reference);
    if (reference.given()) {
      error = spei::reference_values_problem(reference, series.fit_values);
      if (!error.empty()) return false;
    }
    scale_done(i, series);
  }
  return true;
}

std::size_t line_feeds(std::string_view text) {
  constexpr std::uint64_t ones = 0x0101010101010101ull, low7 = ones * 0x7f;
  std::size_t n = 0, i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t x;
    std::memcpy(&x, text.data() + i, 8);
    x ^= ones * '\n';
    // The high bit of exactly the bytes that were line feeds: no carry
    // crosses a byte.
    const std::uint64_t hits = ~(((x & low7) + low7) | x | low7) >> 7;  // 1 in each such byte
    n += static_cast<std::size_t>((hits * ones) >> 56);
  }
  for (; i < text.size(); ++i) n += text[i] == '\n';
  return n;
}

void unread_tails(std::size_t months, spei::month_tails& tails) {
  constexpr std::string_view tail = " 0 0\n";
  tails.text.resize(months * tail.size());
  tails.ends.resize(months);
  for (std::size_t t = 0; t < months; ++t) {
    std::memcpy(tails.text.data() + t * tail.size(), tail.data(), tail.size());
    tails.ends[t] = (t + 1) * tail.size();
  }
}

void read_back(cell_workspace& w, int scale, const spei::spei_series& series) {
  if (w.tails.ends.size() != series.index.size()) unread_tails(series.index.size(), w.tails);
  read_back(w, scale, series, w.tails);
}

void read_back(cell_workspace& w, int scale, const spei::spei_series& series,
               const spei::month_tails& tails) {
  spei::format_output(w.station, scale, series, tails, w.output_text);
  // Tarnovex counts the output's records (at most its month buffer's) and
  // copies it through awk, which puts an empty line before record
  // `linecount` and ends the last line.
  std::fill(w.res.monthbuf.begin(), w.res.monthbuf.end(), tarnovex_missing);
  const std::string& text = w.output_text;
  // Its lines: one per line feed, and a last one without.
  std::size_t lines = line_feeds(text);
  if (!text.empty() && text.back() != '\n') ++lines;
  const auto records = static_cast<std::int32_t>(
      std::min(lines, static_cast<std::size_t>(maxpos)));
  const std::int32_t linecount = records + 2;
  // Record `linecount` exists only when the month buffer's count was reached.
  std::size_t insert_at = std::string::npos;
  if (records == maxpos) {
    std::int32_t line = 1;
    for (std::size_t i = 0; i < text.size() && line < linecount; ++i)
      if (text[i] == '\n' && ++line == linecount && i + 1 < text.size()) insert_at = i + 1;
  }
  const std::string* copy = &text;
  if (insert_at != std::string::npos || (!text.empty() && text.back() != '\n')) {
    w.copy_text.assign(text, 0, std::min(insert_at, text.size()));
    if (insert_at != std::string::npos) {
      w.copy_text += '\n';
      w.copy_text.append(text, insert_at);
    }
    if (w.copy_text.back() != '\n') w.copy_text += '\n';
    copy = &w.copy_text;
  }
  w.io.u21.open_view(*copy);
  text_field outname(13);
  outname.assign("tovk.out");
  readresult(w.io, outname, tarnovex_missing, w.res);
}

void table_rows(cell_workspace& w) {
  w.io.u70.create_text(w.rows_text);
  write_result_rows(w.io.u70, w.rowfmt, w.res);
  w.io.u70.close();
}

}  // namespace tgrid::engine
