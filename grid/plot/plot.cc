#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <algorithm>
#include <filesystem>

#include "commands.h"
#include "common/errors.h"
#include "plot/canvas.h"
#include "plot/draw.h"
#include "plot/source.h"

namespace tgrid {

namespace fs = std::filesystem;

namespace {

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
    if (part.empty() || *end != '\0' || errno == ERANGE || !std::isfinite(v)) break;
    out.push_back(v);
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  if (out.size() != n || std::count(text.begin(), text.end(), ',') != static_cast<long>(n - 1))
    throw usage_error("--" + option + " must be " + shape + ", not '" + text + "'");
  return out;
}

void refuse(const parsed_args& args, std::initializer_list<const char*> options, const char* form) {
  for (const char* o : options)
    if (args.has(o))
      throw usage_error(std::string("--") + o + " is not an option of 'plot " + form + "'");
}

std::string degrees(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.4g", v);
  return buf;
}

int plot_run(const parsed_args& args) {
  if (args.positional.empty()) throw usage_error("say 'map' or 'series'");
  const std::string form = args.positional[0];
  if (form != "map" && form != "series")
    throw usage_error("'" + form + "' is not a kind of plot (map or series)");
  if (args.positional.size() < 2) throw usage_error("no SOURCE given");
  if (args.positional.size() > 2) throw usage_error("one SOURCE only, not '" + args.positional[2] + "'");
  const fs::path source = args.positional[1];
  const bool map = form == "map";
  const fs::path output = args.get_or("output", map ? "map.png" : "series.png");
  format_of(output);
  std::optional<int> interval;
  if (auto k = args.get("interval")) interval = static_cast<int>(parse_long("interval", *k, 1, 99));
  int width = static_cast<int>(parse_long("width", args.get_or("width", "1600"), 320, 10000));
  int height = static_cast<int>(parse_long("height", args.get_or("height", map ? "1000" : "500"), 200, 10000));

  if (map) {
    refuse(args, {"at", "from", "to"}, "map");
    auto time = args.get("time");
    if (!time) throw usage_error("plot map needs --time YYYY-MM");
    auto month = parse_year_month(*time);
    if (!month) throw usage_error("--time must be YYYY-MM, such as 2012-07, not '" + *time + "'");
    map_request req;
    req.width = width;
    req.height = height;
    req.month = *month;
    if (auto b = args.get("bbox")) {
      auto v = parse_numbers("bbox", *b, 4, "W,S,E,N in degrees");
      if (!(v[0] < v[2]) || !(v[1] < v[3]) || v[1] < -90 || v[3] > 90)
        throw usage_error("--bbox " + *b + ": west must be less than east and south less than north, within -90 to 90");
      req.bbox = std::array<double, 4>{v[0], v[1], v[2], v[3]};
    }
    plot_source src = load_source(source, interval, false);
    int step = src.step_of(*month);
    if (step < 0)
      throw input_error(src.file + ": " + *time + " is outside the data, " + month_text(src.first) + " to " +
                        month_text(src.month_at(src.months - 1)));
    std::vector<float> values = src.month_values(step);
    font_caches_release fonts;
    canvas c(output, width, height);
    draw_map(c.cr(), src, req, values);
    c.commit();
    return 0;
  }

  refuse(args, {"time", "bbox"}, "series");
  auto at = args.get("at");
  if (!at) throw usage_error("plot series needs --at LON,LAT");
  auto p = parse_numbers("at", *at, 2, "LON,LAT in degrees");
  if (p[1] < -90 || p[1] > 90) throw usage_error("--at " + *at + ": the latitude must be within -90 to 90");
  int from = 0, to = 9999;
  if (auto f = args.get("from")) from = static_cast<int>(parse_long("from", *f, 1, 9999));
  if (auto t = args.get("to")) to = static_cast<int>(parse_long("to", *t, 1, 9999));
  if (from > to) throw usage_error("--from " + std::to_string(from) + " is after --to " + std::to_string(to));

  plot_source src = load_source(source, interval, true);
  std::size_t best = 0;
  double best_d = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < src.cells.size(); ++i) {
    double dx = std::remainder(src.cells[i].lon - p[0], 360.0), dy = src.cells[i].lat - p[1];
    double d = std::hypot(dx, dy);
    if (d < best_d) best_d = d, best = i;
  }
  const plot_cell& cell = src.cells[best];
  if (best_d > cell.size)
    throw input_error(src.file + ": the nearest cell to " + *at + " is at " + degrees(cell.lon) + "," +
                      degrees(cell.lat) + ", farther than one cell size (" + degrees(cell.size) + "\u00b0)");
  year_month last = src.month_at(src.months - 1);
  int first_year = std::max(from, src.first.year), last_year = std::min(to, last.year);
  if (first_year > last_year)
    throw input_error(src.file + ": no months in " + std::to_string(from) + " to " + std::to_string(to) +
                      "; the data run from " + month_text(src.first) + " to " + month_text(last));
  series_request req;
  req.width = width;
  req.height = height;
  req.cell = best;
  req.at_lon = p[0];
  req.at_lat = p[1];
  req.first_step = std::max(0, src.step_of({first_year, 1}));
  int end = src.step_of({last_year, 12});
  if (end < 0) end = src.months - 1;
  req.steps = end - req.first_step + 1;
  std::vector<float> values = src.cell_series(best);
  bool any = false;
  for (int i = 0; i < req.steps; ++i) any |= !std::isnan(values[req.first_step + i]);
  if (!any)
    throw input_error(src.file + ": the cell at " + degrees(cell.lon) + "," + degrees(cell.lat) +
                      " has no index from " + month_text(src.month_at(req.first_step)) + " to " +
                      month_text(src.month_at(end)));
  font_caches_release fonts;
  canvas c(output, width, height);
  draw_series(c.cr(), src, req, values);
  c.commit();
  return 0;
}

const char* plot_help =
    "Draws the index as a picture with cairo: PNG, or SVG or PDF when the output\n"
    "name ends so. Written under a temporary name and renamed into place.\n"
    "\n"
    "  plot map SOURCE --time YYYY-MM [-o map.png] [--bbox W,S,E,N]\n"
    "      every cell of one month at its place (equirectangular), coloured by\n"
    "      drought class (ColorBrewer BrBG: browns dry, blue-greens wet), light\n"
    "      grey where the month has no index\n"
    "  plot series SOURCE --at LON,LAT [-o series.png] [--from YYYY --to YYYY]\n"
    "      the monthly index of the cell nearest to LON,LAT as bars, dry below\n"
    "      zero and wet above, lines at +-1, +-1.5, +-2\n"
    "\n"
    "SOURCE is an exported speiKK.nc, a work directory (with --interval K: its\n"
    "merged result table SPEIgrid__K.TSF), or a result table SPEIgrid__K.TSF.\n"
    "Classes: extremely dry <= -2 < severely dry <= -1.5 < moderately dry <= -1 <\n"
    "near normal < 1 <= moderately wet < 1.5 <= severely wet < 2 <= extremely wet;\n"
    "near normal in two light tones, below and from 0.\n"
    "\n"
    "Options:\n"
    "  --time YYYY-MM     the month of the map\n"
    "  --at LON,LAT       the place of the series; an error when the nearest cell\n"
    "                     is farther than one cell size or has no index\n"
    "  -o, --output FILE  the picture (default map.png or series.png)\n"
    "  --interval K       the scale to plot from a work directory\n"
    "  --bbox W,S,E,N     the map's view in degrees (default: fitted to the cells)\n"
    "  --from YYYY, --to YYYY  the years of the series (default: all)\n"
    "  --width W, --height H   size in pixels (map 1600 x 1000, series 1600 x 500;\n"
    "                     at least 320 x 200); points for SVG and PDF\n";

}  // namespace

command plot_command() {
  return {"plot",
          "a drought map of one month, or one cell's index through time",
          "tarnovex-grid plot map|series SOURCE [--time YYYY-MM | --at LON,LAT] [-o FILE] [OPTIONS]",
          plot_help,
          {{"time"}, {"output", 'o'}, {"bbox"}, {"width"}, {"height"}, {"interval"}, {"at"}, {"from"}, {"to"}},
          plot_run};
}

}  // namespace tgrid
