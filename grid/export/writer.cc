/*
 * Builds one netCDF file of SPEI values under a temporary name and renames it into place when it
 * is complete. The constructor defines the file and writes its axes; rows then arrive strictly in
 * order, are kept packed, and are flushed one chunk height at a time. A flush either writes dense
 * arrays through netCDF-C or, with direct chunks, closes netCDF-C's handle once and gives a
 * chunk_writer jobs that share the packed rows. close() demands every row, commit() closes and
 * renames, and a writer destroyed without a commit removes its temporary.
 */
#include "export/writer.h"

#include <dlfcn.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "common/errors.h"
#include "export/chunk_writer.h"
#include "common/workdir.h"
#include "flags.h"
#include "nc/calendar.h"
#include "nc/netcdf.h"

namespace tgrid::exporter {

namespace {

// Goes into the valid_min and valid_max attributes; values are not clamped to it here.
constexpr double spei_bound = 3.09;
// Elements of one chunk (256 KiB of floats) and of one run of chunks over
// the whole map (8 MiB: half a reader's default chunk cache). The longer the
// run in time, the fewer outer rows a chunk spans, and the less a writer
// holds before its chunks are complete (a global 0.5-degree grid: 11 rows).
constexpr std::size_t chunk_elements = 65536;
constexpr std::size_t map_run_elements = 1 << 21;
// Rows of chunks still being made when the next row comes, in bytes: small
// ones (stations) go on without waiting for each other.
constexpr std::size_t making_bytes = std::size_t(16) << 20;

const char* references_text =
    "Vicente-Serrano, S. M., Begueria, S., Lopez-Moreno, J. I. (2010): A multiscalar drought "
    "index sensitive to global warming: the Standardized Precipitation Evapotranspiration Index. "
    "J. Climate 23, 1696-1718, doi:10.1175/2009JCLI2909.1; "
    "Begueria, S., Vicente-Serrano, S. M., Reig, F., Latorre, B. (2014): Standardized "
    "precipitation evapotranspiration index (SPEI) revisited: parameter fitting, "
    "evapotranspiration models, tools, datasets and drought monitoring. Int. J. Climatol. 34, "
    "3001-3023, doi:10.1002/joc.3887; "
    "Thornthwaite, C. W. (1948): An approach toward a rational classification of climate. "
    "Geogr. Rev. 38, 55-94, doi:10.2307/210739; "
    "Allen, R. G., Pereira, L. S., Raes, D., Smith, M. (1998): Crop evapotranspiration. FAO "
    "Irrigation and Drainage Paper 56, FAO, Rome";

const char* wgs84_wkt =
    "GEOGCRS[\"WGS 84\",DATUM[\"World Geodetic System 1984\",ELLIPSOID[\"WGS 84\",6378137,"
    "298.257223563,LENGTHUNIT[\"metre\",1]]],PRIMEM[\"Greenwich\",0,ANGLEUNIT[\"degree\","
    "0.0174532925199433]],CS[ellipsoidal,2],AXIS[\"geodetic latitude (Lat)\",north,ORDER[1],"
    "ANGLEUNIT[\"degree\",0.0174532925199433]],AXIS[\"geodetic longitude (Lon)\",east,ORDER[2],"
    "ANGLEUNIT[\"degree\",0.0174532925199433]],ID[\"EPSG\",4326]]";

std::string months_text(int k) { return std::to_string(k) + (k == 1 ? " month" : " months"); }

std::string period_text(int first, int years) {
  // The last year is included: first 1950 with 3 years gives "1950:1952".
  return std::to_string(first) + ":" + std::to_string(first + years - 1);
}

// True when the file system holding `file` is full, or the last call said so.
bool disk_full(const std::filesystem::path& file, int saved_errno) {
  if (saved_errno == ENOSPC || saved_errno == EDQUOT) return true;
  struct statvfs st{};
  // A bare file name has an empty parent path, which stands for the current directory.
  std::filesystem::path dir = file.parent_path().empty() ? "." : file.parent_path();
  if (::statvfs(dir.c_str(), &st) != 0) return false;
  // Less than 1 MiB left to ordinary users counts as full, as errno may not survive the libraries
  // between the failed write and here.
  return static_cast<unsigned long long>(st.f_bavail) * st.f_frsize < (1ull << 20);
}

// HDF5 cannot close a file it failed to write (a full disk) and crashes in
// its exit handler when it tries again: the files that matter are closed
// before exit, so it is told to leave the rest to the system.
const bool hdf5_exit_handler_off = [] {
  // Runs during static initialisation, because the call has to come before HDF5 sets itself up.
  // Looked up by name, so nothing happens where the symbol is not found.
  if (auto off = reinterpret_cast<int (*)()>(::dlsym(RTLD_DEFAULT, "H5dont_atexit"))) off();
  return true;
}();

}  // namespace

void add_input_attributes(output_spec& spec, const std::string& option, const std::string& file,
                          const std::string& var, const std::string& units,
                          std::optional<bool> units_given) {
  // Option "pre" gives input_pre_file, input_pre_var and so on. Empty texts leave no attribute,
  // and an unset units_given leaves none either, which keeps it apart from "no".
  const std::string stem = "input_" + option + "_";
  if (!file.empty()) spec.attributes.emplace_back(stem + "file", file);
  if (!var.empty()) spec.attributes.emplace_back(stem + "var", var);
  if (!units.empty()) spec.attributes.emplace_back(stem + "units", units);
  if (units_given) spec.attributes.emplace_back(stem + "units_given", *units_given ? "yes" : "no");
}

// Everything the writer holds between calls. Either f or chunks is open, not both: f from the
// constructor on, chunks from the first direct flush.
struct spei_writer::impl {
  output_spec spec;
  std::filesystem::path final_name, temp;
  std::optional<nc::file> f;
  // nt counts months. For stations ny is the number of stations and nx is 1. Rows arrive along
  // outer, and the cells of a row run along inner.
  std::size_t nt = 0, ny = 0, nx = 0, outer = 0, inner = 0;
  // -1 marks a variable this file does not have; later steps test for it before writing.
  int v_time = -1, v_bnds = -1, v_lat = -1, v_lon = -1, v_lat_b = -1, v_lon_b = -1, v_id = -1,
      v_spei = -1, v_flag = -1;
  std::size_t chunk_outer = 1;  // outer rows per chunk: the buffer's height
  std::vector<packed_row> buffer;  // the buffered outer rows
  // The rows of the chunks being made, shared with the compressing threads,
  // and those of the rows of chunks put before, with their bytes.
  std::shared_ptr<const std::vector<packed_row>> held;
  // Weak pointers expire when the last job lets go of its rows, which is how put_row learns how
  // many bytes are still held.
  std::vector<std::pair<std::weak_ptr<const std::vector<packed_row>>, std::size_t>> making;
  // Between calls next_row equals buffer_row0 + buffered: the first row in the buffer plus the
  // rows in it.
  std::size_t buffer_row0 = 0, buffered = 0, next_row = 0;
  bool committed = false;
  unsigned threads = 0;                   // 0: every core
  task_pool* pool = nullptr;              // else threads of its own
  std::unique_ptr<chunk_writer> chunks;   // once netCDF-C has closed the file

  // A failed netCDF call on a full disk says "HDF error": name the cause instead.
  template <class F>
  void guarded(F&& call) {
    // Cleared first, so that an ENOSPC left by some earlier call is not taken for the cause of
    // this failure.
    errno = 0;
    try {
      call();
    } catch (const input_error& e) {
      // Saved before the handles are dropped, since closing them may change errno.
      const int saved = errno;
      chunks.reset();
      f.reset();
      if (disk_full(temp, saved))
        throw input_error(final_name.string() + ": No space left on device (writing " +
                          temp.filename().string() + ")");
      throw;
    }
  }

  void define();
  void define_axis(const geo_axis& a, const std::vector<int>& dims, int d_bnds, bool is_lat,
                   int& v_axis, int& v_bounds);
  void define_spei(const std::vector<int>& dims);
  void define_flag(const std::vector<int>& dims);
  void write_axes();
  void flush();
  // Chunks are made here instead of by netCDF-C only for netCDF-4 files, as classic files have no
  // chunks.
  bool direct() const { return !spec.classic && spec.direct_chunks; }
  void start_chunks();
  template <class T>
  void put_chunks(std::size_t var, std::vector<T> packed_row::*field, T pad);
  template <class T>
  std::vector<T> dense(std::vector<T> packed_row::*field, T pad) const;
};

// Keeps the cells that have a value or a nonzero flag in some month, with all their months
// together. With inner 3, months 2 and values {NaN, NaN, 1, NaN, NaN, NaN} and no flags, cells is
// {1} and values is {1, fill_value}.
packed_row pack_row(const float* values, const std::uint8_t* flags, std::size_t inner,
                    std::size_t months) {
  packed_row r;
  for (std::size_t i = 0; i < inner; ++i) {
    const float* v = values + i * months;
    const std::uint8_t* fl = flags ? flags + i * months : nullptr;
    bool present = false;
    for (std::size_t m = 0; m < months && !present; ++m)
      present = !std::isnan(v[m]) || (fl && fl[m] != 0);
    // Pushed in ascending order, which the binary search in put_chunks relies on.
    if (present) r.cells.push_back(static_cast<std::uint32_t>(i));
  }
  // Sized once: rows are held by the dozen, growth's slack would be theirs too.
  r.cells.shrink_to_fit();
  r.values.resize(r.cells.size() * months);
  if (flags) r.flags.resize(r.values.size());
  for (std::size_t k = 0; k < r.cells.size(); ++k) {
    const float* v = values + r.cells[k] * months;
    float* out = r.values.data() + k * months;
    // A cell kept for its flags alone gets fill_value in every month.
    for (std::size_t m = 0; m < months; ++m) out[m] = std::isnan(v[m]) ? fill_value : v[m];
    if (flags) std::memcpy(r.flags.data() + k * months, flags + r.cells[k] * months, months);
  }
  return r;
}

void spei_writer::impl::start_chunks() {
  // netCDF-C has to let go of the file before chunk_writer takes it over, so all definitions and
  // axes must be written by now.
  f->close();
  f.reset();
  // The position in this list is the variable number that flush passes to put_chunks: 0 for spei,
  // 1 for spei_flag.
  std::vector<std::string> names{"spei"};
  if (v_flag >= 0) names.push_back("spei_flag");
  chunks = std::make_unique<chunk_writer>(temp, final_name.string(), names, nt,
                                          threads ? threads : compress_threads_for(1), pool);
}

// The buffered rows' chunks, each full size with `pad` past the variable's
// edge and where a cell is absent, made and compressed on the compressing
// threads from the rows, which they hold until the last is made. A chunk is
// [month][a][b]: (station) or (lat, lon) with outer rows along a, or
// (lat, lon) with outer rows along b.
template <class T>
void spei_writer::impl::put_chunks(std::size_t var, std::vector<T> packed_row::*field, T pad) {
  const geometry& g = spec.geo;
  const chunk_writer::shape& sh = chunks->shape_of(var);
  if (sh.element_size != sizeof(T)) throw std::logic_error("spei_writer: element size");
  const bool outer_is_a = g.stations || g.lat_outer;
  // na and nb are the cells to cover along the chunk's second and third dimensions: buffered rows
  // on one, the full inner length on the other.
  const std::size_t na = outer_is_a ? buffered : inner, nb = outer_is_a ? inner : buffered;
  const std::size_t ct = sh.chunk[0], ca = sh.chunk[1], cb = g.stations ? 1 : sh.chunk[2];
  // Flushes come at multiples of chunk_outer, so buffer_row0 always falls on a chunk boundary. A
  // chunk of another height would break that.
  if ((outer_is_a ? ca : cb) != chunk_outer) throw std::logic_error("spei_writer: chunk height");
  // A local copy, so that the jobs capture the number itself and not the writer.
  const std::size_t months = nt;
  // Each job captures this pointer by value, which keeps the rows alive after flush has dropped
  // held.
  std::shared_ptr<const std::vector<packed_row>> rows = held;
  for (std::size_t t0 = 0; t0 < nt; t0 += ct)
    for (std::size_t a0 = 0; a0 < na; a0 += ca)
      for (std::size_t b0 = 0; b0 < nb; b0 += cb) {
        // Offsets count elements of the whole variable, so buffer_row0 is added along the outer
        // dimension and not along the other.
        std::vector<std::size_t> offset{t0, a0 + (outer_is_a ? buffer_row0 : 0)};
        if (!g.stations) offset.push_back(b0 + (outer_is_a ? 0 : buffer_row0));
        chunks->put(var, offset, [=](std::byte* raw) {
          T* out = reinterpret_cast<T*>(raw);
          // The whole chunk is filled first: absent cells, missing rows and the part past the edge
          // then need no further handling.
          std::fill(out, out + ct * ca * cb, pad);
          const std::size_t t1 = std::min(months, t0 + ct);
          const std::size_t r0 = outer_is_a ? a0 : b0,
                            r1 = outer_is_a ? std::min(na, a0 + ca) : std::min(nb, b0 + cb);
          // i1 may lie past inner at the edge of the map; the cell numbers stay below inner, so
          // the loop ends earlier.
          const std::size_t i0 = outer_is_a ? b0 : a0, i1 = outer_is_a ? b0 + cb : a0 + ca;
          // Steps in the chunk from one outer row, one inner cell, one month to the next.
          const std::size_t row_step = outer_is_a ? cb : 1, cell_step = outer_is_a ? 1 : cb;
          for (std::size_t r = r0; r < r1; ++r) {
            const packed_row& row = (*rows)[r];
            const std::vector<T>& from = row.*field;
            // Empty when the row has no present cells, or was given without flags; its place keeps
            // the padding.
            if (from.empty()) continue;
            auto k = std::lower_bound(row.cells.begin(), row.cells.end(), i0) - row.cells.begin();
            for (; k < static_cast<std::ptrdiff_t>(row.cells.size()) && row.cells[k] < i1; ++k) {
              const T* src = from.data() + k * months;
              // With latitude rows and a chunk of 11 by 720, the third row's cell 5 goes to 2 *
              // 720 + 5 = 1445, and its next month lies 11 * 720 = 7920 elements further on.
              T* o = out + (r - r0) * row_step + (row.cells[k] - i0) * cell_step;
              for (std::size_t t = t0; t < t1; ++t) o[(t - t0) * ca * cb] = src[t];
            }
          }
        });
      }
}

// The buffered rows whole: [month][row][inner], or [month][inner][row] for
// lon rows of lats.
template <class T>
std::vector<T> spei_writer::impl::dense(std::vector<T> packed_row::*field, T pad) const {
  // With 2 rows buffered and inner 3, month 1 of row 0, cell 2 goes to (1 * 2 + 0) * 3 + 2 = 8
  // when the outer dimension comes first, and to (1 * 3 + 2) * 2 + 0 = 10 when it comes last.
  const bool outer_first = spec.geo.stations || spec.geo.lat_outer;
  std::vector<T> out(nt * buffered * inner, pad);
  for (std::size_t b = 0; b < buffered; ++b) {
    const packed_row& row = buffer[b];
    const std::vector<T>& from = row.*field;
    if (from.empty()) continue;
    for (std::size_t k = 0; k < row.cells.size(); ++k) {
      const std::size_t i = row.cells[k];
      for (std::size_t m = 0; m < nt; ++m)
        out[outer_first ? (m * buffered + b) * inner + i : (m * inner + i) * buffered + b] =
            from[k * nt + m];
    }
  }
  return out;
}

void spei_writer::impl::define_axis(const geo_axis& a, const std::vector<int>& dims, int d_bnds,
                                    bool is_lat, int& v_axis, int& v_bounds) {
  v_axis = f->define_variable(a.name, a.type, dims);
  f->put_attribute(v_axis, "standard_name", is_lat ? "latitude" : "longitude");
  f->put_attribute(v_axis, "long_name", is_lat ? "latitude" : "longitude");
  f->put_attribute(v_axis, "units", is_lat ? "degrees_north" : "degrees_east");
  f->put_attribute(v_axis, "axis", is_lat ? "Y" : "X");
  // v_bounds stays -1 here, and write_axes then skips the bounds.
  if (a.bounds_name.empty() || spec.geo.stations) return;
  f->put_attribute(v_axis, "bounds", a.bounds_name);
  v_bounds = f->define_variable(a.bounds_name, a.type, {dims[0], d_bnds});
}

void spei_writer::impl::define_spei(const std::vector<int>& dims) {
  const geometry& g = spec.geo;
  v_spei = f->define_variable("spei", NC_FLOAT, dims);
  // Chunks for both ways of reading: the chunks of one run of time steps over
  // the whole map stay within a reader's default chunk cache (16 MiB), so maps
  // read one after another decompress each chunk once, and a cell's series
  // touches one small chunk per run.
  const std::size_t ncells = std::max<std::size_t>(1, g.cells());
  if (!spec.classic) {
    // A 720 by 360 grid has 259200 cells, so chunk_t is 2097152 / 259200 = 8 months and cells is
    // 65536 / 8 = 8192.
    std::size_t chunk_t = std::clamp<std::size_t>(map_run_elements / ncells, 1, nt);
    std::size_t cells = std::clamp<std::size_t>(chunk_elements / chunk_t, 1, ncells);
    std::vector<std::size_t> chunks;
    if (g.stations) {
      chunks = {chunk_t, cells};
      chunk_outer = cells;
    } else {
      // Whole inner rows where they fit, so that a band of outer rows
      // completes its chunks: the buffer holds one chunk's outer rows.
      const std::size_t ci = std::min(cells, inner);
      // For that grid with latitude rows of 720 cells, 8192 / 720 gives 11 rows to a chunk.
      const std::size_t co = std::clamp<std::size_t>(cells / ci, 1, outer);
      // The variable's dimensions stay time, lat, lon whichever way rows come, so with longitude
      // rows the two lengths change places.
      chunks = g.lat_outer ? std::vector<std::size_t>{chunk_t, co, ci}
                           : std::vector<std::size_t>{chunk_t, ci, co};
      chunk_outer = co;
    }
    f->check(nc_def_var_chunking(f->id(), v_spei, NC_CHUNKED, chunks.data()), "chunking 'spei'");
    // Shuffle on, deflate on, level 1.
    f->check(nc_def_var_deflate(f->id(), v_spei, 1, 1, 1), "compressing 'spei'");
    if (spec.flags) {
      // Given the same chunk shape as spei, so that one buffer height completes the chunks of both
      // variables.
      v_flag = f->define_variable("spei_flag", NC_UBYTE, dims);
      f->check(nc_def_var_chunking(f->id(), v_flag, NC_CHUNKED, chunks.data()), "chunking 'spei_flag'");
      f->check(nc_def_var_deflate(f->id(), v_flag, 1, 1, 1), "compressing 'spei_flag'");
    }
    // One chunk for the whole time axis, in place of the library's default chunk for an unlimited
    // dimension.
    std::size_t time_chunk = std::max<std::size_t>(1, nt), bnds_chunk[2] = {time_chunk, 2};
    f->check(nc_def_var_chunking(f->id(), v_time, NC_CHUNKED, &time_chunk), "chunking 'time'");
    f->check(nc_def_var_chunking(f->id(), v_bnds, NC_CHUNKED, bnds_chunk), "chunking 'time_bnds'");
  } else {
    // Without chunks any height will do: about 64 MiB at a time.
    chunk_outer = std::clamp<std::size_t>((std::size_t(16) << 20) / (nt * inner + 1), 1, outer);
  }
  // The same value pack_row puts in place of NaN and put_chunks pads with, so readers see all of
  // these as missing.
  f->put_attribute(v_spei, "_FillValue", NC_FLOAT, {fill_value});
  f->put_attribute(v_spei, "missing_value", NC_FLOAT, {fill_value});
  f->put_attribute(v_spei, "long_name",
                   "Standardized Precipitation-Evapotranspiration Index at " + months_text(spec.interval));
  f->put_attribute(v_spei, "units", "1");
  f->put_attribute(v_spei, "scale_months", NC_INT, {static_cast<double>(spec.interval)});
  f->put_attribute(v_spei, "valid_min", NC_FLOAT, {-spei_bound});
  f->put_attribute(v_spei, "valid_max", NC_FLOAT, {spei_bound});
  if (g.type == grid_type::lonlat) f->put_attribute(v_spei, "grid_mapping", "crs");
  if (g.stations) f->put_attribute(v_spei, "coordinates", g.lat.name + " " + g.lon.name);
  if (!spec.reference.empty()) f->put_attribute(v_spei, "reference_period", spec.reference);
  // The whole record, which stands in for the calibration and heat index periods when none was
  // given.
  const std::string record = period_text(spec.first_year, spec.years);
  f->put_attribute(v_spei, "pet_method", spec.pet_method);
  f->put_attribute(v_spei, "distribution", spec.distribution);
  f->put_attribute(v_spei, "fitting_method", spec.fitting);
  f->put_attribute(v_spei, "calibration_period", spec.reference.empty() ? record : spec.reference);
  f->put_attribute(v_spei, "heat_index_period",
                   spec.heat_index_period.empty() ? record : spec.heat_index_period);
  f->put_attribute(v_spei, "fit_file", spec.fit_file.empty() ? "none" : spec.fit_file);
  if (spec.flags) define_flag(dims);
}

void spei_writer::impl::define_flag(const std::vector<int>& dims) {
  const geometry& g = spec.geo;
  // Classic files have no unsigned bytes: their flags are signed, the same small numbers.
  if (v_flag < 0) v_flag = f->define_variable("spei_flag", spec.classic ? NC_BYTE : NC_UBYTE, dims);
  const nc_type t = spec.classic ? NC_BYTE : NC_UBYTE;
  std::vector<double> values;
  std::string meanings;
  // Values start at 1 because 0 is the fill value. Names are joined by blanks in the same order,
  // as readers pair flag_meanings with flag_values by position.
  for (int i = 1; i <= spei::flag_count; ++i) {
    values.push_back(i);
    if (!meanings.empty()) meanings += ' ';
    meanings += spei::flag_names[i - 1];
  }
  f->put_attribute(v_flag, "_FillValue", t, {0.0});
  f->put_attribute(v_flag, "long_name", "how the SPEI value at " + months_text(spec.interval) +
                                            " came about, or why there is none");
  f->put_attribute(v_flag, "standard_name", "status_flag");
  f->put_attribute(v_flag, "flag_values", t, values);
  f->put_attribute(v_flag, "flag_meanings", meanings);
  f->put_attribute(v_flag, "valid_range", t, {1.0, static_cast<double>(spei::flag_count)});
  if (g.type == grid_type::lonlat) f->put_attribute(v_flag, "grid_mapping", "crs");
  if (g.stations) f->put_attribute(v_flag, "coordinates", g.lat.name + " " + g.lon.name);
  f->put_attribute(v_spei, "ancillary_variables", "spei_flag");
}

void spei_writer::impl::define() {
  const geometry& g = spec.geo;
  f.emplace(nc::file::create(temp, spec.classic ? 0 : NC_NETCDF4));
  const std::string& tname = g.time_dim;
  const std::string tbname = tname + "_bnds";
  // Unlimited, so its length comes from the months written and not from this definition.
  const int d_time = f->define_dim(tname, NC_UNLIMITED);
  const int d_bnds = f->define_dim(g.bounds_dim, 2);
  std::vector<int> lat_dims, lon_dims, spei_dims;
  int d_strlen = -1;
  if (g.stations) {
    const int d_station = f->define_dim(g.lat.dim, ny);
    // Stations share one dimension: latitude and longitude are both indexed by station.
    lat_dims = lon_dims = {d_station};
    spei_dims = {d_time, d_station};
    if (spec.classic && !g.station_ids.empty()) {
      // Classic files have no string type, so ids become rows of characters as wide as the
      // longest. The width starts at 1 because a length of 0 would mean an unlimited dimension.
      std::size_t len = 1;
      for (const auto& s : g.station_ids) len = std::max(len, s.size());
      d_strlen = f->define_dim("name_strlen", len);
    }
  } else {
    lat_dims = {f->define_dim(g.lat.dim, ny)};
    lon_dims = {f->define_dim(g.lon.dim, nx)};
    spei_dims = {d_time, lat_dims[0], lon_dims[0]};
  }
  v_time = f->define_variable(tname, NC_DOUBLE, {d_time});
  f->put_attribute(v_time, "standard_name", "time");
  f->put_attribute(v_time, "long_name", "time");
  f->put_attribute(v_time, "units", "days since 1900-01-01 00:00:00");
  f->put_attribute(v_time, "calendar", g.calendar);
  f->put_attribute(v_time, "axis", "T");
  f->put_attribute(v_time, "bounds", tbname);
  v_bnds = f->define_variable(tbname, NC_DOUBLE, {d_time, d_bnds});
  define_axis(g.lat, lat_dims, d_bnds, true, v_lat, v_lat_b);
  define_axis(g.lon, lon_dims, d_bnds, false, v_lon, v_lon_b);
  if (g.stations && !g.station_ids.empty()) {
    v_id = spec.classic ? f->define_variable(g.station_id_name, NC_CHAR, {lat_dims[0], d_strlen})
                        : f->define_variable(g.station_id_name, NC_STRING, {lat_dims[0]});
    f->put_attribute(v_id, "cf_role", "timeseries_id");
    if (spec.classic) f->put_attribute(v_id, "_Encoding", "utf-8");
    f->put_attribute(v_id, "long_name", "station identifier");
  }
  if (g.type == grid_type::lonlat) {
    // A scalar that carries attributes only; no value is written to it.
    const int v_crs = f->define_variable("crs", NC_INT, {});
    f->put_attribute(v_crs, "grid_mapping_name", "latitude_longitude");
    f->put_attribute(v_crs, "longitude_of_prime_meridian", NC_DOUBLE, {0.0});
    f->put_attribute(v_crs, "semi_major_axis", NC_DOUBLE, {6378137.0});
    f->put_attribute(v_crs, "inverse_flattening", NC_DOUBLE, {298.257223563});
    f->put_attribute(v_crs, "crs_wkt", wgs84_wkt);
  }
  // Must follow the time variables, since it also sets the chunking of v_time and v_bnds.
  define_spei(spei_dims);
  f->put_attribute(NC_GLOBAL, "Conventions", "CF-1.8");
  f->put_attribute(NC_GLOBAL, "title", "SPEI at " + months_text(spec.interval));
  f->put_attribute(NC_GLOBAL, "source", spec.source);
  f->put_attribute(NC_GLOBAL, "references", references_text);
  if (g.stations) f->put_attribute(NC_GLOBAL, "featureType", "timeSeries");
  for (const auto& [name, value] : spec.attributes) f->put_attribute(NC_GLOBAL, name, value);
  f->end_define();
}

void spei_writer::impl::write_axes() {
  const geometry& g = spec.geo;
  auto cal = cf::parse_calendar(g.calendar);
  if (!cal) throw input_error(final_name.string() + ": calendar '" + g.calendar + "' is unknown");
  std::vector<double> tv(nt), bv(2 * nt);
  // Day numbers are taken relative to 1900-01-01 in the file's own calendar, to match the units
  // attribute of time.
  const long origin = cf::day_number(*cal, 1900, 1, 1);
  for (std::size_t k = 0; k < nt; ++k) {
    // With first_year 1950, k = 13 is February 1951.
    int y = spec.first_year + static_cast<int>(k / 12), mo = static_cast<int>(k % 12) + 1;
    long a = cf::day_number(*cal, y, mo, 1) - origin;
    // The end bound is the first day of the next month. January 1900 gives bounds 0 and 31 and the
    // time 15.5, its middle.
    long b = a + cf::days_in_month(*cal, y, mo);
    bv[2 * k] = static_cast<double>(a);
    bv[2 * k + 1] = static_cast<double>(b);
    tv[k] = 0.5 * static_cast<double>(a + b);
  }
  if (nt > 0) {
    f->write(v_time, {0}, {nt}, tv.data());
    f->write(v_bnds, {0, 0}, {nt, 2}, bv.data());
  }
  f->write(v_lat, {0}, {ny}, g.lat.values.data());
  // Uses the axis's own length, as nx is 1 for stations while there is a longitude for each of
  // them.
  f->write(v_lon, {0}, {g.lon.values.size()}, g.lon.values.data());
  if (v_lat_b >= 0) f->write(v_lat_b, {0, 0}, {ny, 2}, g.lat.bounds.data());
  if (v_lon_b >= 0) f->write(v_lon_b, {0, 0}, {nx, 2}, g.lon.bounds.data());
  if (v_id >= 0) f->write_strings(v_id, g.station_ids);
}

void spei_writer::impl::flush() {
  if (buffered == 0 || nt == 0) {
    // The position still moves on, since put_row works out the height of the next buffer from it.
    buffer_row0 += buffered;
    buffered = 0;
    return;
  }
  const geometry& g = spec.geo;
  if (direct()) {
    // The chunks before are stored first, all but 64 (16 MiB before deflate).
    if (!chunks) start_chunks();
    else chunks->wait(64);
    // The rows become constant and shared, so several jobs can read them without a lock while a
    // new buffer fills.
    held = std::make_shared<const std::vector<packed_row>>(std::move(buffer));
    buffer = {};
    std::size_t bytes = 0;
    for (const packed_row& r : *held) bytes += r.bytes();
    making.emplace_back(held, bytes);
    put_chunks<float>(0, &packed_row::values, fill_value);
    if (v_flag >= 0) put_chunks<std::uint8_t>(1, &packed_row::flags, 0);
    // From here the jobs alone keep the rows alive, and the entry in making expires with the last
    // of them.
    held.reset();
    buffer_row0 += buffered;
    buffered = 0;
    return;
  }
  {
    // The inner scope frees this array before the one for the flags is built.
    const std::vector<float> values = dense(&packed_row::values, fill_value);
    if (g.stations) {
      f->write(v_spei, {0, buffer_row0}, {nt, buffered}, values.data());
    } else if (g.lat_outer) {
      f->write(v_spei, {0, buffer_row0, 0}, {nt, buffered, nx}, values.data());
    } else {
      f->write(v_spei, {0, 0, buffer_row0}, {nt, ny, buffered}, values.data());
    }
  }
  if (v_flag >= 0) {
    const std::vector<std::uint8_t> flags = dense(&packed_row::flags, std::uint8_t{0});
    // Starts as the whole variable and is then narrowed to the buffered rows along the outer
    // dimension; stations have two dimensions and replace both lists.
    std::vector<std::size_t> start{0, 0, 0}, count{nt, ny, nx};
    if (g.stations) start = {0, buffer_row0}, count = {nt, buffered};
    else if (g.lat_outer) start[1] = buffer_row0, count[1] = buffered;
    else start[2] = buffer_row0, count[2] = buffered;
    f->check(nc_put_vara_uchar(f->id(), v_flag, start.data(), count.data(), flags.data()),
             "writing 'spei_flag'");
  }
  buffer_row0 += buffered;
  buffered = 0;
  buffer.clear();
}

spei_writer::spei_writer(const std::filesystem::path& final_name, const output_spec& spec)
    : p_(std::make_unique<impl>()) {
  p_->spec = spec;
  p_->final_name = final_name;
  remove_stale_temporaries(final_name, ".tmp-");
  p_->temp = final_name;
  // The process id keeps two processes writing the same output apart. The temporary lies beside
  // the final name, so the rename stays within one directory.
  p_->temp += ".tmp-" + std::to_string(::getpid());
  const geometry& g = p_->spec.geo;
  // A negative number of years counts as none.
  p_->nt = static_cast<std::size_t>(std::max(0, spec.years)) * 12;
  p_->ny = g.lat.values.size();
  p_->nx = g.stations ? 1 : g.lon.values.size();
  p_->outer = g.outer_length();
  p_->inner = g.inner_length();
  try {
    p_->guarded([&] {
      p_->define();
      p_->write_axes();
    });
  } catch (...) {
    // The destructor does not run when the constructor throws, so the temporary is removed here.
    p_->f.reset();
    std::error_code ec;
    std::filesystem::remove(p_->temp, ec);
    throw;
  }
}

spei_writer::~spei_writer() {
  if (p_ && !p_->committed) {
    // The handles are closed before the file is removed. The error code overload keeps a failed
    // removal from throwing out of a destructor.
    p_->chunks.reset();
    p_->f.reset();
    std::error_code ec;
    std::filesystem::remove(p_->temp, ec);
  }
}

const std::filesystem::path& spei_writer::final_name() const { return p_->final_name; }
std::size_t spei_writer::months() const { return p_->nt; }
// Like set_pool, takes effect only before the first direct flush, when start_chunks reads both
// settings.
void spei_writer::set_threads(unsigned threads) { p_->threads = threads; }
void spei_writer::set_pool(task_pool* pool) { p_->pool = pool; }

void spei_writer::put_rows(std::size_t row0, std::size_t rows, const float* values,
                           const std::uint8_t* flags) {
  // The input is laid out as [row][cell][month], so one row spans inner * nt values.
  const std::size_t per_row = p_->inner * p_->nt;
  for (std::size_t r = 0; r < rows; ++r)
    put_row(row0 + r, pack_row(values + r * per_row, flags ? flags + r * per_row : nullptr,
                               p_->inner, p_->nt));
}

void spei_writer::put_row(std::size_t row, packed_row cells) {
  impl& s = *p_;
  if (row != s.next_row || row >= s.outer) throw std::logic_error("spei_writer: rows out of order");
  // A file without a flag variable would hold these bytes for nothing.
  if (s.v_flag < 0) cells.flags.clear();
  // The rows of the chunks before go first, unless they are few: a writer
  // holds one row of chunks, or one being filled beside some being made.
  if (s.buffered == 0 && s.chunks) {
    std::size_t alive = 0;
    // Expired entries count as 0; the others still occupy the bytes recorded for them at their
    // flush.
    for (const auto& [rows, bytes] : s.making) alive += rows.expired() ? 0 : bytes;
    if (alive > making_bytes) {
      s.guarded([&] { s.chunks->wait_made(); });
      s.making.clear();
    }
    std::erase_if(s.making, [](const auto& m) { return m.first.expired(); });
  }
  s.buffer.push_back(std::move(cells));
  ++s.buffered;
  ++s.next_row;
  // The last buffer may be shorter: 360 rows at 11 to a chunk make 32 full flushes and a last one
  // of 8.
  if (s.buffered == std::min(s.chunk_outer, s.outer - s.buffer_row0)) s.guarded([&] { s.flush(); });
}

void spei_writer::close() {
  impl& s = *p_;
  // Already closed, as when commit() follows close(): nothing is left to do.
  if (!s.f && !s.chunks) return;
  if (s.next_row != s.outer)
    throw std::logic_error("spei_writer: closed before every row was given");
  s.guarded([&] {
    // put_row flushes with the last row, so by now this finds nothing buffered.
    s.flush();
    // Without chunks, either the file is written through netCDF-C or no direct flush took place,
    // and f is still the open handle.
    if (s.chunks) s.chunks->finish();
    else s.f->close();
  });
  s.chunks.reset();
  s.f.reset();
  s.buffer = {};
}

void spei_writer::commit() {
  impl& s = *p_;
  // The rename comes after everything is closed, so the final name does not show a half-written
  // file.
  close();
  std::error_code ec;
  std::filesystem::rename(s.temp, s.final_name, ec);
  if (ec) throw input_error(s.final_name.string() + ": cannot rename into place: " + ec.message());
  // Set after the rename has succeeded; if it fails, the destructor still removes the temporary.
  s.committed = true;
}

}  // namespace tgrid::exporter
