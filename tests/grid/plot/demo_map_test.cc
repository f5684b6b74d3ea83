// The map of the demo's real results: July 2012 at scale 3, the central-US
// drought. The result table is made here by tarnovex as the demo makes it.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <map>

#include "plot/draw.h"
#include "plot/source.h"
#include "plot_fixture.h"

namespace tgrid {
namespace {

using namespace plot_test;

// One division's place and its index for the month under test, parsed apart from the program's own
// reader so that the two can be compared.
struct division {
  double lon, lat;
  float july_2012;
};

// The table read on its own terms: header lines, then "(i4,12f10.6)" rows.
std::vector<division> july_2012(const fs::path& tsf) {
  std::ifstream in(tsf);
  std::vector<division> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("SPEI") != std::string::npos) {
      // A line with "SPEI" is a header and opens a new division; the year rows that follow belong
      // to it, so a header must come before the first 2012 row. The index stays NaN if no such row
      // turns up.
      division d{};
      std::sscanf(line.c_str(), "%lf %lf", &d.lon, &d.lat);
      d.july_2012 = NAN;
      out.push_back(d);
    } else if (line.compare(0, 4, "2012") == 0) {
      // Skips the 4-character year and six 10-character months, so July is the field at offset 64.
      out.back().july_2012 = std::strtof(line.substr(4 + 6 * 10, 10).c_str(), nullptr);
    }
  }
  return out;
}

// Sorts an index into class 0 (driest) to 7 (wettest), with 8 for no index. For example -1.5 fails
// the -2 bound, meets -1.5 and gives 1; 1.7 meets 1.5 and gives 7 - 1 = 6; -0.5 meets no bound and
// gives 3.
int class_of(float v) {
  if (std::isnan(v) || v == -9.99999f) return 8;
  const float upper[] = {-2, -1.5, -1};  // inclusive: the bound belongs to the drier class
  for (int k = 0; k < 3; ++k)
    if (v <= upper[k]) return k;
  const float lower[] = {2, 1.5, 1, 0};  // inclusive: the bound belongs to the wetter class
  for (int k = 0; k < 4; ++k)
    if (v >= lower[k]) return 7 - k;
  return 3;
}

// The reverse step, from a pixel's colour back to its class; -1 means a colour outside the
// palette, such as the white background.
int class_of(rgb c) {
  for (int k = 0; k < 8; ++k)
    if (brbg[k] == c) return k;
  return c == no_index ? 8 : -1;
}

TEST(PlotDemo, July2012MapShowsEveryDivisionInItsClass) {
  scratch s;
  fs::copy_file(SPEI_BIN, s / "spei");
  for (const char* f : {"nclimdiv.tmp.txt", "nclimdiv.pre.txt"})
    fs::copy_file(fs::path(TARNOVEX_SOURCE_DIR) / "data" / f, s / f);
  s.write("answers.txt", "3\nnclimdiv.tmp.txt\n1\n0\nnclimdiv.pre.txt\n1\n0\n");
  auto run = run_in(s.dir, "TERM=dumb " + quote(TARNOVEX_BIN) + " <answers.txt >transcript.txt");
  ASSERT_EQ(0, run.status) << run.err;

  auto r = plot(s, "map SPEIgrid__3.TSF --time 2012-07 -o map.png");
  ASSERT_EQ(0, r.status) << r.err;
  png p(s / "map.png");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(1600, p.width());
  EXPECT_EQ(1000, p.height());

  std::vector<division> divisions = july_2012(s / "SPEIgrid__3.TSF");
  ASSERT_EQ(332u, divisions.size());
  plot_source src = load_source(s / "SPEIgrid__3.TSF", {}, false);
  map_request req;
  req.month = {2012, 7};
  // The layout is computed at the picture's own 1600 x 1000 size, as its coordinates are used
  // below to pick pixels from map.png.
  cairo_surface_t* surf = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1600, 1000);
  cairo_t* cr = cairo_create(surf);
  map_layout L = layout_map(cr, src, req);
  cairo_destroy(cr);
  cairo_surface_destroy(surf);

  std::array<int, 9> from_data{}, from_picture{};
  int plains = 0, plains_dry = 0;
  for (const auto& d : divisions) {
    int k = class_of(d.july_2012);
    ++from_data[k];
    double x = L.plot.x0 + (d.lon - L.west) / (L.east - L.west) * L.plot.width();
    // Subtracted from the bottom edge because pixel rows count downwards while latitude grows
    // upwards.
    double y = L.plot.y1 - (d.lat - L.south) / (L.north - L.south) * L.plot.height();
    int seen = class_of(p.at(x, y));
    // An unknown colour gives -1, which must not index the array; the comparison below still
    // reports that division.
    if (seen >= 0) ++from_picture[seen];
    EXPECT_EQ(k, seen) << "division at " << d.lon << "," << d.lat << " SPEI " << d.july_2012;
    // Kansas, Nebraska, Oklahoma, the Dakotas' south and the Corn Belt's west.
    if (d.lon >= -104 && d.lon <= -94 && d.lat >= 35 && d.lat <= 44) {
      ++plains;
      plains_dry += k <= 2;
    }
  }
  EXPECT_EQ(from_data, from_picture);
  EXPECT_GT(plains, 30);
  // More than 70 percent in whole numbers: of 40 divisions 28 would not do (280 > 280 is false),
  // 29 would.
  EXPECT_GT(plains_dry * 10, plains * 7) << plains_dry << " of " << plains << " Plains divisions dry";
  std::string counts;
  for (int k = 0; k < 9; ++k) {
    counts += ' ';
    counts += std::to_string(from_data[k]);
  }
  RecordProperty("classes", counts);
  std::printf("2012-07 divisions per class, extremely dry to extremely wet, no index:%s; Plains %d of %d dry\n",
              counts.c_str(), plains_dry, plains);
}

}  // namespace
}  // namespace tgrid
