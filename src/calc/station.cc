#include <bit>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include "calc/calc.h"
#include "records/format.h"
#include "records/listio.h"

namespace {

// Text without its blanks, as the month line is squeezed.
void append_squeezed(std::string_view text, std::string& rec) {
  for (char c : text)
    if (c != ' ') rec += c;
}

// The free-form text of a month value with its blanks squeezed out, appended
// to the line. Kept by bit pattern: monthly series repeat few distinct
// values, and each text is exact for its bits.
void append_real(float x, calc_work& w, std::string& rec) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(x);
  calc_work::real_memo& slot = w.memo[(bits * 2654435761u) >> 20];
  if (slot.len == 0 || slot.bits != bits) {
    w.number_text.clear();
    real_text(x, w.number_text);
    w.month_text.clear();
    append_squeezed(w.number_text, w.month_text);
    if (w.month_text.size() > sizeof slot.text) {  // never for a free-form real
      rec += w.month_text;
      return;
    }
    slot.bits = bits;
    slot.len = static_cast<std::uint8_t>(w.month_text.size());
    std::memcpy(slot.text, w.month_text.data(), slot.len);
  }
  rec.append(slot.text, slot.len);
}

}  // namespace

void stationfile(units& io, const text_field& answer, const gridstore& tgrid,
                 const gridstore& pgrid, std::int32_t t, std::int32_t p, const text_field& inname,
                 calc_work& w) {
  const std::size_t tc = static_cast<std::size_t>(t - 1);
  output_unit& out = io.u69;
  out.create(inname.trimmed());

  const value title[] = {"ppt_tmp"};
  fmtwrite(out, w.station_a, title);
  const value lat[] = {tgrid.lat[tc]};
  fmtwrite(out, w.station_lat, lat);
  const value start[] = {tgrid.firstyear[tc], answer, "01"};
  fmtwrite(out, w.station_start, start);
  const value months_per_year[] = {std::int32_t{12}};
  fmtwrite(out, w.station_i2, months_per_year);

  // Each month line is the free-form record of the precipitation value, the
  // separator and the temperature value with every blank squeezed out, put
  // into the 30-character line buffer, then written as that one text item:
  // a blank and the 30 characters. Built straight into the record, as this
  // is the hot loop.
  const std::size_t width = w.linebuf.size();
  std::string sep;
  append_squeezed(answer.view(), sep);
  const std::int32_t nmonths = tgrid.nmonths[tc];
  for (std::int32_t m = 1; m <= nmonths; ++m) {
    std::string& line = out.record();
    line.assign(1, ' ');
    append_real(pgrid.value(p, m), w, line);
    line += sep;
    append_real(tgrid.value(t, m), w, line);
    line.resize(1 + width, ' ');
    out.end_record();
    out.end_statement();
  }
  out.close();
}
