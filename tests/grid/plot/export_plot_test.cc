// The same results drawn from export's speiKK.nc and from the work directory
// export read them from: the 1-degree CONUS grid through import, one tarnovex
// run and export, as a user would.
#include <gtest/gtest.h>

#include "plot/draw.h"
#include "plot/source.h"
#include "plot_fixture.h"

namespace tgrid {
namespace {

using namespace plot_test;

// Every pixel of a box of two pictures equal; the count of those that differ.
long differing(const png& a, const png& b, const box& r) {
  long n = 0;
  for (int y = static_cast<int>(r.y0); y < static_cast<int>(r.y1); ++y)
    for (int x = static_cast<int>(r.x0); x < static_cast<int>(r.x1); ++x) n += !(a.at(x, y) == b.at(x, y));
  return n;
}

// import of the samples into `w`, tarnovex on its one tile, export; and what
// merge leaves for a work directory of one tile: that tile's table.
void import_run_export(const scratch& s, const std::string& sample) {
  const fs::path data = fs::path(TARNOVEX_SOURCE_DIR) / "tests/grid/data/netcdf";
  auto r = run_in(s.dir, quote(TARNOVEX_GRID_BIN) + " import --tas " + quote((data / (sample + ".tas.nc")).string()) +
                             " --pr " + quote((data / (sample + ".pr.nc")).string()) +
                             " -o w --cells-per-tile 20000");
  ASSERT_EQ(0, r.status) << r.err;
  fs::path run = s / "w/tiles/0001/spei03";
  fs::create_directories(run);
  fs::copy_file(SPEI_BIN, run / "spei");
  r = run_in(run, "printf '3\\n../tmp.txt\\n1\\n0\\n../pre.txt\\n1\\n0\\n' | TERM=dumb " + quote(TARNOVEX_BIN) +
                      " >transcript.txt");
  ASSERT_EQ(0, r.status) << r.err;
  r = run_in(s.dir, quote(TARNOVEX_GRID_BIN) + " export w --interval 3");
  ASSERT_EQ(0, r.status) << r.err;
  fs::copy_file(run / "SPEIgrid__3.TSF", s / "w/SPEIgrid__3.TSF");
}

TEST(PlotExport, TheExportedFileAndItsWorkDirectoryGiveTheSamePictures) {
  scratch s;
  ASSERT_NO_FATAL_FAILURE(import_run_export(s, "conus1deg"));
  run_result r;
  for (auto [from, to] : {std::pair{"w/spei03.nc", "nc.png"}, std::pair{"w --interval 3", "wd.png"}}) {
    r = plot(s, std::string("map ") + from + " --time 2012-07 -o " + to);
    ASSERT_EQ(0, r.status) << from << ": " << r.err;
  }
  png a(s / "nc.png"), b(s / "wd.png");
  ASSERT_TRUE(a.ok() && b.ok());
  map_request req;
  req.month = {2012, 7};
  plot_source nc = load_source(s / "w/spei03.nc", {}, false);
  plot_source wd = load_source(s / "w", 3, false);
  EXPECT_EQ(3, nc.interval);
  ASSERT_EQ(733u, nc.cells.size());
  ASSERT_EQ(733u, wd.cells.size());
  cairo_surface_t* surf = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1600, 1000);
  cairo_t* cr = cairo_create(surf);
  map_layout L = layout_map(cr, nc, req);
  map_layout LW = layout_map(cr, wd, req);
  cairo_destroy(cr);
  cairo_surface_destroy(surf);
  EXPECT_DOUBLE_EQ(L.west, LW.west);
  EXPECT_DOUBLE_EQ(L.north, LW.north);
  // The map, its ticks and the legend: everything below the title lines.
  box below = {0, L.plot.y0 - 2, 1600, 1000};
  EXPECT_EQ(0, differing(a, b, below));
  // And the cells are the grid's 1-degree cells, drawn whole.
  std::vector<float> july = nc.month_values(nc.step_of({2012, 7}));
  for (std::size_t i = 0; i < nc.cells.size(); i += 37) {
    const plot_cell& c = nc.cells[i];
    EXPECT_NEAR(1.0, c.east - c.west, 1e-9);
    double x = L.plot.x0 + (c.lon + 0.4 - L.west) / (L.east - L.west) * L.plot.width();
    double y = L.plot.y1 - (c.lat + 0.4 - L.south) / (L.north - L.south) * L.plot.height();
    EXPECT_EQ(show(brbg[classify(july[i])]), show(a.at(x, y))) << c.lon << "," << c.lat;
  }

  for (auto [from, to] : {std::pair{"w/spei03.nc", "snc.png"}, std::pair{"w --interval 3", "swd.png"}}) {
    r = plot(s, std::string("series ") + from + " --at -98.2,38.7 -o " + to);
    ASSERT_EQ(0, r.status) << from << ": " << r.err;
  }
  png c(s / "snc.png"), d(s / "swd.png");
  EXPECT_EQ(0, differing(c, d, {0, 90, 1600, 500}));
  // Off the grid's land cells: the exported file has a point there without index,
  // the work directory no cell within one cell size.
  r = plot(s, "series w/spei03.nc --at -70,30 -o x.png");
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, r.err.find("has no index from 1895-01 to 2022-12")) << r.err;
  r = plot(s, "series w --interval 3 --at -70,30 -o x.png");
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, r.err.find("farther than one cell size")) << r.err;
}

// The 332 divisions as exported stations, their work directory, and the
// result table alone: one picture below the title lines.
TEST(PlotExport, StationsFromTheExportTheWorkDirectoryAndTheTableAlike) {
  scratch s;
  ASSERT_NO_FATAL_FAILURE(import_run_export(s, "nclimdiv_stations"));
  for (auto [from, to] : {std::pair{"w/spei03.nc", "nc.png"}, std::pair{"w --interval 3", "wd.png"},
                          std::pair{"w/SPEIgrid__3.TSF", "t.png"}}) {
    auto r = plot(s, std::string("map ") + from + " --time 2012-07 -o " + to);
    ASSERT_EQ(0, r.status) << from << ": " << r.err;
  }
  png a(s / "nc.png"), b(s / "wd.png"), c(s / "t.png");
  plot_source nc = load_source(s / "w/spei03.nc", {}, false);
  EXPECT_TRUE(nc.stations);
  ASSERT_EQ(332u, nc.cells.size());
  map_request req;
  req.month = {2012, 7};
  cairo_surface_t* surf = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1600, 1000);
  cairo_t* cr = cairo_create(surf);
  map_layout L = layout_map(cr, nc, req);
  cairo_destroy(cr);
  cairo_surface_destroy(surf);
  box below = {0, L.plot.y0 - 2, 1600, 1000};
  EXPECT_EQ(0, differing(a, b, below));
  EXPECT_EQ(0, differing(a, c, below));

  // One division by its id, from the export and from the ids import kept in the
  // work directory: the same bars as the series at its place.
  ASSERT_EQ(332u, nc.station_ids.size());
  const std::size_t k = 150;
  const std::string id = nc.station_ids[k];
  char at[64];
  std::snprintf(at, sizeof at, "%.4f,%.4f", nc.cells[k].lon, nc.cells[k].lat);
  for (auto [from, to] : {std::pair{"w/spei03.nc --station " + id, "snc.png"},
                          std::pair{"w --interval 3 --station " + id, "swd.png"},
                          std::pair{"w/spei03.nc --at " + std::string(at), "sat.png"}}) {
    auto r = plot(s, "series " + from + " -o " + to);
    ASSERT_EQ(0, r.status) << from << ": " << r.err;
  }
  png d(s / "snc.png"), e(s / "swd.png"), f(s / "sat.png");
  EXPECT_EQ(0, differing(d, e, {0, 90, 1600, 500}));
  EXPECT_EQ(0, differing(d, f, {0, 90, 1600, 500}));
  auto r = plot(s, "series w/SPEIgrid__3.TSF --station " + id + " -o x.png");
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, r.err.find("SPEIgrid__3.TSF: holds no station ids; give --at LON,LAT")) << r.err;
}

}  // namespace
}  // namespace tgrid
