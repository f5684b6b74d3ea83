// Reading the grids: the summaries, the cell limit, the row limit and the
// fatal reports of the grid reader.
#include <gtest/gtest.h>

#include <cstdio>

#include "e2e/harness.h"
#include "e2e/transcript.h"

namespace t = transcript;

namespace {

// `rows` yearly rows in the layout "(1x,i4,12f6.1)".
std::string rows_text(int c, int rows) {
  // One blank and a four-digit year fill the five columns of 1x,i4; each value then takes six. The
  // values lie between 0.0 and 24.5 in steps of a half, so one decimal holds them exactly, and c
  // shifts them from cell to cell.
  std::string s;
  char buf[16];
  for (int y = 0; y < rows; ++y) {
    s.append(" ").append(std::to_string(1901 + y));
    for (int m = 0; m < 12; ++m) {
      std::snprintf(buf, sizeof buf, "%6.1f", ((c + y + m) % 50) * 0.5);
      s += buf;
    }
    s += "\n";
  }
  return s;
}

// `cells` cells of `rows` yearly rows each.
std::string grid(int cells, int rows) {
  // Longitudes step by half a degree from -179.75 to 179.75, and after 720 cells the latitude
  // drops by a half: cell 720 lies at -179.75 89.25. No two cells share a position, up to the
  // 20001 used below.
  std::string s;
  char buf[64];
  for (int c = 0; c < cells; ++c) {
    std::snprintf(buf, sizeof buf, "%.2f %.2f\n", -179.75 + (c % 720) * 0.5,
                  89.75 - (c / 720) * 0.5);
    s.append(buf).append(rows_text(c, rows));
  }
  return s;
}

std::string crlf(const std::string& text) {
  std::string s;
  for (char ch : text) {
    if (ch == '\n') s += '\r';
    s += ch;
  }
  return s;
}

std::string temperature_read(const std::string& name, int ncells) {
  return t::startup() + t::enjoy + t::temperature_prompt + t::temperature_menu +
         t::header_prompt + t::summary(name, ncells, false);
}

}  // namespace

// Empty lines and lines of blanks stand around cells without counting as one. The last case has
// three cells: two from grid and one typed out, whose single row ends the file without a line
// feed.
TEST(readgrid, summaries_after_a_header_skip) {
  struct {
    std::string name, text, skip;
    int ncells;
  } cases[] = {
      {"three cells", "Temperature\nunits: C\n" + grid(3, 2), "2", 3},
      {"nothing after the header lines", "Temperature\nunits: C\n", "2", 0},
      {"empty file", "", "0", 0},
      {"only empty lines", "\n\n   \n", "0", 0},
      {"empty lines around and between cells, CR LF line ends, no last LF",
       crlf(std::string("\n").append(grid(1, 2)) + "\n   \n" + grid(1, 1) + "\n\n-1.5 2.5\n 1901   1.0"), "0", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = temp_dir();
    write_file(dir + "/tmp.txt", c.text);
    // The missing precipitation file and the q stop the run right after the temperature summary.
    run_result r = run_tarnovex(dir, "3\ntmp.txt\n1\n" + c.skip + "\nnone\nq\n");
    EXPECT_EQ(temperature_read("tmp.txt", c.ncells) + t::precipitation_prompt + t::missing("none"),
              r.out);
    EXPECT_EQ("", r.err);
    EXPECT_EQ(0, r.status);
  }
}

// At 20000 cells the dialogue goes on to the precipitation file; one cell more stops the run with
// status 1 and a report on standard output.
TEST(readgrid, exactly_20000_cells_accepted_20001_end_the_run) {
  std::string dir = temp_dir();
  write_file(dir + "/max.txt", grid(20000, 1));
  write_file(dir + "/over.txt", grid(20001, 1));

  run_result ok = run_tarnovex(dir, "3\nmax.txt\n1\n0\nnone\nq\n");
  EXPECT_EQ(temperature_read("max.txt", 20000) + t::precipitation_prompt + t::missing("none"),
            ok.out);
  EXPECT_EQ(0, ok.status);

  // No answers follow the header count, because the run must end before it asks for another file.
  run_result over = run_tarnovex(dir, "3\nover.txt\n1\n0\n");
  EXPECT_EQ(t::startup() + t::enjoy + t::temperature_prompt + t::temperature_menu +
                t::header_prompt +
                "\n"
                "    FILE SIZE EXCEEDED  ********************\n"
                "    The number of grid cells in this file    20001\n"
                "    EXCEEDS the number permissable    20000\n"
                "    This is a fatal error.  Program Terminating\n",
            over.out);
  EXPECT_EQ("", over.err);
  EXPECT_EQ(1, over.status);
}

// The first cell has just the permitted 150 rows and passes; the second, with 151, is the one
// named in the report. Its header has a comma between the numbers and is read like those with
// blanks.
TEST(readgrid, a_cell_of_more_than_150_rows_ends_the_run) {
  std::string dir = temp_dir();
  write_file(dir + "/rows.txt", grid(1, 150) + "12.5,-45.25\n" + rows_text(0, 151));
  run_result r = run_tarnovex(dir, "3\nrows.txt\n1\n0\n");
  EXPECT_EQ(t::startup() + t::enjoy + t::temperature_prompt + t::temperature_menu +
                t::header_prompt +
                "\n"
                "    CELL SIZE EXCEEDED  ********************\n"
                "    File : " + t::field40("rows.txt") + "\n"
                "    The grid cell at longitude  12.5000 latitude -45.2500\n"
                "    has more yearly rows than the permissable      150\n"
                "    This is a fatal error.  Program Terminating\n",
            r.out);
  EXPECT_EQ("", r.err);
  EXPECT_EQ(1, r.status);
}

// The reports name unit 21, the data file, although the format was typed at the console: a bad
// format comes to light when a row is read with it. In the last case the text after the second
// cell is taken for numbers and fails as such.
TEST(readgrid, fatal_reports_of_the_reader) {
  struct {
    std::string name, text, menu, message;
  } cases[] = {
      {"typed format without opening parenthesis", grid(1, 1), "2\nm\n1x,i4\n",
       "Format string missing opening ("},
      {"typed format with unmatched parens", grid(1, 1), "2\nm\n(1x,i4,12f6.1\n",
       "Format string has unmatched parens"},
      {"blank typed format", grid(1, 1), "2\nm\n\n", "Format string missing opening ("},
      {"text after the last cell", grid(2, 1) + "end of data\n", "1\n",
       "Illegal character in numeric input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = temp_dir();
    write_file(dir + "/g.txt", c.text);
    run_result r = run_tarnovex(dir, "3\ng.txt\n" + c.menu + "0\n");
    // In the typed-format cases the preview stands between head and tail, so the two ends are
    // compared apart.
    std::string head = t::startup() + t::enjoy + t::temperature_prompt + t::temperature_menu;
    EXPECT_EQ(head, r.out.substr(0, head.size()));
    std::string tail = t::header_prompt;
    ASSERT_GE(r.out.size(), tail.size());
    // The header prompt must be the last output, which shows that the format was not refused when
    // it was typed.
    EXPECT_EQ(tail, r.out.substr(r.out.size() - tail.size()));
    EXPECT_EQ(t::fatal(c.message, "READ(UNIT=21"), r.err);
    EXPECT_EQ(255, r.status);
  }
}

// The file holds one empty line and so no row that would need the broken format. The run goes on
// to the precipitation dialogue as usual.
TEST(readgrid, an_untranslatable_format_is_harmless_without_cells) {
  std::string dir = temp_dir();
  write_file(dir + "/g.txt", "\n");
  run_result r = run_tarnovex(dir, "3\ng.txt\n2\nm\n(i4\n0\nnone\nq\n");
  EXPECT_NE(std::string::npos, r.out.find(t::summary("g.txt", 0, false)));
  EXPECT_EQ("", r.err);
  EXPECT_EQ(0, r.status);
}
