/*
 * Checks the step that gathers the runs' text outputs into one table of monthly values and an
 * index of headers. The run tables give a run its output name and header; copyresult takes a copy
 * of that output and sets the line count, readresult places the copy's values in the month buffer,
 * and writeresults does both for the runs in sequence and writes the two files. One result_state
 * passes through these calls, so the copy has to come before the read. Results are compared as
 * whole texts or bit patterns, and a run that ends early is seen as a thrown run_end.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "calc/runs.h"
#include "support/capture.h"
#include "results/files.h"
#include "records/format.h"
#include "results/reader.h"

namespace {

// The bits of about -9.9999905, which f10.6 prints as -9.999990.
const float missing = std::bit_cast<float>(0xC11FFFF6u);
const float inf = std::numeric_limits<float>::infinity();

std::string blanks(std::size_t n) { return std::string(n, ' '); }

// Run tables for runs 1..n with their output names and header records.
run_tables tables_for(std::int32_t n, float lon, float lat, std::int32_t interval) {
  units io;
  run_tables runs;
  // The counter is the member itself, since worknames and cellheader are handed no separate run
  // number. The loop leaves seqno at n + 1, so nruns has to be set on its own afterwards.
  for (runs.seqno = 1; runs.seqno <= n; ++runs.seqno) {
    worknames(io, runs);
    cellheader(lon, lat, interval, runs);
  }
  runs.nruns = n;
  return runs;
}

// The status of the run_end that `f` throws, or -1.
template <class F>
int end_status(F f) {
  // Only run_end is caught; another exception passes through and fails the test. A normal return
  // gives -1, which cannot be mistaken for the expected status 1.
  try {
    f();
  } catch (const run_end& e) {
    return e.status;
  }
  return -1;
}

std::string lines(std::int32_t n, const std::string& text) {
  std::string s;
  for (std::int32_t i = 0; i < n; ++i) s += text + "\n";
  return s;
}

// Four leading lines, the third with the start year and month, then 22 values. They take positions
// 3 to 24, and NA, the sixth value, leaves position 8 missing.
const std::string example_output =
    "SPEI\nany text\n1901 03\nmore\n"
    "0.5\n-1.25\n0.75\n1.0\n-0.3\nNA\n2.0\n0.0\n0.125\n-0.875\n1.5\n-0.0625\n"
    "0.25\n-0.5\n1.75\n-1.0\n0.375\n-0.125\n0.625\n-1.5\n0.875\n1.25\n";

}  // namespace

TEST(resultnames, interval_in_the_names_with_overflow_stars) {
  struct row {
    std::int32_t interval;
    const char* tsf;
    const char* yx;
  };
  // Both names are padded to 30 characters: 15 + 15 for .TSF and 14 + 16 for .yx. An interval too
  // wide for its place becomes stars, one for -3 and two for 100.
  const row rows[] = {
      {3, "SPEIgrid__3.TSF", "SPEIgrid__3.yx"},  {12, "SPEIgrid_12.TSF", "SPEIgrid_12.yx"},
      {24, "SPEIgrid_24.TSF", "SPEIgrid_24.yx"}, {0, "SPEIgrid__0.TSF", "SPEIgrid__0.yx"},
      {-3, "SPEIgrid__*.TSF", "SPEIgrid__*.yx"}, {100, "SPEIgrid_**.TSF", "SPEIgrid_**.yx"},
  };
  result_state res;
  for (const row& r : rows) {
    resultnames(r.interval, res);
    EXPECT_EQ(std::string(r.tsf) + blanks(15), res.tsfname.view()) << r.interval;
    EXPECT_EQ(std::string(r.yx) + blanks(16), res.yxname.view()) << r.interval;
  }
}

TEST(copycommand, fifty_seven_characters_then_nul) {
  text_field cmdline(400), name(13);
  // Longer text than nothing, so that any character surviving from an earlier command would show
  // in the comparison.
  cmdline.assign("leftover text of an earlier command");
  name.assign("tovk.out____1");
  copycommand(cmdline, name, 102);
  // The command takes 57 characters and NULs fill the other 343 of the 400. In awk this program
  // prints an empty line before record 102 and passes the records themselves on unchanged.
  EXPECT_EQ(" awk 'NR== 102{print \"\"}1' tovk.out____1     > tmp.spei  " +
                std::string(343, '\0'),
            cmdline.view());
  name.assign("tovk.out12345");
  // A four-digit number fills its place, so the blank seen before 102 is gone and the length stays
  // 57.
  copycommand(cmdline, name, 1802);
  EXPECT_EQ(" awk 'NR==1802{print \"\"}1' tovk.out12345     > tmp.spei  ",
            cmdline.view().substr(0, 57));
}

TEST(readresult, outputs_read_into_the_month_buffer) {
  struct row {
    std::string name;
    std::string output;
    // Positions count months from January of startyear, so lastpos is startmonth - 1 plus the
    // number of values: 2 + 22 = 24. nyears is lastpos / 12 rounded up, 2 for 24 and 3 for 25.
    // linecount is the output's lines plus 2, 28 for 26 lines, but stops at 1802 for the outputs
    // of 1804 lines.
    std::int32_t startyear, startmonth, lastpos, nyears, linecount;
    std::map<int, float> values;  // position -> value; every other position is missing
  };
  std::map<int, float> example = {{3, 0.5f},     {4, -1.25f},  {5, 0.75f},   {6, 1.0f},
                                  {7, -0.3f},    {9, 2.0f},    {10, 0.0f},   {11, 0.125f},
                                  {12, -0.875f}, {13, 1.5f},   {14, -0.0625f}, {15, 0.25f},
                                  {16, -0.5f},   {17, 1.75f},  {18, -1.0f},  {19, 0.375f},
                                  {20, -0.125f}, {21, 0.625f}, {22, -1.5f},  {23, 0.875f},
                                  {24, 1.25f}};
  std::map<int, float> long_values;
  // Eighths are exact both as floats and in the six decimals of std::to_string, so the text reads
  // back to the same bits.
  for (int p = 1; p <= 1800; ++p) long_values[p] = static_cast<float>(p) / 8.0f;
  // Empty, blank and tab lines add to linecount but take no position: -Inf follows Inf directly,
  // at 16 after 15. A lone comma or slash does take a position and leaves it missing, so 2.5 lands
  // at 4. Of two values on a line only the first counts.
  const row rows[] = {
      {"example", example_output, 1901, 3, 24, 2, 28, example},
      {"23 values", example_output + "7.5\n", 1901, 3, 25, 3, 29,
       [&] {
         auto v = example;
         v[25] = 7.5f;
         return v;
       }()},
      {"four lines", "a\nb\n1901 01\nd\n", 1901, 1, 0, 0, 6, {}},
      {"start month 5", "a\nb\n2001 05\nd\n", 2001, 5, 4, 1, 6, {}},
      {"nan forms, infinity, empty line, second value",
       "a\nb\n1950 12\nd\nNA\nNaN\nnan\nInf\n\n-Inf\n0.5 0.7\n", 1950, 12, 17, 2, 13,
       {{15, inf}, {16, -inf}, {17, 0.5f}}},
      {"null values keep their month missing", "a\nb\n1950 01\nd\n1.5\n,\n/\n2.5\n", 1950, 1, 4,
       1, 10, {{1, 1.5f}, {4, 2.5f}}},
      {"blank and tab lines, start month in column 6 alone", "a\nb\n1950 3\nd\n   \n\t\n1.5\n", 1950, 3, 3,
       1, 9, {{3, 1.5f}}},
      {"last line without line feed", "a\nb\n1950 01\nd\n1.5\n2.5", 1950, 1, 2, 1, 8,
       {{1, 1.5f}, {2, 2.5f}}},
      {"empty output file", "", 0, 0, 0, 0, 2, {}},
      {"1800 values after 4 lines", "x\ny\n1901 01\nz\n" + [] {
         // Starting in January, 1800 values fill the buffer to its last position, exactly 150
         // years.
         std::string s;
         for (int p = 1; p <= 1800; ++p) s += std::to_string(p / 8.0) + "\n";
         return s;
       }(), 1901, 1, 1800, 150, 1802, long_values},
      {"1800 values, the last without line feed", "x\ny\n1901 01\nz\n" + [] {
         std::string s;
         for (int p = 1; p <= 1800; ++p) s += std::to_string(p / 8.0) + (p < 1800 ? "\n" : "");
         return s;
       }(), 1901, 1, 1800, 150, 1802, long_values},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    work_dir dir;
    units io;
    result_state res;
    run_tables runs = tables_for(1, 1.0f, 2.0f, 3);
    text_field cmdline(400);
    put_file("tovk.out____1", r.output);
    // A value found in no row, so a position that readresult fails to reset shows up as 42 instead
    // of missing.
    res.monthbuf.assign(1800, 42.0f);
    copyresult(io, cmdline, missing, runs, 1, res);
    EXPECT_EQ(r.linecount, res.linecount);
    // copyresult leaves no command text in the field.
    EXPECT_EQ(std::string(400, '\0'), cmdline.view());
    if (r.output.empty()) {
      // An empty copy: the first skip meets the end of the file.
      run_end fatal;
      try {
        readresult(io, runs.outnames[0], missing, res);
      } catch (const run_end& e) {
        fatal = e;
      }
      // Meeting the end of the file is a fatal end on unit 21 with status 255, distinct from the
      // status 1 of the reported errors.
      EXPECT_TRUE(fatal.fatal);
      EXPECT_EQ(255, fatal.status);
      EXPECT_EQ(21, fatal.unit);
      EXPECT_EQ(err_eof, fatal.code);
      continue;
    }
    readresult(io, runs.outnames[0], missing, res);
    EXPECT_EQ(r.startyear, res.startyear);
    EXPECT_EQ(r.startmonth, res.startmonth);
    EXPECT_EQ(r.lastpos, res.lastpos);
    EXPECT_EQ(r.nyears, res.nyears);
    for (int p = 1; p <= 1800; ++p) {
      auto it = r.values.find(p);
      float want = it == r.values.end() ? missing : it->second;
      // Comparing bits tells -0.0 from 0.0 and would let a NaN equal itself, neither of which a
      // float comparison does.
      ASSERT_EQ(std::bit_cast<std::uint32_t>(want),
                std::bit_cast<std::uint32_t>(res.monthbuf[static_cast<std::size_t>(p - 1)]))
          << "position " << p;
    }
    // Reading removes the copy and closes its unit, but the run's own output stays.
    EXPECT_FALSE(has_file("tmp.spei"));
    EXPECT_TRUE(has_file("tovk.out____1"));
    EXPECT_FALSE(io.u21.is_open());
  }
}

TEST(readresult, outputs_outside_the_month_buffer_end_the_run) {
  struct row {
    std::string output;
    std::string message;
  };
  // Starting in February, 1800 values would reach position 2 - 1 + 1800 = 1801, one past the
  // buffer. The same count from January still fits.
  std::string too_many = "a\nb\n1901 02\nd\n" + lines(1800, "0.25");
  const row rows[] = {
      {"a\nb\n1901 13\nd\n0.5\n",
       "\n ** Error file tovk.out____1 gives the start month 13, not 1 to 12\n"},
      {"a\nb\n1901 00\nd\n0.5\n",
       "\n ** Error file tovk.out____1 gives the start month 0, not 1 to 12\n"},
      {too_many, "\n ** Error file tovk.out____1 holds more values than fit into 1800 months\n"},
  };
  for (const row& r : rows) {
    work_dir dir;
    units io;
    result_state res;
    run_tables runs = tables_for(1, 1.0f, 2.0f, 3);
    text_field cmdline(400);
    put_file("tovk.out____1", r.output);
    stdout_capture cap;
    int status = end_status([&] {
      copyresult(io, cmdline, missing, runs, 1, res);
      readresult(io, runs.outnames[0], missing, res);
    });
    // Restored before the checks so that their failure messages are not captured too.
    cap.restore();
    EXPECT_EQ(1, status);
    EXPECT_EQ(r.message + " Program Terminating\n", cap.text());
  }
}

TEST(copyresult, a_missing_output_ends_the_run_with_status_1) {
  work_dir dir;
  units io;
  result_state res;
  run_tables runs = tables_for(1, 1.0f, 2.0f, 3);
  text_field cmdline(400);
  stdout_capture cap;
  // No output was put into the directory, so the copy itself ends the run.
  int status = end_status([&] { copyresult(io, cmdline, missing, runs, 1, res); });
  cap.restore();
  EXPECT_EQ(1, status);
  EXPECT_EQ(
      "\n ** Warning file tovk.out____1 not found\n"
      " This probably means the spei executable program\n"
      " is not in this directory. Find it and put it\n"
      " here and try again. Program Terminating\n",
      cap.text());
  EXPECT_FALSE(has_file("tmp.spei"));
}

namespace {

struct result_run {
  std::string console;
  std::string tsf;
  std::string yx;
  text_field readfmt{40};
};

result_run run_writeresults(const run_tables& runs, std::int32_t interval) {
  result_run r;
  units io;
  result_state res;
  text_field cmdline(400);
  // Differs from the format the table is written with, so the caller can see that writeresults
  // replaces it.
  r.readfmt.assign("(1x,i4,12f6.1)");
  stdout_capture cap;
  writeresults(io, cmdline, r.readfmt, interval, missing, runs, res);
  // writeresults leaves both units open. They are closed here before the files are read, so that
  // no buffered text is absent from the comparison.
  EXPECT_TRUE(io.u69.is_open() && io.u70.is_open());
  io.u69.close();
  io.u70.close();
  cap.restore();
  r.console = cap.text();
  r.tsf = file_text(res.tsfname.trimmed());
  r.yx = file_text(res.yxname.trimmed());
  return r;
}

// Belongs to longitude -179.75, latitude 89.75 and interval 3; tests using it must pass the same
// values to tables_for.
const std::string example_header =
    "   -179.750     89.7500   SPEI  3 mo.  RFMT=(i4,12f10.6)" + blanks(25) + "\n";

}  // namespace

TEST(writeresults, worked_example_blocks_in_sequence_order) {
  work_dir dir;
  run_tables runs = tables_for(3, -179.75f, 89.75f, 3);
  put_file("tovk.out____1", example_output);
  put_file("tovk.out____2", "a\nb\n1901 01\nd\n");  // no month: header lines only
  // Starting in December, the first value is the last month of 9999 and the others fall in the
  // next year, whose five digits overflow i4.
  put_file("tovk.out____3", "a\nb\n9999 12\nd\n1000000\nInf\n-Inf\n-0.0000004\n12.345678\n");
  put_file("SPEIgrid__3.TSF", std::string(100000, 'x'));  // longer than the new table
  result_run r = run_writeresults(runs, 3);
  EXPECT_EQ(
      "\n New OUTPUT files created are : \n\n"
      "    [1] SPEIgrid__3.TSF" + blanks(15) + "\n" +
      "    [2] SPEIgrid__3.yx" + blanks(16) + "\n",
      r.console);
  const std::string m = " -9.999990";
  // Run 2 adds only its header. In run 3, 1000000 overflows f10.6 into ten stars, -0.0000004
  // rounds to zero and loses its sign, and 12.345678 comes out as 12.345680, its value rounded to
  // seven significant digits.
  EXPECT_EQ(example_header +
                "1901" + m + m + "  0.500000 -1.250000  0.750000  1.000000 -0.300000" + m +
                "  2.000000  0.000000  0.125000 -0.875000\n"
                "1902  1.500000 -0.062500  0.250000 -0.500000  1.750000 -1.000000  0.375000 "
                "-0.125000  0.625000 -1.500000  0.875000  1.250000\n" +
                example_header + example_header +
                "9999" + m + m + m + m + m + m + m + m + m + m + m + "**********\n" +
                "****       INF      -INF  0.000000 12.345680" + m + m + m + m + m + m + m + m +
                "\n",
            r.tsf);
  // The index has a header for each of the three runs, including the one without months.
  EXPECT_EQ(" #Lon.\tLat\tVar\tRFMT\n" + example_header + example_header + example_header, r.yx);
  EXPECT_EQ("(i4,12f10.6)" + blanks(28), r.readfmt.view());
}

TEST(writeresults, no_run_leaves_both_files_replaced) {
  work_dir dir;
  // Old contents must vanish even when there is nothing to write: the table ends up empty and the
  // index keeps only its heading line.
  put_file("SPEIgrid_12.TSF", "an earlier run's table\n");
  put_file("SPEIgrid_12.yx", "an earlier run's index\n");
  run_tables runs;
  result_run r = run_writeresults(runs, 12);
  EXPECT_EQ("", r.tsf);
  EXPECT_EQ(" #Lon.\tLat\tVar\tRFMT\n", r.yx);
}

TEST(writeresults, a_missing_output_keeps_the_earlier_blocks) {
  work_dir dir;
  run_tables runs = tables_for(2, -179.75f, 89.75f, 3);
  // Only run 1 has an output, so writeresults writes its header and then ends at run 2.
  put_file("tovk.out____1", "a\nb\n1901 01\nd\n");
  result_state res;
  text_field cmdline(400), readfmt(40);
  int status;
  {
    units io;
    stdout_capture cap;
    status = end_status([&] { writeresults(io, cmdline, readfmt, 3, missing, runs, res); });
    // Closing puts the text written before the early end into the files, which are read below.
    io.close_all();
  }
  EXPECT_EQ(1, status);
  EXPECT_EQ(example_header, file_text("SPEIgrid__3.TSF"));
  EXPECT_EQ(" #Lon.\tLat\tVar\tRFMT\n" + example_header, file_text("SPEIgrid__3.yx"));
}

namespace {

// The table's rows built in place against the same rows written by the
// format, statement by statement, into memory and into a file: random
// months and every kind the table meets (the missing value, NaN and the
// infinities, both zeros, values that round to a signed zero, ties of the
// sixth place, 9.9999996 and values of two whole digits, too wide for the
// field), and years from -1 to 10000.
TEST(write_result_rows, rows_in_place_as_the_format_writes_them) {
  const float odd[] = {missing,     std::nanf(""), inf,         -inf,        0.0f,
                       -0.0f,       -4e-7f,        4e-7f,       5e-7f,       -5e-7f,
                       0.0000015f,  -0.0000025f,   9.9999996f,  -9.9999996f, 10.0f,
                       -10.0f,      99.999999f,    -12.345678f, 123.45f,     -1234567.0f,
                       1e30f,       3.09f,         -3.09f,      1e-30f,      0.1234565f};
  const format rowfmt = compile("(i4,12f10.6)");
  std::uint64_t seed = 3;
  auto next = [&](std::uint64_t n) {
    // A fixed seed and plain 64-bit wraparound give the same months on every run. The upper bits
    // are used because the low bits of such a generator repeat after short periods.
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return (seed >> 33) % n;
  };
  result_state res;
  // Twelve years from each start cross the changes of width: -1 to 0, 7 to 10, 99 to 100, 999 to
  // 1000, and 9990 to 10000, where i4 overflows.
  for (std::int32_t startyear : {-1, 0, 7, 99, 999, 1901, 9990, 10000}) {
    res.startyear = startyear;
    res.nyears = 12;
    for (std::size_t t = 0; t < 12 * 12; ++t) {
      const bool rare = next(4) == 0;
      // About a quarter of the months come from odd; the rest lie between -3.09 and 3.09 in steps
      // of a millionth, since next gives 0 to 6180000.
      res.monthbuf[t] = rare ? odd[next(std::size(odd))]
                             : static_cast<float>(static_cast<double>(next(6180001)) / 1e6 - 3.09);
    }
    std::string want;
    output_unit general(70);
    general.create_text(want);
    // The year is an integer for i4 and the twelve months are floats for f10.6, so the items must
    // stay in this order.
    value row[13] = {0, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    for (std::int32_t y = 0; y < res.nyears; ++y) {
      row[0] = value(startyear + y);
      for (std::size_t m = 0; m < 12; ++m) row[m + 1] = value(res.monthbuf[12 * y + m]);
      fmtwrite(general, rowfmt, row);
    }
    general.close();
    std::string in_memory;
    output_unit quick(70);
    quick.create_text(in_memory);
    write_result_rows(quick, rowfmt, res);
    quick.close();
    // The same expected text serves the memory and the file target, so the two ways of output are
    // also held equal to each other.
    EXPECT_EQ(want, in_memory) << startyear;
    work_dir dir;
    output_unit file(70);
    file.create("rows.txt");
    write_result_rows(file, rowfmt, res);
    file.close();
    EXPECT_EQ(want, file_text("rows.txt")) << startyear;
  }
}

}  // namespace
