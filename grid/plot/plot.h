#pragma once
// plot as a library: the options of its two pictures, filled from the command
// line or by a caller, and the functions that draw them.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "common/cli.h"
#include "plot/month.h"

namespace tgrid {

struct plot_map_options {
  std::filesystem::path source, output = "map.png";
  std::optional<int> interval;
  int width = 1600;
  // Unset: 1000, cut to what the map needs when it is wider than the canvas's shape.
  std::optional<int> height;
  year_month time;
  std::optional<std::array<double, 4>> bbox;  // west, south, east, north
};

struct plot_series_options {
  std::filesystem::path source, output = "series.png";
  std::optional<int> interval;
  int width = 1600, height = 500;
  std::optional<std::pair<double, double>> at;  // lon, lat
  std::optional<std::string> station;           // or a station's id
  int from = 0, to = 9999;
};

struct picture {
  std::filesystem::path output;
  int width = 0, height = 0;
};

// usage_error for what the command line got wrong, input_error for the data;
// nothing is left under the output's name unless the picture is whole.
picture plot_map(const plot_map_options& o);
picture plot_series(const plot_series_options& o);

// The longitudes a view may take: either convention, wrapped once.
inline constexpr double min_view_lon = -360, max_view_lon = 720;

// The options from the command line (after 'map' or 'series'); usage_error.
plot_map_options map_options_from(const parsed_args& args);
plot_series_options series_options_from(const parsed_args& args);

}  // namespace tgrid
