// Whole runs: the result files, the console lines of the result phase, the
// shell commands and the work files.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "e2e/harness.h"
#include "e2e/run_support.h"

namespace {

// Each test fills a run directory with grid files and prepared calculator outputs, starts the
// whole program there and compares exit status, console text, result table, index and remaining
// files. The fake calculator copies src.<output name> to the output name, so the values in a table
// come from the text the test wrote. The prepared outputs must be in place before the run, because
// a run without one stops with status 1. Expected rows are a year and twelve ten-character fields,
// with m standing for a missing month.
const std::string m = " -9.999990";

const std::string example_header =
    "   -179.750     89.7500   SPEI  3 mo.  RFMT=(i4,12f10.6)" + blanks(25) + "\n";

const std::vector<std::string> example_values = {
    "0.5",   "-1.25", "0.75",   "1.0",  "-0.3", "NA",    "2.0",   "0.0",
    "0.125", "-0.875", "1.5",   "-0.0625", "0.25", "-0.5", "1.75", "-1.0",
    "0.375", "-0.125", "0.625", "-1.5", "0.875", "1.25"};

// The 22 values start in March 1901, so January and February are missing and 2 + 22 months fill
// two rows. NA prints the same missing field, here in the eighth month.
const std::string example_rows =
    "1901" + m + m + "  0.500000 -1.250000  0.750000  1.000000 -0.300000" + m +
    "  2.000000  0.000000  0.125000 -0.875000\n"
    "1902  1.500000 -0.062500  0.250000 -0.500000  1.750000 -1.000000  0.375000 "
    "-0.125000  0.625000 -1.500000  0.875000  1.250000\n";

const std::string no_partner =
    "\n >>> No Corresponding Precipitation data at this location <<<\n" + blanks(20) +
    "12.2500" + blanks(4) + "-45.7500\n";

// Returns the first executable match in the three directories. A path with a slash makes the
// wrapper's exec skip the PATH search, where the wrapper itself comes first.
std::string real_tool(const std::string& name) {
  for (const char* d : {"/usr/bin/", "/bin/", "/usr/local/bin/"}) {
    std::string p = d + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return name;
}

// A directory of wrappers for chmod, awk and rm that log the command text the
// shell was given (or their arguments) to `log`, then run the real tool.
std::string logging_tools(const std::string& log) {
  std::string dir = temp_dir();
  for (const char* name : {"chmod", "awk", "rm"}) {
    std::string path = dir + "/" + name;
    // With its NULs turned into bars, the parent's command line starts with sh|-c| while a shell
    // is the parent. If that shell replaced itself with the tool, the wrapper logs its own name
    // and arguments instead. Only chmod prints a marker, because awk's standard output is
    // redirected into tmp.spei and would carry the marker along.
    write_file(path,
               "#!/bin/sh\n"
               "if [ \"$(tr '\\000' '|' < /proc/$PPID/cmdline | cut -c1-6)\" = 'sh|-c|' ]; then\n"
               "  tr '\\000' '|' < /proc/$PPID/cmdline >> " + log + "\n"
               "else\n"
               "  printf '%s|' " + name + " \"$@\" >> " + log + "\n"
               "fi\n"
               "echo >> " + log + "\n" +
               (std::string(name) == "chmod" ? "echo '[chmod]'\n" : "") +
               "exec " + real_tool(name) + " \"$@\"\n");
    ::chmod(path.c_str(), 0755);
  }
  return dir;
}

}  // namespace

// The first and third temperature cells each pair with both precipitation cells and the second
// with none, so 2 + 0 + 2 = 4 runs need four prepared outputs.
TEST(run_results, blocks_and_cell_index_of_a_whole_run) {
  // Temperature cells: the worked example's cell; a cell without partner; a
  // cell matched by two precipitation cells.
  std::vector<grid_cell> tcells = {{"-179.75", "89.75", 1901, year_of("1.0", 2)},
                                   {"12.25", "-45.75", 1901, year_of("1.0")},
                                   {"-179.75", "89.75", 1901, year_of("2.0")}};
  // The second cell writes the same place with one more decimal, so pairing has to go by value,
  // not by text.
  std::vector<grid_cell> pcells = {{"-179.75", "89.75", 1901, year_of("5.0", 2)},
                                   {"-179.750", "89.750", 1901, year_of("6.0", 2)}};
  std::string dir = run_dir(tcells, pcells);
  write_file(dir + "/src.tovk.out____1", output_text("1901 03", example_values));
  // From November 2000 on, NA and Inf end that year and -Inf, nan and 1.5 open 2001. NA and nan
  // become the missing field, while the infinities print as INF and -INF.
  write_file(dir + "/src.tovk.out____2",
             output_text("2000 11", {"NA", "Inf", "-Inf", "nan", "1.5"}));
  // The third line gives the start and no values follow the fourth, so all twelve months of 1999
  // are missing.
  write_file(dir + "/src.tovk.out____3", "only\nfour\n1999 05\nlines\n");
  write_file(dir + "/src.tovk.out____4", output_text("1950 01", {"0.25"}));
  // It is far longer than the new table, so a file opened without truncation would show leftover #
  // characters.
  write_file(dir + "/SPEIgrid__3.TSF", std::string(200000, '#') + "\n");  // an earlier table
  write_file(dir + "/tovk.out____2", "stale output of an earlier run\n");

  run_result r = run_tarnovex(dir, answers("3"));
  ASSERT_EQ(0, r.status) << r.out << r.err;
  EXPECT_EQ("", r.err);

  // Runs 1 and 2 are the first temperature cell with each precipitation cell,
  // runs 3 and 4 the third temperature cell with each of them.
  EXPECT_EQ(example_header + example_rows +
                example_header +
                "2000" + m + m + m + m + m + m + m + m + m + m + m + "       INF\n" +
                "2001      -INF" + m + "  1.500000" + m + m + m + m + m + m + m + m + m + "\n" +
                example_header + "1999" + m + m + m + m + m + m + m + m + m + m + m + m + "\n" +
                example_header + "1950  0.250000" + m + m + m + m + m + m + m + m + m + m + m +
                "\n",
            read_file(dir + "/SPEIgrid__3.TSF"));
  EXPECT_EQ(" #Lon.\tLat\tVar\tRFMT\n" + example_header + example_header + example_header +
                example_header,
            read_file(dir + "/SPEIgrid__3.yx"));

  // Each station file holds its own precipitation cell's values.
  EXPECT_NE(std::string::npos, read_file(dir + "/kept.tovk.in____1").find(" 5.00000;1.00000"));
  EXPECT_NE(std::string::npos, read_file(dir + "/kept.tovk.in____2").find(" 6.00000;1.00000"));
  EXPECT_NE(std::string::npos, read_file(dir + "/kept.tovk.in____3").find(" 5.00000;2.00000"));
  EXPECT_NE(std::string::npos, read_file(dir + "/kept.tovk.in____4").find(" 6.00000;2.00000"));

  std::size_t at = r.out.find(no_partner);
  EXPECT_NE(std::string::npos, at) << r.out;
  // Each name is padded to 30 characters: 15 + 15 for the TSF name, 14 + 16 for the yx name.
  const std::string names = "\n New OUTPUT files created are : \n\n"
                            "    [1] SPEIgrid__3.TSF" + blanks(15) + "\n" +
                            "    [2] SPEIgrid__3.yx" + blanks(16) + "\n";
  std::size_t at_names = r.out.find(names);
  EXPECT_NE(std::string::npos, at_names) << r.out;
  EXPECT_LT(at, at_names);
  EXPECT_NE(std::string::npos, r.out.find("Number of Grid Cell processed are :        4\n"));

  // Every work file is gone.
  for (const std::string& name : list_dir(dir)) {
    // rfind with position 0 tests for a prefix, so the kept.tovk. and src.tovk. files do not count
    // as work files.
    EXPECT_NE(0u, name.rfind("tovk.", 0)) << name;
    EXPECT_NE("tmp.spei", name);
  }
}

// Tools and calculator write to separate logs, so the order between them is shown by other means:
// the kept station file and the rows that reached the table.
TEST(run_results, shell_commands_of_a_run_in_order) {
  std::vector<grid_cell> cells = {{"-179.75", "89.75", 1901, year_of("1.0", 2)}};
  std::string dir = run_dir(cells, cells);
  write_file(dir + "/src.tovk.out____1", output_text("1901 03", example_values));
  std::string log = dir + "/commands.log";
  std::string tools = logging_tools(log);
  const char* path = std::getenv("PATH");
  run_result r = run_tarnovex(dir, answers("3"), {"PATH=" + tools + ":" + (path ? path : "/usr/bin:/bin")});
  ASSERT_EQ(0, r.status) << r.out << r.err;

  std::vector<std::string> commands = split_lines(read_file(log));
  std::vector<std::string> spei = split_lines(read_file(dir + "/spei.shell"));
  // The command text can be seen only while sh stays the parent process. A shell that replaces
  // itself with the command leaves no text to compare.
  if (commands.empty() || commands[0].rfind("sh|-c|", 0) != 0 || spei.empty() ||
      spei[0].rfind("sh|-c|", 0) != 0)
    GTEST_SKIP() << "the shell ran the commands itself";
  // The work files are removed by their names, not through the shell.
  ASSERT_EQ(2u, commands.size()) << read_file(log);
  EXPECT_EQ("sh|-c|chmod +x spei|", commands[0]);
  EXPECT_EQ("sh|-c| awk 'NR==  28{print \"\"}1' tovk.out____1     > tmp.spei  |", commands[1]);
  ASSERT_EQ(1u, spei.size());
  EXPECT_EQ("sh|-c|./spei  3 tovk.in____1 tovk.out____1|", spei[0]);
  // The calculator runs between the preparation and the copy: it found the
  // station file and left its output, which the copy read.
  EXPECT_TRUE(file_exists(dir + "/kept.tovk.in____1"));
  EXPECT_NE(std::string::npos, read_file(dir + "/SPEIgrid__3.TSF").find(example_rows));

  // On the console the screen clears and listings all come before the
  // preparation command.
  std::size_t chmod_at = r.out.find("[chmod]\n");
  ASSERT_NE(std::string::npos, chmod_at) << r.out;
  EXPECT_EQ(std::string::npos, r.out.find("[clear]", chmod_at));
  EXPECT_EQ(std::string::npos, r.out.find("[ls]", chmod_at));
  EXPECT_EQ(0u, r.out.find("[clear]\n[ls]\n"));
}

// All three pairs exist, but only runs 1 and 3 have a prepared output. Neither the stale 0.75 nor
// run 3's values may reach the table, because the program stops at run 2.
TEST(run_results, missing_output_stops_with_status_1_even_over_a_stale_file) {
  // Run 1's output is prepared, run 2's calculator writes nothing; a file
  // under run 2's output name is left from an earlier run.
  std::vector<grid_cell> tcells = {{"1.5", "2.5", 1901, year_of("1.0")},
                                   {"3.5", "4.5", 1901, year_of("1.0")},
                                   {"5.5", "6.5", 1901, year_of("1.0")}};
  std::string dir = run_dir(tcells, tcells);
  write_file(dir + "/src.tovk.out____1", output_text("1901 01", {"0.5"}));
  write_file(dir + "/src.tovk.out____3", output_text("1901 01", {"0.5"}));
  write_file(dir + "/tovk.out____2", output_text("1901 01", {"0.75"}));

  run_result r = run_tarnovex(dir, answers("3"));
  EXPECT_EQ(1, r.status) << r.out << r.err;
  EXPECT_EQ("", r.err);
  const std::string warning =
      "\n ** Warning file tovk.out____2 not found\n"
      " This probably means the spei executable program\n"
      " is not in this directory. Find it and put it\n"
      " here and try again. Program Terminating\n";
  // Without this guard a shorter output would make the unsigned subtraction wrap and substr throw.
  ASSERT_GE(r.out.size(), warning.size());
  EXPECT_EQ(warning, r.out.substr(r.out.size() - warning.size()));
  const std::string header1 =
      "    1.50000     2.50000   SPEI  3 mo.  RFMT=(i4,12f10.6)" + blanks(25) + "\n";
  // The table ends with run 1, so the missing output is noticed before a header line for run 2 is
  // written.
  EXPECT_EQ(header1 + "1901  0.500000" + m + m + m + m + m + m + m + m + m + m + m + "\n",
            read_file(dir + "/SPEIgrid__3.TSF"));
  EXPECT_EQ(" #Lon.\tLat\tVar\tRFMT\n" + header1, read_file(dir + "/SPEIgrid__3.yx"));
  // No summary and no clean-up: the work files stay for a look.
  EXPECT_EQ(std::string::npos, r.out.find("Normal Termination"));
  EXPECT_TRUE(file_exists(dir + "/tovk.in____3"));
  EXPECT_TRUE(file_exists(dir + "/tovk.out____1"));
}

// A one-digit interval gets an extra underscore in place of the second digit, so both names have
// the same length and the same padding.
TEST(run_results, intervals_at_the_ends_of_one_to_ninety_nine_in_the_names) {
  struct row {
    std::string interval, tsf, yx;
  };
  const row rows[] = {{"1", "SPEIgrid__1.TSF", "SPEIgrid__1.yx"},
                      {"99", "SPEIgrid_99.TSF", "SPEIgrid_99.yx"}};
  for (const row& w : rows) {
    std::vector<grid_cell> cells = {{"1.5", "2.5", 1901, year_of("1.0")}};
    std::string dir = run_dir(cells, cells);
    write_file(dir + "/src.tovk.out____1", output_text("1901 01", {"0.5"}));
    run_result r = run_tarnovex(dir, answers(w.interval));
    ASSERT_EQ(0, r.status) << w.interval << r.out << r.err;
    EXPECT_NE(std::string::npos, r.out.find("    [1] " + w.tsf + blanks(15) + "\n"));
    EXPECT_NE(std::string::npos, r.out.find("    [2] " + w.yx + blanks(16) + "\n"));
    std::string yx = read_file(dir + "/" + w.yx);
    EXPECT_EQ(2u, split_lines(yx).size()) << w.interval;
    EXPECT_EQ(2u, split_lines(read_file(dir + "/" + w.tsf)).size()) << w.interval;
  }
}

// An output that exists but cannot be read gives status 255 and a report on stderr, where a
// missing one gives status 1 and a console warning.
TEST(run_results, unreadable_copies_end_with_the_fatal_report) {
  struct row {
    std::string output, message;
  };
  // The first case lacks the fourth line. In the second an empty file is copied, so the output
  // exists and the failure is one of reading. In the last, the bad second value keeps the row out
  // although 0.5 is valid.
  const row rows[] = {
      {"two\nlines\n1901 01\n", "? Attempt to read past end of file\n"},  // three lines
      {"", "? Attempt to read past end of file\n"},
      {output_text("19x1 01", {"0.5"}), "? Illegal character in numeric input\n"},
      {output_text("1901 01", {"0.5", "abc"}), "? Illegal character in numeric input\n"},
  };
  for (const row& w : rows) {
    SCOPED_TRACE(w.output);
    std::vector<grid_cell> cells = {{"1.5", "2.5", 1901, year_of("1.0")}};
    std::string dir = run_dir(cells, cells);
    write_file(dir + "/src.tovk.out____1", w.output);
    run_result r = run_tarnovex(dir, answers("3"));
    EXPECT_EQ(255, r.status) << r.out << r.err;
    std::vector<std::string> err = split_lines(r.err);
    ASSERT_EQ(3u, err.size()) << r.err;
    EXPECT_EQ(0u, err[0].rfind("? ", 0));
    EXPECT_EQ(w.message + "? READ(UNIT=21,...\n", err[1] + "\n" + err[2] + "\n");
    // The cell's header line stands in both files, without rows.
    const std::string header =
        "    1.50000     2.50000   SPEI  3 mo.  RFMT=(i4,12f10.6)" + blanks(25) + "\n";
    EXPECT_EQ(header, read_file(dir + "/SPEIgrid__3.TSF"));
    EXPECT_EQ(" #Lon.\tLat\tVar\tRFMT\n" + header, read_file(dir + "/SPEIgrid__3.yx"));
    EXPECT_TRUE(file_exists(dir + "/tmp.spei"));
    EXPECT_EQ(std::string::npos, r.out.find("Normal Termination"));
  }
}
