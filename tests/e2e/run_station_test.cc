// Whole runs: the station files the calculator is given and its command lines.
#include <gtest/gtest.h>

#include "e2e/harness.h"
#include "e2e/run_support.h"

namespace {

// One run with twelve cell pairs checks the station files the calculator receives and the command
// lines that start it. The fake calculator keeps a copy of each station file and logs its
// arguments, and the test compares both after the run. work_name fills the run number to five
// characters with underscores: 1 gives ____1 and 12 gives ___12. The number may have at most five
// digits, or the unsigned pad length wraps.
std::string work_name(const std::string& stem, int n) {
  std::string digits = std::to_string(n);
  return stem + std::string(5 - digits.size(), '_') + digits;
}

}  // namespace

TEST(run_station, station_files_and_calculator_commands_of_twelve_runs) {
  // Precipitation and temperature of each month of cell 1.
  const std::vector<std::string> p1 = {"12.3", "45.6", "0.0", "102.3", "0.05", "0.05",
                                       "1.5",  "1.5",  "1.5", "1.5",   "1.5",  "1.5"};
  const std::vector<std::string> t1 = {"-5.2", "-3.4", "0.5", "12.0", "21.4", "0.05",
                                       "-1.5", "-1.5", "-1.5", "-1.5", "-1.5", "-1.5"};
  // The first three cells share a longitude, so only the latitude tells them apart.
  std::vector<grid_cell> tcells = {{"10.25", "43.25", 1901, t1},
                                   {"10.25", "5.5", 1950, year_of("1.0", 2)},
                                   {"10.25", "-89.75", 2001, year_of("2.0")}};
  std::vector<grid_cell> pcells = {{"10.25", "43.25", 1901, p1},
                                   {"10.250", "5.50", 1950, year_of("3.0", 3)},  // a year longer
                                   {"10.25", "-89.75", 2001, year_of("4.0")}};
  // Nine more pairs bring the run number past 9, where the padding in the file names changes from
  // four underscores to three.
  for (int c = 4; c <= 12; ++c) {
    // A point in columns 2 to 5 keeps the header line from reading as a row.
    tcells.push_back({"0.5", std::to_string(c) + ".0", 1901, year_of("5.0")});
    pcells.push_back({"0.5", std::to_string(c) + ".0", 1901, year_of("6.0")});
  }
  std::string dir = run_dir(tcells, pcells);
  for (int n = 1; n <= 12; ++n)
    write_file(dir + "/src." + work_name("tovk.out", n), output_text("1901 01", {}));

  run_result r = run_tarnovex(dir, answers("12"));
  ASSERT_EQ(0, r.status) << r.out << r.err;
  EXPECT_EQ("", r.err);

  // Each month line is filled to 31 characters: 17 + 14 for 12.3 and -5.2, 26 + 5 for the pair of
  // 0.05 values, which print with an exponent.
  EXPECT_EQ("ppt_tmp\n  43.25\n1901;01\n12\n"
            " 12.3000;-5.20000" + blanks(14) + "\n" +
            " 45.6000;-3.40000" + blanks(14) + "\n" +
            " 0.000000;0.500000" + blanks(13) + "\n" +
            " 102.300;12.0000" + blanks(15) + "\n" +
            " 5.000000E-02;21.4000" + blanks(10) + "\n" +
            " 5.000000E-02;5.000000E-02" + blanks(5) + "\n" +
            " 1.50000;-1.50000" + blanks(14) + "\n" + " 1.50000;-1.50000" + blanks(14) + "\n" +
            " 1.50000;-1.50000" + blanks(14) + "\n" + " 1.50000;-1.50000" + blanks(14) + "\n" +
            " 1.50000;-1.50000" + blanks(14) + "\n" + " 1.50000;-1.50000" + blanks(14) + "\n",
            read_file(dir + "/kept.tovk.in____1"));
  std::string second = "ppt_tmp\n   5.50\n1950;01\n12\n";
  // Temperature has 24 months and precipitation 36, so the lines stop at the 24 months both have.
  for (int m = 1; m <= 24; ++m) second += " 3.00000;1.00000" + blanks(15) + "\n";
  EXPECT_EQ(second, read_file(dir + "/kept.tovk.in____2"));
  std::string third = "ppt_tmp\n -89.75\n2001;01\n12\n";
  for (int m = 1; m <= 12; ++m) third += " 4.00000;2.00000" + blanks(15) + "\n";
  EXPECT_EQ(third, read_file(dir + "/kept.tovk.in____3"));

  std::vector<std::string> argv = split_lines(read_file(dir + "/spei.argv"));
  ASSERT_EQ(12u, argv.size());
  EXPECT_EQ("12 tovk.in____1 tovk.out____1", argv[0]);
  EXPECT_EQ("12 tovk.in____9 tovk.out____9", argv[8]);
  EXPECT_EQ("12 tovk.in___10 tovk.out___10", argv[9]);
  EXPECT_EQ("12 tovk.in___12 tovk.out___12", argv[11]);
  std::vector<std::string> shell = split_lines(read_file(dir + "/spei.shell"));
  ASSERT_EQ(12u, shell.size());
  // The arguments are already checked above; only the command text needs sh as the parent process.
  if (shell[0].rfind("sh|-c|", 0) != 0) GTEST_SKIP() << "the shell ran the calculator itself";
  EXPECT_EQ("sh|-c|./spei 12 tovk.in____1 tovk.out____1|", shell[0]);
  EXPECT_EQ("sh|-c|./spei 12 tovk.in____9 tovk.out____9|", shell[8]);
  EXPECT_EQ("sh|-c|./spei 12 tovk.in___10 tovk.out___10|", shell[9]);
  EXPECT_EQ("sh|-c|./spei 12 tovk.in___12 tovk.out___12|", shell[11]);
}
