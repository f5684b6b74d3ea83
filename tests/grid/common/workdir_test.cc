/*
 * Covers the work directory from its file names and manifest to its info file, and the
 * command-line parsing beside it. Files are written under a fresh folder in /tmp and read back, so
 * writer and reader are held to the same text. The builder and the paired files are tested for
 * what remains on disk when a commit is left out or fails.
 */
#include "common/workdir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "common/cli.h"
#include "common/errors.h"

namespace tgrid {
namespace {

TEST(ResultNames, FollowTarnovexNaming) {
  // The table and index names pad the interval to two places with an underscore, so 3 gives "__3"
  // and 12 gives "_12", while the export name pads with a zero.
  EXPECT_EQ("SPEIgrid__3.TSF", result_table_name(3));
  EXPECT_EQ("SPEIgrid_12.yx", cell_index_name(12));
  EXPECT_EQ("0042", tile_name(42));
  EXPECT_EQ("spei03.nc", workdir{"w"}.default_export(3).filename().string());
}

TEST(Manifest, RoundTripsAndRefusesDisorder) {
  char tmpl[] = "/tmp/manifest_test_XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  manifest m;
  m.index_names = {"lat_index", "lon_index"};
  // Each row holds tile, cell, longitude, latitude and then one index per name in index_names, in
  // that order. Coordinates are text, so trailing zeros such as those of "235.5000" must survive
  // the round trip.
  m.rows = {{1, 1, "235.5000", "48.5000", {0, 0}}, {1, 2, "236.5000", "48.5000", {0, 1}},
            {2, 3, "-80.2500", "-5.0000", {3, 7}}};
  write_file_atomic(dir / "m.tsv", m.text());
  manifest back = read_manifest(dir / "m.tsv");
  EXPECT_EQ(m.text(), back.text());
  EXPECT_EQ(2, back.tiles());
  EXPECT_EQ(2, back.cells_in_tile(1));

  // Tile 2 comes before tile 1 here, and tile 1 starts at cell 2.
  write_file_atomic(dir / "bad.tsv", "tile\tcell\tlon\tlat\n2\t1\t0\t0\n1\t2\t0\t0\n");
  EXPECT_THROW(read_manifest(dir / "bad.tsv"), input_error);
  fs::remove_all(dir);
}

TEST(WorkdirBuilder, NothingUnderTheFinalNameUntilCommit) {
  char tmpl[] = "/tmp/builder_test_XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  {
    // Leaving this scope without commit() runs the builder's destructor, which has to clear
    // whatever it had staged: the parent folder must end up empty.
    workdir_builder b(dir / "w");
    write_file_atomic(b.dir().manifest(), "tile\tcell\tlon\tlat\n");
    EXPECT_FALSE(fs::exists(dir / "w"));
  }  // abandoned
  EXPECT_TRUE(fs::is_empty(dir));
  {
    workdir_builder b(dir / "w");
    write_file_atomic(b.dir().manifest(), "tile\tcell\tlon\tlat\n");
    b.commit();
  }
  EXPECT_TRUE(fs::exists(dir / "w" / "manifest.tsv"));
  // The name is already taken by the committed directory, so the constructor itself refuses,
  // before anything is written.
  EXPECT_THROW(workdir_builder{dir / "w"}, input_error);
  fs::remove_all(dir);
}

TEST(ParseArgs, LongShortAndErrors) {
  std::vector<option_spec> specs = {opt("output", 'o', "FILE", "where"),
                                    flag("classic", "the classic format")};
  // The output is given twice, and the later -o y.nc wins over the long form. After the bare "--"
  // nothing is an option, so -z ends up among the positional words.
  auto a = parse_args({"w", "--output=x.nc", "--classic", "-o", "y.nc", "--", "-z"}, specs);
  EXPECT_EQ("y.nc", a.get("output").value());
  EXPECT_TRUE(a.has("classic"));
  EXPECT_EQ((std::vector<std::string>{"w", "-z"}), a.positional);
  EXPECT_THROW(parse_args({"--nope"}, specs), usage_error);
  EXPECT_THROW(parse_args({"-o"}, specs), usage_error);
  EXPECT_THROW(parse_args({"--classic=1"}, specs), usage_error);
  // The allowed range is 1 to 10, so 0 falls just below it.
  EXPECT_THROW(parse_long("jobs", "0", 1, 10), usage_error);
  EXPECT_EQ((std::pair<int, int>{1961, 1990}), parse_year_range("years", "1961:1990"));
  EXPECT_THROW(parse_year_range("years", "1990:1961"), usage_error);
}

fs::path temp_dir(const char* name) {
  // mkdtemp writes the final name over the X's, so it needs a writable buffer; the returned path
  // copies that name before the string goes away.
  std::string tmpl = std::string("/tmp/") + name + "_XXXXXX";
  return mkdtemp(tmpl.data());
}

TEST(WorkdirInfo, ImportAndSplitFilesReadBackByteForByteAndYearsAreStrict) {
  const fs::path dir = temp_dir("info_test");
  const std::string import_text =
      "# tarnovex-grid 1.0\nformat = tarnovex-grid work directory 1\nkind = grid\ncells = 5\n"
      "tiles = 3\ncells_per_tile = 2\nfirst_year = 1990\nlast_year = 2001\ntmp_format = CRU-UEA\n"
      "pre_format = CRU-UEA\ncalendar = 360_day\ntas_file = /d/tas.nc\ntas_var = tas\n"
      "tas_units = degrees Celsius\npr_file = /d/pr.nc\npr_var = pr\npr_units = mm\n"
      "left_all_missing = 1\nleft_some_missing = 0\nleft_one_variable = 0\n"
      "command = tarnovex-grid import --tas /d/tas.nc\n";
  const std::string split_text =
      "# tarnovex-grid 1.0\nformat = tarnovex-grid work directory 1\nkind = text\ncells = 9\n"
      "tiles = 3\ncells_per_tile = 4\nfirst_year = 1895\nlast_year = 2022\ntmp_format = CRU-UEA\n"
      "pre_format = (i5,12f9.2)\ntmp_file = /d/t.tmp\npre_file = /d/p.pre\ntmp_header_lines = 2\n"
      "pre_header_lines = 0\ntmp_cells = 9\npre_cells = 9\nleft_out_no_partner = 0\n"
      "left_out_other_first_year = 0\nleft_out_fewer_rows = 0\npre_cells_unused = 0\n"
      "command = tarnovex-grid split --tmp /d/t.tmp\n";
  // Import's blocks all span the tile grids' years; split's cells may start apart.
  for (const auto& [text, years] : {std::pair{import_text, 12}, std::pair{split_text, 0}}) {
    write_file_atomic(dir / "workdir.txt", text);
    const workdir_info info = read_workdir_info(workdir{dir});
    EXPECT_EQ(text, info.text());
    // Both end years count: 1990 to 2001 is 2001 - 1990 + 1 = 12 for the grid kind. The text kind
    // gives 0, meaning no common length.
    EXPECT_EQ(years, info.block_years());
  }
  // Every command reads a year the same strict way.
  for (const char* bad : {"1895 # note", "1895x", "", "0", "12345", "-5"}) {
    write_file_atomic(dir / "workdir.txt", std::string("kind = grid\nfirst_year = ") + bad + "\n");
    EXPECT_THROW(read_workdir_info(workdir{dir}), input_error) << bad;
  }
  workdir_info info;
  info.kind = "text";
  // The info file holds one "key = value" per line, so a line feed inside the command would break
  // it in two; text() throws instead.
  info.command = "tarnovex-grid split -o 'a\nb'";
  EXPECT_THROW(info.text(), input_error);
  fs::remove_all(dir);
}

TEST(AtomicFile, TwoFilesComeIntoPlaceBothOrNeither) {
  const fs::path dir = temp_dir("together_test");
  write_file_atomic(dir / "b.yx", "earlier index\n");
  // A file cannot be renamed over a directory, which makes the failure certain without touching
  // permissions.
  fs::create_directories(dir / "a.TSF" / "in the way");  // a's rename must fail
  {
    atomic_file a(dir / "a.TSF"), b(dir / "b.yx");
    a.stream() << "new table\n";
    b.stream() << "new index\n";
    EXPECT_THROW(commit_together(a, b), input_error);
  }
  // Both atomic files are destroyed by now. The index must still hold its earlier line, and the
  // listing below must show only the two original names, with no temporary file left.
  std::ifstream in(dir / "b.yx");
  std::string line;
  std::getline(in, line);
  EXPECT_EQ("earlier index", line);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted before comparing.
  std::sort(left.begin(), left.end());
  EXPECT_EQ((std::vector<std::string>{"a.TSF", "b.yx"}), left);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tgrid
