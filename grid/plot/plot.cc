/*
 * Implements the plot command in two layers. map_options_from and series_options_from turn parsed
 * arguments into option structs, and plot_map and plot_series take such a struct, check it, load
 * the source, pick the month or the cell and draw on a canvas that is committed last. Mistakes in
 * the options raise usage_error before the source is read, while mistakes that depend on the data
 * raise input_error. plot_command_run joins the layers for the command line, and plot_command
 * describes the command and its options.
 */
#include "plot/plot.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <algorithm>
#include <filesystem>

#include "commands.h"
#include "common/errors.h"
#include "common/text.h"
#include "plot/cairo_api.h"
#include "plot/canvas.h"
#include "plot/draw.h"
#include "plot/source.h"

namespace tgrid {

namespace fs = std::filesystem;

namespace {

// Reads exactly n comma-separated numbers or throws a usage_error that quotes the text. The loop
// stops at the first part that fails, which leaves out shorter than n, so the test after the loop
// reports every kind of failure.
std::vector<double> parse_numbers(const std::string& option, const std::string& text,
                                  std::size_t n, const std::string& shape) {
  std::vector<double> out;
  std::size_t pos = 0;
  while (out.size() < n) {
    std::size_t comma = text.find(',', pos);
    std::string part = text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    errno = 0;
    char* end = nullptr;
    double v = std::strtod(part.c_str(), &end);
    // strtod accepts a leading number and stops, so *end exposes leftovers as in "12x"; it also
    // accepts "inf" and "nan", which isfinite turns away.
    if (part.empty() || *end != '\0' || errno == ERANGE || !std::isfinite(v)) break;
    out.push_back(v);
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  // The comma count catches surplus parts the loop never looks at: with n = 2, "5,10,15" fills out
  // with 5 and 10, but has two commas instead of one.
  if (out.size() != n || std::count(text.begin(), text.end(), ',') != static_cast<long>(n - 1))
    throw usage_error("--" + option + " must be " + shape + ", not '" + text + "'");
  return out;
}

// Both forms share one option list, so the parser accepts the other form's options; each form
// names here the ones it would otherwise silently ignore.
void refuse(const parsed_args& args, std::initializer_list<const char*> options, const char* form) {
  for (const char* o : options)
    if (args.has(o))
      throw usage_error(std::string("--") + o + " is not an option of 'plot " + form + "'");
}

// Four significant digits, for messages: 123.456 becomes "123.5".
std::string degrees(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.4g", v);
  return buf;
}


// The view is checked before anything is read: its size bounds the drawing's work.
void check_bbox(const std::array<double, 4>& b) {
  std::string text;
  for (double v : b) {
    if (!text.empty()) text += ',';
    text += number_text(v);
  }
  const std::string head = "--bbox " + text + ": ";
  // Indices 0 and 2 are west and east. The negated comparison also turns away NaN, for which both
  // comparisons are false.
  for (int k : {0, 2})
    if (!(b[k] >= min_view_lon && b[k] <= max_view_lon))
      throw usage_error(head + (k ? "east " : "west ") + number_text(b[k]) + " is outside " +
                        number_text(min_view_lon) + " to " + number_text(max_view_lon));
  // When west exceeds east, the message offers the box with 360 added to east: 170,-10,-170,10 is
  // answered with 170,-10,190,10.
  if (!(b[0] < b[2]) || !(b[1] < b[3]) || b[1] < -90 || b[3] > 90)
    throw usage_error(head + "west must be less than east and south less than north, within -90 to 90" +
                      (b[0] > b[2] ? "; a box across 180 degrees ends east of it, as in " + number_text(b[0]) +
                                         "," + number_text(b[1]) + "," + number_text(b[2] + 360) + "," +
                                         number_text(b[3])
                                   : std::string()));
  // The allowed longitudes span 1080 degrees, so the width needs its own limit; -180 to 180 is
  // exactly 360 and passes.
  if (b[2] - b[0] > 360)
    throw usage_error(head + "the box is " + number_text(b[2] - b[0]) + " degrees wide, more than 360");
}

// These are the ranges common_options gives parse_long, checked again because plot_map and
// plot_series also take options that a caller filled in directly.
void check_size(int width, int height) {
  if (width < 320 || width > 10000)
    throw usage_error("--width must be a whole number from 320 to 10000, not " + std::to_string(width));
  if (height < 200 || height > 10000)
    throw usage_error("--height must be a whole number from 200 to 10000, not " + std::to_string(height));
}

// The height a map needs when its shape leaves the default canvas partly empty.
int fitted_height(const plot_source& src, map_request req) {
  // layout_map needs a cairo context, and the real canvas cannot exist yet because its height is
  // what is being worked out; a surface of one pixel supplies the context.
  cairo_surface_t* s = cairo().image_surface_create(CAIRO_FORMAT_RGB24, 1, 1);
  cairo_t* cr = cairo().create(s);
  double need = layout_map(cr, src, req).height_needed;
  cairo().destroy(cr);
  cairo().surface_destroy(s);
  // Rounded up so that the last fraction of a line still fits: 612.3 becomes 613. The clamp needs
  // req.height to be at least 200; plot_map passes 1000.
  return std::clamp(static_cast<int>(std::ceil(need)), 200, req.height);
}

// The series' cell: a station by its id, or the cell nearest to a place.
std::size_t series_cell(const plot_source& src, const plot_series_options& o) {
  if (o.station) {
    if (src.station_ids.empty())
      throw input_error(src.file + ": holds no station ids; give --at LON,LAT");
    // Ids are compared exactly, and the first match wins when an id occurs twice.
    for (std::size_t i = 0; i < src.station_ids.size(); ++i)
      if (src.station_ids[i] == *o.station) return i;
    // At most five ids go into the message: with 8 stations it lists five "and 3 more".
    std::vector<std::string> some(src.station_ids.begin(),
                                  src.station_ids.begin() + std::min<std::size_t>(5, src.station_ids.size()));
    std::string list = join(some);
    if (src.station_ids.size() > some.size())
      list += " and " + std::to_string(src.station_ids.size() - some.size()) + " more";
    throw input_error(src.file + ": no station '" + *o.station + "' (stations: " + list + ")");
  }
  const auto [lon, lat] = *o.at;
  // Relies on at least one cell, which the loaders ensure by throwing when they find none.
  std::size_t best = 0;
  double best_d = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < src.cells.size(); ++i) {
    // The remainder takes the longitude difference the short way round, so data in 0..360 match a
    // place in -180..180: 350 against -9 differs by 359, which becomes -1.
    double dx = std::remainder(src.cells[i].lon - lon, 360.0), dy = src.cells[i].lat - lat;
    double d = std::hypot(dx, dy);
    // The strict comparison keeps the earlier of two equally near cells.
    if (d < best_d) best_d = d, best = i;
  }
  const plot_cell& cell = src.cells[best];
  // size is the longer side of the cell, so a place 0.6 degrees from the centre of a 0.5 degree
  // cell is refused instead of being given a distant cell's series.
  if (best_d > cell.size)
    throw input_error(src.file + ": the nearest cell to " + number_text(lon) + "," + number_text(lat) +
                      " is at " + degrees(cell.lon) + "," + degrees(cell.lat) +
                      ", farther than one cell size (" + degrees(cell.size) + "\u00b0)");
  return best;
}

}  // namespace

// Draws one month. The month is looked up and its values are read before the canvas is made, so a
// failure there happens before any drawing starts.
picture plot_map(const plot_map_options& o) {
  // The result is dropped; calling it first lets anything it throws end the run before a possibly
  // long read.
  format_of(o.output);
  check_size(o.width, o.height.value_or(1000));
  if (o.bbox) check_bbox(*o.bbox);
  // With false, grid points of a NetCDF file that never have an index are left out, while cells
  // that lack one just in this month stay.
  plot_source src = load_source(o.source, o.interval, false);
  int step = src.step_of(o.time);
  if (step < 0)
    throw input_error(src.file + ": " + month_text(o.time) + " is outside the data, " +
                      month_text(src.first) + " to " + month_text(src.month_at(src.months - 1)));
  std::vector<float> values = src.month_values(step);
  // Declared before the canvas and therefore destroyed after it, since locals go in reverse order.
  font_caches_release fonts;
  map_request req;
  req.width = o.width;
  req.height = o.height.value_or(1000);
  req.month = o.time;
  req.bbox = o.bbox;
  // The order around the comma matters: type_height must take the default 1000 before height is
  // overwritten with the fitted value.
  if (!o.height) req.type_height = req.height, req.height = fitted_height(src, req);
  canvas c(o.output, req.width, req.height);
  draw_map(c.cr(), src, req, values);
  c.commit();
  return {o.output, req.width, req.height};
}

// Draws one cell's months. The years asked for are cut to the data's years, then turned into a run
// of steps on the source's monthly axis.
picture plot_series(const plot_series_options& o) {
  format_of(o.output);
  check_size(o.width, o.height);
  // Equal means both or neither were given; the message tells the two apart.
  if (o.at.has_value() == o.station.has_value())
    throw usage_error(o.at ? "give --at or --station, not both" : "plot series needs --at LON,LAT or --station ID");
  if (o.at && (o.at->second < -90 || o.at->second > 90))
    throw usage_error("--at " + number_text(o.at->first) + "," + number_text(o.at->second) +
                      ": the latitude must be within -90 to 90");
  if (o.from > o.to)
    throw usage_error("--from " + std::to_string(o.from) + " is after --to " + std::to_string(o.to));
  // With true, grid points without an index are kept, so a place over one of them ends in the "has
  // no index" error below instead of moving to a neighbour. It also spares a NetCDF grid the scan
  // of the whole variable.
  plot_source src = load_source(o.source, o.interval, true);
  const std::size_t best = series_cell(src, o);
  const plot_cell& cell = src.cells[best];
  const std::string place = o.station ? "station " + *o.station
                                      : "the cell at " + degrees(cell.lon) + "," + degrees(cell.lat);
  year_month last = src.month_at(src.months - 1);
  // The defaults 0 and 9999 leave the data's own first and last year.
  int first_year = std::max(o.from, src.first.year), last_year = std::min(o.to, last.year);
  if (first_year > last_year)
    throw input_error(src.file + ": no months in " + std::to_string(o.from) + " to " + std::to_string(o.to) +
                      "; the data run from " + month_text(src.first) + " to " + month_text(last));
  series_request req;
  req.width = o.width;
  req.height = o.height;
  req.cell = best;
  if (o.at) req.at_lon = o.at->first, req.at_lat = o.at->second;
  req.station = o.station;
  // Data may begin or end inside a year, where January or December lies outside the axis and the
  // step is negative. For data from 2000-05 to 2003-08 and --from 2001, the first step is 8, the
  // end falls back to 39, and 32 steps are drawn.
  req.first_step = std::max(0, src.step_of({first_year, 1}));
  int end = src.step_of({last_year, 12});
  if (end < 0) end = src.months - 1;
  req.steps = end - req.first_step + 1;
  std::vector<float> values = src.cell_series(best);
  bool any = false;
  for (int i = 0; i < req.steps; ++i) any |= !std::isnan(values[req.first_step + i]);
  if (!any)
    throw input_error(src.file + ": " + place + " has no index from " + month_text(src.month_at(req.first_step)) +
                      " to " + month_text(src.month_at(end)));
  font_caches_release fonts;
  canvas c(o.output, o.width, o.height);
  draw_series(c.cr(), src, req, values);
  c.commit();
  return {o.output, o.width, o.height};
}

namespace {

// The source and the common options of both pictures.
template <class options>
void common_options(const parsed_args& args, options& o, std::optional<int>& height) {
  // The first positional argument is 'map' or 'series' and the second is SOURCE. The height is
  // returned separately because the two forms treat an absent one differently.
  if (args.positional.size() < 2) throw usage_error("no SOURCE given");
  if (args.positional.size() > 2) throw usage_error("one SOURCE only, not '" + args.positional[2] + "'");
  o.source = args.positional[1];
  if (auto out = args.get("output")) o.output = *out;
  format_of(o.output);
  if (auto k = args.get("interval")) o.interval = static_cast<int>(parse_long("interval", *k, 1, 99));
  o.width = static_cast<int>(parse_long("width", args.get_or("width", "1600"), 320, 10000));
  if (auto h = args.get("height")) height = static_cast<int>(parse_long("height", *h, 200, 10000));
}

}  // namespace

// The height goes straight into the optional member, so leaving out --height stays visible to
// plot_map, which then fits the height to the map.
plot_map_options map_options_from(const parsed_args& args) {
  plot_map_options o;
  common_options(args, o, o.height);
  refuse(args, {"at", "from", "to", "station"}, "map");
  auto time = args.get("time");
  if (!time) throw usage_error("plot map needs --time YYYY-MM");
  auto month = parse_year_month(*time);
  if (!month) throw usage_error("--time must be YYYY-MM, such as 2012-07, not '" + *time + "'");
  o.time = *month;
  if (auto b = args.get("bbox")) {
    auto v = parse_numbers("bbox", *b, 4, "W,S,E,N in degrees");
    o.bbox = std::array<double, 4>{v[0], v[1], v[2], v[3]};
    check_bbox(*o.bbox);
  }
  return o;
}

// An absent height becomes 500 here. Whether --at and --station were given properly is left to
// plot_series, which also serves direct callers.
plot_series_options series_options_from(const parsed_args& args) {
  plot_series_options o;
  std::optional<int> height;
  common_options(args, o, height);
  o.height = height.value_or(500);
  refuse(args, {"time", "bbox"}, "series");
  if (auto at = args.get("at")) {
    auto p = parse_numbers("at", *at, 2, "LON,LAT in degrees");
    o.at = std::pair{p[0], p[1]};
  }
  if (auto id = args.get("station")) {
    // Taking the characters as unsigned keeps bytes from 0x80 up out of the < 0x20 test, so ids in
    // UTF-8 pass.
    if (id->empty() || std::any_of(id->begin(), id->end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; }))
      throw usage_error("--station must be a station's id, without control characters");
    o.station = *id;
  }
  if (auto f = args.get("from")) o.from = static_cast<int>(parse_long("from", *f, 1, 9999));
  if (auto t = args.get("to")) o.to = static_cast<int>(parse_long("to", *t, 1, 9999));
  return o;
}

namespace {

// Returns 0 once the picture is committed; errors leave as exceptions for the caller to report.
int plot_command_run(const parsed_args& args) {
  if (args.positional.empty()) throw usage_error("say 'map' or 'series'");
  const std::string form = args.positional[0];
  if (form != "map" && form != "series")
    throw usage_error("'" + form + "' is not a kind of plot (map or series)");
  picture p = form == "map" ? plot_map(map_options_from(args)) : plot_series(series_options_from(args));
  std::fprintf(stderr, "tarnovex-grid plot: %s written to %s (%d x %d)\n", form.c_str(), p.output.c_str(),
               p.width, p.height);
  return 0;
}

const char* plot_help =
    "Draws the index as a picture with cairo: PNG, or SVG or PDF when the output\n"
    "name ends so. Written under a temporary name and renamed into place; one\n"
    "line on standard error says where.\n"
    "\n"
    "  plot map SOURCE --time YYYY-MM [-o map.png] [--bbox W,S,E,N]\n"
    "      every cell of one month at its place (equirectangular), coloured by\n"
    "      drought class (ColorBrewer BrBG: browns dry, blue-greens wet), light\n"
    "      grey where the month has no index\n"
    "  plot series SOURCE --at LON,LAT | --station ID [-o series.png]\n"
    "              [--from YYYY --to YYYY]\n"
    "      the monthly index of the cell nearest to LON,LAT, or of one station,\n"
    "      as bars, dry below zero and wet above, lines at +-1, +-1.5, +-2\n"
    "\n"
    "SOURCE is an exported speiKK.nc, a work directory (with --interval K: its\n"
    "merged result table SPEIgrid__K.TSF), or a result table SPEIgrid__K.TSF.\n"
    "Longitudes may run -180..180 or 0..360 in the data and in --bbox alike; the\n"
    "map wraps the data across its seam as the view needs.\n"
    "Classes: extremely dry <= -2 < severely dry <= -1.5 < moderately dry <= -1 <\n"
    "near normal < 1 <= moderately wet < 1.5 <= severely wet < 2 <= extremely wet;\n"
    "near normal in two light tones, below and from 0.\n";

}  // namespace

// The limits and defaults in these texts repeat numbers used in check_size, common_options and the
// option structs, so a change to one needs a change to the others.
command plot_command() {
  return {"plot",
          "a drought map of one month, or one cell's index through time",
          "tarnovex-grid plot map|series SOURCE (--time YYYY-MM | --at LON,LAT | --station ID) [OPTIONS]",
          plot_help,
          {opt("time", "YYYY-MM", "the month of the map"),
           opt("output", 'o', "FILE", "the picture (default map.png or series.png)"),
           opt("bbox", "W,S,E,N",
               "the map's view in degrees, longitudes within -360 to\n"
               "720 and at most 360 apart (default: fitted to the cells)"),
           opt("width", "W", "width in pixels, 320 to 10000 (default 1600); points\nfor SVG and PDF"),
           opt("height", "H",
               "height, 200 to 10000 (series 500; map 1000, less where\n"
               "the map's shape leaves room below)"),
           opt("interval", "K", "the scale to plot from a work directory"),
           opt("at", "LON,LAT",
               "the place of the series; an error when the nearest cell\n"
               "is farther than one cell size or has no index"),
           opt("station", "ID", "the station of the series, by its id in a station\nexport or work directory"),
           opt("from", "YYYY", "the first year of the series (default: all)"),
           opt("to", "YYYY", "the last year of the series (default: all)")},
          plot_command_run};
}

}  // namespace tgrid
