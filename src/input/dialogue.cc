/*
 * Settles with the user, on the console, which file to read, how its rows are laid out and how
 * many header lines to pass over. askfile repeats the name prompt until a file is found or the
 * user quits, opens the file on unit 21, then calls askformat and finally skipheader, which reads
 * from that unit. The replies gather in one dialogue_state that the temperature and precipitation
 * calls use in turn.
 */
#include "input/dialogue.h"

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "input/showdir.h"
#include "input/snoop.h"
#include "records/format.h"
#include "records/listio.h"
#include "text/text.h"

namespace {

struct dialogue_formats {
  format temperature_prompt = compile("(/1x,'Enter Temperature file name',t35,'==> ',$)");
  format precipitation_prompt = compile("(/1x,'Enter Precipitation file name',t35,'==> ',$)");
  format text_line = compile("(a)");
  format not_exist = compile("(/1x,'This file ',a,/,' DOES NOT exist',/)");
  format response_prompt = compile("(1x,'Enter response ==> ',$)");
  format select = compile("(/1x,'Select Data Source')");
  format cru = compile("(2x,'[1] CRU-UEA')");
  format temperature_other = compile("(2x,'[2] Other?  : ',$)");
  format gpcc = compile("(2x,'[2] GPCC')");
  format precipitation_other = compile("(2x,'[3] Other?  : ',$)");
  format first_lines = compile("(/1x,'Firt 5 lines of file ',a)");
  format read_format_prompt = compile("(/1x,'Enter read format : ',$)");
  format header_prompt[2] = {compile("(/1x,'Enter number of header lines at the top of')"),
                             compile("(1x,'the file to skip. If none enter zer[0] : ',$)")};
};

const dialogue_formats& formats() {
  static const dialogue_formats f;
  return f;
}

bool all_blank(std::string_view s) {
  return s.find_first_not_of(" \t") == std::string_view::npos;
}

// The existence test of the name as typed, without its outer blanks.
bool exists_test(const text_field& filename) {
  // A reply of blanks alone trims to nothing and is reported as a bad file name; it does not reach
  // the retry prompt.
  std::string name = filename.trimmed();
  // The name came from the console; the test itself names no unit.
  if (name.empty()) ioreport(err_filespec, stmt_kind::inquire, console_unit);
  struct stat st;
  return ::stat(name.c_str(), &st) == 0;
}

// The reply at the retry prompt: true when the user quits.
bool wants_quit(units& io, dialogue_state& dlg) {
  // The line is taken raw first because a free-form read would look past an empty line for a
  // value, and a bare Return has to mean another try.
  std::string_view line;
  int code = io.con_in.next_record(line);
  if (code != 0) ioreport(code, stmt_kind::read, console_unit);
  if (all_blank(line)) return false;
  // Read the same line again free-form: its first value, first character.
  io.con_in.backspace();
  const target items[] = {dlg.answer};
  listread(io.con_in, items, exits::none);
  // The field holds one character, so Quit is kept as Q and ends the run, while r goes back to the
  // name prompt.
  return dlg.answer[0] == 'q' || dlg.answer[0] == 'Q';
}

void warn_missing(units& io, const dialogue_state& dlg) {
  const dialogue_formats& f = formats();
  const value warning[] = {" Warning"};
  listwrite(io.con_out, warning);
  const value name[] = {dlg.filename};
  fmtwrite(io.con_out, f.not_exist, name);
  const value hit[] = {" Hit [R]eturn to try again or bail out by typing [Q]uit"};
  fmtwrite(io.con_out, f.text_line, hit);
  fmtwrite(io.con_out, f.response_prompt, {});
}

void typed_format(units& io, dialogue_state& dlg) {
  const dialogue_formats& f = formats();
  const value name[] = {dlg.filename};
  fmtwrite(io.con_out, f.first_lines, name);
  snoop(io);
  fmtwrite(io.con_out, f.read_format_prompt, {});
  const target fmt[] = {dlg.readfmt};
  fmtread(io.con_in, f.text_line, fmt, exits::none);
}

}  // namespace

void askfile(units& io, text_field& cmdline, dialogue_state& dlg, variable var) {
  const dialogue_formats& f = formats();
  for (;;) {
    showdir(cmdline, showdir_form::written);
    // The temperature call has left its name and row format here, and they must not carry over
    // into this dialogue.
    if (var == variable::precipitation) {
      blank(cmdline);
      blank(dlg.readfmt);
      blank(dlg.filename);
      dlg.exists = false;
    }
    fmtwrite(io.con_out,
             var == variable::temperature ? f.temperature_prompt : f.precipitation_prompt, {});
    const target name[] = {dlg.filename};
    fmtread(io.con_in, f.text_line, name, exits::none);
    dlg.exists = exists_test(dlg.filename);
    if (dlg.exists) break;
    warn_missing(io, dlg);
    if (wants_quit(io, dlg)) stop(0);
  }
  io.u21.open(dlg.filename.trimmed());
  askformat(io, dlg, var);
  skipheader(io, dlg);
}

void askformat(units& io, dialogue_state& dlg, variable var) {
  const dialogue_formats& f = formats();
  fmtwrite(io.con_out, f.select, {});
  fmtwrite(io.con_out, f.cru, {});
  if (var == variable::temperature) {
    fmtwrite(io.con_out, f.temperature_other, {});
  } else {
    fmtwrite(io.con_out, f.gpcc, {});
    fmtwrite(io.con_out, f.precipitation_other, {});
  }
  const target choice[] = {dlg.choice};
  listread(io.con_in, choice, exits::none);
  if (dlg.choice == 1) {
    // One column is skipped, four hold the year and twelve fields of six hold the months, 77
    // columns in all. Digits without a point get one decimal: 123 reads as 12.3.
    dlg.readfmt.assign("(1x,i4,12f6.1)");
  } else if (var == variable::precipitation && dlg.choice == 2) {
    // Five columns of year and twelve fields of nine make 113 columns, with two decimals implied:
    // 1234 reads as 12.34. On the temperature menu reply 2 means Other, hence the test of var.
    dlg.readfmt.assign("(i5,12f9.2)");
  } else {
    // Every other reply, of either menu, previews the file and asks for the
    // format: a reply that set no format would leave nothing to read with.
    typed_format(io, dlg);
  }
}

void skipheader(units& io, dialogue_state& dlg) {
  const dialogue_formats& f = formats();
  for (const format& line : f.header_prompt) fmtwrite(io.con_out, line, {});
  const target count[] = {dlg.nheader};
  listread(io.con_in, count, exits::none);
  // An empty item list still uses up one whole line per read, whatever the line holds. A count of
  // 0 or below skips nothing.
  for (std::int32_t i = 0; i < dlg.nheader; ++i) listread(io.u21, {}, exits::none);
}
