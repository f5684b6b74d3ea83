#pragma once
// What a picture is drawn from: the cells with the extent each is drawn at,
// a monthly time axis, and the index read by month (a map) or by cell (a
// series). Read from an exported speiKK.nc, a work directory's merged result
// table, or a bare result table.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "plot/month.h"

namespace tgrid {

struct plot_cell {
  double lon = 0, lat = 0;                        // centre
  double west = 0, east = 0, south = 0, north = 0;  // the extent drawn
  double size = 0;  // how far a point may lie from it and still be its place
  // Half the side of a mark drawn at the centre, over every square, where
  // neighbours' squares would hide it; 0 for none.
  double mark = 0;
};

struct plot_source {
  std::string file;  // named in the titles
  int interval = 0;  // 0 when the source does not say
  bool stations = false;
  year_month first;  // the month of step 0
  int months = 0;
  std::vector<plot_cell> cells;
  std::vector<std::string> station_ids;  // one per cell, or none when the source names no stations
  // One value per cell (NaN: no index) for step t, and one cell's `months` values.
  std::function<std::vector<float>(int t)> month_values;
  std::function<std::vector<float>(std::size_t cell)> cell_series;

  // The step of a month, or -1 outside the axis.
  int step_of(year_month ym) const {
    int s = ym.index() - first.index();
    return s >= 0 && s < months ? s : -1;
  }
  year_month month_at(int step) const {
    int i = first.index() + step;
    return {i / 12, i % 12 + 1};
  }
};

// SOURCE: a work directory (interval required), a NetCDF file or a result
// table. `all_grid_points` keeps a grid's points that have no index in any
// month (a series looks for the nearest point; a map leaves them out).
plot_source load_source(const std::filesystem::path& source, std::optional<int> interval,
                        bool all_grid_points);

// Squares for cells without a cell size, all of one side: the median distance
// to the nearest neighbour. Where stations crowd, their squares overlap and
// each keeps a mark at its centre that covers no other station's centre.
void size_cells_from_spacing(std::vector<plot_cell>& cells);

// A coordinate or bound as plot's messages give it ("%.10g").
std::string number_text(double v);

}  // namespace tgrid
