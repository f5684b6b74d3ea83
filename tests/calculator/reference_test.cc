// spei with a reference period, run as a program on the nClimDiv stations.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The path is cut at the last "/tests/", so "/src/x/tests/calculator/reference_test.cc" gives
// "/src/x/data/". This needs __FILE__ to hold a directory ahead of "tests": with no match, substr
// would keep the whole file name.
const std::string data_dir = [] {
  std::string here = __FILE__;
  return here.substr(0, here.rfind("/tests/")) + "/data/";
}();

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The text is kept so that the program reads the digits just as the grid has them. Entry t of tmp
// and of pre is the same month, counted from January of first_year; a first_year of 0 means no row
// has been read yet.
struct cell {
  double lat = 0;
  int first_year = 0;
  std::vector<std::string> tmp, pre;  // the twelve fields of each row, as text
};

// The casewise grid, "(1x,i4,12f6.1)" rows under "LON LAT" header lines.
void read_grid(const std::string& path, std::vector<cell>& cells, bool precip) {
  std::ifstream in(path);
  std::string line;
  std::size_t k = 0;
  bool first = true;
  while (std::getline(in, line)) {
    // A row has a blank and the year in columns 0 to 4, and its first f6.1 field puts the point at
    // column 9. A line with no point gives npos, which is not below 5 either.
    if (line.find('.') < 5) {  // a header line: its point falls in the year field
      // The first header keeps k at 0, and each later one moves on by one. Reading the second file
      // starts again at 0 and fills the cells the first one made, so both files must list their
      // points in the same order.
      if (!first) ++k;
      first = false;
      if (cells.size() <= k) cells.emplace_back();
      // Reading starts at the first blank, which atof skips, so the longitude has to begin in
      // column 0 for the latitude to be found.
      cells[k].lat = std::atof(line.substr(line.find(' ')).c_str());
      continue;
    }
    if (cells[k].first_year == 0) cells[k].first_year = std::atoi(line.substr(1, 4).c_str());
    // Month m takes six columns from 5 + 6m: January is 5 to 10, December 71 to 76.
    for (int m = 0; m < 12; ++m)
      (precip ? cells[k].pre : cells[k].tmp).push_back(line.substr(5 + 6 * m, 6));
  }
}

std::string station_file(const cell& c) {
  // Four head lines come first: name, latitude, start as year;month, and 12. Then each month is
  // written with precipitation before temperature. The loop runs over tmp, so pre must be at least
  // as long.
  std::string text =
      "ppt_tmp\n" + std::to_string(c.lat) + "\n" + std::to_string(c.first_year) + ";01\n12\n";
  for (std::size_t t = 0; t < c.tmp.size(); ++t) text += c.pre[t] + ";" + c.tmp[t] + "\n";
  return text;
}

class Reference : public ::testing::Test {
 protected:
  // Runs once for the suite; the tests then just read cells_. They use stations by index up to 7,
  // so the grids must hold at least eight.
  static void SetUpTestSuite() {
    read_grid(data_dir + "nclimdiv.tmp.txt", cells_, false);
    read_grid(data_dir + "nclimdiv.pre.txt", cells_, true);
  }
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so the pattern must be a writable array and not
    // a pointer to a literal.
    char pattern[] = "/tmp/spei_reference_test.XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(pattern));
    dir_ = pattern;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  // Runs `env spei args` on station file k; the exit status, stderr_ and the
  // output's text.
  int run(std::size_t k, const std::string& env, const std::string& args, std::string& output) {
    const std::string in = dir_ + "/tovk.in____1", out = dir_ + "/tovk.out____1";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the program opens it. The old output is then removed, so that a file found after
    // the run was made by that run.
    std::ofstream(in) << station_file(cells_[k]);
    ::unlink(out.c_str());
    // The variables in env hold for this one command. args is left unquoted so that the shell
    // splits it: "--reference 1961:1990 3" becomes three arguments.
    const std::string command = "env " + env + " '" SPEI_PATH "' " + args + " '" + in + "' '" +
                                out + "' 2>'" + dir_ + "/stderr'";
    const int status = std::system(command.c_str());
    stderr_ = read_file(dir_ + "/stderr");
    // The marker tells a run that made no file from one that made an empty file.
    output = ::access(out.c_str(), F_OK) == 0 ? read_file(out) : "(none)";
    // -1 stands for a command that did not exit normally; no test expects that status.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  static std::vector<cell> cells_;
  std::string dir_, stderr_;
};

std::vector<cell> Reference::cells_;

// The index of each month line of an output; NaN for NA.
std::vector<double> index_of(const std::string& output) {
  std::vector<double> v;
  std::istringstream in(output);
  std::string line;
  // The four head lines are skipped, so that element 0 is the first month of the record.
  for (int i = 0; i < 4; ++i) std::getline(in, line);
  while (std::getline(in, line))
    v.push_back(line.rfind("NA ", 0) == 0 ? NAN : std::atof(line.c_str()));
  return v;
}

// Over 1961-1990, for each calendar month of each station, the mean and
// standard deviation of the index; the worst of them and their averages.
struct moments {
  double worst_mean = 0, worst_sd = 0, mean_of_means = 0, mean_of_sds = 0;
};

// Each series must start in January of first_year and reach December 1990, as the lookups are
// unchecked: from 1895, January 1961 is element 66 * 12 = 792. A NaN in the period is passed over
// by std::max but turns the two averages into NaN, and comparisons with those then fail.
moments over_1961_1990(const std::vector<std::vector<double>>& series, int first_year) {
  moments m;
  int n = 0;
  for (const auto& s : series) {
    for (int c = 0; c < 12; ++c) {
      double sum = 0, sq = 0;
      for (int y = 1961; y <= 1990; ++y) sum += s[(y - first_year) * 12 + c];
      const double mean = sum / 30;
      for (int y = 1961; y <= 1990; ++y) sq += std::pow(s[(y - first_year) * 12 + c] - mean, 2);
      // Division by 29, one less than the 30 years, gives the sample standard deviation.
      const double sd = std::sqrt(sq / 29);
      m.worst_mean = std::max(m.worst_mean, std::fabs(mean));
      m.worst_sd = std::max(m.worst_sd, std::fabs(sd - 1));
      m.mean_of_means += mean;
      m.mean_of_sds += sd;
      ++n;
    }
  }
  m.mean_of_means /= n;
  m.mean_of_sds /= n;
  return m;
}

TEST_F(Reference, StandardisesEachCalendarMonthOverThePeriod) {
  std::vector<std::vector<double>> with, without;
  // Every fourth station is enough here, as each one costs two runs of the program.
  for (std::size_t k = 0; k < cells_.size(); k += 4) {
    std::string out;
    ASSERT_EQ(0, run(k, "", "--reference 1961:1990 3", out)) << stderr_;
    with.push_back(index_of(out));
    ASSERT_EQ(0, run(k, "", "3", out)) << stderr_;
    without.push_back(index_of(out));
    ASSERT_EQ(with.back().size(), without.back().size());
    // 1895 to 2022 is 128 years. The length is asserted before over_1961_1990 indexes into the
    // series.
    ASSERT_EQ(128u * 12, with.back().size());
  }
  const moments ref = over_1961_1990(with, 1895), whole = over_1961_1990(without, 1895);
  EXPECT_LT(std::fabs(ref.mean_of_means), 0.01);
  EXPECT_LT(std::fabs(ref.mean_of_sds - 1), 0.05);
  EXPECT_LT(ref.worst_mean, 0.1);
  EXPECT_LT(ref.worst_sd, 0.3);
  // The whole record's fit is not standard over these years: the test sees the period.
  EXPECT_GT(whole.worst_mean, 2 * ref.worst_mean);
}

TEST_F(Reference, WholeRecordGivenEqualsNoOption) {
  std::string plain, whole, env, both;
  ASSERT_EQ(0, run(7, "", "12", plain)) << stderr_;
  ASSERT_EQ(0, run(7, "", "--reference 1895:2022 12", whole)) << stderr_;
  EXPECT_EQ(plain, whole);
  ASSERT_EQ(0, run(7, "", "--reference=1895:2022 12", whole)) << stderr_;
  EXPECT_EQ(plain, whole);

  std::string option;
  ASSERT_EQ(0, run(7, "", "--reference 1931:1960 12", option)) << stderr_;
  // The shorter period must change the output; otherwise an ignored setting would pass the
  // comparisons below. In the last run the environment names the whole record, so if it won, the
  // output would be plain and not option.
  EXPECT_NE(plain, option);
  ASSERT_EQ(0, run(7, "SPEI_REFERENCE=1931:1960", "12", env)) << stderr_;
  EXPECT_EQ(option, env);
  // The option wins over the environment.
  ASSERT_EQ(0, run(7, "SPEI_REFERENCE=1895:2022", "--reference 1931:1960 12", both)) << stderr_;
  EXPECT_EQ(option, both);
}

TEST_F(Reference, BadPeriodsAreRefusedWithOneLine) {
  struct bad {
    std::string env, args;
    int status;
    std::string message;
  };
  // Messages are matched as substrings, so "month(s) 1 2" also fits a longer list. With 1895:1897
  // at scale 3, January and February 1895 have no full window, which leaves them 2 values. A
  // malformed period exits with 2 as an option but with 1 from the environment.
  const std::vector<bad> cases = {
      {"", "--reference 1880:1930 3", 1,
       "reference period 1880:1930 lies outside the record's whole years 1895:2022"},
      {"", "--reference 2000:2023 3", 1,
       "reference period 2000:2023 lies outside the record's whole years 1895:2022"},
      {"", "--reference 1990:1961 3", 1, "--reference 1990:1961 is reversed"},
      {"SPEI_REFERENCE=1990:1961", "3", 1, "SPEI_REFERENCE 1990:1961 is reversed"},
      {"", "--reference 1961:1963 3", 1,
       "reference period 1961:1963 holds fewer than 4 defined values (as few as 3) for calendar "
       "month(s) 1 2 3 4 5 6 7 8 9 10 11 12"},
      {"", "--reference 1895:1897 3", 1,
       "reference period 1895:1897 holds fewer than 4 defined values (as few as 2) for calendar "
       "month(s) 1 2"},
      {"", "--reference 1961-1990 3", 2, "--reference '1961-1990' is not a period FIRST:LAST"},
      {"SPEI_REFERENCE=sixties", "3", 1, "SPEI_REFERENCE 'sixties' is not a period FIRST:LAST"},
      {"", "--reference 1961: 3", 2, "--reference '1961:' is not a period FIRST:LAST"},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(c.status, run(3, c.env, c.args, out)) << c.args;
    EXPECT_NE(std::string::npos, stderr_.find(c.message)) << c.args << ": " << stderr_;
    EXPECT_EQ(1, std::count(stderr_.begin(), stderr_.end(), '\n')) << stderr_;
    EXPECT_EQ("(none)", out) << c.args;
  }
}

}  // namespace
