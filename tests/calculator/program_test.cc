// Runs the built spei program as Tarnovex does and checks what it leaves behind.

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// A file that cannot be opened gives the same empty text as an empty file; only files() or
// exists() tells the two apart.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The temporary stream is closed at the end of the statement, so the text is in the file before a
// program started next reads it. Earlier content is replaced.
void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A final newline adds no empty line, and empty text gives no lines, so the size can be compared
// directly with the number of lines expected.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// A station file as Tarnovex writes it: `years` of months from 1901-01.
std::string station_text(int years, int start_year = 1901) {
  char line[64];
  std::snprintf(line, sizeof line, "ppt_tmp\n  43.25\n%4d;01\n12\n", start_year);
  std::string text = line;
  // A fixed recurrence in unsigned arithmetic, where overflow wraps by definition, gives the same
  // rain in every run. The upper bits are reduced to 0 to 1499 tenths, so p lies between 5.0 and
  // 154.9.
  unsigned state = 12345;
  for (int t = 0; t < years * 12; ++t) {
    state = state * 1103515245u + 12345u;
    const double p = 5.0 + (state >> 16) % 1500 / 10.0;
    // The factor changes sign at mid-year, which makes the year symmetric: -4 in the first and
    // last month, about 6.9 in the sixth and seventh.
    const double temp = 8.0 + 12.0 * ((t % 12) - 5.5) / 5.5 * ((t % 12) < 6 ? 1 : -1);
    std::snprintf(line, sizeof line, " %-.6g;%-.6g", p, temp);
    std::string l = line;
    // Pads each month line with blanks to 31 characters, 32 with the newline.
    l.resize(31, ' ');
    text += l + "\n";
  }
  return text;
}

// Gives each test a new directory of its own, so files() can be compared with an exact set of
// names and tests cannot see each other's files.
class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/spei_program_test.XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(pattern));
    dir_ = pattern;
    in_ = dir_ + "/tovk.in____1";
    out_ = dir_ + "/tovk.out____1";
  }
  void TearDown() override {
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  // Runs spei with `args` (already quoted as needed) and returns its exit status.
  int run(const std::string& args) {
    // SPEI_PATH has to be a string literal, as it is joined to its neighbours at compile time. The
    // shell splits args, which lets a test pass an empty argument as '' but means paths with
    // blanks need quotes.
    const std::string command = "'" SPEI_PATH "' " + args + " >'" + dir_ + "/stdout' 2>'" +
                                dir_ + "/stderr'";
    const int status = std::system(command.c_str());
    // Both streams are read and then removed, so files() shows only what the program itself left
    // behind.
    stdout_ = read_file(dir_ + "/stdout");
    stderr_ = read_file(dir_ + "/stderr");
    ::unlink((dir_ + "/stdout").c_str());
    ::unlink((dir_ + "/stderr").c_str());
    // The value -1 marks a shell that did not end by exiting, so it cannot be taken for status 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // A sorted set makes the comparison independent of the order in which readdir returns the names.
  std::set<std::string> files() const {
    std::set<std::string> names;
    DIR* d = ::opendir(dir_.c_str());
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.insert(name);
    }
    ::closedir(d);
    return names;
  }

  std::string dir_, in_, out_, stdout_, stderr_;
};

TEST_F(Program, WritesTheOutputAndNothingElse) {
  std::string text = station_text(30);
  // Month 14 (February 1902): temperature missing.
  const std::size_t at = [&] {
    std::size_t pos = 0;
    // Skips the 4 head lines and 13 months, which leaves pos at the start of the line for t = 13.
    for (int i = 0; i < 4 + 13; ++i) pos = text.find('\n', pos) + 1;
    return pos;
  }();
  // The newline is outside the replaced range, so the record still has 360 months.
  text.replace(at, text.find('\n', at) - at, " 1.000000E+01;NaN");
  write_file(in_, text);
  // An output left from before must be replaced as a whole, not appended to.
  write_file(out_, "stale\n");

  ASSERT_EQ(0, run("3 '" + in_ + "' '" + out_ + "'")) << stderr_;
  EXPECT_EQ("", stdout_);
  EXPECT_EQ("", stderr_);
  EXPECT_EQ((std::set<std::string>{"tovk.in____1", "tovk.out____1"}), files());

  const std::vector<std::string> lines = lines_of(read_file(out_));
  ASSERT_EQ(4u + 360u, lines.size());
  EXPECT_EQ("SPEI scale 3 ppt_tmp", lines[0]);
  EXPECT_EQ("latitude 43.25", lines[1]);
  EXPECT_EQ("1901;01", lines[2]);
  EXPECT_EQ("spei pet balance", lines[3]);
  EXPECT_EQ("NA 0.000000 ", lines[4].substr(0, 12));  // January at -5 °C: no PET
  EXPECT_EQ("NA ", lines[5].substr(0, 3));
  // At scale 3 the third month, t = 2, is the first with a full window.
  EXPECT_NE('N', lines[6][0]);
  EXPECT_EQ("NA NA NA", lines[4 + 13]);
  // The missing month lies in the windows ending at t = 13, 14 and 15.
  for (int t = 13; t < 16; ++t) EXPECT_EQ("NA ", lines[4 + t].substr(0, 3)) << t;
  for (std::size_t i = 4; i < lines.size(); ++i) {
    double index = 0.0, pet = 0.0, balance = 0.0;
    if (lines[i] == "NA NA NA") continue;
    const bool has_index = lines[i][0] != 'N';
    // A line without an index has only two numbers to convert, so 1 is added to make both forms
    // give 3. A failed read gives at most 2 and is caught below.
    const int read = has_index ? std::sscanf(lines[i].c_str(), "%lf %lf %lf", &index, &pet, &balance)
                               : std::sscanf(lines[i].c_str(), "NA %lf %lf", &pet, &balance) + 1;
    ASSERT_EQ(3, read) << lines[i];
    EXPECT_LE(std::abs(index), 3.09) << lines[i];
    EXPECT_GE(pet, 0.0) << lines[i];
  }
}

// A record with no months is not an error: the program writes the head alone and exits with 0. The
// year keeps its width of four, while the blanks before the latitude are dropped.
TEST_F(Program, HeadForYearZeroAndACellWithoutMonths) {
  write_file(in_, "cell 7\n -89.75\n   0;01\n12\n");
  ASSERT_EQ(0, run("12 " + in_ + " " + out_)) << stderr_;
  EXPECT_EQ("SPEI scale 12 cell 7\nlatitude -89.75\n   0;01\nspei pet balance\n", read_file(out_));
  EXPECT_EQ("", stdout_);
  EXPECT_EQ("", stderr_);
}

// Two years give two values per calendar month, too few for a fit. The run still succeeds, and a
// single line on stderr names the input file and all twelve months.
TEST_F(Program, ShortRecordSaysOnceWhichMonthsHaveNoIndex) {
  write_file(in_, station_text(2));
  ASSERT_EQ(0, run("1 " + in_ + " " + out_));
  EXPECT_EQ("", stdout_);
  const std::vector<std::string> err = lines_of(stderr_);
  ASSERT_EQ(1u, err.size()) << stderr_;
  EXPECT_NE(std::string::npos, err[0].find(in_)) << err[0];
  EXPECT_NE(std::string::npos, err[0].find("1 2 3 4 5 6 7 8 9 10 11 12")) << err[0];
  const std::vector<std::string> lines = lines_of(read_file(out_));
  ASSERT_EQ(4u + 24u, lines.size());
  for (std::size_t i = 4; i < lines.size(); ++i) EXPECT_EQ("NA ", lines[i].substr(0, 3));
}

TEST_F(Program, Help) {
  EXPECT_EQ(0, run("--help"));
  EXPECT_NE(std::string::npos, stdout_.find("usage: spei SCALE INFILE OUTFILE"));
  EXPECT_NE(std::string::npos, stdout_.find("log-logistic"));
  EXPECT_EQ("", stderr_);
}

TEST_F(Program, ErrorsLeaveNoOutput) {
  write_file(dir_ + "/good", station_text(5));
  std::string bad = station_text(1);
  // The head and one year fill 16 lines, and the added line has no semicolon between its values.
  bad += " 12.3 4.5\n";  // line 17
  write_file(dir_ + "/bad", bad);
  write_file(dir_ + "/monthly6", "x\n10.0\n1901;01\n6\n");
  const std::string good = "'" + dir_ + "/good'";
  const std::string out = "'" + out_ + "'";

  struct row {
    std::string args;
    std::string in_message;  // the stderr line must contain this
  };
  const row rows[] = {
      {"", "usage"},
      {"3 " + good, "usage"},
      {"3 " + good + " " + out + " extra", "usage"},
      {"0 " + good + " " + out, "scale"},
      {"1201 " + good + " " + out, "scale"},
      {"3.5 " + good + " " + out, "scale"},
      {"-3 " + good + " " + out, "scale"},
      {"x " + good + " " + out, "scale"},
      {"'' " + good + " " + out, "scale"},
      {"3 '" + dir_ + "/absent' " + out, dir_ + "/absent"},
      {"3 '" + dir_ + "' " + out, dir_},
      {"3 '" + dir_ + "/bad' " + out, dir_ + "/bad:17:"},
      {"3 '" + dir_ + "/monthly6' " + out, dir_ + "/monthly6:4:"},
      {"3 " + good + " '" + dir_ + "/no/such/dir/out'", dir_ + "/no/such/dir/out"},
  };
  for (const row& r : rows) {
    EXPECT_NE(0, run(r.args)) << r.args;
    EXPECT_EQ("", stdout_) << r.args;
    const std::vector<std::string> err = lines_of(stderr_);
    ASSERT_EQ(1u, err.size()) << r.args << "\n" << stderr_;
    EXPECT_NE(std::string::npos, err[0].find(r.in_message)) << r.args << "\n" << err[0];
    EXPECT_FALSE(exists(out_)) << r.args;
    // The set is checked after every row, so a temporary file left by one failing run shows up at
    // that row.
    EXPECT_EQ((std::set<std::string>{"good", "bad", "monthly6"}), files()) << r.args;
  }
}

}  // namespace

namespace {

// On an error the program removes only its own temporary file: whatever is
// named as the output, a station file given in the wrong place among them,
// stays as it was.
TEST_F(Program, ErrorsLeaveTheFileNamedAsOutputAlone) {
  const std::string station = station_text(5);
  write_file(dir_ + "/good", station);
  write_file(dir_ + "/bad", station_text(1) + " 12.3 4.5\n");
  const std::string good = "'" + dir_ + "/good'";
  // A name the system takes, but with no room left for the temporary suffix.
  const std::string longest = dir_ + "/" + std::string(250, 'o');
  struct row {
    std::string args;
    std::string out;
  };
  const row rows[] = {
      {"3 '" + dir_ + "/result.txt' '" + dir_ + "/station.txt'", dir_ + "/station.txt"},
      {"x '" + dir_ + "/a' '" + dir_ + "/b'", dir_ + "/b"},
      {"0 " + good + " '" + out_ + "'", out_},
      {"3 '" + dir_ + "/bad' '" + out_ + "'", out_},
      {"3 " + good + " '" + longest + "'", longest},
      {"3 '" + dir_ + "/bad' '" + dir_ + "/bad'", dir_ + "/bad"},
  };
  for (const row& r : rows) {
    // In the last row the faulty file is both input and output. It must keep its own text, because
    // a good station written over it would let the run succeed.
    const std::string before = r.out == dir_ + "/bad" ? read_file(r.out) : station;
    write_file(r.out, before);
    // Taken after the output file is written, so the names include it and any addition or loss
    // during the run shows.
    const std::set<std::string> names = files();
    EXPECT_NE(0, run(r.args)) << r.args;
    EXPECT_EQ(1u, lines_of(stderr_).size()) << r.args << "\n" << stderr_;
    EXPECT_EQ(before, read_file(r.out)) << r.args;
    EXPECT_EQ(names, files()) << r.args;
    // Removes this row's output so the next row starts from good and bad alone; bad itself stays,
    // being one of the shared inputs.
    if (r.out != dir_ + "/bad") ::unlink(r.out.c_str());
  }
}

}  // namespace
