// The grid reader into the store: header lines, yearly rows, the end of a
// cell, passed-over blank lines and the limits.
#include "input/readgrid.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "input/console_capture.h"

namespace {

struct read_result {
  gridstore g;
  phase_result phase;
};

// Reads the grid file at `path` into r.g as the run does.
void read_path(const std::string& path, read_result& r, const std::string& fmt,
               variable var = variable::temperature) {
  units io;
  dialogue_state dlg;
  dlg.filename = "grid.txt";
  dlg.readfmt = fmt;
  io.u21.open(path);
  r.phase = run_phase([&] { readgrid(io, dlg, r.g, var); });
  io.close_all();
}

read_result read(const std::string& text, const std::string& fmt = "(1x,i4,12f6.1)",
                 variable var = variable::temperature) {
  std::string path = scratch_path("grid");
  write_text(path, text);
  read_result r;
  read_path(path, r, fmt, var);
  std::remove(path.c_str());
  return r;
}

struct cell {
  float lon, lat;
  std::int32_t firstyear;
  std::vector<float> months;  // the first months of the cell
  std::int32_t nmonths;
};

void expect_cells(const gridstore& g, const std::vector<cell>& cells) {
  ASSERT_EQ(static_cast<std::int32_t>(cells.size()), g.ncells);
  for (std::size_t i = 0; i < cells.size(); ++i) {
    SCOPED_TRACE("cell " + std::to_string(i + 1));
    std::int32_t c = static_cast<std::int32_t>(i + 1);
    EXPECT_EQ(cells[i].lon, g.lon[i]);
    EXPECT_EQ(cells[i].lat, g.lat[i]);
    EXPECT_EQ(cells[i].firstyear, g.firstyear[i]);
    EXPECT_EQ(cells[i].nmonths, g.nmonths[i]);
    for (std::size_t m = 0; m < cells[i].months.size(); ++m)
      EXPECT_EQ(cells[i].months[m], g.value(c, static_cast<std::int32_t>(m + 1))) << "month " << m + 1;
    // Past its months a cell reads 0.0.
    EXPECT_EQ(0.0f, g.value(c, g.nmonths[i] + 1));
  }
}

const std::string row1901 = " 1901  -4.8  -5.1   4.4  12.7  16.6  20.2  21.9  22.9  21.0  10.2   2.3  -1.1\n";
const std::string row1902 = " 1902   0.2   2.0   1.1  12.1  17.4  21.7  24.3  23.2  16.5  10.6  -0.2   2.6\n";

}  // namespace

TEST(readgrid_store, header_line_forms) {
  for (std::string header : {"12.5,45.0", "12.5 45.0", "12.5 , 45.0", "12.5 45.0 cell 7",
                             "  12.5\t45.0", "\n\n12.5\n\n45.0"}) {
    SCOPED_TRACE(header);
    read_result r = read(header + "\n" + row1901);
    EXPECT_FALSE(r.phase.end.has_value());
    expect_cells(r.g, {{12.5f, 45.0f, 1901, {-4.8f, -5.1f, 4.4f}, 12}});
  }
}

TEST(readgrid_store, a_null_value_or_slash_leaves_a_coordinate_zero) {
  read_result r = read("12.5 45.0\n" + row1901 + ",7.5\n" + row1901 + "3.5 /\n" + row1902);
  expect_cells(r.g, {{12.5f, 45.0f, 1901, {-4.8f}, 12},
                     {0.0f, 7.5f, 1901, {-4.8f}, 12},
                     {3.5f, 0.0f, 1902, {0.2f}, 12}});
}

TEST(readgrid_store, a_lone_value_takes_the_latitude_from_the_next_line) {
  // A yearly row as the next line gives its year as the latitude and is lost.
  read_result r = read("12.5\n" + row1901 + row1902);
  expect_cells(r.g, {{12.5f, 1901.0f, 1902, {0.2f, 2.0f}, 12}});
}

TEST(readgrid_store, rows_fill_months_in_file_order_and_only_the_first_year_counts) {
  read_result r = read("-179.75 89.75\n" + row1901 +
                       " 1950   1.0\n"  // short line: the rest 0.0
                       " 2000   1.0   2.0   3.0   4.0   5.0   6.0   7.0   8.0   9.0  10.0  "
                       "11.0  12.0 trailing text\n"
                       "0.25,51.75\n"
                       "-1.5 -2.5\n" +
                       row1902.substr(0, row1902.size() - 1));  // no last LF
  std::vector<float> months = {-4.8f, -5.1f, 4.4f, 12.7f, 16.6f, 20.2f, 21.9f, 22.9f, 21.0f,
                               10.2f, 2.3f,  -1.1f, 1.0f};
  months.resize(24, 0.0f);
  for (int m = 1; m <= 12; ++m) months.push_back(static_cast<float>(m));
  expect_cells(r.g, {{-179.75f, 89.75f, 1901, months, 36},
                     {0.25f, 51.75f, 0, {}, 0},
                     {-1.5f, -2.5f, 1902, {0.2f, 2.0f, 1.1f}, 12}});
  EXPECT_EQ("\n    File : grid.txt                                \n"
            "    Successfully read.\n"
            "    Number of grid cells =        3\n",
            r.phase.out);
}

// Cells of changing lengths (longer, shorter, none, longer again than the
// one before): each holds exactly its own rows, right after the cell before.
TEST(readgrid_store, cells_of_changing_lengths_hold_only_their_rows) {
  const std::vector<int> lengths = {2, 5, 1, 0, 3, 3, 6};
  std::string text;
  for (std::size_t c = 0; c < lengths.size(); ++c) {
    text += std::to_string(c) + ".5 1.0\n";
    for (int y = 0; y < lengths[c]; ++y) text += y % 2 ? row1902 : row1901;
  }
  read_result r = read(text);
  std::vector<cell> want;
  for (std::size_t c = 0; c < lengths.size(); ++c) {
    std::vector<float> months(static_cast<std::size_t>(12 * lengths[c]));
    for (int y = 0; y < lengths[c]; ++y) months[static_cast<std::size_t>(12 * y)] = y % 2 ? 0.2f : -4.8f;
    want.push_back({static_cast<float>(c) + 0.5f, 1.0f, lengths[c] ? 1901 : 0, {}, 12 * lengths[c]});
    ASSERT_EQ(12 * lengths[c], r.g.nmonths[c]);
    EXPECT_EQ(c == 0 ? 0 : r.g.start[c - 1] + static_cast<std::size_t>(r.g.nmonths[c - 1]),
              r.g.start[c]) << "cell " << c + 1;
    const auto cell = static_cast<std::int32_t>(c + 1);
    for (std::size_t m = 0; m < months.size(); m += 12)
      EXPECT_EQ(months[m], r.g.value(cell, static_cast<std::int32_t>(m + 1)));
    EXPECT_EQ(0.0f, r.g.value(cell, 12 * lengths[c] + 1));
  }
  expect_cells(r.g, want);
}

TEST(readgrid_store, blank_lines_after_the_header_skip_are_passed_over) {
  // Neither rows of year 0 nor the end of a cell, wherever they stand.
  read_result r = read("\n  \n1.5 2.5\n\n" + row1901 + "   \n\t\n" + row1902 + "\n3.5 4.5\n" +
                       row1902 + "\n\n");
  expect_cells(r.g, {{1.5f, 2.5f, 1901, {-4.8f, -5.1f}, 24}, {3.5f, 4.5f, 1902, {0.2f}, 12}});
  EXPECT_EQ(0.2f, r.g.value(1, 13));
}

TEST(readgrid_store, crlf_line_ends_and_tabs) {
  read_result r = read("1.5 2.5\r\n 1901\t  12.5\r\n 1902  1.0\r\n");
  // The tab brings " 1901" to column 8 before the columns are counted.
  expect_cells(r.g, {{1.5f, 2.5f, 1901, {0.1f, 2.5f}, 24}});
  EXPECT_EQ(1.0f, r.g.value(1, 13));
}

TEST(readgrid_store, a_misprint_in_a_row_ends_the_cell) {
  // A point in the year field: the row becomes a cell of its own.
  read_result r = read("1.5 2.5\n" + row1901 + " 19.2  12.5\n" + row1902);
  expect_cells(r.g, {{1.5f, 2.5f, 1901, {-4.8f}, 12}, {19.2f, 12.5f, 1902, {0.2f}, 12}});
  // A letter: the line cannot be a header line either.
  read_result bad = read("1.5 2.5\n" + row1901 + " 19O2  12.5\n");
  ASSERT_TRUE(bad.phase.end.has_value());
  EXPECT_TRUE(bad.phase.end->fatal);
  EXPECT_EQ(err_numeric, bad.phase.end->code);
  EXPECT_EQ(21, bad.phase.end->unit);
  EXPECT_EQ(stmt_kind::read, bad.phase.end->stmt);
}

TEST(readgrid_store, na_headers_and_repeated_coordinates_are_kept) {
  read_result r = read("NA NA\n" + row1901 + "1.5 2.5\n" + row1901 + "1.5 2.5\n" + row1902);
  ASSERT_EQ(3, r.g.ncells);
  EXPECT_TRUE(std::isnan(r.g.lon[0]));
  EXPECT_TRUE(std::isnan(r.g.lat[0]));
  EXPECT_EQ(1901, r.g.firstyear[0]);
  EXPECT_EQ(1.5f, r.g.lon[2]);
  EXPECT_EQ(1902, r.g.firstyear[2]);
}

TEST(readgrid_store, second_preset_and_the_precipitation_summary) {
  read_result r = read("-179.75 89.75\n 1901    12.34   -5.5     100\n",
                       "(i5,12f9.2)", variable::precipitation);
  expect_cells(r.g, {{-179.75f, 89.75f, 1901, {12.34f, -5.5f, 1.0f}, 12}});
  EXPECT_EQ("\n    File : grid.txt                                \n"
            "    Successfully read.\n"
            "    Number of grid cells =        1\n"
            "\n",
            r.phase.out);
}

TEST(readgrid_store, 150_rows_fill_1800_months_a_151st_ends_the_run) {
  std::string rows;
  for (int y = 0; y < 150; ++y)
    rows.append(" ").append(std::to_string(1901 + y)).append(69, ' ').append("1.5\n");
  read_result full = read("1.5 2.5\n" + rows);
  EXPECT_FALSE(full.phase.end.has_value());
  ASSERT_EQ(1, full.g.ncells);
  EXPECT_EQ(1800, full.g.nmonths[0]);
  EXPECT_EQ(1.5f, full.g.value(1, 1800));

  read_result over = read("1.5 2.5\n" + rows + row1901);
  ASSERT_TRUE(over.phase.end.has_value());
  EXPECT_FALSE(over.phase.end->fatal);
  EXPECT_EQ(1, over.phase.end->status);
  EXPECT_NE(std::string::npos, over.phase.out.find("CELL SIZE EXCEEDED"));
}

TEST(readgrid_store, an_untranslatable_row_format_ends_the_run_at_the_first_row) {
  read_result r = read("1.5 2.5\n" + row1901, "(1x,i4,12f6.1");
  ASSERT_TRUE(r.phase.end.has_value());
  EXPECT_TRUE(r.phase.end->fatal);
  EXPECT_EQ(err_parens, r.phase.end->code);
  EXPECT_EQ(21, r.phase.end->unit);
  EXPECT_EQ("", r.phase.out);
  // Without a cell no row is read.
  read_result none = read("\n", "");
  EXPECT_FALSE(none.phase.end.has_value());
  EXPECT_EQ(0, none.g.ncells);
}

#if defined(__SANITIZE_ADDRESS__)
#define TARNOVEX_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TARNOVEX_ASAN 1
#endif
#endif

// Under a limit on the address space the store takes a smaller room: the
// cells that fit are held, and the first that does not ends the run with
// the fatal report of the grid read, not with a crash.
TEST(readgrid_store, a_limited_address_space_holds_what_fits_then_reports) {
#ifdef TARNOVEX_ASAN
  GTEST_SKIP() << "the address sanitizer needs more address space than the limit leaves";
#else
  // 1500 cells of 150 years: more than the room left under the limit holds.
  std::string cell = "0.5 1.5\n";
  for (int y = 0; y < 150; ++y) cell += row1901;
  const std::string path = scratch_path("big");
  {
    std::string text;
    for (int c = 0; c < 1500; ++c) text += cell;
    write_text(path, text);
  }
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    long pages = 0;
    if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
      std::fclose(f);
    }
    if (pages == 0) _exit(3);
    const rlim_t have = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
    const rlimit lim{have + (8u << 20), have + (8u << 20)};
    if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(3);
    read_result r;
    read_path(path, r, "(1x,i4,12f6.1)");
    if (!r.phase.end) _exit(1);
    const run_end& e = *r.phase.end;
    const bool report = e.fatal && e.code == err_alloc && e.stmt == stmt_kind::read && e.unit == 21;
    const std::int32_t held = r.g.ncells;
    const bool kept = held > 100 && held < 1500 && r.g.value(held, maxmonths) == -1.1f;
    _exit(report && kept ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  std::remove(path.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
#endif
}
