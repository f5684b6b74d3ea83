/*
 * Pages through the file on unit 21 five numbered lines at a time, asking at the console how to go
 * on after each five. The inner loop is one pass over the file, ended by end of file or by m; the
 * outer loop starts another pass unless m is answered at the end. An answer of e reads on silently
 * and then shows the last five lines. Both ways out rewind the unit first.
 */
#include <algorithm>
#include <array>

#include "input/snoop.h"
#include "records/field.h"
#include "records/format.h"

namespace {

struct snoop_formats {
  format text_line = compile("(a)");
  format heading = compile("(/1x,'snooping in the data file ', '(first 100 characters/line):')");
  format ruler = compile(
      "(5x,'.........1.........2.........3.........4.....', '....5.........6.........7.........8')");
  format shown_line = compile("(1x,i3,1x,a)");
  format page_prompt =
      compile("(/1x,'more <ret>, read to end <e>, ', 'return to main program <m> ',$)");
  format early_end = compile("(/1x,'end-of-snoop: ', i5,' lines read')");
  format last_heading = compile("(/1x,'last 5 lines in file (first 100 characters):')");
  format end_of_file = compile("(/1x,'end-of-snoop: ', i5,' lines read'/)");
  format end_prompt = compile("(1x,'more <ret> or return to main program <m> ',$)");
};

constexpr std::size_t line_length = 100;

void show(units& io, const snoop_formats& f, std::int32_t count, text_field& line) {
  // A tab kept by the record layer (tab size 0) shows as a blank.
  std::replace(line.data(), line.data() + line.size(), '\t', ' ');
  const value items[] = {count, line};
  fmtwrite(io.con_out, f.shown_line, items);
}

char ask(units& io, const snoop_formats& f, const format& prompt, text_field& reply) {
  fmtwrite(io.con_out, prompt, {});
  const target items[] = {reply};
  fmtread(io.con_in, f.text_line, items, exits::none);
  return reply[0];
}

}  // namespace

void snoop(units& io) {
  static const snoop_formats f;
  text_field line{line_length};
  text_field reply{1};
  // The last five lines read, for the end of a pass read through with e.
  std::array<text_field, 5> last = {text_field{line_length}, text_field{line_length},
                                    text_field{line_length}, text_field{line_length},
                                    text_field{line_length}};
  io.u21.rewind();
  fmtwrite(io.con_out, f.heading, {});
  fmtwrite(io.con_out, f.ruler, {});
  for (;;) {
    std::int32_t count = 0;
    char r = ' ';
    for (;;) {
      const target items[] = {line};
      if (fmtread(io.u21, f.text_line, items, exits::end) == outcome::end) break;
      ++count;
      last[static_cast<std::size_t>(count % 5)] = line.view();
      if (r == 'e') continue;
      show(io, f, count, line);
      if (count % 5 != 0) continue;
      r = ask(io, f, f.page_prompt, reply);
      if (r == 'e') continue;
      if (r == 'm') {
        io.u21.rewind();
        const value n[] = {count};
        fmtwrite(io.con_out, f.early_end, n);
        return;
      }
      // Any answer but e or m, a blank included, means the next page.
      r = ' ';
      fmtwrite(io.con_out, f.ruler, {});
    }
    if (r == 'e') {
      fmtwrite(io.con_out, f.last_heading, {});
      fmtwrite(io.con_out, f.ruler, {});
      // r is e only after a prompt, which comes at multiples of 5, so count is at least 5 and n
      // starts at 1 or more; with count 12 the slots run 3, 4, 0, 1, 2, oldest line first.
      for (std::int32_t n = count - 4; n <= count; ++n)
        show(io, f, n, last[static_cast<std::size_t>(n % 5)]);
    }
    io.u21.rewind();
    const value n[] = {count};
    fmtwrite(io.con_out, f.end_of_file, n);
    if (ask(io, f, f.end_prompt, reply) == 'm') return;
  }
}
