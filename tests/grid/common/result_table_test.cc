/*
 * Reads a stored table of two cells, then a broken one written under /tmp, through
 * read_result_table. Each table is read both with its values and, by passing false, for its shape
 * alone. The shape read still gives the blocks and their year counts but leaves the values empty,
 * and it must refuse the same broken table.
 */
#include "common/result_table.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>

#include "common/errors.h"

namespace tgrid {
namespace {

TEST(ResultTable, ReadsTheDemoTable) {
  auto blocks = read_result_table(TARNOVEX_SOURCE_DIR "/tests/grid/common/two_cells.TSF");
  ASSERT_EQ(2u, blocks.size());
  EXPECT_DOUBLE_EQ(-87.3, blocks[0].lon);
  EXPECT_DOUBLE_EQ(34.67, blocks[0].lat);
  EXPECT_EQ(3, blocks[0].interval);
  EXPECT_EQ(1895, blocks[0].first_year);
  EXPECT_EQ(2, blocks[0].years());
  // Values run twelve to a year from January 1895. At interval 3 January has no full three months
  // behind it, so it is NaN; index 2 is March 1895 and index 23 is December 1896.
  EXPECT_TRUE(std::isnan(blocks[0].values[0]));
  EXPECT_FLOAT_EQ(0.204252f, blocks[0].values[2]);
  EXPECT_FLOAT_EQ(-1.032731f, blocks[0].values[23]);
  EXPECT_EQ(1, blocks[1].years());
  auto shape = read_result_table(TARNOVEX_SOURCE_DIR "/tests/grid/common/two_cells.TSF", false);
  ASSERT_EQ(2u, shape.size());
  EXPECT_EQ(2, shape[0].years());
  EXPECT_TRUE(shape[0].values.empty());
  EXPECT_TRUE(ends_with_line_feed(TARNOVEX_SOURCE_DIR "/tests/grid/common/two_cells.TSF"));
}

TEST(ResultTable, RefusesRowsOutOfPlace) {
  char name[] = "/tmp/result_table_XXXXXX";
  int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  // A year row opens the file with no cell header before it. The temporary stream closes at the
  // end of the statement, so the row is on disk before the reads.
  std::ofstream(name) << "1895 -9.999990 -9.999990  0.204252 -0.930568 -0.455303 -0.873020 "
                         "-0.170127  0.221058  0.136661 -0.087806 -0.767654 -0.558192\n";
  EXPECT_THROW(read_result_table(name), input_error);
  EXPECT_THROW(read_result_table(name, false), input_error);
  std::ofstream(name, std::ios::app) << "1896";
  EXPECT_FALSE(ends_with_line_feed(name));
  std::remove(name);
  EXPECT_FALSE(ends_with_line_feed(name));
}

}  // namespace
}  // namespace tgrid
