#pragma once
// The two pictures: their layouts (where the plot area, its view and the
// legend swatches fall, in pixels) and drawing them on a cairo context.
#include <cairo.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "plot/month.h"
#include "plot/source.h"

namespace tgrid {

struct box {
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  double width() const { return x1 - x0; }
  double height() const { return y1 - y0; }
};

struct map_request {
  int width = 1600, height = 1000;
  std::optional<std::array<double, 4>> bbox;  // west, south, east, north
  year_month month;
  int type_height = 0;  // the canvas height the lettering is sized for; 0: height
};

struct map_layout {
  box plot;                                      // the map area, pixels
  double west = 0, south = 0, east = 0, north = 0;  // the view it shows
  // One per class, extremely dry first, then the no-index swatch.
  std::vector<box> swatches;
  // The canvas height that holds the map, its legend and labels without room
  // left below (at most the request's).
  double height_needed = 0;
};

map_layout layout_map(cairo_t* cr, const plot_source& src, const map_request& req);
void draw_map(cairo_t* cr, const plot_source& src, const map_request& req,
              const std::vector<float>& values);

struct series_request {
  int width = 1600, height = 500;
  std::size_t cell = 0;
  double at_lon = 0, at_lat = 0;  // the point asked for
  std::optional<std::string> station;  // or the station
  int first_step = 0, steps = 0;  // the months shown
};

struct series_layout {
  box plot;
  double y_min = -3.3, y_max = 3.3;  // the index range of the plot's height
  std::vector<box> swatches;
};

series_layout layout_series(cairo_t* cr, const plot_source& src, const series_request& req);
void draw_series(cairo_t* cr, const plot_source& src, const series_request& req,
                 const std::vector<float>& values);

// "98.20°W", "38.67°N" and the like, with as many decimals as given.
std::string lon_label(double lon, int decimals);
std::string lat_label(double lat, int decimals);

}  // namespace tgrid
