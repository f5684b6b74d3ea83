#include <bit>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include "calc/runs.h"
#include "calc/station.h"
#include "records/format.h"
#include "records/listio.h"

namespace {

struct station_formats {
  format title = compile("(a)");
  format latitude = compile("(f7.2)");
  format start = compile("(i4,a1,a2)");
  format months_per_year = compile("(i2)");
};

// The width of the buffer a monthly line is built in: every line is a blank
// and this many characters.
constexpr std::size_t linewidth = 30;

// Text without its blanks, as the month line is squeezed.
void append_squeezed(std::string_view text, std::string& rec) {
  for (char c : text)
    if (c != ' ') rec += c;
}

// The free-form text of a month value with its blanks squeezed out, at p
// (16 characters of room); returns its end. A grid file's tenths are made
// directly; other values are kept by bit pattern, as monthly series repeat
// few distinct values and each text is exact for its bits.
char* put_real(float x, station_scratch& s, char* p) {
  if (const int n = tenths_text(x, p, false); n > 0) return p + n;
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(x);
  station_scratch::real_memo& slot = s.memo[(bits * 2654435761u) >> 20];
  if (slot.len == 0 || slot.bits != bits) {
    s.number_text.clear();
    real_text(x, s.number_text);
    s.month_text.clear();
    append_squeezed(s.number_text, s.month_text);
    slot.bits = bits;
    slot.len = static_cast<std::uint8_t>(s.month_text.size());
    std::memcpy(slot.text, s.month_text.data(), slot.len);
  }
  std::memcpy(p, slot.text, slot.len);
  return p + slot.len;
}

// The same appended to a record.
void append_real(float x, station_scratch& s, std::string& rec) {
  char text[16];
  rec.append(text, static_cast<std::size_t>(put_real(x, s, text) - text));
}

}  // namespace

void stationfile(units& io, const text_field& answer, const gridstore& tgrid,
                 const gridstore& pgrid, std::int32_t t, std::int32_t p, const text_field& inname,
                 station_scratch& s) {
  output_unit& out = io.u69;
  // Made afresh: a link left at the name is replaced, not written through.
  const std::string name = inname.trimmed();
  removestale(io, name);
  out.create(name);
  station_records(out, answer, tgrid, pgrid, t, p, s);
  out.close();
}

void station_records(output_unit& out, const text_field& answer, const gridstore& tgrid,
                     const gridstore& pgrid, std::int32_t t, std::int32_t p, station_scratch& s) {
  static const station_formats f;
  const std::size_t tc = static_cast<std::size_t>(t - 1);
  const value title[] = {"ppt_tmp"};
  fmtwrite(out, f.title, title);
  const value lat[] = {tgrid.lat[tc]};
  fmtwrite(out, f.latitude, lat);
  const value start[] = {tgrid.firstyear[tc], answer, "01"};
  fmtwrite(out, f.start, start);
  const value months_per_year[] = {std::int32_t{12}};
  fmtwrite(out, f.months_per_year, months_per_year);

  // Each month line is the free-form record of the precipitation value, the
  // separator and the temperature value with every blank squeezed out, put
  // into the 30-character line buffer, then written as that one text item:
  // a blank and the 30 characters. Built in place, as this is the hot loop.
  std::string sep;
  append_squeezed(answer.view(), sep);
  // The number texts hold no CR, so a short separator without one makes
  // whole records built in place.
  constexpr std::size_t sep_max = 16;
  const std::int32_t nmonths = tgrid.nmonths[tc];
  if (sep.size() <= sep_max && sep.find('\r') == std::string::npos) {
    constexpr std::size_t record = 1 + linewidth + 1;  // with its LF
    char line[1 + 16 + sep_max + 16 + linewidth];
    // In memory the lines go straight to their place in the text.
    std::string* text = out.memory_text();
    char* to = nullptr;
    if (text && nmonths > 0) {
      const std::size_t at = text->size();
      text->resize(at + record * static_cast<std::size_t>(nmonths));
      to = text->data() + at;
    }
    for (std::int32_t m = 1; m <= nmonths; ++m) {
      line[0] = ' ';
      char* end = put_real(pgrid.value(p, m), s, line + 1);
      std::memcpy(end, sep.data(), sep.size());
      end = put_real(tgrid.value(t, m), s, end + sep.size());
      const std::size_t used = static_cast<std::size_t>(end - line);
      if (used < 1 + linewidth) std::memset(end, ' ', 1 + linewidth - used);
      if (to) {
        line[record - 1] = '\n';
        std::memcpy(to, line, record);
        to += record;
      } else {
        out.write_whole_record(std::string_view(line, 1 + linewidth));
      }
    }
    return;
  }
  for (std::int32_t m = 1; m <= nmonths; ++m) {
    std::string& line = out.record();
    line.assign(1, ' ');
    append_real(pgrid.value(p, m), s, line);
    line += sep;
    append_real(tgrid.value(t, m), s, line);
    line.resize(1 + linewidth, ' ');
    out.end_record();
    out.end_statement();
  }
}
