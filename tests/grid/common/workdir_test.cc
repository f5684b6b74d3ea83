#include "common/workdir.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "common/cli.h"
#include "common/errors.h"

namespace tgrid {
namespace {

TEST(ResultNames, FollowTarnovexNaming) {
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
  m.rows = {{1, 1, "235.5000", "48.5000", {0, 0}}, {1, 2, "236.5000", "48.5000", {0, 1}},
            {2, 3, "-80.2500", "-5.0000", {3, 7}}};
  write_file_atomic(dir / "m.tsv", m.text());
  manifest back = read_manifest(dir / "m.tsv");
  EXPECT_EQ(m.text(), back.text());
  EXPECT_EQ(2, back.tiles());
  EXPECT_EQ(2, back.cells_in_tile(1));

  write_file_atomic(dir / "bad.tsv", "tile\tcell\tlon\tlat\n2\t1\t0\t0\n1\t2\t0\t0\n");
  EXPECT_THROW(read_manifest(dir / "bad.tsv"), input_error);
  fs::remove_all(dir);
}

TEST(WorkdirBuilder, NothingUnderTheFinalNameUntilCommit) {
  char tmpl[] = "/tmp/builder_test_XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  {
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
  EXPECT_THROW(workdir_builder{dir / "w"}, input_error);
  fs::remove_all(dir);
}

TEST(ParseArgs, LongShortAndErrors) {
  std::vector<option_spec> specs = {{"output", 'o', true}, {"classic", 0, false}};
  auto a = parse_args({"w", "--output=x.nc", "--classic", "-o", "y.nc", "--", "-z"}, specs);
  EXPECT_EQ("y.nc", a.get("output").value());
  EXPECT_TRUE(a.has("classic"));
  EXPECT_EQ((std::vector<std::string>{"w", "-z"}), a.positional);
  EXPECT_THROW(parse_args({"--nope"}, specs), usage_error);
  EXPECT_THROW(parse_args({"-o"}, specs), usage_error);
  EXPECT_THROW(parse_args({"--classic=1"}, specs), usage_error);
  EXPECT_THROW(parse_long("jobs", "0", 1, 10), usage_error);
  EXPECT_EQ((std::pair<int, int>{1961, 1990}), parse_year_range("years", "1961:1990"));
  EXPECT_THROW(parse_year_range("years", "1990:1961"), usage_error);
}

}  // namespace
}  // namespace tgrid
