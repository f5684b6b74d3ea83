/*
 * Stores fitted SPEI parameters in a netCDF-4 file and reads them back a band of rows at a time.
 * The writer lays out the whole file under a temporary name when constructed, takes bands through
 * put_rows and gives the file its final name in commit. The reader loads bands into blocks laid
 * out [interval][month][cell], which one routine, fill, requests through netCDF, through HDF5 on a
 * background thread for the next band, or as raw chunks for the whole grid. read_rows hands out
 * cells with their own copies, read_band cells that point into a block kept until release_band.
 * Blocks are recycled through a spare list that the background thread shares under a mutex.
 * check_matches belongs before the reads, since fill takes for granted that the intervals asked
 * for are in the file.
 */
#include "monitor/fit_file.h"

#include <hdf5.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <optional>

#include "common/errors.h"
#include "common/threads.h"
#include "export/stored_chunk.h"
#include "nc/calendar.h"
#include "nc/netcdf.h"

namespace tgrid::monitor {

namespace fs = std::filesystem;

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
// Fill value of the counts: 0 is a real count, so a cell left out needs a value no count can take.
// fit_block::scale turns it back into 0.
constexpr short no_count = -1;
// Marks the file as ours; its value is the layout's version.
constexpr const char* marker = "tarnovex_fit_version";

// to_chars writes the shortest text that reads back as the same double, so two coordinates that
// differ at all also print differently in a mismatch message. That text is at most 24 characters
// long, so the buffer cannot run out and r.ec needs no check.
std::string number_text(double v) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// The form read_period parses back with "%d:%d": 1950 and 2020 give "1950:2020".
std::string period_text(int first, int last) {
  return std::to_string(first) + ":" + std::to_string(last);
}

// The netCDF ids of the data variables, -1 until defined or looked up.
struct var_ids {
  int param[3] = {-1, -1, -1};
  int count = -1, heat = -1, exponent = -1;
};

// The variables a band's fits are read from, by number: the three
// parameters, the counts (read as int), the heat index and the exponent.
enum fit_variable : int { counts_var = 3, heat_var = 4, exponent_var = 5, fit_variables = 6 };
// Indexed by fit_variable, with 0, 1 and 2 for the three parameters. The writer, the netCDF reader
// and the HDF5 reader all take names from here, so the order must stay in step with the enum and
// with var_ids::param.
constexpr const char* variable_names[fit_variables] = {
    "alpha", "beta", "gamma", "fit_values", "heat_index", "thornthwaite_exponent"};
// Numbers below counts_var index the parameters directly; whatever is neither counts nor heat
// falls through to the exponent, so var must be a valid fit_variable.
int id_of(const var_ids& v, int var) {
  return var < counts_var ? v.param[var] : var == counts_var ? v.count : var == heat_var ? v.heat : v.exponent;
}

// Inverts grid_type_name by trying each type, so the names are spelled in one place. A grid type
// added elsewhere must join this list too, or files written with it are refused on reading as an
// unknown grid_type.
std::optional<grid_type> grid_type_of(const std::string& name) {
  for (grid_type t : {grid_type::lonlat, grid_type::gaussian, grid_type::irregular,
                      grid_type::stations})
    if (grid_type_name(t) == name) return t;
  return std::nullopt;
}

// The hyperslab of interval k over rows [row0, row0 + rows): (k, month, outer[, inner]).
struct slab {
  std::vector<std::size_t> start, count;
};
// Selects all twelve months. The month is at position 1 in both the station and the grid shape,
// which fill relies on when it narrows start[1] and count[1] to a run of months.
slab param_slab(const geometry& g, std::size_t k, std::size_t row0, std::size_t rows) {
  if (g.stations) return {{k, 0, row0}, {1, 12, rows}};
  return {{k, 0, row0, 0}, {1, 12, rows, g.inner_length()}};
}
// The same rows for the variables that have neither interval nor month: the heat index and the
// exponent.
slab cell_slab(const geometry& g, std::size_t row0, std::size_t rows) {
  if (g.stations) return {{row0}, {rows}};
  return {{row0, 0}, {rows, g.inner_length()}};
}

}  // namespace

// Joins for messages: 1, 3 and 12 give "1, 3, 12", and no intervals give an empty string.
std::string interval_list(const std::vector<int>& intervals) {
  std::string s;
  for (int k : intervals) s += (s.empty() ? "" : ", ") + std::to_string(k);
  return s;
}

// ---------------------------------------------------------------- writing

struct fit_writer::impl {
  // All writing goes to temp; final_name is first touched by the rename in commit, so a file
  // already there stays as it was until then.
  fs::path final_name, temp;
  fit_info info;
  std::optional<nc::file> f;
  var_ids v;
  // Set once the rename has succeeded; while false, the destructor deletes the temporary file.
  bool committed = false;
};

namespace {

// A null axis leaves that attribute out, as for stations, where latitude and longitude both lie
// along the station dimension and neither is an axis of its own. The bounds attribute is written
// only where a bounds dimension exists, so that it never names a variable that was not defined.
int define_axis(nc::file& f, const geo_axis& a, int dim, int bounds_dim, const char* standard,
                const char* units, const char* axis) {
  const int v = f.define_variable(a.name, a.type, {dim});
  f.put_attribute(v, "standard_name", standard);
  f.put_attribute(v, "units", units);
  if (axis) f.put_attribute(v, "axis", axis);
  if (!a.bounds_name.empty() && bounds_dim >= 0) f.put_attribute(v, "bounds", a.bounds_name);
  return v;
}

// Bounds go out as [value][2], so a.bounds must hold two numbers per coordinate value. A bv of -1
// means the bounds variable was not defined.
void write_axis(nc::file& f, int v, int bv, const geo_axis& a) {
  f.write(v, {0}, {a.values.size()}, a.values.data());
  if (bv >= 0) f.write(bv, {0, 0}, {a.values.size(), 2}, a.bounds.data());
}

// Writes what fit_reader needs to rebuild fit_info without the input data: periods, methods,
// calendar, grid type, cell order and the names of the source dimensions. Those it fetches with
// need_text make the file unreadable when missing, so renaming one here means renaming it there.
void define_global(nc::file& f, const fit_info& info, const std::string& history) {
  const geometry& g = info.geo;
  const std::string record = period_text(info.first_year, info.last_year);
  f.put_attribute(NC_GLOBAL, "Conventions", "CF-1.8");
  f.put_attribute(NC_GLOBAL, "title",
                  "SPEI fit: log-logistic parameters per calendar month and interval, and the "
                  "Thornthwaite heat index per cell");
  f.put_attribute(NC_GLOBAL, marker, NC_INT, {1.0});
  std::vector<double> ks(info.intervals.begin(), info.intervals.end());
  f.put_attribute(NC_GLOBAL, "intervals", NC_INT, ks);
  // Without a reference period the fit was made on the whole record, and calibration_period says
  // so. reference_period is then left out altogether, which is how read_period gets back an empty
  // reference rather than a copy of the record.
  f.put_attribute(NC_GLOBAL, "calibration_period", info.reference.empty() ? record : info.reference);
  if (!info.reference.empty()) f.put_attribute(NC_GLOBAL, "reference_period", info.reference);
  f.put_attribute(NC_GLOBAL, "record_period", record);
  f.put_attribute(NC_GLOBAL, "heat_index_period", record);
  f.put_attribute(NC_GLOBAL, "calendar", g.calendar);
  f.put_attribute(NC_GLOBAL, "pet_method", info.pet_method);
  f.put_attribute(NC_GLOBAL, "distribution", info.distribution);
  f.put_attribute(NC_GLOBAL, "fitting_method", info.fitting);
  f.put_attribute(NC_GLOBAL, "grid_type", grid_type_name(g.type));
  // Stands for two flags in one text: the reader takes "stations" as a station list, "lon lat" as
  // longitude outermost and other text as latitude outermost.
  f.put_attribute(NC_GLOBAL, "source_cell_order",
                  g.stations ? std::string("stations") : g.lat_outer ? "lat lon" : "lon lat");
  f.put_attribute(NC_GLOBAL, "source_time_dimension", g.time_dim);
  f.put_attribute(NC_GLOBAL, "source_bounds_dimension", g.bounds_dim);
  if (g.stations) f.put_attribute(NC_GLOBAL, "featureType", "timeSeries");
  if (!history.empty()) f.put_attribute(NC_GLOBAL, "history", history);
}

// Defines the six data variables with their chunking, compression and fill values and returns
// their ids. The types chosen here, doubles and 16-bit counts, are the ones layout_of accepts for
// direct chunk reads; another type sends hold_whole back to reading by bands.
var_ids define_data(nc::file& f, const geometry& g, const std::vector<int>& param_dims,
                    const std::vector<int>& cell_dims) {
  var_ids p;
  const std::size_t outer = g.outer_length(), inner = g.inner_length();
  // Rows per chunk, sized so that twelve months of them come to about 65536 values. With 720 inner
  // cells that is 65536 / 8640 = 7 rows; with 7200 the division gives 0, which the clamp lifts to
  // 1. The upper limit keeps a chunk from being longer than the grid.
  const std::size_t rows = std::clamp<std::size_t>(65536 / (12 * inner), 1, outer);
  // A chunk per calendar month: a monthly update reads the new month's only.
  std::vector<std::size_t> param_chunks = g.stations ? std::vector<std::size_t>{1, 1, rows}
                                                     : std::vector<std::size_t>{1, 1, rows, inner};
  std::vector<std::size_t> cell_chunks = g.stations ? std::vector<std::size_t>{rows}
                                                    : std::vector<std::size_t>{rows, inner};
  // Shuffle on, deflate on, level 1. Shuffle groups the bytes of equal weight, which helps deflate
  // on doubles. read_chunked undoes these same two filters, so adding another one here would cost
  // it the fast path.
  auto common = [&](int v, const std::vector<std::size_t>& chunks) {
    f.check(nc_def_var_chunking(f.id(), v, NC_CHUNKED, chunks.data()), "chunking");
    f.check(nc_def_var_deflate(f.id(), v, 1, 1, 1), "compressing");
    if (g.stations) f.put_attribute(v, "coordinates", g.lat.name + " " + g.lon.name);
  };
  const char* long_names[3] = {"log-logistic scale parameter", "log-logistic shape parameter",
                               "log-logistic location parameter"};
  const char* units[3] = {"mm", "1", "mm"};
  for (int j = 0; j < 3; ++j) {
    p.param[j] = f.define_variable(variable_names[j], NC_DOUBLE, param_dims);
    common(p.param[j], param_chunks);
    f.put_attribute(p.param[j], "_FillValue", NC_DOUBLE, {nan});
    f.put_attribute(p.param[j], "long_name", long_names[j]);
    f.put_attribute(p.param[j], "units", units[j]);
    f.put_attribute(p.param[j], "comment",
                    "fitted to the water balance accumulated over the interval, for the months "
                    "of one calendar month in the calibration period; missing where no fit");
  }
  p.count = f.define_variable(variable_names[counts_var], NC_SHORT, param_dims);
  common(p.count, param_chunks);
  f.put_attribute(p.count, "_FillValue", NC_SHORT, {static_cast<double>(no_count)});
  f.put_attribute(p.count, "long_name", "number of values the calendar month was fitted on");
  f.put_attribute(p.count, "units", "1");
  p.heat = f.define_variable(variable_names[heat_var], NC_DOUBLE, cell_dims);
  common(p.heat, cell_chunks);
  f.put_attribute(p.heat, "_FillValue", NC_DOUBLE, {nan});
  f.put_attribute(p.heat, "long_name", "Thornthwaite annual heat index");
  f.put_attribute(p.heat, "units", "1");
  p.exponent = f.define_variable(variable_names[exponent_var], NC_DOUBLE, cell_dims);
  common(p.exponent, cell_chunks);
  f.put_attribute(p.exponent, "_FillValue", NC_DOUBLE, {nan});
  f.put_attribute(p.exponent, "long_name", "Thornthwaite exponent made from the heat index");
  f.put_attribute(p.exponent, "units", "1");
  return p;
}

}  // namespace

// Defines every dimension, variable and attribute, ends define mode and then writes the
// coordinates, so that put_rows has only data left to write. If a step throws, the object was
// never complete and its destructor does not run.
fit_writer::fit_writer(const fs::path& final_name, const fit_info& info,
                       const std::string& history)
    : p_(std::make_unique<impl>()) {
  p_->final_name = final_name;
  p_->temp = final_name;
  // Kept in the final file's directory so that the rename stays within one file system; the
  // process id keeps two runs writing the same file from sharing a temporary one.
  p_->temp += ".tmp-" + std::to_string(::getpid());
  p_->info = info;
  const geometry& g = info.geo;
  p_->f.emplace(nc::file::create(p_->temp, NC_NETCDF4));
  nc::file& f = *p_->f;

  const int d_interval = f.define_dim("interval", info.intervals.size());
  const int d_month = f.define_dim("month", 12);
  // The two-valued bounds dimension is defined only for a grid where at least one axis has bounds.
  // d_bnds is -1 otherwise, which define_axis reads as none.
  const bool bounds = !g.stations && (!g.lat.bounds_name.empty() || !g.lon.bounds_name.empty());
  const int d_bnds = bounds ? f.define_dim(g.bounds_dim, 2) : -1;
  int d_lat, d_lon;
  if (g.stations) {
    // Stations have a single dimension: latitude, longitude and the ids all run along it.
    d_lat = d_lon = f.define_dim(g.lat.dim, g.lat.values.size());
  } else {
    d_lat = f.define_dim(g.lat.dim, g.lat.values.size());
    d_lon = f.define_dim(g.lon.dim, g.lon.values.size());
  }
  const int v_interval = f.define_variable("interval", NC_INT, {d_interval});
  f.put_attribute(v_interval, "long_name", "accumulation interval of the water balance");
  f.put_attribute(v_interval, "units", "month");
  const int v_month = f.define_variable("month", NC_INT, {d_month});
  f.put_attribute(v_month, "long_name", "calendar month (1 = January)");
  f.put_attribute(v_month, "units", "1");
  // CDO takes the month for a level of the parameters, the interval for their time.
  f.put_attribute(v_month, "axis", "Z");
  const int v_lat = define_axis(f, g.lat, d_lat, d_bnds, "latitude", "degrees_north",
                                g.stations ? nullptr : "Y");
  const int v_lon = define_axis(f, g.lon, d_lon, d_bnds, "longitude", "degrees_east",
                                g.stations ? nullptr : "X");
  int v_lat_b = -1, v_lon_b = -1, v_id = -1;
  if (bounds && !g.lat.bounds_name.empty())
    v_lat_b = f.define_variable(g.lat.bounds_name, g.lat.type, {d_lat, d_bnds});
  if (bounds && !g.lon.bounds_name.empty())
    v_lon_b = f.define_variable(g.lon.bounds_name, g.lon.type, {d_lon, d_bnds});
  if (g.stations && !g.station_ids.empty()) {
    v_id = f.define_variable(g.station_id_name, NC_STRING, {d_lat});
    f.put_attribute(v_id, "cf_role", "timeseries_id");
  }
  // Keeps the cells in the input's own order, outer dimension first, so that put_rows can pass
  // rows on without transposing. For stations all of these ids are the same and only one is used.
  const int d_outer = g.stations || g.lat_outer ? d_lat : d_lon;
  const int d_inner = g.lat_outer ? d_lon : d_lat;
  const std::vector<int> cell_dims =
      g.stations ? std::vector<int>{d_lat} : std::vector<int>{d_outer, d_inner};
  // Interval, then month, then the cell dimensions: the order param_slab builds its hyperslabs in.
  std::vector<int> param_dims = {d_interval, d_month};
  param_dims.insert(param_dims.end(), cell_dims.begin(), cell_dims.end());
  p_->v = define_data(f, g, param_dims, cell_dims);
  define_global(f, info, history);
  f.end_define();

  std::vector<double> ks(info.intervals.begin(), info.intervals.end()), months(12);
  for (int m = 0; m < 12; ++m) months[m] = m + 1;
  f.write(v_interval, {0}, {ks.size()}, ks.data());
  f.write(v_month, {0}, {12}, months.data());
  write_axis(f, v_lat, v_lat_b, g.lat);
  write_axis(f, v_lon, v_lon_b, g.lon);
  if (v_id >= 0) f.write_strings(v_id, g.station_ids);
}

// Closes the file before removing it. The error_code form of remove is used because a destructor
// must not throw, also when it runs during another exception.
fit_writer::~fit_writer() {
  if (p_->committed) return;
  p_->f.reset();
  std::error_code ec;
  fs::remove(p_->temp, ec);
}

// Writes one band. `cells` holds rows * inner_length() entries in row order, and a present cell's
// scales must follow the order of info.intervals, as scales[k] is written at interval index k. The
// buffers are filled again for each interval and variable.
void fit_writer::put_rows(std::size_t row0, std::size_t rows, const cell_fit* cells) {
  nc::file& f = *p_->f;
  const geometry& g = p_->info.geo;
  const std::size_t inner = g.inner_length(), n = rows * inner;
  std::vector<double> heat(n, nan), exponent(n, nan), params(12 * n);
  std::vector<short> counts(12 * n);
  for (std::size_t c = 0; c < n; ++c) {
    // A cell left out keeps NaN in both terms. The NaN heat index is what later marks it as absent
    // on reading, in point_cells.
    if (!cells[c].present) continue;
    heat[c] = cells[c].heat.index;
    exponent[c] = cells[c].heat.exponent;
  }
  const slab cs = cell_slab(g, row0, rows);
  f.write(p_->v.heat, cs.start, cs.count, heat.data());
  f.write(p_->v.exponent, cs.start, cs.count, exponent.data());
  for (std::size_t k = 0; k < p_->info.intervals.size(); ++k) {
    const slab ps = param_slab(g, k, row0, rows);
    // One pass per variable: 0 to 2 are the parameters, 3 the counts.
    for (int j = 0; j < 4; ++j) {
      for (std::size_t c = 0; c < n; ++c) {
        for (int m = 0; m < 12; ++m) {
          // The buffer is laid out [month][cell] like the hyperslab: with n = 100 cells, month
          // index 2 of cell 5 is at 205.
          const std::size_t at = m * n + c;
          if (!cells[c].present) {
            if (j < 3) params[at] = nan;
            else counts[at] = no_count;
            continue;
          }
          const spei::month_fit& mf = cells[c].scales[k][m];
          const double v[3] = {mf.params.alpha, mf.params.beta, mf.params.gamma};
          // A fit that failed stores NaN parameters but keeps its count, so the file still tells
          // how many values there were. Counts above 32767 are cut to that, the largest a short
          // holds, rather than wrapping to a negative number.
          if (j < 3) params[at] = mf.ok ? v[j] : nan;
          else counts[at] = static_cast<short>(std::min(mf.values, 32767));
        }
      }
      if (j < 3) {
        f.write(p_->v.param[j], ps.start, ps.count, params.data());
      } else {
        f.check(nc_put_vara_short(f.id(), p_->v.count, ps.start.data(), ps.count.data(),
                                  counts.data()),
                "writing 'fit_values'");
      }
    }
  }
}

// Closing comes first, so that data still buffered is written, and a failure to write it is
// raised, while the final name is untouched. If closing or renaming fails, committed stays false
// and the destructor removes the temporary file. f is empty afterwards, so no put_rows may follow.
void fit_writer::commit() {
  p_->f->close();
  p_->f.reset();
  std::error_code ec;
  fs::rename(p_->temp, p_->final_name, ec);
  if (ec)
    throw input_error(p_->final_name.string() + ": cannot rename into place: " + ec.message());
  p_->committed = true;
}

// ---------------------------------------------------------------- reading

namespace {

// The fit file's variables through HDF5 itself, which (Debian's thread-safe
// build) may be called from any thread, where netCDF-C may not.
class hdf5_fit {
 public:
  // Null where the file is no HDF5 file or lacks a variable: then no band is
  // read ahead.
  static std::unique_ptr<hdf5_fit> open(const fs::path& path) {
    // Stops HDF5 from printing its error stack: a failed open or a missing variable is an expected
    // answer here, reported by returning null.
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    if (H5Fis_hdf5(path.c_str()) <= 0) return nullptr;
    // Owned before anything is opened, so that each early return below closes, through the
    // destructor, the handles opened so far.
    auto h = std::unique_ptr<hdf5_fit>(new hdf5_fit(path));
    h->file_ = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    if (h->file_ < 0) return nullptr;
    for (int var = 0; var < fit_variables; ++var) {
      h->sets_[var] = H5Dopen2(h->file_, variable_names[var], H5P_DEFAULT);
      if (h->sets_[var] < 0) return nullptr;
    }
    return h;
  }
  // Ids still at -1 were never opened and are skipped, which makes this work on a half-opened
  // object.
  ~hdf5_fit() {
    for (hid_t d : sets_)
      if (d >= 0) H5Dclose(d);
    if (file_ >= 0) H5Fclose(file_);
  }
  hdf5_fit(const hdf5_fit&) = delete;
  hdf5_fit& operator=(const hdf5_fit&) = delete;

  // The id stays owned by this object: callers must not close it or use it after the object is
  // gone.
  hid_t dataset(int var) const { return sets_[var]; }

  // One hyperslab to read by direct chunk reads: where it goes, its place,
  // and the size of the ints or doubles it holds.
  struct slab_request {
    hid_t d = -1;
    std::vector<std::size_t> start, count;
    void* out = nullptr;
    bool ints = false;  // int in memory (the counts), else double
  };
  // Every request's chunks read raw on this thread and decompressed and
  // placed on `pool`'s; false (nothing promised of `out`) where a dataset
  // is stored otherwise than as this program writes it: chunked, little
  // endian, shuffle and deflate or fewer, doubles or 16-bit counts.
  bool read_chunked(const std::vector<slab_request>& requests, task_pool* pool) const;

  // The hyperslab (start, count) of variable `var` into `out`, as int for
  // the counts, else as double.
  void read(int var, const std::vector<std::size_t>& start, const std::vector<std::size_t>& count,
            void* out) const {
    // HDF5 converts from the stored type to the type named here, so this route works whatever the
    // byte order or width in the file. That is what read_chunked gives up for speed.
    const hid_t d = sets_[var], type = var == counts_var ? H5T_NATIVE_INT : H5T_NATIVE_DOUBLE;
    const std::vector<hsize_t> st(start.begin(), start.end()), ct(count.begin(), count.end());
    const hid_t file_space = H5Dget_space(d);
    const hid_t mem_space = H5Screate_simple(static_cast<int>(ct.size()), ct.data(), nullptr);
    // e carries the first failure: later steps are skipped once it is negative, both dataspaces
    // are still closed, and the error is thrown once at the end.
    herr_t e = file_space < 0 || mem_space < 0 ? -1 : 0;
    if (e >= 0) e = H5Sselect_hyperslab(file_space, H5S_SELECT_SET, st.data(), nullptr, ct.data(), nullptr);
    if (e >= 0) e = H5Dread(d, type, mem_space, file_space, H5P_DEFAULT, out);
    if (mem_space >= 0) H5Sclose(mem_space);
    if (file_space >= 0) H5Sclose(file_space);
    if (e < 0) throw input_error(path_.string() + ": cannot read the fits");
  }

 private:
  // Every id starts at -1 because the destructor closes those that are not, even if open gave up
  // after the first variable.
  explicit hdf5_fit(const fs::path& path) : path_(path) { std::fill_n(sets_, fit_variables, -1); }
  fs::path path_;
  hid_t file_ = -1, sets_[fit_variables];
};

}  // namespace

namespace {

// What a dataset's chunks are and how they are stored.
struct chunk_layout : exporter::chunk_storage {
  double fill = 0;  // for a chunk never written
};

// Decides whether a dataset's raw chunks can be read without HDF5's type conversion, and fetches
// its fill value. False sends the caller back to ordinary reads; the type and property list
// handles are closed either way.
bool layout_of(hid_t d, bool ints, chunk_layout& l) {
  if (!exporter::read_chunk_storage(d, l)) return false;
  const hid_t type = H5Dget_type(d), dcpl = H5Dget_create_plist(d);
  bool ok = type >= 0 && dcpl >= 0 && H5Tget_order(type) == H5T_ORDER_LE;
  // place_chunk copies the stored bytes as they are, so class, width and sign must already match:
  // signed 2-byte integers for the counts, 8-byte floats for the rest.
  if (ok) {
    const H5T_class_t cls = H5Tget_class(type);
    ok = ints ? cls == H5T_INTEGER && l.elem == 2 && H5Tget_sign(type) == H5T_SGN_2
              : cls == H5T_FLOAT && l.elem == 8;
  }
  if (ok) {
    if (ints) {
      int v = 0;
      ok = H5Pget_fill_value(dcpl, H5T_NATIVE_INT, &v) >= 0;
      l.fill = v;
    } else {
      ok = H5Pget_fill_value(dcpl, H5T_NATIVE_DOUBLE, &l.fill) >= 0;
    }
  }
  if (dcpl >= 0) H5Pclose(dcpl);
  if (type >= 0) H5Tclose(type);
  return ok;
}

// The stored elements of one chunk (elem bytes each, little endian) that lie
// in the slab [start, start + count) into `out`, the slab in C order.
void place_chunk(const chunk_layout& l, const std::vector<hsize_t>& at, const char* elems,
                 const std::vector<std::size_t>& start, const std::vector<std::size_t>& count,
                 bool ints, void* out) {
  // Cuts the chunk to the part that lies in both the slab and the dataset, then copies it in runs
  // along the last dimension. Chunks of one dataset do not overlap, so two calls for the same slab
  // write different elements of out and can run at the same time.
  const std::size_t rank = l.dims.size();
  std::vector<std::size_t> lo(rank), hi(rank);
  for (std::size_t i = 0; i < rank; ++i) {
    lo[i] = std::max<std::size_t>(start[i], at[i]);
    // Chunks at the edge are stored at full size even where they reach past the dataset, hence the
    // limit by l.dims. In one dimension of 100, a chunk of 7 at 7 and a slab of 10 from 10 give lo
    // = 10 and hi = 14: four elements, from place 3 of the chunk to place 0 of the slab.
    hi[i] = std::min<std::size_t>({start[i] + count[i], at[i] + l.chunk[i], l.dims[i]});
    if (lo[i] >= hi[i]) return;
  }
  // Walks every dimension but the last, whose index stays at its lower end because a whole run is
  // copied at once.
  std::vector<std::size_t> idx(lo);
  for (;;) {
    // Row-major offsets of the run's first element, built dimension by dimension: src within the
    // full chunk, dst within the slab.
    std::size_t src = 0, dst = 0;
    for (std::size_t i = 0; i < rank; ++i) {
      src = src * l.chunk[i] + (idx[i] - at[i]);
      dst = dst * count[i] + (idx[i] - start[i]);
    }
    const std::size_t run = hi[rank - 1] - lo[rank - 1];
    const char* from = elems + src * l.elem;
    // Counts are widened from 16 bits to int one at a time, by memcpy because the bytes carry no
    // promise of alignment. Doubles have the same form in the file and in memory and are copied as
    // a run.
    if (ints) {
      int* to = static_cast<int*>(out) + dst;
      for (std::size_t k = 0; k < run; ++k) {
        std::int16_t v;
        std::memcpy(&v, from + 2 * k, 2);
        to[k] = v;
      }
    } else {
      std::memcpy(static_cast<double*>(out) + dst, from, run * sizeof(double));
    }
    // Steps the index like an odometer, starting from the last dimension but one. When the
    // outermost has wrapped too, i-- takes i below zero to the largest size_t, which ends the
    // loop. With a single dimension that happens after the first run.
    std::size_t i = rank - 1;
    while (i-- > 0) {
      if (++idx[i] < hi[i]) break;
      idx[i] = lo[i];
    }
    if (i == static_cast<std::size_t>(-1)) return;
  }
}

// The fill value over the slab's part of a chunk never written.
void fill_chunk(const chunk_layout& l, const std::vector<hsize_t>& at,
                const std::vector<std::size_t>& start, const std::vector<std::size_t>& count,
                bool ints, void* out) {
  // Builds a full chunk of the fill value in the stored form and places it like a read one, so
  // that clipping and widening stay in place_chunk alone.
  std::size_t n = 1;
  for (hsize_t c : l.chunk) n *= c;
  std::vector<char> elems(n * l.elem);
  for (std::size_t k = 0; k < n; ++k) {
    if (ints) {
      const std::int16_t v = static_cast<std::int16_t>(l.fill);
      std::memcpy(elems.data() + 2 * k, &v, 2);
    } else {
      std::memcpy(elems.data() + 8 * k, &l.fill, 8);
    }
  }
  place_chunk(l, at, elems.data(), start, count, ints, out);
}

}  // namespace

// Works in two phases: this thread collects the raw bytes of the chunks of all requests, then
// decoding and placing are spread over the pool. HDF5 is not asked for data in the second phase,
// so the workers do not wait on its lock. It returns false on an unsuited layout, a failed chunk
// read or a failed decode, and out may then be partly written.
bool hdf5_fit::read_chunked(const std::vector<slab_request>& requests, task_pool* pool) const {
  struct raw_chunk {
    std::size_t request = 0;
    std::vector<hsize_t> at;
    std::vector<char> bytes;  // empty: never written
    // HDF5's filter mask for this chunk: a set bit means that filter was skipped when the chunk
    // was written, so decode_chunk has to know it.
    std::uint32_t mask = 0;
  };
  std::vector<chunk_layout> layouts(requests.size());
  std::vector<raw_chunk> raws;
  for (std::size_t r = 0; r < requests.size(); ++r) {
    const slab_request& q = requests[r];
    chunk_layout& l = layouts[r];
    if (!layout_of(q.d, q.ints, l) || l.dims.size() != q.start.size()) return false;
    // Every chunk the slab touches, in C order of the chunk grid.
    const std::size_t rank = l.dims.size();
    std::vector<hsize_t> first(rank), last(rank);
    for (std::size_t i = 0; i < rank; ++i) {
      if (q.count[i] == 0) return true;
      // Rounds the slab's first and last element down to the origins of their chunks. Start 10,
      // count 10 and chunk length 7 give first = 7 and last = 14, so the chunks at 7 and 14 are
      // visited.
      first[i] = q.start[i] / l.chunk[i] * l.chunk[i];
      last[i] = (q.start[i] + q.count[i] - 1) / l.chunk[i] * l.chunk[i];
    }
    std::vector<hsize_t> at(first);
    for (;;) {
      raw_chunk c;
      c.request = r;
      c.at = at;
      hsize_t size = 0;
      // A chunk with no storage keeps its bytes empty, which tells the second phase to use the
      // fill value instead of decoding.
      if (H5Dget_chunk_storage_size(q.d, at.data(), &size) >= 0 && size > 0) {
        c.bytes.resize(static_cast<std::size_t>(size));
        if (H5Dread_chunk(q.d, H5P_DEFAULT, at.data(), &c.mask, c.bytes.data()) < 0) return false;
      }
      raws.push_back(std::move(c));
      // Advances to the next chunk origin, the last dimension fastest. A dimension past its last
      // chunk goes back to its first and carries to the one before; when all have wrapped, i
      // passes below zero and the walk ends.
      std::size_t i = rank;
      while (i-- > 0) {
        if (at[i] + l.chunk[i] <= last[i]) {
          at[i] += l.chunk[i];
          break;
        }
        at[i] = first[i];
      }
      if (i == static_cast<std::size_t>(-1)) break;
    }
  }
  // Workers set this from several threads, hence the atomic. A failed chunk does not stop the
  // others, and the result is read once all have run.
  std::atomic<bool> failed{false};
  // Handles one chunk on its own: it reads raws, requests and layouts, which no longer change, and
  // writes just its own part of the slab, so no lock is needed.
  const auto one = [&](std::size_t k) {
    const raw_chunk& c = raws[k];
    const slab_request& q = requests[c.request];
    const chunk_layout& l = layouts[c.request];
    if (c.bytes.empty()) return fill_chunk(l, c.at, q.start, q.count, q.ints, q.out);
    std::vector<char> plain(l.chunk_bytes());
    if (!exporter::decode_chunk(l, c.bytes, c.mask, plain.data())) {
      failed = true;
      return;
    }
    place_chunk(l, c.at, plain.data(), q.start, q.count, q.ints, q.out);
  };
  if (pool) pool->run_all(raws.size(), one);
  else for (std::size_t k = 0; k < raws.size(); ++k) one(k);
  return !failed;
}

struct fit_reader::impl {
  std::optional<nc::file> f;
  fit_info info;
  var_ids v;
  // The calendar months to read, index 0 for January; all of them until only_months narrows them.
  std::array<bool, 12> months;
  // The blocks of the bands read and not yet released, and those to fill
  // again (spare is shared with the band being read ahead).
  std::map<std::size_t, std::unique_ptr<fit_block>> held;
  std::mutex spare_mutex;
  std::vector<std::unique_ptr<fit_block>> spare;
  // The band after the last one read, read through HDF5 on a thread of its
  // own while the bands before it are computed; what it was read for.
  std::unique_ptr<hdf5_fit> h5;
  // All that decides what a block read ahead contains. Intervals compare in order, since a block's
  // layout follows the order they were asked in.
  struct band_key {
    std::size_t row0 = 0, rows = 0;
    std::vector<int> intervals;
    std::array<bool, 12> months{};
    bool operator==(const band_key&) const = default;
  };
  band_key ahead_key;
  // Every row's fits, held (hold_whole) for these intervals and months.
  std::unique_ptr<fit_block> whole;
  std::vector<int> whole_intervals;
  std::array<bool, 12> whole_months{};
  std::future<std::unique_ptr<fit_block>> ahead;  // last: it ends before h5 goes

  impl() { months.fill(true); }
  // The background read uses h5, info and the spare list, so it must have finished before these
  // are destroyed. An error it ended with is dropped here, as nobody will ask for its band.
  ~impl() {
    if (ahead.valid()) ahead.wait();
  }
  std::unique_ptr<fit_block> read_block(std::size_t row0, std::size_t rows,
                                        const std::vector<int>& intervals);
  // The band's block, from the read ahead where it was for this band.
  std::unique_ptr<fit_block> band_block(std::size_t row0, std::size_t rows,
                                        const std::vector<int>& intervals);
  std::unique_ptr<fit_block> spare_block();
  void give_back(std::unique_ptr<fit_block> b);
  // Sized for the band, the months read and their slots set.
  void prepare(fit_block& b, std::size_t n, std::size_t intervals,
               const std::array<bool, 12>& wanted) const;
  // Reads b's fits through `read`, which is given each variable's hyperslab.
  template <class Read>
  void fill(fit_block& b, std::size_t row0, std::size_t rows, const std::vector<int>& intervals,
            const std::array<bool, 12>& wanted, Read&& read) const;
};

namespace {

// Throws input_error naming the file and the variable, so a damaged or foreign file is told apart
// from a failed read.
int need_variable(const nc::file& f, const std::string& name) {
  auto v = f.find_variable(name);
  if (!v) throw input_error(f.path().string() + ": a fit file without the variable '" + name + "'");
  return *v;
}

std::string need_text(const nc::file& f, const std::string& name) {
  auto t = f.text_attribute(NC_GLOBAL, name);
  if (!t)
    throw input_error(f.path().string() + ": a fit file without the attribute '" + name + "'");
  return *t;
}

// Rebuilds an axis from a coordinate variable, taking the first dimension as its own; at(0) throws
// for a variable without dimensions. A bounds attribute that names no existing variable is an
// error rather than an axis without bounds.
geo_axis read_axis(const nc::file& f, int var) {
  geo_axis a;
  a.name = f.variable_name(var);
  a.type = f.variable_type(var);
  a.dim = f.dim_name(f.variable_dims(var).at(0));
  a.values = f.read_all(var);
  if (auto b = f.text_attribute(var, "bounds")) {
    a.bounds_name = *b;
    a.bounds = f.read_all(need_variable(f, *b));
  }
  return a;
}

// Both years of the record must parse. A missing reference_period is allowed and gives an empty
// reference, which the writer uses for a fit on the whole record.
void read_period(const nc::file& f, fit_info& info) {
  const std::string record = need_text(f, "record_period");
  if (std::sscanf(record.c_str(), "%d:%d", &info.first_year, &info.last_year) != 2)
    throw input_error(f.path().string() + ": record_period '" + record + "' is not FIRST:LAST");
  info.reference = f.text_attribute(NC_GLOBAL, "reference_period").value_or("");
  info.pet_method = need_text(f, "pet_method");
  info.distribution = need_text(f, "distribution");
  info.fitting = need_text(f, "fitting_method");
}

}  // namespace

// Opens the file twice: through netCDF, which must succeed, and through HDF5, where null merely
// turns off reading ahead and hold_whole. Everything but the fits themselves is loaded here, so
// info() and check_matches need no further reads.
fit_reader::fit_reader(const fs::path& path) : p_(std::make_unique<impl>()) {
  p_->f.emplace(nc::file::open(path));
  p_->h5 = hdf5_fit::open(path);
  const nc::file& f = *p_->f;
  // Asked before anything else is looked up, so that some other netCDF file gets this message and
  // not one about a missing variable.
  if (!f.number_attribute(NC_GLOBAL, marker))
    throw input_error(path.string() + ": not a fit file of tarnovex-grid spei --save-fit (no "
                      "attribute '" + marker + "')");
  fit_info& info = p_->info;
  // The order in the file is kept: an interval's position in this list is its index along the
  // interval dimension, which fill looks up.
  for (double k : f.read_all(need_variable(f, "interval"))) info.intervals.push_back(static_cast<int>(k));
  for (int j = 0; j < 3; ++j) p_->v.param[j] = need_variable(f, variable_names[j]);
  p_->v.count = need_variable(f, variable_names[counts_var]);
  p_->v.heat = need_variable(f, variable_names[heat_var]);
  p_->v.exponent = need_variable(f, variable_names[exponent_var]);
  read_period(f, info);

  geometry& g = info.geo;
  const std::string order = need_text(f, "source_cell_order");
  g.stations = order == "stations";
  g.lat_outer = order != "lon lat";
  g.calendar = need_text(f, "calendar");
  g.time_dim = need_text(f, "source_time_dimension");
  g.bounds_dim = need_text(f, "source_bounds_dimension");
  const auto type = grid_type_of(need_text(f, "grid_type"));
  if (!type) throw input_error(path.string() + ": unknown grid_type");
  g.type = *type;
  // The coordinates are the variables with standard_name latitude / longitude.
  for (int v : f.variables()) {
    const auto sn = f.text_attribute(v, "standard_name");
    // An optional without a value compares unequal to any text, so variables lacking the attribute
    // are passed over.
    if (sn == "latitude") g.lat = read_axis(f, v);
    if (sn == "longitude") g.lon = read_axis(f, v);
    if (f.text_attribute(v, "cf_role") == "timeseries_id") {
      g.station_id_name = f.variable_name(v);
      g.station_ids = f.read_strings(v);
    }
  }
  if (g.lat.values.empty() || g.lon.values.empty())
    throw input_error(path.string() + ": a fit file without latitude and longitude");
}

fit_reader::~fit_reader() = default;

const fit_info& fit_reader::info() const { return p_->info; }
const fs::path& fit_reader::path() const { return p_->f->path(); }

namespace {

// "" when the same, else what differs.
std::string axis_difference(const geo_axis& fit, const geo_axis& input, const char* what) {
  if (fit.values.size() != input.values.size())
    return std::string(what) + " has " + std::to_string(fit.values.size()) + " values in the fit, " +
           std::to_string(input.values.size()) + " in the input";
  for (std::size_t i = 0; i < fit.values.size(); ++i) {
    if (fit.values[i] != input.values[i])
      return std::string(what) + " " + std::to_string(i + 1) + " is " + number_text(fit.values[i]) +
             " in the fit, " + number_text(input.values[i]) + " in the input";
  }
  return "";
}

// Goes from coarse to fine, so that the message names the main cause: grid against stations, then
// coordinates, then cell order, then station ids. An empty string means no difference.
std::string grid_difference(const geometry& fit, const geometry& input) {
  auto kind = [](const geometry& g) {
    return g.stations ? std::to_string(g.outer_length()) + " stations"
                      : "a grid of " + std::to_string(g.lat.values.size()) + " latitudes by " +
                            std::to_string(g.lon.values.size()) + " longitudes";
  };
  if (fit.stations != input.stations)
    return "the fit holds " + kind(fit) + ", the input " + kind(input);
  const char* lat = fit.stations ? "station latitude" : "latitude";
  const char* lon = fit.stations ? "station longitude" : "longitude";
  std::string d = axis_difference(fit.lat, input.lat, lat);
  if (d.empty()) d = axis_difference(fit.lon, input.lon, lon);
  if (!d.empty()) return "grid: " + d;
  // With the same axes in the other order the values would still fit in size, but each row would
  // hold other cells, so this has to be refused.
  if (!fit.stations && fit.lat_outer != input.lat_outer)
    return std::string("cell order: the fit's cells are in ") +
           (fit.lat_outer ? "lat, lon" : "lon, lat") + " order, the input's in " +
           (input.lat_outer ? "lat, lon" : "lon, lat") + " order";
  // Ids are compared only where both sides have them; otherwise the coordinates alone decide.
  if (fit.stations && !fit.station_ids.empty() && !input.station_ids.empty()) {
    for (std::size_t i = 0; i < fit.station_ids.size() && i < input.station_ids.size(); ++i)
      if (fit.station_ids[i] != input.station_ids[i])
        return "station " + std::to_string(i + 1) + " is '" + fit.station_ids[i] +
               "' in the fit, '" + input.station_ids[i] + "' in the input";
  }
  return "";
}

}  // namespace

// Throws on the first mismatch of grid, calendar or interval. The fit may hold more intervals than
// asked for, but not fewer.
void fit_reader::check_matches(const geometry& input, const std::string& input_name,
                               const std::vector<int>& intervals) const {
  const fit_info& info = p_->info;
  const std::string head =
      path().string() + ": the fit does not match " + input_name + ": ";
  const std::string grid = grid_difference(info.geo, input);
  if (!grid.empty()) throw input_error(head + grid);
  // Calendars are compared as parsed, so two spellings of one calendar match. A name that does not
  // parse, on either side, is a mismatch.
  const auto fit_cal = cf::parse_calendar(info.geo.calendar);
  const auto input_cal = cf::parse_calendar(input.calendar);
  if (!fit_cal || !input_cal || *fit_cal != *input_cal)
    throw input_error(head + "calendar: '" + info.geo.calendar + "' in the fit, '" +
                      input.calendar + "' in the input");
  // fill depends on this check: for an interval not in the list its search would end one past the
  // last index of the file's interval dimension.
  for (int k : intervals) {
    if (std::find(info.intervals.begin(), info.intervals.end(), k) == info.intervals.end())
      throw input_error(head + "interval: " + std::to_string(k) +
                        " is not in the fit, which holds the intervals " +
                        interval_list(info.intervals));
  }
}

// Takes effect from the next read. The whole-grid block and the band read ahead both carry the
// months they were read for and are passed over when these differ.
void fit_reader::only_months(const std::array<bool, 12>& months) { p_->months = months; }

// Loads all rows at once so that band_block can copy from memory. It is an optional speed-up:
// without HDF5, beyond the budget or with an unsuited layout it returns silently and bands are
// read from the file.
void fit_reader::hold_whole(const std::vector<int>& intervals, task_pool* pool,
                            std::size_t budget) {
  impl& p = *p_;
  if (!p.h5) return;
  const geometry& g = p.info.geo;
  const std::size_t cells = g.outer_length() * g.inner_length();
  std::size_t months_read = 0;
  for (bool m : p.months) months_read += m;
  // Two doubles per cell for heat index and exponent, and per interval and month three doubles and
  // an int. For 259200 cells, one interval and one month, with 8-byte doubles and 4-byte ints,
  // that is 259200 * 40 + 259200 * 4 = 11404800 bytes.
  const std::size_t bytes = cells * (2 + intervals.size() * months_read * 3) * sizeof(double) +
                            cells * intervals.size() * months_read * sizeof(int);
  if (bytes > budget) return;
  auto b = std::make_unique<fit_block>();
  p.prepare(*b, cells, intervals.size(), p.months);
  // Here fill reads nothing: its callback just notes each hyperslab and target. The targets point
  // into b's vectors, which prepare has already sized and which must not be resized before
  // read_chunked is done.
  std::vector<hdf5_fit::slab_request> requests;
  p.fill(*b, 0, g.outer_length(), intervals, p.months,
         [&](int var, const std::vector<std::size_t>& start, const std::vector<std::size_t>& count,
             void* out) {
           requests.push_back({p.h5->dataset(var), start, count, out, var == counts_var});
         });
  if (!p.h5->read_chunked(requests, pool)) return;  // bands read as before
  // Kept only after every chunk was decoded, together with the intervals and months that
  // band_block compares before using it.
  p.whole = std::move(b);
  p.whole_intervals = intervals;
  p.whole_months = p.months;
}

// Copies the twelve months of one cell out of the block. j is the interval's position in the list
// the block was read for, not in the file.
void fit_block::scale(std::size_t j, std::size_t c, spei::scale_fit& out) const {
  for (int m = 0; m < 12; ++m) {
    spei::month_fit& mf = out[m];
    // A month that was not read has no room in the block. It is reported as no fit, with NaN
    // parameters, rather than left with what out held before.
    if (slot[m] < 0) {
      mf = spei::month_fit{};
      mf.params = {nan, nan, nan};
      mf.ok = false;
      continue;
    }
    // With 2 months read and 100 cells, interval 1, slot 1 and cell 7 are at (1 * 2 + 1) * 100 + 7
    // = 307.
    const std::size_t at = (j * months_read + static_cast<std::size_t>(slot[m])) * cells + c;
    mf.params = {alpha[at], beta[at], gamma[at]};
    // The file has no flag for a failed fit: the writer stores NaN parameters for it, so ok is
    // derived from them. The fill count of -1 becomes 0.
    mf.values = std::max(0, counts[at]);
    mf.ok = !std::isnan(mf.params.alpha) && !std::isnan(mf.params.beta) &&
            !std::isnan(mf.params.gamma);
  }
}

// May hand out a block with the sizes and values of an earlier band, so prepare and fill must
// follow before it is used. The lock is needed because the background read takes blocks too.
std::unique_ptr<fit_block> fit_reader::impl::spare_block() {
  std::lock_guard<std::mutex> lock(spare_mutex);
  if (spare.empty()) return std::make_unique<fit_block>();
  std::unique_ptr<fit_block> b = std::move(spare.back());
  spare.pop_back();
  return b;
}

void fit_reader::impl::give_back(std::unique_ptr<fit_block> b) {
  if (!b) return;
  std::lock_guard<std::mutex> lock(spare_mutex);
  spare.push_back(std::move(b));
}

void fit_reader::impl::prepare(fit_block& b, std::size_t n, std::size_t intervals,
                               const std::array<bool, 12>& wanted) const {
  b.cells = n;
  b.months_read = 0;
  // Numbers the wanted months without gaps. With March and April wanted, slot[2] is 0, slot[3] is
  // 1, the rest are -1 and months_read ends at 2, so the sizes below must come after this loop.
  for (int m = 0; m < 12; ++m) b.slot[m] = wanted[m] ? static_cast<int>(b.months_read++) : -1;
  // Only the months read have room: a block filled again faults in no memory.
  const std::size_t total = intervals * b.months_read * n;
  // resize keeps old values in a recycled block; fill overwrites every element, so none of them
  // show.
  b.heat.resize(n);
  b.exponent.resize(n);
  for (auto* v : {&b.alpha, &b.beta, &b.gamma}) v->resize(total);
  b.counts.resize(total);
}

// read(variable, start, count, out), the variable a fit_variable.
template <class Read>
void fit_reader::impl::fill(fit_block& b, std::size_t row0, std::size_t rows,
                            const std::vector<int>& intervals, const std::array<bool, 12>& wanted,
                            Read&& read) const {
  const geometry& g = info.geo;
  const std::size_t n = rows * g.inner_length();
  const slab cs = cell_slab(g, row0, rows);
  read(heat_var, cs.start, cs.count, static_cast<void*>(b.heat.data()));
  read(exponent_var, cs.start, cs.count, static_cast<void*>(b.exponent.data()));
  double* params[3] = {b.alpha.data(), b.beta.data(), b.gamma.data()};
  for (std::size_t j = 0; j < intervals.size(); ++j) {
    const auto& all = info.intervals;
    // k is the interval's place in the file, j its place in the block: a file with 1, 3, 12 asked
    // for 12 alone reads k = 2 into j = 0.
    const std::size_t k = static_cast<std::size_t>(
        std::find(all.begin(), all.end(), intervals[j]) - all.begin());
    // Each run of the calendar months wanted in one read, laid out [month][cell].
    for (std::size_t m0 = 0; m0 < 12;) {
      if (!wanted[m0]) {
        ++m0;
        continue;
      }
      // For January, February and December this gives the runs [0, 2) and [11, 12). The slots
      // within a run are consecutive, so one read fills a contiguous stretch from base; December,
      // in slot 2, starts at (j * 3 + 2) * n.
      std::size_t m1 = m0;
      while (m1 < 12 && wanted[m1]) ++m1;
      slab ps = param_slab(g, k, row0, rows);
      ps.start[1] = m0;
      ps.count[1] = m1 - m0;
      const std::size_t base = (j * b.months_read + static_cast<std::size_t>(b.slot[m0])) * n;
      for (int q = 0; q < 3; ++q) read(q, ps.start, ps.count, static_cast<void*>(params[q] + base));
      read(counts_var, ps.start, ps.count, static_cast<void*>(b.counts.data() + base));
      m0 = m1;
    }
  }
}

// Reads through netCDF, so it belongs on the caller's thread and not on the background one. If a
// read throws, the block is freed instead of going back to the spares.
std::unique_ptr<fit_block> fit_reader::impl::read_block(std::size_t row0, std::size_t rows,
                                                        const std::vector<int>& intervals) {
  std::unique_ptr<fit_block> b = spare_block();
  prepare(*b, rows * info.geo.inner_length(), intervals.size(), months);
  fill(*b, row0, rows, intervals, months,
       [&](int var, const std::vector<std::size_t>& start, const std::vector<std::size_t>& count,
           void* out) {
         if (var == counts_var) {
           // f->read delivers doubles; the counts are kept as int and so go through the C call,
           // which converts from the stored short.
           f->check(nc_get_vara_int(f->id(), v.count, start.data(), count.data(),
                                    static_cast<int*>(out)),
                    "reading 'fit_values'");
           return;
         }
         f->read(id_of(v, var), start, count, static_cast<double*>(out));
       });
  return b;
}

// Takes the band from the first source that has it: the whole grid in memory, the read ahead, or a
// direct read. In the last two cases it then starts reading the following band.
std::unique_ptr<fit_block> fit_reader::impl::band_block(std::size_t row0, std::size_t rows,
                                                        const std::vector<int>& intervals) {
  if (whole && whole_intervals == intervals && whole_months == months) {
    // The band's part of every row's fits: per interval and month a run of cells.
    const std::size_t inner = info.geo.inner_length(), n = rows * inner, all = whole->cells;
    std::unique_ptr<fit_block> b = spare_block();
    prepare(*b, n, intervals.size(), months);
    const std::size_t first = row0 * inner;
    std::copy_n(whole->heat.begin() + first, n, b->heat.begin());
    std::copy_n(whole->exponent.begin() + first, n, b->exponent.begin());
    // Each run is one interval and month. With 720 inner cells, 259200 in all and row0 = 10, first
    // is 7200; run 3 is then copied from 3 * 259200 + 7200 = 784800, and for 10 rows to 3 * 7200 =
    // 21600.
    for (std::size_t run = 0; run < intervals.size() * b->months_read; ++run) {
      for (auto [from, to] : {std::pair{&whole->alpha, &b->alpha}, std::pair{&whole->beta, &b->beta},
                              std::pair{&whole->gamma, &b->gamma}})
        std::copy_n(from->begin() + run * all + first, n, to->begin() + run * n);
      std::copy_n(whole->counts.begin() + run * all + first, n, b->counts.begin() + run * n);
    }
    return b;
  }
  const band_key key{row0, rows, intervals, months};
  std::unique_ptr<fit_block> b;
  if (ahead.valid()) {
    if (ahead_key == key) {
      // Waits for the read if it is still going and rethrows its error, which here does concern
      // the band asked for.
      b = ahead.get();
    } else {
      // Read for another band: its failure, if any, is not this band's.
      try {
        // get() also waits for the unwanted read and leaves the future empty, so there is never
        // more than one background read at a time.
        give_back(ahead.get());
      } catch (const std::exception&) {
      }
    }
  }
  if (!b) b = read_block(row0, rows, intervals);
  // Bands come in increasing order, alike in size: the next one is read now.
  const std::size_t outer = info.geo.outer_length();
  if (h5 && row0 + rows < outer) {
    ahead_key = key;
    ahead_key.row0 = row0 + rows;
    // The last band may be shorter: with 360 rows, after rows 200 to 299 the next key is row 300
    // with 60 rows. A caller whose last band differs from this gets a direct read instead.
    ahead_key.rows = std::min(rows, outer - ahead_key.row0);
    // The task has its own copy of the key and does not look at months, which the caller may
    // change meanwhile. It reads through h5 because netCDF-C may not be called from this thread.
    ahead = std::async(std::launch::async, [this, k = ahead_key] {
      std::unique_ptr<fit_block> next = spare_block();
      try {
        prepare(*next, k.rows * info.geo.inner_length(), k.intervals.size(), k.months);
        fill(*next, k.row0, k.rows, k.intervals, k.months,
             [&](int var, const std::vector<std::size_t>& start,
                 const std::vector<std::size_t>& count, void* out) {
               h5->read(var, start, count, out);
             });
      } catch (...) {
        // The block goes back to the spares, and the exception is kept in the future until a later
        // get() meets it.
        give_back(std::move(next));
        throw;
      }
      return next;
    });
  }
  return b;
}

namespace {

// Each cell's presence and heat terms, its fits left in the block.
void point_cells(const fit_block& b, std::vector<cell_fit>& out) {
  out.resize(b.cells);
  for (std::size_t c = 0; c < b.cells; ++c) {
    out[c].present = !std::isnan(b.heat[c]);
    out[c].heat = {b.heat[c], b.exponent[c]};
    out[c].scales.clear();
    out[c].block = &b;
    out[c].at = c;
  }
}

}  // namespace

void fit_reader::read_rows(std::size_t row0, std::size_t rows, const std::vector<int>& intervals,
                           std::vector<cell_fit>& out) const {
  std::unique_ptr<fit_block> b = p_->read_block(row0, rows, intervals);
  point_cells(*b, out);
  for (std::size_t c = 0; c < b->cells; ++c) {
    // Most of a global grid is sea: no room for the fits of cells left out.
    if (out[c].present) {
      out[c].scales.resize(intervals.size());
      for (std::size_t j = 0; j < intervals.size(); ++j) b->scale(j, c, out[c].scales[j]);
    }
    // Cleared before the block returns to the spares, where the next read will overwrite it: the
    // cells must not keep a pointer to it.
    out[c].block = nullptr;
    out[c].at = 0;
  }
  p_->give_back(std::move(b));
}

// Unlike read_rows, the cells get no copies of their fits but point into the block, which is held
// under row0 until release_band.
void fit_reader::read_band(std::size_t row0, std::size_t rows, const std::vector<int>& intervals,
                           std::vector<cell_fit>& out) const {
  std::unique_ptr<fit_block> b = p_->band_block(row0, rows, intervals);
  point_cells(*b, out);
  // Reading the same row0 again replaces its block, and cells from the earlier call then point
  // into a spare one. The new band is read first, so a failed read leaves the held block in place.
  // No lock guards held, so read_band and release_band must not run at the same time.
  std::unique_ptr<fit_block>& place = p_->held[row0];
  if (place) p_->give_back(std::move(place));
  place = std::move(b);
}

// To be called when the band's cells are no longer used, as its block may be filled with another
// band from then on. A row0 that is not held is ignored.
void fit_reader::release_band(std::size_t row0) const {
  auto it = p_->held.find(row0);
  if (it == p_->held.end()) return;
  p_->give_back(std::move(it->second));
  p_->held.erase(it);
}

}  // namespace tgrid::monitor
