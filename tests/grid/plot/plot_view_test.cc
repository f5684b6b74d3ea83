// What the map shows and where: views across the longitude seam in either
// convention, regional and global grids fitted to their frame, the checks
// made before anything is drawn, and series by station id.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "common/errors.h"
#include "plot/draw.h"
#include "plot/plot.h"
#include "plot/source.h"
#include "plot_fixture.h"

namespace tgrid {
namespace {

using namespace plot_test;

// Ten significant digits keep whole degrees and values such as 0.5 exact, and turn 1e30 into
// 1e+30, which ncgen reads as a number. An empty vector gives an empty string.
std::string list(const std::vector<double>& v) {
  std::string s;
  for (double x : v) {
    char b[32];
    std::snprintf(b, sizeof b, "%.10g", x);
    s += (s.empty() ? "" : ", ") + std::string(b);
  }
  return s;
}

// The third argument is a count, not an end: range(5, 10, 36) runs 5, 15, ... 355. Multiplying
// instead of adding up keeps rounding errors from growing along the axis.
std::vector<double> range(double first, double step, int n) {
  std::vector<double> v;
  for (int i = 0; i < n; ++i) v.push_back(first + step * i);
  return v;
}

// A one-month export (2000-01) of a regular grid, the index a function of the place.
std::string grid_export(const std::vector<double>& lons, const std::vector<double>& lats,
                        const std::function<double(double, double)>& value,
                        const std::string& lat_units = "degrees_north",
                        const std::string& lon_units = "degrees_east") {
  std::vector<double> v;
  // Latitude is the outer loop because spei is declared (time, lat, lon) and CDL data has the last
  // dimension varying fastest. Swapping the loops would put values at the wrong places.
  for (double la : lats)
    for (double lo : lons) v.push_back(value(lo, la));
  // Time 15 counts from 2000-01-01, so the one step is 2000-01-16, inside the month the tests ask
  // for with --time 2000-01.
  return "netcdf spei03 {\ndimensions: time = 1 ; lat = " + std::to_string(lats.size()) +
         " ; lon = " + std::to_string(lons.size()) +
         " ;\nvariables:\n"
         "  double time(time) ; time:units = \"days since 2000-01-01\" ; time:calendar = \"standard\" ;\n"
         "  double lat(lat) ; lat:units = \"" + lat_units + "\" ;\n"
         "  double lon(lon) ; lon:units = \"" + lon_units + "\" ;\n"
         "  float spei(time, lat, lon) ; spei:_FillValue = 1.e+30f ; spei:scale_months = 3 ;\n"
         "data:\n  time = 15 ;\n  lat = " + list(lats) + " ;\n  lon = " + list(lons) +
         " ;\n  spei = " + list(v) + " ;\n}\n";
}

double wrap360(double lon) {
  // fmod keeps the sign of its first argument, so -20 stays -20 and needs the 360 added to become
  // 340, while 380 becomes 20 directly.
  double l = std::fmod(lon, 360);
  return l < 0 ? l + 360 : l;
}

// The index by longitude alone: each side of 0 and of 180 in its own class.
double by_longitude(double lon, double) {
  double l = wrap360(lon);
  // For example -5 wraps to 355 and gives -2.5, while 5 gives 2.5; 175 gives -1.7 and -175 wraps
  // to 185 and gives 1.7. A picture shifted or mirrored at either seam therefore shows the wrong
  // colour. The bounds 350, 10, 170, 180 and 190 themselves fall through to 0.5.
  return l > 350 ? -2.5 : l < 10 ? 2.5 : l > 170 && l < 180 ? -1.7 : l > 180 && l < 190 ? 1.7 : 0.5;
}

// Turns degrees into pixels by linear interpolation inside the plot rectangle. Nothing is wrapped,
// so a longitude must be given in the frame's own terms: in a frame of 340 to 400, 5 degrees east
// is 365. Pixel rows grow downward, hence y starts from the bottom edge y1 and subtracts.
struct view_map {
  map_layout L;
  double x(double lon) const { return L.plot.x0 + (lon - L.west) / (L.east - L.west) * L.plot.width(); }
  double y(double lat) const { return L.plot.y1 - (lat - L.south) / (L.north - L.south) * L.plot.height(); }
};

// Lays the map out again in the test process to learn where the command put its pixels. That works
// only if the request repeats the size, month and box of the command line. The surface exists just
// to give layout_map a context, and is gone when the caller uses the result.
view_map layout_of(const fs::path& source, map_request req) {
  plot_source src = load_source(source, {}, false);
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, req.width, req.height);
  cairo_t* cr = cairo_create(s);
  view_map v{layout_map(cr, src, req)};
  cairo_destroy(cr);
  cairo_surface_destroy(s);
  return v;
}

TEST(PlotMapView, ABoxAcrossTheSeamDrawsBothSidesInEitherConvention) {
  // The rows pair up: -20 to 40 and 340 to 400 are the same place across 0, and 160 to 200 and
  // -200 to -160 the same place across 180. Each box steps outside the range of its data's
  // longitudes, so cells must be moved by a full turn to land in it.
  struct row {
    const char* data;  // the longitudes' convention
    std::vector<double> lons;
    std::array<double, 4> bbox;
    std::vector<double> probes;  // longitudes in the box's own terms
  } rows[] = {
      {"0..360", range(5, 10, 36), {-20, 30, 40, 72}, {-15, -5, 5, 15, 35}},
      {"0..360", range(5, 10, 36), {340, 30, 400, 72}, {345, 355, 365, 375}},
      {"-180..180", range(-175, 10, 36), {160, 30, 200, 72}, {165, 175, 185, 195}},
      {"-180..180", range(-175, 10, 36), {-200, 30, -160, 72}, {-195, -185, -175, -165}},
  };
  for (const auto& r : rows) {
    scratch s;
    ncgen(s, "spei03.nc", grid_export(r.lons, range(35, 10, 4), by_longitude));
    char box[96];
    // The box goes on the command line with an equals sign because it may begin with a minus, as
    // in -20,30,40,72.
    std::snprintf(box, sizeof box, "%g,%g,%g,%g", r.bbox[0], r.bbox[1], r.bbox[2], r.bbox[3]);
    auto res = plot(s, std::string("map spei03.nc --time 2000-01 -o m.png --width 800 --height 600 --bbox=") + box);
    ASSERT_EQ(0, res.status) << r.data << " " << box << ": " << res.err;
    png p(s / "m.png");
    ASSERT_TRUE(p.ok());
    map_request req;
    req.width = 800;
    req.height = 600;
    req.month = {2000, 1};
    req.bbox = r.bbox;
    view_map v = layout_of(s / "spei03.nc", req);
    // The frame keeps the box's numbers as given: 340 to 400 must not come back as -20 to 40, or
    // the probes below would miss the plot.
    EXPECT_DOUBLE_EQ(r.bbox[0], v.L.west) << box;
    EXPECT_DOUBLE_EQ(r.bbox[2], v.L.east) << box;
    // The probes are centres of the 10 degree columns. Latitude 55 is the centre of a row, while
    // 36 lies off centre in the row from 30 to 40. The expected colour comes from the same
    // function that filled the file.
    for (double lon : r.probes)
      for (double lat : {36.0, 55.0})
        EXPECT_EQ(show(brbg[classify(static_cast<float>(by_longitude(lon, lat)))]), show(p.at(v.x(lon), v.y(lat))))
            << r.data << " data, --bbox " << box << ", longitude " << lon << " latitude " << lat;
  }
}

TEST(PlotMapView, ARegionalGridAcrossTheSeamFitsItsFrame) {
  scratch s;
  // Europe cut from a 0..360 grid: 0..40E, then 340..358 at the axis' end.
  std::vector<double> lons = range(0, 2, 21), west = range(340, 2, 10);
  // Appending keeps the axis increasing, 0 to 40 and then 340 to 358, but leaves one region split
  // between its two ends with a gap of 300 degrees in the middle.
  lons.insert(lons.end(), west.begin(), west.end());
  ncgen(s, "spei03.nc", grid_export(lons, range(36, 2, 18), by_longitude));
  auto r = plot(s, "map spei03.nc --time 2000-01 -o eu.png");
  ASSERT_EQ(0, r.status) << r.err;
  png p(s / "eu.png");
  map_request req;
  req.month = {2000, 1};
  // The command was given no height, so the one it chose is read back from the picture.
  // type_height is set separately here and in the global test, the two layouts that take their
  // height this way.
  req.height = p.height();
  req.type_height = 1000;
  view_map v = layout_of(s / "spei03.nc", req);
  // The outermost centres are -20 and 40 and the cells reach 1 degree further, to -21 and 41. The
  // strict comparisons ask for some room beyond the cells.
  EXPECT_LT(v.L.west, -21);
  EXPECT_GT(v.L.east, 41);
  // The joined cells span 62 degrees; a frame that left the gap in would run from about 0 to 359
  // and fail here.
  EXPECT_LT(v.L.east - v.L.west, 120) << v.L.west << " to " << v.L.east << ": not the region's frame";
  // -1.5 and 0.5 lie in the neighbouring cells centred on -2 and 0, which have opposite extreme
  // classes. Odd probes such as -5 fall on the edge of two cells, so they are placed where both
  // cells share a class.
  for (double lon : {-19.0, -5.0, -1.5, 0.5, 5.0, 39.0})
    EXPECT_EQ(show(brbg[classify(static_cast<float>(by_longitude(lon, 0)))]), show(p.at(v.x(lon), v.y(50))))
        << "longitude " << lon;
}

TEST(PlotMapView, AGlobalMapFillsItsCanvasAndSaysWhereItWent) {
  scratch s;
  // The centres stop at 175 and 85, but cells 10 degrees wide reach exactly 180 and 90, the limits
  // expected of the frame below. One value everywhere makes any unfilled spot stand out.
  ncgen(s, "spei03.nc", grid_export(range(-175, 10, 36), range(-85, 10, 18), [](double, double) { return 0.5; }));
  auto r = plot(s, "map spei03.nc --time 2000-01 -o world.png");
  ASSERT_EQ(0, r.status) << r.err;
  png p(s / "world.png");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(1600, p.width());
  EXPECT_LT(p.height(), 900);
  // The whole of stderr is compared, so an extra warning would fail the test as well.
  EXPECT_EQ("tarnovex-grid plot: map written to world.png (1600 x " + std::to_string(p.height()) + ")\n", r.err);
  map_request req;
  req.month = {2000, 1};
  req.height = p.height();
  req.type_height = 1000;
  view_map v = layout_of(s / "spei03.nc", req);
  EXPECT_DOUBLE_EQ(-180, v.L.west);
  EXPECT_DOUBLE_EQ(180, v.L.east);
  EXPECT_DOUBLE_EQ(-90, v.L.south);
  EXPECT_DOUBLE_EQ(90, v.L.north);
  // Below the map only its longitude labels.
  EXPECT_LT(p.height() - v.L.plot.y1, 60);
  // These points lie one degree inside the frame's corners and edge midpoints, where a margin or
  // an undrawn outer cell would show first.
  for (double lon : {-179.0, 0.0, 179.0})
    for (double lat : {-89.0, 89.0})
      EXPECT_EQ(show(brbg[4]), show(p.at(v.x(lon), v.y(lat)))) << lon << "," << lat;

  // A height asked for is kept.
  r = plot(s, "map spei03.nc --time 2000-01 -o tall.png --height 1000");
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ(1000, png(s / "tall.png").height());
}

TEST(PlotMapView, SizesAndPlacesAreCheckedBeforeDrawing) {
  scratch s;
  ncgen(s, "spei03.nc", grid_export({10, 20}, {40, 50}, by_longitude));
  ncgen(s, "far.nc", grid_export({10, 1e30}, {40, 50}, by_longitude));
  ncgen(s, "pole.nc", grid_export({10, 20}, {40, 95}, by_longitude));
  // A bad option must exit with 2 and bad data in a file with 1. The message need only be part of
  // stderr. The box from -180 to 400 has both ends within -360 to 720, so only the check on its
  // width of 580 can refuse it.
  struct bad {
    std::string args;
    int status;
    std::string message;
  } cases[] = {
      {"spei03.nc --bbox=-1e9,10,1e9,50", 2, "--bbox -1000000000,10,1000000000,50: west -1000000000 is outside -360 to 720"},
      {"spei03.nc --bbox=-1e300,10,20,50", 2, "west -1e+300 is outside -360 to 720"},
      {"spei03.nc --bbox=0,10,1e300,50", 2, "east 1e+300 is outside -360 to 720"},
      {"spei03.nc --bbox=-180,10,400,50", 2, "the box is 580 degrees wide, more than 360"},
      {"far.nc", 1, "far.nc: longitude 1e+30 (index 1) is outside -360 to 720"},
      {"pole.nc", 1, "pole.nc: latitude 95 (index 1) is outside -90 to 90"},
  };
  for (const auto& c : cases) {
    // Bounded, so that a fault shows as a failure rather than a stalled machine
    // (in time only under ASan, whose shadow memory a memory limit refuses).
#if defined(__SANITIZE_ADDRESS__)
    const std::string limit = "timeout 60 ";
#else
    const std::string limit = "ulimit -v 4000000; timeout 60 ";
#endif
    // The command is spelled out so that the limits come before the program in the same shell. A
    // run stopped by timeout exits with 124, which matches neither expected status.
    auto r = run_in(s.dir, limit + quote(TARNOVEX_GRID_BIN) + " plot map " + c.args + " --time 2000-01 -o out.png");
    EXPECT_EQ(c.status, r.status) << c.args << "\n" << r.err;
    EXPECT_NE(std::string::npos, r.err.find(c.message)) << c.args << "\n" << r.err;
    EXPECT_FALSE(fs::exists(s / "out.png")) << c.args;
  }
}

// The library as a caller uses it: options in, the picture's name and size out,
// and the view refused before the source is even opened.
TEST(PlotMapView, TheLibraryFunctionChecksTheViewFirst) {
  scratch s;
  ncgen(s, "spei03.nc", grid_export(range(-175, 10, 36), range(-85, 10, 18), by_longitude));
  plot_map_options o;
  o.source = s / "spei03.nc";
  o.output = s / "w.svg";
  o.time = {2000, 1};
  picture p = plot_map(o);
  EXPECT_EQ(s / "w.svg", p.output);
  EXPECT_EQ(1600, p.width);
  EXPECT_LT(p.height, 900);
  EXPECT_TRUE(fs::exists(s / "w.svg"));
  // With both a missing source and a bad box, the usage_error shows which check comes first. Once
  // the box is reset, the same missing source gives input_error.
  o.source = s / "missing.nc";
  o.bbox = std::array<double, 4>{-1e300, 10, 20, 50};
  EXPECT_THROW(plot_map(o), usage_error);
  o.bbox.reset();
  EXPECT_THROW(plot_map(o), input_error);
}

TEST(PlotMapView, CoordinatesInDegreeNorthAndAPathThatIsNotUtf8) {
  scratch s;
  ncgen(s, "spei03.nc", grid_export({10, 20}, {40, 50}, by_longitude, "degree_north", "degree_east"));
  // The literal is split because a hex escape takes in every hex digit that follows: without the
  // break, \xff would swallow the 03 of the file name.
  const std::string odd = "sp\xe9i\xff" "03.nc";  // Latin-1 bytes, as an old file system names things
  fs::copy_file(s / "spei03.nc", s / odd);
  for (const std::string& args : {std::string("map spei03.nc --time 2000-01 -o a.png"), "map " + quote(odd) + " --time 2000-01 -o b.png",
                                   "series " + quote(odd) + " --at 10,40 -o c.png"}) {
    auto r = plot(s, args);
    EXPECT_EQ(0, r.status) << args << "\n" << r.err;
  }
  EXPECT_TRUE(png(s / "a.png").ok());
  png b(s / "b.png");
  ASSERT_TRUE(b.ok());
  // The title is drawn: dark pixels in its line.
  int dark = 0;
  // A zero exit and a readable PNG would not reveal missing text, so dark pixels are counted in
  // the top 90 rows. Each comparison adds 0 or 1.
  for (int x = 0; x < 800; ++x)
    for (int y = 0; y < 90; ++y) dark += b.at(x, y).r < 100;
  EXPECT_GT(dark, 100);
  EXPECT_TRUE(png(s / "c.png").ok());
}

// Three stations as an export names them, the ids as NetCDF-4 strings or as
// classic characters; each has its own index in 2001-06.
std::string station_export(bool strings) {
  std::string months, values;
  // Months have 30 days in the 360_day calendar, so i * 30 + 15 is the middle of month i. Index 5
  // gives day 165, in June 2001.
  for (int i = 0; i < 24; ++i) months += (i ? ", " : "") + std::to_string(i * 30 + 15);
  const double june[] = {2.2, -1.7, 0.4};
  // Station varies fastest, as in spei(time, station). Only t == 5 takes the three June values;
  // the other months hold 0.3 for all stations.
  for (int t = 0; t < 24; ++t)
    for (int k = 0; k < 3; ++k) values += std::string(t || k ? ", " : "") + (t == 5 ? std::to_string(june[k]) : "0.3");
  // Classic characters need a length dimension: 11 fits the longest ids, such as USW00023183, and
  // the shorter KS-0001 is padded.
  return std::string("netcdf st {\ndimensions: time = 24 ; station = 3 ;") + (strings ? "" : " len = 11 ;") +
         "\nvariables:\n"
         "  double time(time) ; time:units = \"days since 2001-01-01\" ; time:calendar = \"360_day\" ;\n"
         "  double lat(station) ; lat:units = \"degrees_north\" ;\n"
         "  double lon(station) ; lon:units = \"degrees_east\" ;\n" +
         (strings ? "  string station_id(station) ;\n" : "  char station_id(station, len) ;\n") +
         "  station_id:cf_role = \"timeseries_id\" ;\n"
         "  float spei(time, station) ; spei:_FillValue = 1.e+30f ; spei:scale_months = 3 ;\n"
         "data:\n  time = " + months + " ;\n  lat = 38.7, 38.8, 39.5 ;\n  lon = -98.2, -98.1, -97 ;\n"
         "  station_id = \"USW00023183\", \"USW00013904\", \"KS-0001\" ;\n  spei = " + values + " ;\n}\n";
}

TEST(PlotSeriesStation, TheStationByItsId) {
  for (bool strings : {true, false}) {
    scratch s;
    s.write("st.cdl", station_export(strings));
    // The string type exists only in the NetCDF-4 format, so that variant needs -k nc4; the
    // character variant uses ncgen's default.
    auto made = run_in(s.dir, std::string("ncgen ") + (strings ? "-k nc4 " : "") + "-o st.nc st.cdl");
    ASSERT_EQ(0, made.status) << made.err;
    auto r = plot(s, "series st.nc --station USW00013904 -o s.png --width 900 --height 400");
    ASSERT_EQ(0, r.status) << r.err;
    png p(s / "s.png");
    ASSERT_TRUE(p.ok());
    plot_source src = load_source(s / "st.nc", {}, true);
    ASSERT_EQ(3u, src.station_ids.size());
    series_request req;
    req.width = 900;
    req.height = 400;
    req.steps = 24;
    req.station = "USW00013904";
    cairo_surface_t* surf = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 900, 400);
    cairo_t* cr = cairo_create(surf);
    series_layout L = layout_series(cr, src, req);
    cairo_destroy(cr);
    cairo_surface_destroy(surf);
    // The plot is divided into 24 equal steps. June is step 5 counting from 0, so its slot runs
    // from 5 to 6 and its middle is 5.5.
    double x = L.plot.x0 + 5.5 / 24 * L.plot.width();
    auto y = [&](double v) { return L.plot.y1 - (v - L.y_min) / (L.y_max - L.y_min) * L.plot.height(); };
    // -0.85 is halfway down a bar reaching -1.7, and the bar has the colour of its full value. The
    // matching point above zero must be blank: the first station's 2.2 would cover it, so a mix-up
    // of stations fails.
    EXPECT_EQ(show(brbg[1]), show(p.at(x, y(-0.85)))) << "the second station's dry June";
    EXPECT_EQ(show(white), show(p.at(x, y(0.85))));

    // An unknown id depends on the file and exits with 1, naming the ids there are; the other two
    // are usage errors with 2. In the last case the shell's printf turns \t into a real tab before
    // the program sees it.
    struct bad {
      std::string args;
      int status;
      std::string message;
    } cases[] = {
        {"st.nc --station USW0", 1, "st.nc: no station 'USW0' (stations: USW00023183, USW00013904, KS-0001)"},
        {"st.nc --station USW00013904 --at 1,2", 2, "give --at or --station, not both"},
        {"st.nc --station \"$(printf 'a\\tb')\"", 2, "without control characters"},
    };
    for (const auto& c : cases) {
      auto e = plot(s, "series " + c.args + " -o out.png");
      EXPECT_EQ(c.status, e.status) << c.args << "\n" << e.err;
      EXPECT_NE(std::string::npos, e.err.find(c.message)) << c.args << "\n" << e.err;
    }
  }
}

TEST(PlotMapStations, SquaresOfOneSizeOverlapWhereStationsCrowd) {
  scratch s;
  // Two stations 0.3 degrees apart and two 2 degrees from anything.
  ncgen(s, "st.nc", R"(netcdf st {
dimensions: time = 1 ; station = 4 ;
variables:
  double time(time) ; time:units = "days since 2000-01-01" ;
  double lat(station) ; lat:standard_name = "latitude" ;
  double lon(station) ; lon:standard_name = "longitude" ;
  float spei(time, station) ; spei:_FillValue = 1.e+30f ;
data: time = 15 ; lat = 40, 40.3, 43, 45 ; lon = 10, 10, 12, 10 ; spei = -2.5, 2.5, -1.2, 1.2 ;
}
)");
  plot_source src = load_source(s / "st.nc", {}, false);
  ASSERT_EQ(4u, src.cells.size());
  // Cells are compared in degrees, not pixels: all must match the first in width and be as tall as
  // they are wide, whether the station is crowded or not.
  for (const auto& c : src.cells) {
    EXPECT_NEAR(src.cells[0].east - src.cells[0].west, c.east - c.west, 1e-9) << c.lon << "," << c.lat;
    EXPECT_NEAR(c.east - c.west, c.north - c.south, 1e-9);
  }
  auto r = plot(s, "map st.nc --time 2000-01 -o m.png --width 800 --height 600");
  ASSERT_EQ(0, r.status) << r.err;
  png p(s / "m.png");
  map_request req;
  req.width = 800;
  req.height = 600;
  req.month = {2000, 1};
  view_map v = layout_of(s / "st.nc", req);
  const double half = (src.cells[0].east - src.cells[0].west) / 2;
  // More than 0.3 means each crowded square reaches past the other station's centre. Without that
  // overlap the centre checks below would prove nothing.
  ASSERT_GT(half, 0.3);
  // Each crowded station keeps its centre; the later square covers the earlier's far side.
  EXPECT_EQ(show(brbg[0]), show(p.at(v.x(10), v.y(40))));
  EXPECT_EQ(show(brbg[7]), show(p.at(v.x(10), v.y(40.3))));
  // Latitude 40.17 is inside both squares, just north of the midpoint 40.15 between the two
  // stations.
  EXPECT_EQ(show(brbg[7]), show(p.at(v.x(10 + half * 0.9), v.y(40.15 + 0.02))));
  // This point is near the first square's south-west corner, away from the second station. The
  // next one, near the north-east corner of the station at 12, 43, shows that a station standing
  // alone fills its square too.
  EXPECT_EQ(show(brbg[0]), show(p.at(v.x(10 - half * 0.9), v.y(40 - half * 0.9))));
  EXPECT_EQ(show(brbg[2]), show(p.at(v.x(12 + half * 0.9), v.y(43 + half * 0.9))));
}

}  // namespace
}  // namespace tgrid
