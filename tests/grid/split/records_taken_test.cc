// split maps the reader's statements to line numbers through the input
// unit's count of records taken: reads, backspaces, the replay after one,
// free-form reads over several lines, end of file, rewind.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "records/format.h"
#include "records/listio.h"
#include "records/unit.h"

namespace {

TEST(RecordsTaken, FollowsEveryWayThroughAFile) {
  char tmpl[] = "/tmp/records_taken_XXXXXX";
  const std::filesystem::path dir = mkdtemp(tmpl);
  const auto file = dir / "g.txt";
  // A header split over two lines, a row, an empty line, the next header,
  // and a last row without its line feed.
  std::ofstream(file, std::ios::binary) << "-97.25\r\n37.75\n 1901   1.0\n\n1.5 2.5\n 1902   2.0";
  input_unit in(21);
  in.open(file.string());
  float lon = 0, lat = 0;
  const target header[] = {lon, lat};
  EXPECT_EQ(outcome::ok, listread(in, header, exits::end));
  EXPECT_EQ(2u, in.records_taken());
  EXPECT_EQ(37.75f, lat);
  const format row = compile("(1x,i4,12f6.1)");
  std::int32_t year = 0;
  float v = 0;
  const target items[] = {year, v};
  EXPECT_EQ(outcome::ok, fmtread(in, row, items, exits::error));
  EXPECT_EQ(3u, in.records_taken());
  std::string_view rec;
  EXPECT_EQ(0, in.next_record(rec));  // the empty line
  EXPECT_EQ(4u, in.records_taken());
  EXPECT_EQ(outcome::error, fmtread(in, row, items, exits::error));
  EXPECT_EQ(5u, in.records_taken());
  in.backspace();
  EXPECT_EQ(4u, in.records_taken());
  EXPECT_EQ(outcome::ok, listread(in, header, exits::end));  // the rejected line again
  EXPECT_EQ(5u, in.records_taken());
  EXPECT_EQ(outcome::ok, fmtread(in, row, items, exits::error));
  EXPECT_EQ(6u, in.records_taken());
  EXPECT_EQ(1902, year);
  EXPECT_EQ(outcome::error, fmtread(in, row, items, exits::error));  // end of file
  in.backspace();
  EXPECT_EQ(6u, in.records_taken());
  EXPECT_EQ(outcome::end, listread(in, header, exits::end));
  EXPECT_EQ(6u, in.records_taken());
  in.rewind();
  EXPECT_EQ(0u, in.records_taken());
  in.close();
  std::filesystem::remove_all(dir);
}

}  // namespace
