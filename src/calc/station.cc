#include <algorithm>
#include <bit>
#include <cstring>
#include <cstddef>

#include "calc/calc.h"
#include "records/format.h"
#include "records/listio.h"
#include "text/text.h"

namespace {

// The free-form record of one month: the precipitation value, the separator
// and the temperature value. It is built at whatever length it takes (31
// characters or more when both values take the exponent form), so that no
// value is lost before the blanks are squeezed out.
void append_real(float x, calc_work& w, std::string& rec) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(x);
  calc_work::real_memo& slot = w.memo[(bits * 2654435761u) >> 20];
  if (slot.len == 0 || slot.bits != bits) {
    w.number_text.clear();
    real_text(x, w.number_text);
    if (w.number_text.size() > sizeof slot.text) {  // never for a free-form real
      rec += w.number_text;
      return;
    }
    slot.bits = bits;
    slot.len = static_cast<std::uint8_t>(w.number_text.size());
    std::memcpy(slot.text, w.number_text.data(), slot.len);
  }
  rec.append(slot.text, slot.len);
}

void monthrecord(float precip, const text_field& sep, float temp, calc_work& w) {
  std::string& rec = w.month_text;
  rec.assign(1, ' ');
  append_real(precip, w, rec);
  rec += ' ';  // a text item after a number
  rec.append(sep.view());
  append_real(temp, w, rec);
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

  text_field& linebuf = w.linebuf;
  const std::int32_t nmonths = tgrid.nmonths[tc];
  for (std::int32_t m = 1; m <= nmonths; ++m) {
    monthrecord(pgrid.value(p, m), answer, tgrid.value(t, m), w);
    std::string& rec = w.month_text;
    stringclean({rec.data(), rec.size()}, rec.size());
    blank(linebuf);
    // The squeezed text is at most 27 characters: it always fits.
    std::copy_n(rec.data(), std::min(rec.size(), linebuf.size()), linebuf.data());
    // The free-form record of the one text item: a blank, then the 30
    // characters. Put straight into the record, as this is the hot loop.
    std::string& line = out.record();
    line.assign(1, ' ');
    line.append(linebuf.view());
    out.end_record();
    out.end_statement();
  }
  out.close();
}
