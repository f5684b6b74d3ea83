/*
 * Tests the plot command end to end: small NetCDF files, result tables and work directories are
 * written to a scratch directory, the program is run on them, and the PNG is read back pixel by
 * pixel. To know which pixel to look at, the tests repeat the layout in process with the same
 * source and request, then map longitude, latitude, month or index onto its plot box. The
 * remaining tests cover output formats, error messages with their exit codes, and the reading of
 * months from time coordinates.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "nc/calendar.h"
#include "plot/month.h"
#include "plot/draw.h"
#include "plot/source.h"
#include "plot_fixture.h"

namespace tgrid {
namespace {

using namespace plot_test;

// A 3 x 2 grid, latitudes descending, over two months (2000-01, 2000-02): every
// class once in January with one cell missing, the class bounds in February.
const char* grid_cdl = R"(netcdf spei03 {
dimensions:
  time = UNLIMITED ; lat = 2 ; lon = 3 ;
variables:
  double time(time) ;
    time:units = "days since 1900-01-01 00:00:00" ;
    time:calendar = "standard" ;
    time:standard_name = "time" ;
  double lat(lat) ;
    lat:units = "degrees_north" ;
    lat:standard_name = "latitude" ;
  double lon(lon) ;
    lon:units = "degrees_east" ;
    lon:standard_name = "longitude" ;
  float spei(time, lat, lon) ;
    spei:_FillValue = 1.e+30f ;
    spei:missing_value = 1.e+30f ;
    spei:units = "1" ;
    spei:scale_months = 3 ;
data:
  time = 36539.5, 36569.5 ;
  lat = 41.5, 40.5 ;
  lon = -100.5, -99.5, -98.5 ;
  spei = -2.5, -1.7, -1.2,
         -0.5,  0.5, _,
          1.2,  1.7,  2.5,
         -2.0, -1.0,  1.5 ;
}
)";

// One cell of grid_cdl in one month and the class its colour must show.
struct cell_case {
  double lon, lat;
  int month;   // 1 or 2
  int klass;   // -1: no index
};

// Follows the order of the spei values, with latitude 41.5 first. February holds values exactly on
// a bound, which go to the more extreme class: -2.0 to 0, -1.0 to 2 and 1.5 to 6.
const cell_case grid_cases[] = {
    {-100.5, 41.5, 1, 0}, {-99.5, 41.5, 1, 1}, {-98.5, 41.5, 1, 2},
    {-100.5, 40.5, 1, 3}, {-99.5, 40.5, 1, 4}, {-98.5, 40.5, 1, -1},
    {-100.5, 41.5, 2, 5}, {-99.5, 41.5, 2, 6}, {-98.5, 41.5, 2, 7},
    {-100.5, 40.5, 2, 0}, {-99.5, 40.5, 2, 2}, {-98.5, 40.5, 2, 6},
};

rgb expected(int klass) { return klass < 0 ? no_index : brbg[klass]; }

// Where the picture puts a place: the layout's view mapped linearly onto its
// plot box, north up.
struct view_map {
  // Must come from the same source, size, month and box as the picture, or the positions computed
  // from it miss their cells.
  map_layout L;
  double x(double lon) const { return L.plot.x0 + (lon - L.west) / (L.east - L.west) * L.plot.width(); }
  double y(double lat) const { return L.plot.y1 - (lat - L.south) / (L.north - L.south) * L.plot.height(); }
};

// Repeats in process the layout the command makes for itself. The surface has the requested size
// and is only needed while laying out; the returned layout outlives it.
view_map layout_of(const fs::path& source, const map_request& req, std::optional<int> interval = {}) {
  plot_source src = load_source(source, interval, false);
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, req.width, req.height);
  cairo_t* cr = cairo_create(s);
  view_map v{layout_map(cr, src, req)};
  cairo_destroy(cr);
  cairo_surface_destroy(s);
  return v;
}

TEST(PlotMap, GridCellCentresHaveTheirClassColourAndTheLegendListsEveryClass) {
  scratch s;
  ncgen(s, "spei03.nc", grid_cdl);
  for (int month : {1, 2}) {
    const std::string out = month == 1 ? "m1.png" : "m2.png";
    auto r = plot(s, "map spei03.nc --time 2000-0" + std::to_string(month) + " -o " + out +
                         " --width 640 --height 400");
    ASSERT_EQ(0, r.status) << r.err;
    png p(s / out);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(640, p.width());
    EXPECT_EQ(400, p.height());
    // Has to repeat the options given on the command line above, since the layout depends on them.
    map_request req;
    req.width = 640;
    req.height = 400;
    req.month = {2000, month};
    view_map v = layout_of(s / "spei03.nc", req);
    // Equirectangular: a degree of longitude is cos(middle latitude) of one of latitude.
    double kx = v.L.plot.width() / (v.L.east - v.L.west), ky = v.L.plot.height() / (v.L.north - v.L.south);
    EXPECT_NEAR(std::cos((v.L.north + v.L.south) / 2 * std::numbers::pi / 180), kx / ky, 1e-6);
    for (const auto& c : grid_cases) {
      if (c.month != month) continue;
      // Compared as "#rrggbb" text so that a failure prints readable colours.
      EXPECT_EQ(show(expected(c.klass)), show(p.at(v.x(c.lon), v.y(c.lat))))
          << "month " << month << " cell " << c.lon << "," << c.lat;
      // The cell is drawn as its whole 1-degree rectangle.
      EXPECT_EQ(show(expected(c.klass)), show(p.at(v.x(c.lon + 0.4), v.y(c.lat - 0.4))));
    }
    // Outside the cells: the background.
    EXPECT_EQ(show(white), show(p.at(v.x(-101.05), v.y(41.0))));
    // An assertion that stops the test, because the loop below indexes nine swatches: 0 to 7 for
    // the classes from dry to wet, and 8 for no index.
    ASSERT_EQ(9u, v.L.swatches.size());
    for (int k = 0; k <= 8; ++k) {
      const box& b = v.L.swatches[k];
      // The legend has to lie to the right of the plot box and inside the picture.
      ASSERT_GE(b.x0, v.L.plot.x1);
      ASSERT_LE(b.x1, 640);
      ASSERT_LE(b.y1, 400);
      // Swatch 8 is passed on as -1, the value expected() turns into the no-index grey.
      EXPECT_EQ(show(expected(k < 8 ? k : -1)), show(p.at((b.x0 + b.x1) / 2, (b.y0 + b.y1) / 2)))
          << "legend swatch " << k;
      // Pixel rows grow downwards, so the drier swatch k - 1 starting at or below the end of
      // swatch k means that k stands above it.
      if (k > 0 && k < 8) {
        EXPECT_GE(v.L.swatches[k - 1].y0, b.y1) << "wet above dry";
      }
      if (k == 8) {
        EXPECT_GE(b.y0, v.L.swatches[0].y1) << "no index below the classes";
      }
    }
  }
}

// Stations, a bare result table and a work directory: squares sized from the
// spacing, or the grid's cells from the manifest.
TEST(PlotMap, StationsTablesAndWorkDirectories) {
  scratch s;
  ncgen(s, "spei06.nc", R"(netcdf spei06 {
dimensions: time = 3 ; station = 4 ;
variables:
  double time(time) ;
    time:units = "days since 1900-01-01 00:00:00" ;
    time:calendar = "noleap" ;
  double lat(station) ;
    lat:units = "degrees_north" ; lat:standard_name = "latitude" ;
  double lon(station) ;
    lon:units = "degrees_east" ; lon:standard_name = "longitude" ;
  float spei(time, station) ;
    spei:_FillValue = 1.e+30f ;
    spei:coordinates = "lat lon" ;
data:
  time = 15.5, 45, 74.5 ;
  lat = 30, 31, 30, 35 ;
  lon = 250, 251, 252.5, 260 ;
  spei = _, _, _, _,  _, _, _, _,  -3, 0.2, 3, _ ;
}
)");
  // In the noleap calendar January and February take 59 days, so the step at 74.5 falls in March,
  // the only one of the three with values.
  auto r = plot(s, "map spei06.nc --time 1900-03 -o st.png --width 500 --height 400");
  ASSERT_EQ(0, r.status) << r.err;
  png p(s / "st.png");
  ASSERT_TRUE(p.ok());
  map_request req;
  req.width = 500;
  req.height = 400;
  req.month = {1900, 3};
  view_map v = layout_of(s / "spei06.nc", req);
  EXPECT_EQ(show(brbg[0]), show(p.at(v.x(250), v.y(30))));
  EXPECT_EQ(show(brbg[4]), show(p.at(v.x(251), v.y(31))));
  EXPECT_EQ(show(brbg[7]), show(p.at(v.x(252.5), v.y(30))));
  // This station has no index in any of the three steps and is still drawn, in grey, rather than
  // left out.
  EXPECT_EQ(show(no_index), show(p.at(v.x(260), v.y(35))));
  // A place between the stations stays background: the squares do not grow to fill the gap to the
  // distant fourth station.
  EXPECT_EQ(show(white), show(p.at(v.x(255.3), v.y(33.3))));

  // The same places as a result table; --bbox in -180..180 for 0..360 cells.
  auto row = [](int year, std::vector<float> v) {
    std::string line(4, ' ');
    // Size 5 covers four digits and the terminator, which lands on the string's own closing null;
    // the line keeps its length of 4.
    std::snprintf(line.data(), 5, "%4d", year);
    for (float x : v) {
      char f[16];
      // Ten characters with six decimals, matching the f10.6 fields that the header announces; the
      // missing value becomes " -9.999990".
      std::snprintf(f, sizeof f, "%10.6f", x);
      line += f;
    }
    return line + "\n";
  };
  std::string table;
  const float m = -9.99999f;
  std::vector<std::pair<double, double>> places = {{250, 30}, {251, 31}, {252.5, 30}};
  // One value for each place: -1.6 is class 1, 1.6 is class 6, and the missing marker must come
  // out as no index.
  std::vector<float> july = {-1.6f, 1.6f, m};
  for (std::size_t i = 0; i < places.size(); ++i) {
    char h[128];
    std::snprintf(h, sizeof h, "%11.4f %11.4f   SPEI  3 mo.  RFMT=(i4,12f10.6)", places[i].first, places[i].second);
    table += std::string(h) + std::string(27, ' ') + "\n";
    // January and February are missing because a 3-month index has no value before its third
    // month; July is the seventh entry.
    table += row(1990, {m, m, 0, 0, 0, 0, july[i], 0, 0, 0, 0, 0});
  }
  s.write("SPEIgrid__3.TSF", table);
  r = plot(s, "map SPEIgrid__3.TSF --time 1990-07 -o t.png --width 500 --height 400 --bbox -112,28,-106,33");
  ASSERT_EQ(0, r.status) << r.err;
  png t(s / "t.png");
  req.month = {1990, 7};
  // The command was given -112 and -106; 360 more makes 248 and 254, the range in which the
  // table's longitudes lie.
  req.bbox = std::array<double, 4>{248, 28, 254, 33};
  v = layout_of(s / "SPEIgrid__3.TSF", req);
  EXPECT_NEAR(248, v.L.west, 1e-9);
  EXPECT_NEAR(254, v.L.east, 1e-9);
  EXPECT_EQ(show(brbg[1]), show(t.at(v.x(250), v.y(30))));
  EXPECT_EQ(show(brbg[6]), show(t.at(v.x(251), v.y(31))));
  EXPECT_EQ(show(no_index), show(t.at(v.x(252.5), v.y(30))));

  // A work directory of a grid: the cells are the grid's 0.5-degree rectangles.
  fs::create_directories(s / "w");
  s.write("w/workdir.txt", "format = tarnovex-grid work directory 1\nkind = grid\ncells = 3\ntiles = 1\n");
  // The indices carry the grid's spacing: cell 3 is 5 longitude steps and 2.5 degrees from cell 1,
  // so a step is 0.5 degrees. The cells stand in the same order as in the table and at the same
  // places, as loading requires.
  s.write("w/manifest.tsv",
          "tile\tcell\tlon\tlat\tlat_index\tlon_index\n1\t1\t250.0000\t30.0000\t0\t0\n"
          "1\t2\t251.0000\t31.0000\t2\t2\n1\t3\t252.5000\t30.0000\t0\t5\n");
  s.write("w/SPEIgrid__3.TSF", table);
  r = plot(s, "map w --interval 3 --time 1990-07 -o w.png --width 500 --height 400");
  ASSERT_EQ(0, r.status) << r.err;
  png w(s / "w.png");
  // This picture was made without --bbox, so the layout must drop the box left from the table's
  // map.
  req.bbox.reset();
  v = layout_of(s / "w", req, 3);
  // Cell 1 reaches 0.25 degrees each way from 250, 30. The point 250.2, 29.8 lies inside it, while
  // 250.35 on the next line is past its eastern edge and must be white.
  EXPECT_EQ(show(brbg[1]), show(w.at(v.x(250.2), v.y(29.8))));
  EXPECT_EQ(show(white), show(w.at(v.x(250.35), v.y(30.13))));
  EXPECT_EQ(show(brbg[6]), show(w.at(v.x(251.2), v.y(31.2))));
}

TEST(PlotSeries, ADryMonthHangsBelowZeroAWetOneStandsAbove) {
  scratch s;
  // 24 months of 2001-2002 at one grid point: 2001-06 at -1.7, 2001-09 at 2.2, 2002-03 without index.
  std::string values;
  for (int i = 0; i < 24; ++i) {
    // Index 0 is 2001-01, so 5 is June, 8 is September and 14 is March of 2002.
    std::string v = i == 5 ? "-1.7" : i == 8 ? "2.2" : i == 14 ? "_" : "0.3";
    values += (i ? ", " : "") + v;
  }
  std::string times;
  // Mid-month in a calendar of 30-day months: i = 14 gives day 435, which is 360 + 75 and so 16
  // March 2002.
  for (int i = 0; i < 24; ++i) times += (i ? ", " : "") + std::to_string(i * 30 + 15);
  ncgen(s, "spei03.nc", R"(netcdf spei03 {
dimensions: time = 24 ; lat = 1 ; lon = 1 ;
variables:
  double time(time) ;
    time:units = "days since 2001-01-01 00:00:00" ;
    time:calendar = "360_day" ;
  double lat(lat) ; lat:units = "degrees_north" ;
  double lon(lon) ; lon:units = "degrees_east" ;
  float spei(time, lat, lon) ; spei:_FillValue = 1.e+30f ;
data:
  time = )" + times + R"( ;
  lat = 38.5 ; lon = -98.5 ;
  spei = )" + values + R"( ;
}
)");
  // The point lies 0.2 degrees from the cell's centre in both directions, so the nearest cell is
  // taken rather than an exact match.
  auto r = plot(s, "series spei03.nc --at -98.3,38.7 -o s.png --width 900 --height 400");
  ASSERT_EQ(0, r.status) << r.err;
  png p(s / "s.png");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(900, p.width());
  EXPECT_EQ(400, p.height());

  plot_source src = load_source(s / "spei03.nc", {}, true);
  EXPECT_EQ(3, src.interval) << "the scale from export's file name";
  series_request req;
  req.width = 900;
  req.height = 400;
  req.steps = 24;
  cairo_surface_t* surf = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 900, 400);
  cairo_t* cr = cairo_create(surf);
  series_layout L = layout_series(cr, src, req);
  cairo_destroy(cr);
  cairo_surface_destroy(surf);
  // The middle of a month's slot: June 2001, month 5, sits at 5.5 / 24 of the width.
  auto x = [&](int month) { return L.plot.x0 + (month + 0.5) / 24 * L.plot.width(); };
  auto y = [&](double v) { return L.plot.y1 - (v - L.y_min) / (L.y_max - L.y_min) * L.plot.height(); };
  // Halfway down the -1.7 bar and again near its end the colour is the same, so a bar has the
  // colour of its own value throughout and is not banded by class. The two white checks after
  // these show that it neither rises above zero nor runs past -1.7.
  EXPECT_EQ(show(brbg[1]), show(p.at(x(5), y(-0.85))));
  EXPECT_EQ(show(brbg[1]), show(p.at(x(5), y(-1.6))));
  EXPECT_EQ(show(white), show(p.at(x(5), y(0.4))));
  EXPECT_EQ(show(white), show(p.at(x(5), y(-1.85))));
  EXPECT_EQ(show(brbg[7]), show(p.at(x(8), y(1.2))));
  EXPECT_EQ(show(white), show(p.at(x(8), y(-0.5))));
  // A month without index is marked by grey that reaches as high as 2.7, where the bars of this
  // series do not come.
  EXPECT_EQ(show(no_index), show(p.at(x(14), y(2.7))));
  EXPECT_EQ(show(brbg[4]), show(p.at(x(20), y(0.15))));

  // --from/--to zoom onto 2002 only.
  r = plot(s, "series spei03.nc --at -98.3,38.7 -o z.png --width 900 --height 400 --from 2002 --to 2002");
  ASSERT_EQ(0, r.status) << r.err;
  png z(s / "z.png");
  // Takes the plot box and index range from the 24-month layout and changes only the number of
  // slots, so it relies on the zoomed picture keeping both. Slot 2 is now 2002-03, the month
  // without index.
  auto x12 = [&](int month) { return L.plot.x0 + (month + 0.5) / 12 * L.plot.width(); };
  EXPECT_EQ(show(no_index), show(z.at(x12(2), y(2.7))));
  EXPECT_EQ(show(brbg[4]), show(z.at(x12(5), y(0.15))));
}

TEST(Plot, SvgAndPdfByTheSuffixNothingLeftUnderATemporaryName) {
  scratch s;
  ncgen(s, "spei03.nc", grid_cdl);
  // The first letter picks the kind of plot and the suffix the format; "m.PDF" checks that the
  // suffix is read without regard to case.
  for (const char* name : {"m.svg", "m.PDF", "s.svg", "s.pdf"}) {
    bool map = name[0] == 'm';
    auto r = plot(s, std::string(map ? "map" : "series") + " spei03.nc " +
                         (map ? "--time 2000-01" : "--at -100.5,41.5") + " -o " + name);
    ASSERT_EQ(0, r.status) << name << ": " << r.err;
    std::ifstream in(s / name, std::ios::binary);
    // Five bytes are enough to tell the two formats apart by their opening characters, "<?xml" and
    // "%PDF-".
    std::string head(5, '\0');
    in.read(head.data(), 5);
    EXPECT_EQ(std::string(name).find("svg") != std::string::npos ? "<?xml" : "%PDF-", head) << name;
  }
  // Run after the four plots that succeeded, so a temporary file that was not renamed or removed
  // would show up here.
  for (const auto& e : fs::directory_iterator(s.dir))
    EXPECT_EQ(std::string::npos, e.path().filename().string().find(".tmp-")) << e.path();
  auto r = plot(s, "map spei03.nc --time 2000-01 -o nowhere/m.png");
  EXPECT_EQ(1, r.status);
  // An output directory that does not exist is an error; plot must not create it.
  EXPECT_FALSE(fs::exists(s / "nowhere"));
}

TEST(Plot, BadInputEndsWithOneMessage) {
  scratch s;
  ncgen(s, "spei03.nc", grid_cdl);
  ncgen(s, "pr.nc", "netcdf pr { dimensions: time = 1 ; variables: float pr(time) ; data: pr = 1 ; }\n");
  ncgen(s, "empty.nc", R"(netcdf empty {
dimensions: time = 1 ; lat = 1 ; lon = 2 ;
variables:
  double time(time) ; time:units = "days since 1900-01-01" ;
  double lat(lat) ; lat:units = "degrees_north" ;
  double lon(lon) ; lon:units = "degrees_east" ;
  float spei(time, lat, lon) ; spei:_FillValue = 1.e+30f ;
data: time = 15 ; lat = 10 ; lon = 20, 21 ; spei = _, _ ;
}
)");
  s.write("empty.TSF", "");
  s.write("text.nc", "not a NetCDF file\n");
  // A work directory with a manifest but no SPEIgrid__3.TSF, the state before the tiles' results
  // are merged.
  fs::create_directories(s / "unmerged");
  s.write("unmerged/workdir.txt", "format = tarnovex-grid work directory 1\nkind = stations\n");
  s.write("unmerged/manifest.tsv", "tile\tcell\tlon\tlat\tstation\n1\t1\t10.0000\t20.0000\t0\n");
  fs::create_directories(s / "other");
  s.write("other/workdir.txt", "format = tarnovex-grid work directory 1\nkind = stations\n");
  s.write("other/manifest.tsv", "tile\tcell\tlon\tlat\tstation\n1\t1\t10.0000\t20.0000\t0\n");
  std::string row = "1990";
  for (int m = 0; m < 12; ++m) row += "  0.500000";
  // Puts the cell at longitude 11 where the manifest says 10; plot must refuse a table that does
  // not belong to its manifest.
  s.write("other/SPEIgrid__3.TSF", "    11.0000     20.0000   SPEI  3 mo.  RFMT=(i4,12f10.6)\n" + row + "\n");
  struct bad {
    std::string args, message;
  } cases[] = {
      {"map other --interval 3 --time 1990-01",
       "SPEIgrid__3.TSF: cell 1 is at 11.0000 20.0000, the manifest's cell 1 at 10.0000 20.0000"},
      {"map spei03.nc --time 2000-03", "spei03.nc: 2000-03 is outside the data, 2000-01 to 2000-02"},
      {"map pr.nc --time 2000-01", "pr.nc: no variable 'spei' (variables: pr)"},
      {"map empty.nc --time 1900-01", "empty.nc: no cells with an index"},
      {"map empty.TSF --time 1900-01", "empty.TSF: no cells in the result table"},
      {"map text.nc --time 1900-01", "text.nc: cannot open as NetCDF"},
      {"map missing.nc --time 1900-01", "missing.nc: no such file or directory"},
      {"map unmerged --interval 3 --time 1900-01", "no merged result table SPEIgrid__3.TSF"},
      {"map spei03.nc --interval 6 --time 2000-01", "holds SPEI at 3 months, not --interval 6"},
      {"series spei03.nc --at -95,41", "the nearest cell to -95,41 is at -98.5,41.5, farther than one cell size"},
      {"series empty.nc --at 20,10", "the cell at 20,10 has no index from 1900-01 to 1900-01"},
      {"series spei03.nc --at -100,41 --from 1990 --to 1995", "no months in 1990 to 1995"},
  };
  for (const auto& c : cases) {
    auto r = plot(s, c.args + " -o out.png");
    // Status 1 stands for input that cannot be used, as opposed to 2 for a command line that is
    // itself wrong.
    EXPECT_EQ(1, r.status) << c.args;
    EXPECT_NE(std::string::npos, r.err.find(c.message)) << c.args << "\n" << r.err;
    // Exactly one newline means a single line of error text, with no usage or second message after
    // it.
    EXPECT_EQ(1, std::count(r.err.begin(), r.err.end(), '\n')) << c.args << "\n" << r.err;
    // A refused plot leaves no output file behind, not even an empty one.
    EXPECT_FALSE(fs::exists(s / "out.png")) << c.args;
  }
}

TEST(Plot, BadCommandLineExitsTwoWithTheUsage) {
  scratch s;
  ncgen(s, "spei03.nc", grid_cdl);
  struct bad {
    std::string args, message;
  } cases[] = {
      {"", "say 'map' or 'series'"},
      {"pie spei03.nc", "'pie' is not a kind of plot"},
      {"map", "no SOURCE given"},
      {"map spei03.nc", "plot map needs --time YYYY-MM"},
      {"map spei03.nc --time 2012-7", "--time must be YYYY-MM"},
      {"map spei03.nc --time 2000-01 -o map.jpg", "must end in .png, .svg or .pdf"},
      {"map spei03.nc --time 2000-01 --bbox 1,2,3", "--bbox must be W,S,E,N"},
      {"map spei03.nc --time 2000-01 --bbox 10,2,3,4", "west must be less than east"},
      {"map spei03.nc --time 2000-01 --width 0", "--width must be a whole number from 320"},
      {"map spei03.nc --time 2000-01 --at 1,2", "--at is not an option of 'plot map'"},
      {"series spei03.nc", "plot series needs --at LON,LAT"},
      {"series spei03.nc --at 1", "--at must be LON,LAT"},
      {"series spei03.nc --at 1,2 --from 2000 --to 1990", "--from 2000 is after --to 1990"},
      {"series spei03.nc --at 1,2 --time 2000-01", "--time is not an option of 'plot series'"},
      {"map . --time 2000-01", "a work directory needs --interval K"},
      {"map spei03.nc --time 2000-01 --colour red", "unknown option '--colour'"},
  };
  for (const auto& c : cases) {
    // Unlike the test above, no -o is appended, so the arguments are exactly those of the row.
    auto r = plot(s, c.args);
    EXPECT_EQ(2, r.status) << c.args;
    EXPECT_NE(std::string::npos, r.err.find(c.message)) << c.args << "\n" << r.err;
    // The usage must follow the specific message, so the user sees both the mistake and the right
    // form.
    EXPECT_NE(std::string::npos, r.err.find("usage: tarnovex-grid plot")) << c.args;
  }
  auto r = plot(s, "map --help");
  EXPECT_EQ(0, r.status);
}

// The months plot reads from a time coordinate, in every CF calendar.
TEST(CfTime, MonthsInEveryCalendar) {
  struct row {
    const char* units;
    const char* calendar;
    double value;
    year_month month;
  } rows[] = {
      {"days since 1900-01-01 00:00:00", "standard", 41104.5, {2012, 7}},  // 2012-07-16 12:00
      {"days since 1900-01-01", "gregorian", 0, {1900, 1}},
      {"days since 1900-01-01", "proleptic_gregorian", -1, {1899, 12}},
      {"hours since 1900-01-01 00:00:00", "standard", 24 * 59.5, {1900, 3}},
      {"days since 1582-10-04", "standard", 1, {1582, 10}},  // the next day is 1582-10-15
      {"days since 1582-10-04", "standard", 18, {1582, 11}},
      {"days since 1900-01-01", "julian", 59, {1900, 2}},  // 1900 is a leap year
      {"days since 1900-01-01", "proleptic_gregorian", 59, {1900, 3}},
      {"days since 1900-01-01", "noleap", 365 * 112 + 196, {2012, 7}},
      {"days since 1900-01-01", "365_day", 59, {1900, 3}},
      {"days since 1900-01-01", "all_leap", 59, {1900, 2}},
      {"days since 1900-01-01", "360_day", 360 * 112 + 195, {2012, 7}},
      {"seconds since 1970-01-01 00:00:00", "standard", 1341446400, {2012, 7}},
  };
  for (const auto& r : rows) {
    auto cal = cf::parse_calendar(r.calendar);
    // The calendar and the units are dereferenced below, so a failed parse has to end the test
    // here.
    ASSERT_TRUE(cal) << r.calendar;
    std::string why;
    auto units = cf::parse_time_units(r.units, *cal, why);
    ASSERT_TRUE(units) << r.units << ": " << why;
    cf::date d = cf::date_of_value(*cal, *units, r.value);
    EXPECT_EQ(r.month, (year_month{d.year, d.month})) << r.units << " " << r.calendar << " " << r.value;
  }
  EXPECT_EQ((year_month{2012, 7}), parse_year_month("2012-07"));
  // The month needs two digits and must lie in 1 to 12; "2012-7" is refused rather than read as
  // July.
  EXPECT_FALSE(parse_year_month("2012-7"));
  EXPECT_FALSE(parse_year_month("2012-13"));
}

}  // namespace
}  // namespace tgrid
