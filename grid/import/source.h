#pragma once
// One input variable of import: found in its NetCDF file, its axes told apart,
// its months, packing, missing values and units worked out, and read in bands
// of its outer spatial axis.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "nc/calendar.h"
#include "nc/netcdf.h"
#include "nc/units.h"

namespace tgrid {
class task_pool;
}

namespace tgrid::import {

// tasmax and tasmin are temperatures whose monthly mean is their average.
enum class quantity { temperature, precipitation, tasmax, tasmin };

struct source_options {
  std::filesystem::path file;
  std::optional<std::string> var;    // --tas-var / --pr-var
  std::optional<std::string> units;  // --tas-units / --pr-units
  bool is_mean = false;  // --tas-is-mean: a --tas-var named like a maximum or minimum is the mean
};

// The file's values of a band as read, before conversion: floats as stored
// where the variable holds floats, else doubles.
struct band_scratch {
  std::vector<double> d;
  std::vector<float> f;
};

class source {
 public:
  source(quantity q, const source_options& opt, const units::system& units);

  quantity what;
  std::string option;  // "tas" or "pr", for messages that name the option
  bool temperature() const { return what != quantity::precipitation; }
  nc::file file;
  int var = -1;
  std::string var_name;

  bool stations = false;
  // Coordinates: for a grid the lat and lon axes, for stations lat(station)
  // and lon(station); with their types and names in the file.
  std::vector<double> lat, lon;
  nc_type lat_type = NC_DOUBLE, lon_type = NC_DOUBLE;
  std::string lat_name, lon_name, station_dim;
  std::vector<std::string> station_ids;  // empty until read_station_ids(), or when none
  // The ids of a station collection (its cf_role timeseries_id variable), read
  // only from the file whose ids are used.
  void read_station_ids();
  bool lat_outer = true;  // lat is the first spatial axis of the variable (grid)

  cf::calendar cal = cf::calendar::standard;
  std::string calendar_text;
  int first_year = 0, first_month = 0;  // of time index 0
  std::size_t months = 0;               // consecutive months from there
  std::string units_text;               // as used (attribute or option)
  std::string units_read_as;            // how units_text was read ("degC", "0.1 degC", ...)
  bool units_given = false;             // by --tas-units / --pr-units

  std::size_t outer_length() const;
  std::size_t inner_length() const;  // 1 for stations

  // Reads the cells of outer rows [row0, row0 + band_rows) for `nt` months from time
  // index t0 into `buf` as physical values (degC or mm per month), NaN where
  // missing; laid out [row][inner][month]. Read in runs of whole time chunks,
  // so that a compressed chunk is decompressed once per band.
  // `step` is told the months read so far. The conversion runs on up to
  // `threads` threads, `pool`'s where given (netCDF itself is called from
  // this one alone).
  void read_band(std::size_t row0, std::size_t band_rows, std::size_t t0, std::size_t nt,
                 band_scratch& raw, std::vector<float>& buf,
                 const std::function<void(std::size_t)>& step = {},
                 unsigned threads = 1, task_pool* pool = nullptr) const;
  // Outer rows per chunk (1 when contiguous): bands are best cut at multiples.
  std::size_t outer_chunk() const;
  bool chunked() const { return !chunks_.empty(); }
  bool is_rate() const { return rate_; }  // per second or day, times the month's length
  // Bands and cells in the other variable's order of latitude and longitude,
  // and on its axes: the same values in any order, longitudes to within a
  // whole turn. An empty text when they are, else what differs.
  std::string read_on_axes_of(const source& other);
  // The first and one past the last month of the file, as year * 12 + month - 1.
  long first_month_number() const { return static_cast<long>(first_year) * 12 + first_month - 1; }
  long end_month_number() const { return first_month_number() + static_cast<long>(months); }

 private:
  int station_var_ = -1;  // the station ids' variable, or -1
  std::vector<int> dims_;
  std::vector<std::size_t> chunks_;
  // The other variable's lat and lon indices to this file's; empty: the same.
  std::vector<std::size_t> lat_map_, lon_map_;
  int pos_time_ = -1, pos_outer_ = -1, pos_inner_ = -1, pos_lat_ = -1, pos_lon_ = -1;
  double scale_ = 1, offset_ = 0;
  std::vector<double> missing_;
  std::optional<double> valid_min_, valid_max_;
  double factor_ = 1, add_ = 0;
  bool rate_ = false;  // per second: times the month's length in seconds
  bool floats_ = false;  // stored as floats: read as they are

  template <class T>
  void convert(const T* in, std::size_t c0, std::size_t c1, std::size_t k0, std::size_t kn,
               std::size_t nt, std::size_t st, const std::size_t* cell_offset,
               const double* month_factor, float* buf) const;

  std::string where() const;
  void find_variable(const std::optional<std::string>& name);
  void find_axes();
  void refuse_extra_dimension(int dim) const;
  void read_coordinates(int lat_var, int lon_var);
  void check_coordinates() const;
  void check_size(int var, std::size_t floor, std::size_t ratio) const;
  void read_time(int time_var);
  void read_packing();
  void set_units(const std::optional<std::string>& given, const units::system& units);
};

}  // namespace tgrid::import
