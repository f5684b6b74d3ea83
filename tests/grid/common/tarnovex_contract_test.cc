// What tarnovex-grid takes from tarnovex (common/tarnovex_contract.h), held
// against the built tarnovex's real output.
#include "common/tarnovex_contract.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace tgrid {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct run_result {
  int status = -1;
  std::string transcript;
};

class TarnovexContract : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tarnovex_contract_XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The first `cells` cells of the Kansas grids into the run folder.
  void kansas(int cells) {
    for (const char* var : {"tmp", "pre"}) {
      std::ifstream in(std::string(TARNOVEX_SOURCE_DIR "/data/nclimdiv_ks.") + var + ".txt");
      std::ofstream out(dir_ / (std::string(var) + ".txt"));
      int seen = 0;
      for (std::string line; std::getline(in, line);) {
        if (line.find('.') < 6 || line[0] != ' ') ++seen;  // a header line "LON LAT"
        if (seen > cells) break;
        out << line << "\n";
      }
    }
  }

  // tarnovex in the folder with the dialogue answered: interval, then each
  // grid by the CRU-UEA preset or a typed format.
  run_result run(int interval, const std::string& tmp_source = "1\n",
                 const fs::path& spei = SPEI_BIN) {
    fs::copy_file(spei, dir_ / "spei", fs::copy_options::overwrite_existing);
    std::ofstream(dir_ / "answers.txt")
        << interval << "\ntmp.txt\n" << tmp_source << "0\npre.txt\n1\n0\n";
    const std::string cmd = "cd '" + dir_.string() + "' && TERM=dumb '" TARNOVEX_BIN
                            "' <answers.txt >transcript.txt 2>&1";
    run_result r;
    const int w = std::system(cmd.c_str());
    r.status = WIFEXITED(w) ? WEXITSTATUS(w) : -1;
    r.transcript = slurp(dir_ / "transcript.txt");
    return r;
  }

  fs::path dir_;
};

TEST_F(TarnovexContract, ResultNamesIndexHeadingAndProcessedCount) {
  kansas(2);
  for (int interval : {3, 12}) {
    run_result r = run(interval);
    ASSERT_EQ(0, r.status) << r.transcript;
    EXPECT_TRUE(fs::exists(dir_ / result_table_name(interval))) << result_table_name(interval);
    std::ifstream index(dir_ / cell_index_name(interval));
    std::string heading;
    ASSERT_TRUE(std::getline(index, heading)) << cell_index_name(interval);
    EXPECT_EQ(cell_index_heading, heading);
    const auto at = r.transcript.rfind(processed_count_text);
    ASSERT_NE(std::string::npos, at) << r.transcript;
    EXPECT_EQ(2, std::atol(r.transcript.c_str() + at + std::string(processed_count_text).size()));
  }
}

TEST_F(TarnovexContract, CellAndYearLimits) {
  // The number tarnovex gives after `text`, or -1.
  auto number_after = [](const std::string& transcript, const std::string& text) {
    const auto at = transcript.find(text);
    return at == std::string::npos ? -1L : std::atol(transcript.c_str() + at + text.size());
  };
  // A calculator that fails at once: a grid taken past the limits ends fast.
  const fs::path failing = dir_ / "failing_spei";
  std::ofstream(failing) << "#!/bin/sh\nexit 1\n";
  fs::permissions(failing, fs::perms::owner_all);
  // One cell past the cell limit, each cell one year.
  {
    std::ofstream tmp(dir_ / "tmp.txt"), pre(dir_ / "pre.txt");
    char row[128];
    std::snprintf(row, sizeof row, " %4d%s\n", 1901,
                  "  10.0  10.0  10.0  10.0  10.0  10.0  10.0  10.0  10.0  10.0  10.0  10.0");
    for (int c = 0; c <= tarnovex_max_cells; ++c) {
      char head[64];
      std::snprintf(head, sizeof head, "%.3f 39.500\n", -100 - c * 0.001);
      tmp << head << row;
      pre << head << row;
    }
  }
  run_result r = run(3, "1\n", failing);
  EXPECT_NE(0, r.status);
  EXPECT_EQ(tarnovex_max_cells + 1, number_after(r.transcript, "The number of grid cells in this file"))
      << r.transcript;
  EXPECT_EQ(tarnovex_max_cells, number_after(r.transcript, "EXCEEDS the number permissable"));

  // One cell of one year past the year limit.
  {
    std::ofstream tmp(dir_ / "tmp.txt"), pre(dir_ / "pre.txt");
    tmp << "-100.00 39.00\n";
    pre << "-100.00 39.00\n";
    for (int y = 0; y <= tarnovex_max_years; ++y) {
      char row[128];
      std::snprintf(row, sizeof row, " %4d%s\n", 1800 + y,
                    "  10.0  10.0  10.0  10.0  10.0  10.0  10.0  10.0  10.0  10.0  10.0  10.0");
      tmp << row;
      pre << row;
    }
  }
  r = run(3, "1\n", failing);
  EXPECT_NE(0, r.status);
  EXPECT_EQ(tarnovex_max_years, number_after(r.transcript, "has more yearly rows than the permissable"))
      << r.transcript;
}

TEST_F(TarnovexContract, TypedFormatKeepsItsWidth) {
  kansas(1);
  // The closing parenthesis in the last column tarnovex keeps, then one past it.
  const std::string open = "(1x,i4,12f6.1";
  const std::string fits = open + std::string(tarnovex_format_width() - open.size() - 1, ' ') + ")";
  const std::string past = open + std::string(tarnovex_format_width() - open.size(), ' ') + ")";
  run_result r = run(3, "2\nm\n" + fits + "\n");
  EXPECT_EQ(0, r.status) << r.transcript;
  EXPECT_NE(std::string::npos, r.transcript.find(processed_count_text));
  r = run(3, "2\nm\n" + past + "\n");
  EXPECT_NE(0, r.status) << r.transcript;
}

}  // namespace
}  // namespace tgrid
