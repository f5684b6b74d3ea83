/*
 * Checks the way from grid cells to calculator runs: work-file names, cell headers, station files,
 * the matching of temperature with precipitation cells, and the command line. Most tests compare
 * exact text, blanks included. Those that work with files on disk create a work_dir first, because
 * the work files have relative names and the log scripts append. run_matchcells drives the whole
 * phase with a shell script in place of the calculator, so its logs show which runs were made, in
 * which order and on what input. The last two tests tie the fast number and line paths to the
 * plain text rules.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "calc/match.h"
#include "calc/runs.h"
#include "calc/station.h"
#include "support/capture.h"
#include "records/listio.h"
#include "text/text.h"

namespace {

// An empty series is stored with first year 0 whatever year the caller gives, which is why the
// station file of such a cell is expected to start at "   0;01".
void add_cell(gridstore& g, float lon, float lat, std::int32_t firstyear,
              const std::vector<float>& months) {
  g.add_cell(lon, lat, months.empty() ? 0 : firstyear, months);
}

std::string blanks(std::size_t n) { return std::string(n, ' '); }

// Writes the station file of the pair (t, p) under the name tovk.in____1 and
// returns its bytes.
std::string station_bytes(const gridstore& tgrid, const gridstore& pgrid, std::int32_t t,
                          std::int32_t p) {
  // The separator between the two values of a month line is the text of `answer`, here a
  // semicolon. The pair numbers t and p are 1-based storage positions.
  units io;
  station_scratch scratch;
  text_field answer(1);
  answer.assign(";");
  text_field inname(12);
  inname.assign("tovk.in____1");
  stationfile(io, answer, tgrid, pgrid, t, p, inname, scratch);
  return file_text("tovk.in____1");
}

}  // namespace

// The number is laid right-aligned over five underscores, so 12 gives "tovk.in___12" and 12345
// leaves no underscore. Both names keep a fixed width, 12 and 13 characters.
TEST(worknames, names_carry_the_sequence_number_over_the_template) {
  struct row {
    std::int32_t n;
    const char* in;
    const char* out;
  };
  const row rows[] = {
      {1, "tovk.in____1", "tovk.out____1"},     {9, "tovk.in____9", "tovk.out____9"},
      {10, "tovk.in___10", "tovk.out___10"},    {12, "tovk.in___12", "tovk.out___12"},
      {123, "tovk.in__123", "tovk.out__123"},   {1234, "tovk.in_1234", "tovk.out_1234"},
      {12345, "tovk.in12345", "tovk.out12345"}, {20000, "tovk.in20000", "tovk.out20000"},
      {20001, "tovk.in20001", "tovk.out20001"}, {99999, "tovk.in99999", "tovk.out99999"},
  };
  units io;
  run_tables runs;
  for (const row& r : rows) {
    runs.seqno = r.n;
    worknames(io, runs);
    EXPECT_EQ(r.in, runs.inname.view()) << r.n;
    // The size is asserted before indexing, since the list has to grow to hold entry n - 1. The
    // jump from 20001 to 99999 also shows that growth keeps the earlier names.
    ASSERT_GE(runs.outnames.size(), static_cast<std::size_t>(r.n));
    EXPECT_EQ(r.out, runs.outnames[static_cast<std::size_t>(r.n - 1)].view()) << r.n;
  }
  // Entries of earlier runs stay as they were named.
  EXPECT_EQ("tovk.out____9", runs.outnames[8].view());
}

TEST(worknames, a_run_past_the_last_five_digit_name_stops_before_any_file) {
  work_dir dir;
  units io;
  run_tables runs;
  runs.seqno = maxruns + 1;
  stdout_capture cap;
  // Starts at a value that the expected status is not, so a call that returns without throwing
  // fails the test.
  int status = -1;
  try {
    worknames(io, runs);
  } catch (const run_end& e) {
    status = e.status;
  }
  // Standard output goes back to the console before the checks, so that their failure messages are
  // not swallowed by the capture.
  cap.restore();
  EXPECT_EQ(1, status);
  EXPECT_EQ(
      "\n ** More than 99999 matched cell pairs: no work-file name for run 100000\n"
      " Program Terminating\n",
      cap.text());
  // The number is refused before the name list is extended to hold it.
  EXPECT_TRUE(runs.outnames.size() <= static_cast<std::size_t>(maxruns));
}

TEST(cellheader, free_form_record_of_the_cell_and_interval) {
  struct row {
    float lon, lat;
    std::int32_t interval;
    std::string text;
  };
  // The third row covers the odd forms: 0.05 turns to exponent form, negative zero prints without
  // a sign, and the minus of -3 takes the column that is blank before 3 and 12.
  const row rows[] = {
      {-179.75f, 89.75f, 3, "  -179.750     89.7500   SPEI  3 mo.  RFMT=(i4,12f10.6)"},
      {12.25f, -45.75f, 12, "   12.2500    -45.7500   SPEI  12 mo.  RFMT=(i4,12f10.6)"},
      {0.05f, -0.0f, -3, "   5.000000E-02     0.000000   SPEI -3 mo.  RFMT=(i4,12f10.6)"},
  };
  run_tables runs;
  for (const row& r : rows) {
    // The run number stays 1, so each row overwrites the same header, blank-filled to 80 columns,
    // and the list keeps one entry.
    runs.seqno = 1;
    cellheader(r.lon, r.lat, r.interval, runs);
    ASSERT_EQ(1u, runs.headers.size());
    EXPECT_EQ(r.text + blanks(80 - r.text.size()), runs.headers[0].view());
  }
}

TEST(stationfile, head_lines_and_month_lines_exact) {
  work_dir dir;
  gridstore tgrid, pgrid;
  // Each month line puts precipitation first and temperature second, the reverse of the argument
  // order. The line is a blank plus 30 columns: " 12.3000;-5.20000" has 17 characters, so 14
  // blanks follow.
  add_cell(tgrid, 10.25f, 43.25f, 1901, {-5.2f, -3.4f, 0.5f, 12.0f, 21.4f, 0.05f, -0.001f});
  add_cell(pgrid, 10.25f, 43.25f, 1901, {12.3f, 45.6f, 0.0f, 102.3f, 0.05f, 0.05f, 1234567.0f});
  EXPECT_EQ(
      "ppt_tmp\n"
      "  43.25\n"
      "1901;01\n"
      "12\n"
      " 12.3000;-5.20000" + blanks(14) + "\n" +
      " 45.6000;-3.40000" + blanks(14) + "\n" +
      " 0.000000;0.500000" + blanks(13) + "\n" +
      " 102.300;12.0000" + blanks(15) + "\n" +
      " 5.000000E-02;21.4000" + blanks(10) + "\n" +
      // Both values in exponent form: the record is longer than the line
      // buffer, and neither value is lost.
      " 5.000000E-02;5.000000E-02" + blanks(5) + "\n" +
      " 1.234567E+06;-1.000000E-03" + blanks(4) + "\n",
      station_bytes(tgrid, pgrid, 1, 1));
}

// The temperature cell decides the start year and the number of months. Values pair by position,
// not by date: month 1 joins 7.0 and 1.0 although the cells start in 1800 and 1950, and the
// missing second precipitation value is written as zero.
TEST(stationfile, latitude_forms_short_partner_and_empty_series) {
  work_dir dir;
  gridstore tgrid, pgrid;
  add_cell(tgrid, 1.0f, -89.75f, 1950, {1.0f, 2.0f});
  add_cell(tgrid, 1.0f, 5.5f, 1950, {});
  add_cell(pgrid, 1.0f, -89.75f, 1800, {7.0f});  // one month short
  add_cell(pgrid, 1.0f, 5.5f, 1800, {7.0f});
  EXPECT_EQ("ppt_tmp\n -89.75\n1950;01\n12\n"
            " 7.00000;1.00000" + blanks(15) + "\n" +
            " 0.000000;2.00000" + blanks(14) + "\n",
            station_bytes(tgrid, pgrid, 1, 1));
  // With no temperature months the file ends after its four head lines, even though the
  // precipitation cell has a value.
  EXPECT_EQ("ppt_tmp\n   5.50\n   0;01\n12\n", station_bytes(tgrid, pgrid, 2, 2));
}

TEST(stationfile, an_existing_longer_file_is_replaced) {
  work_dir dir;
  // The old file is far longer than the new one, so any bytes left from it would show up behind
  // the month line.
  put_file("tovk.in____1", std::string(5000, 'x') + "\n");
  gridstore tgrid, pgrid;
  add_cell(tgrid, 1.0f, 2.0f, 2000, {3.0f});
  add_cell(pgrid, 1.0f, 2.0f, 2000, {4.0f});
  EXPECT_EQ("ppt_tmp\n   2.00\n2000;01\n12\n 4.00000;3.00000" + blanks(15) + "\n",
            station_bytes(tgrid, pgrid, 1, 1));
}

namespace {

// A calculator that logs its arguments and the station file it was given.
const char* logging_spei =
    "#!/bin/sh\n"
    "echo \"$*\" >> spei.log\n"
    "cat \"$2\" >> stations.log\n";

// What one matching phase left behind: the console text, the argument lines of the calculator
// runs, their station files joined in run order, and the run tables.
struct match_run {
  std::string console;
  std::string log;
  std::string stations;
  run_tables runs;
};

// The script writes no output file, and the phase is still expected to count its runs. Both logs
// are appended to, so a second call in the same directory adds to the first one's.
match_run run_matchcells(const gridstore& tgrid, const gridstore& pgrid,
                         std::int32_t interval = 3) {
  put_file("spei", logging_spei);  // not executable: the preparation makes it so
  match_run r;
  units io;
  text_field cmdline(400), answer(1);
  answer.assign("y");
  {
    stdout_capture cap;
    matchcells(io, cmdline, answer, tgrid, pgrid, interval, r.runs);
    cap.restore();
    r.console = cap.text();
  }
  // The answer goes in as "y" and must come out as the separator, which the station files of the
  // phase then use.
  EXPECT_EQ(";", answer.view());
  EXPECT_EQ(std::string(400, '\0'), cmdline.view());
  r.log = file_text("spei.log");
  r.stations = file_text("stations.log");
  return r;
}

// The nearest float above x. For 12.25 that is about 0.000001 more, too little to show in the six
// digits of the console message.
float next_up(float x) { return std::nextafter(x, std::numeric_limits<float>::infinity()); }

}  // namespace

// Temperature cells form the outer loop and precipitation cells the inner one, so t1 makes runs 1
// and 2 from its two partners and t5 makes run 3. Cells without a partner get a message, in
// storage order.
TEST(matchcells, pairs_by_exact_coordinates_in_storage_order) {
  work_dir dir;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  gridstore tgrid, pgrid;
  add_cell(tgrid, 10.25f, 0.0f, 1901, {1.0f});      // t1: matches p2 and p5 (-0.0)
  add_cell(tgrid, nan, 3.0f, 1901, {2.0f});         // t2: NaN matches nothing
  add_cell(tgrid, 12.25f, -45.75f, 1901, {3.0f});   // t3: only a neighbour bit away
  add_cell(tgrid, 7.0f, 8.0f, 1901, {4.0f});        // t4: p4, whose coordinates are swapped, is no partner
  add_cell(tgrid, 8.0f, 7.0f, 1901, {5.0f});        // t5: p4
  add_cell(pgrid, 10.25f, 1.0f, 1901, {91.0f});
  add_cell(pgrid, 10.25f, -0.0f, 1901, {92.0f});
  add_cell(pgrid, nan, 3.0f, 1901, {93.0f});
  add_cell(pgrid, 8.0f, 7.0f, 1901, {94.0f});
  add_cell(pgrid, 10.25f, 0.0f, 1901, {95.0f});
  add_cell(pgrid, 12.25f, next_up(-45.75f), 1901, {96.0f});
  add_cell(pgrid, next_up(12.25f), -45.75f, 1901, {97.0f});

  match_run r = run_matchcells(tgrid, pgrid);
  EXPECT_EQ(3, r.runs.nruns);
  EXPECT_EQ(
      "3 tovk.in____1 tovk.out____1\n"
      "3 tovk.in____2 tovk.out____2\n"
      "3 tovk.in____3 tovk.out____3\n",
      r.log);
  // Each run's station file holds its own precipitation cell's values.
  const std::string head0 = "ppt_tmp\n   0.00\n1901;01\n12\n";
  const std::string head7 = "ppt_tmp\n   7.00\n1901;01\n12\n";
  EXPECT_EQ(head0 + " 92.0000;1.00000" + blanks(15) + "\n" +
            head0 + " 95.0000;1.00000" + blanks(15) + "\n" +
            head7 + " 94.0000;5.00000" + blanks(15) + "\n",
            r.stations);
  const std::string header1 = "   10.2500     0.000000   SPEI  3 mo.  RFMT=(i4,12f10.6)";
  ASSERT_EQ(3u, r.runs.headers.size());
  EXPECT_EQ(header1 + blanks(80 - header1.size()), r.runs.headers[0].view());
  EXPECT_EQ(r.runs.headers[0].view(), r.runs.headers[1].view());
  const std::string message = "\n >>> No Corresponding Precipitation data at this location <<<\n";
  EXPECT_EQ(message + blanks(20) + "NaN" + blanks(5) + "3.00000\n" +
            message + blanks(20) + "12.2500" + blanks(4) + "-45.7500\n" +
            message + blanks(20) + "7.00000" + blanks(5) + "8.00000\n",
            r.console);
  // Unmatched cells use up no sequence number: the fifth temperature cell gets file 3.
  EXPECT_TRUE(has_file("tovk.in____3"));
  EXPECT_FALSE(has_file("tovk.in____4"));
}

TEST(matchcells, empty_grids_make_no_run) {
  work_dir dir;
  gridstore none, some;
  add_cell(some, 1.0f, 2.0f, 1901, {1.0f});
  match_run r = run_matchcells(none, some);
  EXPECT_EQ(0, r.runs.nruns);
  EXPECT_EQ("", r.console);
  EXPECT_EQ("", r.log);
  // The calculator is made executable even when there is nothing to run, so the preparation does
  // not depend on a match.
  EXPECT_TRUE(has_file("spei") && ::access("spei", X_OK) == 0);

  match_run q = run_matchcells(some, none);
  EXPECT_EQ(0, q.runs.nruns);
  EXPECT_EQ("\n >>> No Corresponding Precipitation data at this location <<<\n" + blanks(20) +
                "1.00000" + blanks(5) + "2.00000\n",
            q.console);
}

TEST(runspei, command_line_and_a_stale_output_removed_first) {
  work_dir dir;
  // The bar after each argument shows where it ends, so a blank left in the interval or in a name
  // would be seen. The log is overwritten by each run, so each row reads its own.
  put_file("spei", "#!/bin/sh\nprintf '%s|' \"$0\" \"$@\" > argv.log\n", true);
  units io;
  text_field cmdline(400);
  run_tables runs;
  struct row {
    std::int32_t interval, seqno;
    const char* argv;
  };
  const row rows[] = {
      {3, 1, "./spei|3|tovk.in____1|tovk.out____1|"},
      {12, 12, "./spei|12|tovk.in___12|tovk.out___12|"},
      {24, 9, "./spei|24|tovk.in____9|tovk.out____9|"},
      {-3, 10, "./spei|-3|tovk.in___10|tovk.out___10|"},
  };
  for (const row& r : rows) {
    runs.seqno = r.seqno;
    worknames(io, runs);
    const std::string out = runs.outnames[static_cast<std::size_t>(r.seqno - 1)].trimmed();
    // The script never creates this file, so its absence after the run proves that runspei removed
    // it. Otherwise a failed calculator could leave an older result to be read as new.
    put_file(out, "stale\n");
    runspei(io, cmdline, r.interval, runs);
    EXPECT_EQ(r.argv, file_text("argv.log"));
    EXPECT_FALSE(has_file(out)) << out;
    EXPECT_EQ(std::string(400, '\0'), cmdline.view());
  }
}

TEST(stationfile, the_memo_holds_the_longest_free_form_reals) {
  const float extremes[] = {-std::numeric_limits<float>::max(),
                            -std::numeric_limits<float>::min(),
                            -std::numeric_limits<float>::denorm_min(),
                            -1.2345678e-20f,
                            -std::numeric_limits<float>::infinity(),
                            std::numeric_limits<float>::quiet_NaN(),
                            -999999.9f};
  for (float x : extremes) {
    std::string text;
    real_text(x, text);
    std::string squeezed;
    for (char c : text)
      if (c != ' ') squeezed += c;
    // The text may fill the memo's array completely; no room for a terminator is asked for. A
    // negative value in exponent form such as -1.000000E-03 takes 13 characters.
    EXPECT_LE(squeezed.size(), sizeof(station_scratch::real_memo::text)) << text;
  }
}

// The month lines in memory, written in place, against the lines the
// complete rule makes of the same values: a blank, the squeezed free-form
// texts around the squeezed separator, cut or blank-filled to 30 columns,
// without CR. Tenths, values near them and any bits, with separators short,
// long and with a CR (those take the general record path).
TEST(stationfile, month_lines_as_the_complete_rule_makes_them) {
  std::vector<float> tas, pr;
  std::uint32_t state = 2026;
  for (int i = 0; i < 2 * maxmonths; ++i) {
    // Unsigned arithmetic wraps at 32 bits, and the fixed seed gives the same values in each run.
    // The first state is 91264577, which makes tenths 264532 and x 26453.2, the first
    // precipitation value.
    state = state * 1664525u + 1013904223u;
    const long tenths = static_cast<long>(state % 2000001) - 1000000;
    float x = static_cast<float>(static_cast<double>(tenths) / 10.0);
    if (i % 5 == 1) x = std::nextafter(x, 1e30f);
    // Any bit pattern may come up here, including NaN, infinities and denormals.
    if (i % 5 == 2) x = std::bit_cast<float>(state);
    if (i % 11 == 3) x = 0.0f;
    (i % 2 ? tas : pr).push_back(x);
  }
  gridstore tgrid, pgrid;
  add_cell(tgrid, 1.25f, -3.75f, 1901, tas);
  add_cell(pgrid, 1.25f, -3.75f, 1901, pr);
  auto squeezed = [](float x) {
    std::string t, s;
    // The expected text comes from the complete conversion, so a shortcut taken for tenths is
    // checked against an independent result.
    real_text_complete(x, t);
    for (char c : t)
      if (c != ' ') s += c;
    return s;
  };
  for (const char* separator : {";", " ; ", "::::::::::::::::", ":::::::::::::::::::", "\r;"}) {
    text_field answer(std::strlen(separator));
    // The field is exactly as long as the separator. Blanks inside it are squeezed out, so " ; "
    // must give the same lines as ";".
    answer.assign(separator);
    std::string sep;
    for (const char* c = separator; *c; ++c)
      if (*c != ' ') sep += *c;
    units io;
    station_scratch scratch;
    std::string text;
    io.u69.create_text(text);
    station_records(io.u69, answer, tgrid, pgrid, 1, 1, scratch);
    io.u69.close();
    std::string want;
    for (std::size_t m = 0; m < tas.size(); ++m) {
      std::string line(1, ' ');
      line.append(squeezed(pr[m])).append(sep).append(squeezed(tas[m]));
      // Cuts or fills to the leading blank plus 30 columns. The CR is dropped afterwards, so a
      // line with one ends up a column shorter instead of being refilled.
      line.resize(31, ' ');
      for (char c : line)
        if (c != '\r') want += c;
      want += '\n';
    }
    // Only the tail is compared, which leaves out whatever precedes the month lines. Without this
    // check the subtraction below could wrap around when the text is too short.
    ASSERT_GE(text.size(), want.size());
    EXPECT_EQ(want, text.substr(text.size() - want.size())) << separator;
  }
}
