// The tile writer: cells cut into tiles once their count is known, and a full
// disk named with the file and the system's reason.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/errors.h"
#include "import/import.h"

namespace tgrid {
namespace {

namespace fs = std::filesystem;

struct scratch {
  scratch() {
    char tmpl[] = "/tmp/tile_writer_test_XXXXXX";
    w.root = mkdtemp(tmpl);
    fs::create_directory(w.root / "tiles");
  }
  ~scratch() { fs::remove_all(w.root); }
  workdir w;
};

void give(tile_writer& t, long cell, const std::string& lon, const std::string& lat) {
  // Values are in tenths: 105 appears in the tile text as 10.5 and 9999 as 999.9. The record
  // points into these vectors, which end with this call, so t.cell must have taken what it needs
  // when it returns.
  std::vector<long> tas(12, 105), pr(12, 9999);
  import::cell_record c{cell, lon, lat, 0, 0, {cell - 1}, 0, 0, tas.data(), pr.data()};
  t.cell(c);
}

std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(TileWriter, TilesOfTheSizeGivenAndCellsAtOnePlaceApart) {
  scratch s;
  tile_writer t(s.w, 2, 1990, 12, true);
  give(t, 1, "1.0000", "2.0000");
  give(t, 2, "1.0000", "2.0000");  // the same place: a tile of its own
  give(t, 3, "3.0000", "4.0000");
  give(t, 4, "5.0000", "6.0000");
  EXPECT_EQ(2, t.finish());
  ASSERT_EQ(3, t.tiles());
  // Cell 2 lies at the place of cell 1 and so opens tile 2 although tile 1 holds a single cell.
  // Cell 3 fills tile 2 to the size of 2, and cell 4 starts tile 3.
  EXPECT_EQ((std::vector<int>{1, 2, 2, 3}),
            (std::vector<int>{t.man.rows[0].tile, t.man.rows[1].tile, t.man.rows[2].tile,
                              t.man.rows[3].tile}));
  const std::string year = " 1990  10.5  10.5  10.5  10.5  10.5  10.5  10.5  10.5  10.5  10.5  10.5  10.5\n";
  EXPECT_EQ("1.0000 2.0000\n" + year + "3.0000 4.0000\n" + year, read(s.w.tile_tmp(2)));
  // Found at position 0, so the tile's text begins with cell 4.
  EXPECT_EQ(0u, read(s.w.tile_pre(3)).find("5.0000 6.0000\n 1990 999.9"));
  EXPECT_FALSE(fs::exists(s.w.root / "tiles" / "cells.tmp.txt"));
}

TEST(TileWriter, AFullDiskNamesTheFileAndTheReason) {
  scratch s;
  // Writes to /dev/full fail with ENOSPC, so this link acts as a full disk for the one file the
  // writer keeps its cells in.
  fs::create_symlink("/dev/full", s.w.root / "tiles" / "cells.tmp.txt");
  tile_writer t(s.w, 0, 1990, 12, false);
  give(t, 1, "1.0000", "2.0000");
  try {
    // The call to give stands outside the try, so the failed write has to come out of finish.
    t.finish();
    FAIL() << "no error";
  } catch (const input_error& e) {
    EXPECT_NE(std::string::npos, std::string(e.what()).find("cells.tmp.txt: write failed: No space left on device"))
        << e.what();
  }
}

}  // namespace
}  // namespace tgrid
