// The file preview: paging, reading to the end, returning, passes again.
#include <gtest/gtest.h>

#include <cstdio>

#include "e2e/harness.h"
#include "e2e/transcript.h"

namespace t = transcript;

namespace {

// The tests reach the file preview through the opening dialogue and compare the console text as a
// whole. preview_run feeds the preview replies after menu choice 2, then a format and a header
// count for the same file; around sets the expected preview between the fixed texts of the other
// dialogues. The preview must use up exactly the replies given, since a leftover line would be
// taken as the format. The cell count in the summary shows that the grid is read from its first
// line after the preview.
const std::string heading = "\n snooping in the data file (first 100 characters/line):\n";
const std::string ruler =
    "     .........1.........2.........3.........4.........5.........6.........7.........8\n";
const std::string page_prompt = "\n more <ret>, read to end <e>, return to main program <m> ";
const std::string end_prompt = " more <ret> or return to main program <m> ";
const std::string last_heading = "\n last 5 lines in file (first 100 characters):\n";

// A number too wide for its field becomes asterisks: 1000 in width 3 gives ***, while 1003 in
// width 5 gives one blank and the digits.
std::string number(int n, int width) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%*d", width, n);
  std::string s = buf;
  return s.size() > static_cast<std::size_t>(width) ? std::string(width, '*') : s;
}

// resize pads a short line with blanks and cuts a long one, so each shown line has exactly 100
// characters after its number.
std::string shown(int n, std::string line) {
  line.resize(100, ' ');
  return std::string(" ").append(number(n, 3)).append(" ").append(line).append("\n");
}

std::string shown_range(const std::vector<std::string>& lines, int first, int last) {
  std::string s;
  for (int n = first; n <= last; ++n) s += shown(n, lines[static_cast<std::size_t>(n - 1)]);
  return s;
}

// Leaving at a page prompt gives the count without the end prompt that end_of_file adds.
std::string early_end(int count) { return "\n end-of-snoop: " + number(count, 5) + " lines read\n"; }
std::string end_of_file(int count) {
  return "\n end-of-snoop: " + number(count, 5) + " lines read\n\n" + end_prompt;
}

// A grid file of one header line and `rows` yearly rows per cell.
std::vector<std::string> grid_lines(int cells, int rows) {
  std::vector<std::string> lines;
  char buf[128];
  for (int c = 0; c < cells; ++c) {
    std::snprintf(buf, sizeof buf, "  %.2f  %.2f", 10.25 + c, 45.5 - c);
    lines.push_back(buf);
    for (int y = 0; y < rows; ++y) {
      std::string row = std::string(" ").append(std::to_string(1901 + y));
      for (int m = 0; m < 12; ++m) {
        // Values run from -5.5 to 33.5, so they fit the six columns that the format 12f6.1 reads.
        std::snprintf(buf, sizeof buf, "%6.1f", (c * 7 + y * 3 + m) % 40 - 5.5);
        row += buf;
      }
      lines.push_back(row);
    }
  }
  return lines;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& l : lines) s += l + "\n";
  return s;
}

// Runs the temperature dialogue on g.txt with menu reply 2, the preview
// replies, typed format and header count 0; the precipitation dialogue quits.
run_result preview_run(const std::string& file_text, const std::string& replies,
                       const std::vector<std::string>& env = {}) {
  std::string dir = temp_dir();
  write_file(dir + "/g.txt", file_text);
  return run_tarnovex(dir, "3\ng.txt\n2\n" + replies + "(1x,i4,12f6.1)\n0\nnone\nq\n", env);
}

std::string around(const std::string& preview, int ncells) {
  return t::startup() + t::enjoy + t::temperature_prompt + t::temperature_menu +
         t::preview_heading("g.txt") + heading + ruler + preview + t::read_format_prompt +
         t::header_prompt + t::summary("g.txt", ncells, false) + t::precipitation_prompt +
         t::missing("none");
}

}  // namespace

// Twelve lines make pages of 5, 5 and 2; the short last page leads straight to the end prompt,
// where m returns.
TEST(snoop, twelve_lines_paged_with_empty_replies) {
  std::vector<std::string> lines = grid_lines(1, 11);
  run_result r = preview_run(joined(lines), "\n\nm\n");
  std::string preview = shown_range(lines, 1, 5) + page_prompt + ruler +
                        shown_range(lines, 6, 10) + page_prompt + ruler +
                        shown_range(lines, 11, 12) + end_of_file(12);
  EXPECT_EQ(around(preview, 1), r.out);
  EXPECT_EQ("", r.err);
  EXPECT_EQ(0, r.status);
}

TEST(snoop, m_at_the_first_page_prompt_returns_rewound) {
  std::vector<std::string> lines = grid_lines(2, 5);
  run_result r = preview_run(joined(lines), "m\n");
  EXPECT_EQ(around(shown_range(lines, 1, 5) + page_prompt + early_end(5), 2), r.out);
  EXPECT_EQ(0, r.status);
}

TEST(snoop, e_reads_to_the_end_and_shows_the_last_five_lines) {
  std::vector<std::string> lines = grid_lines(2, 10);
  // The copied yearly row makes 2 * 11 + 1 = 23 lines, so the last five, 19 to 23, do not line up
  // with a page.
  lines.push_back(lines.back());  // 23 lines
  run_result r = preview_run(joined(lines), "e\nm\n");
  std::string preview = shown_range(lines, 1, 5) + page_prompt + last_heading + ruler +
                        shown_range(lines, 19, 23) + end_of_file(23);
  EXPECT_EQ(around(preview, 2), r.out);
  EXPECT_EQ(0, r.status);
}

TEST(snoop, line_numbers_past_999_show_as_asterisks) {
  std::vector<std::string> lines = grid_lines(7, 142);
  // 7 * 143 + 2 = 1003 lines, so of the last five only 999 still fits three columns and the other
  // four numbers show as asterisks.
  lines.insert(lines.end(), 2, lines.back());  // 1003 lines
  run_result r = preview_run(joined(lines), "e\nm\n");
  std::string preview = shown_range(lines, 1, 5) + page_prompt + last_heading + ruler +
                        shown_range(lines, 999, 1003) + end_of_file(1003);
  EXPECT_NE(std::string::npos, preview.find("\n *** "));
  EXPECT_EQ(around(preview, 7), r.out);
}

TEST(snoop, upper_case_replies_page_on_and_other_end_replies_start_again) {
  std::vector<std::string> lines = grid_lines(1, 11);
  // E and M page on; x at the end prompt shows the file again from line 1,
  // without heading or ruler; then m at its first page prompt.
  run_result r = preview_run(joined(lines), "E\nM\nx\nm\n");
  // The second pass counts from the start again and ends with 5, not 12 + 5.
  std::string preview = shown_range(lines, 1, 5) + page_prompt + ruler +
                        shown_range(lines, 6, 10) + page_prompt + ruler +
                        shown_range(lines, 11, 12) + end_of_file(12) +
                        shown_range(lines, 1, 5) + page_prompt + early_end(5);
  EXPECT_EQ(around(preview, 1), r.out);
  EXPECT_EQ(0, r.status);
}

TEST(snoop, end_of_console_input_at_a_page_prompt_is_the_fatal_report) {
  std::vector<std::string> lines = grid_lines(1, 11);
  std::string dir = temp_dir();
  write_file(dir + "/g.txt", joined(lines));
  run_result r = run_tarnovex(dir, "3\ng.txt\n2\n\n");
  EXPECT_EQ(t::startup() + t::enjoy + t::temperature_prompt + t::temperature_menu +
                t::preview_heading("g.txt") + heading + ruler + shown_range(lines, 1, 5) +
                page_prompt + ruler + shown_range(lines, 6, 10) + page_prompt,
            r.out);
  EXPECT_EQ(t::fatal("Attempt to read past end of file", "READ(UNIT=*"), r.err);
  EXPECT_EQ(255, r.status);
}

// With no lines there is no page prompt, so each reply meets the end prompt: the empty one and e
// start another pass, m returns.
TEST(snoop, empty_file_shows_count_zero_on_every_pass) {
  run_result r = preview_run("", "\ne\nm\n");
  std::string preview = end_of_file(0) + end_of_file(0) + end_of_file(0);
  EXPECT_EQ(around(preview, 0), r.out);
  EXPECT_EQ(0, r.status);
}

TEST(snoop, long_lines_cut_at_100_and_tabs_shown_as_blanks) {
  std::string long_line = "  10.25  45.50 " + std::string(115, 'x');  // 130 characters
  std::string text = long_line + "\n 1901\t  1.0\n";
  {
    run_result r = preview_run(text, "m\n");
    // The tab after five characters moves on to column 9, so its three blanks and the two in the
    // text make five.
    std::string preview = shown(1, long_line.substr(0, 100)) + shown(2, " 1901     1.0") +
                          end_of_file(2);
    EXPECT_EQ(around(preview, 1), r.out);
  }
  {
    // With the tab size 0 the record keeps its tab; the preview shows a blank.
    run_result r = preview_run(text, "m\n", {"TABSIZE=0"});
    std::string preview = shown(1, long_line.substr(0, 100)) + shown(2, " 1901   1.0") +
                          end_of_file(2);
    EXPECT_EQ(around(preview, 1), r.out);
  }
}
