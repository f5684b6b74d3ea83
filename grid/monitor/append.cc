/*
 * Appends months to an SPEI file that already holds a run of months, and undoes the append unless
 * it is committed. The constructor checks interval, calendar, months and grid before it opens the
 * file for writing. A netCDF-3 file is then extended in a copy that commit renames over it, while
 * an HDF5 one is changed in place through a journal that can roll it back. put_rows brings the
 * values band by band; they go to whole chunks held in memory where these fit, else through the
 * libraries' own writes. close writes out what is held and the history, and commit, which calls
 * close itself, makes the result stay. An appender destroyed before commit rolls the journal back
 * or removes the copy.
 */
#include "monitor/append.h"

#include <hdf5.h>
#include <netcdf.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <vector>

#include "common/errors.h"
#include "common/threads.h"
#include "export/chunk_writer.h"
#include "export/shuffle.h"
#include "export/stored_chunk.h"
#include "export/zlib_stream.h"
#include "nc/calendar.h"
#include "nc/netcdf.h"

namespace tgrid::monitor {

namespace fs = std::filesystem;

namespace {

// Stored in place of the caller's NaNs. Chunks begun in memory start from the dataset's own fill
// value instead, which new_chunks::start reads.
constexpr float fill = 1e30f;

struct time_axis {
  cf::calendar cal = cf::calendar::standard;
  cf::time_units units;
};

// A time without a calendar attribute counts as standard. Missing or unreadable units are an
// error, since neither the held months nor the new times could be worked out without them.
time_axis read_time_axis(const nc::file& f, int v_time) {
  const std::string where = f.path().string() + ": 'time'";
  const auto cal_text = f.text_attribute(v_time, "calendar").value_or("standard");
  const auto cal = cf::parse_calendar(cal_text);
  if (!cal) throw input_error(where + " has the unknown calendar '" + cal_text + "'");
  const auto units_text = f.text_attribute(v_time, "units");
  if (!units_text) throw input_error(where + " has no units");
  std::string why;
  const auto units = cf::parse_time_units(*units_text, *cal, why);
  if (!units) throw input_error(where + ": units '" + *units_text + "': " + why);
  return {*cal, *units};
}

// Days since the reference day become seconds, less the reference's own time of day, then the
// file's unit. Ten days after a reference at 06:00, in hours: (10 * 86400 - 21600) / 3600 = 234.
double time_value(const time_axis& t, long day) {
  return (static_cast<double>(day - t.units.ref_day) * 86400.0 - t.units.ref_seconds) /
         t.units.seconds_per_unit;
}

// Throws rather than returning an invalid id, so callers use the result unchecked.
int need(const nc::file& f, const std::string& name) {
  auto v = f.find_variable(name);
  if (!v) throw input_error(f.path().string() + ": no variable '" + name + "': not an SPEI file of tarnovex-grid");
  return *v;
}

// The coordinate variable of spei's first dimension (time, valid_time, ...).
int time_variable(const nc::file& f, int v_spei) {
  const auto dims = f.variable_dims(v_spei);
  // A scalar 'spei' has no dimensions, and dims[0] must not be touched then.
  const auto v = dims.empty() ? std::nullopt : f.coordinate_variable(dims[0]);
  if (!v) throw input_error(f.path().string() + ": 'spei' has no time coordinate");
  return *v;
}
}  // namespace

// Months are counted as year * 12 + month - 1 throughout: 24242 is 2020 * 12 + 2 and prints as
// 2020-03.
std::string month_label(long month) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04ld-%02ld", month / 12, month % 12 + 1);
  return buf;
}

// Turns the first and last time values into months and takes the count from the length of the time
// variable. The constructor relies on the result to decide where the new months must begin.
output_months read_output_months(const fs::path& file) {
  const nc::file f = nc::file::open(file);
  const int v_spei = need(f, "spei");
  const int v_time = time_variable(f, v_spei);
  const time_axis t = read_time_axis(f, v_time);
  output_months out;
  out.calendar = f.text_attribute(v_time, "calendar").value_or("standard");
  const std::vector<double> values = f.read_all(v_time);
  if (values.empty()) throw input_error(file.string() + ": holds no months");
  const cf::date first = cf::date_of_value(t.cal, t.units, values.front());
  const cf::date last = cf::date_of_value(t.cal, t.units, values.back());
  out.first = first.year * 12L + first.month - 1;
  out.count = values.size();
  // The last month has to agree with the first and the count: 12 values from 2020-01 (24240) must
  // end in 2020-12 (24251). A skipped month would push the end later, a repeated one pull it back.
  if (last.year * 12L + last.month - 1 != out.last())
    throw input_error(file.string() + ": its " + std::to_string(values.size()) +
                      " times are not consecutive months from " + month_label(out.first));
  const auto scale = f.number_attribute(v_spei, "scale_months");
  if (!scale || scale->empty()) throw input_error(file.string() + ": 'spei' has no scale_months");
  out.interval = static_cast<int>((*scale)[0]);
  return out;
}

namespace {

// Rows are placed in the file by index alone, so the file's coordinates must be the input's, in
// the same order. Also finds which spatial dimension comes first after time, which write_rows
// needs to place a band.
void check_grid(const nc::file& f, const geometry& geo, int v_spei, bool& file_lat_outer) {
  const std::string where = f.path().string() + ": ";
  const std::vector<int> dims = f.variable_dims(v_spei);
  const std::size_t spatial = geo.stations ? 1 : 2;
  if (dims.size() != spatial + 1)
    throw input_error(where + "'spei' has " + std::to_string(dims.size()) +
                      " dimensions, the input's grid " + std::to_string(spatial + 1));
  // Decided by dimension name: the file is lon-outer when the dimension after time is the input's
  // longitude. Stations have one spatial dimension and count as lat-outer, so nothing is
  // transposed for them.
  file_lat_outer = geo.stations || f.dim_name(dims[1]) != geo.lon.dim;
  for (int v : f.variables()) {
    // Coordinates are found by standard_name, whatever the variables are called; a variable
    // without one is passed over.
    const auto sn = f.text_attribute(v, "standard_name");
    if (sn != "latitude" && sn != "longitude") continue;
    const geo_axis& a = sn == "latitude" ? geo.lat : geo.lon;
    // An exact comparison of values and length, so a shifted, reversed or cropped axis is refused.
    if (f.read_all(v) != a.values)
      throw input_error(where + "its " + *sn + "s are not the input's: another grid");
  }
}

}  // namespace

namespace {

// The chunks of spei or spei_flag the new months fall in, held whole while
// the bands fill them, compressed on every core at the end and stored with
// HDF5's direct chunk write: shuffled as its filter does, and deflated as
// the file's other chunks were (zlib_stream), which its filter reads back.
struct new_chunks {
  task_pool* pool = nullptr;  // else threads of its own
  // Borrowed from the appender, which closes it; it must stay open until finish() has run.
  hid_t d = -1;
  std::size_t elem = 0, bytes = 0;   // of an element, of a chunk
  hsize_t ct = 1, ca = 1, cb = 1;    // chunk sizes: time, then the two (or one) others
  // t_first is the index, in chunks, of the first time chunk held here; na and nb are the numbers
  // of chunks across the other axes.
  hsize_t t_first = 0, na = 1, nb = 1;
  exporter::chunk_storage storage;
  bool shuffled = false;
  int level = -1;  // deflate's; -1 none
  // Ordered by time chunk, then a, then b, each `bytes` long and uncompressed until finish().
  std::vector<std::vector<char>> chunks;

  // False where the filters are others or the chunks would take more than
  // `budget` (which they then take from it).
  bool start(hid_t dataset, hsize_t old_count, hsize_t count, std::size_t& budget);
  // Takes indexes into the whole dataset. With chunks of 12 x 100 x 100, t_first 10 and na = nb =
  // 2, element (125, 130, 7) is in chunk (0 * 2 + 1) * 2 + 0 = 2, at element (5 * 100 + 30) * 100
  // + 7 = 53007 of it.
  char* element(hsize_t t, hsize_t a, hsize_t b) {
    const std::size_t k = static_cast<std::size_t>(((t / ct - t_first) * na + a / ca) * nb + b / cb);
    return chunks[k].data() + ((t % ct * ca + a % ca) * cb + b % cb) * elem;
  }
  // The inverse of element()'s chunk number: the dataset coordinates of chunk k's first element,
  // as HDF5's direct chunk calls want them. With the sizes above, k = 2 gives {120, 100, 0}.
  std::vector<hsize_t> offset(std::size_t k, int rank) const {
    const hsize_t t = k / (na * nb), a = k / nb % na, b = k % nb;
    std::vector<hsize_t> o = {(t_first + t) * ct, a * ca};
    if (rank == 3) o.push_back(b * cb);
    return o;
  }
  int rank = 0;
  // False on a failure of zlib or of HDF5.
  bool finish();
  // body(k) for every chunk k, on every core.
  void each_chunk(const std::function<void(std::size_t)>& body) const {
    if (pool) pool->run_all(chunks.size(), body);
    else for_each_index(chunks.size(), usable_cores(), body);
  }
};

// The dataset is only read here, so after false the caller can drop this object and write through
// HDF5's filters. It must have been extended by then, as the chunks lie partly or wholly past the
// old months.
bool new_chunks::start(hid_t dataset, hsize_t old_count, hsize_t count, std::size_t& budget) {
  d = dataset;
  bool ok = exporter::read_chunk_storage(d, storage) &&
            (storage.dims.size() == 2 || storage.dims.size() == 3);
  rank = static_cast<int>(storage.dims.size());
  // One element in the dataset's own type, so that its bytes can be copied straight into a chunk;
  // zeros where no fill value is defined.
  std::vector<char> fill;
  if (ok) {
    shuffled = storage.shuffle_at >= 0;
    level = storage.level;
    elem = storage.elem;
    fill.assign(elem, 0);
    const hid_t dcpl = H5Dget_create_plist(d), type = H5Dget_type(d);
    H5D_fill_value_t defined;
    ok = dcpl >= 0 && type >= 0;
    if (ok && H5Pfill_value_defined(dcpl, &defined) >= 0 && defined != H5D_FILL_VALUE_UNDEFINED)
      ok = H5Pget_fill_value(dcpl, type, fill.data()) >= 0;
    for (hid_t h : {dcpl, type})
      if (h >= 0) H5Idec_ref(h);
    const std::vector<hsize_t>& dims = storage.dims;
    const std::vector<hsize_t>& chunk = storage.chunk;
    ct = chunk[0];
    ca = chunk[1];
    cb = rank == 3 ? chunk[2] : 1;
    // Rounded up, as HDF5 stores the chunks at the edge whole: 250 cells in chunks of 100 make 3
    // chunks.
    na = (dims[1] + ca - 1) / ca;
    nb = rank == 3 ? (dims[2] + cb - 1) / cb : 1;
    t_first = old_count / ct;
    // From the chunk of the first new month to that of the last. With 125 months held, 20 new and
    // chunks of 12, these are chunks 10 to 144 / 12 = 12, so 3.
    const hsize_t t_count = (old_count + count - 1) / ct - t_first + 1;
    bytes = static_cast<std::size_t>(ct * ca * cb) * elem;
    const std::size_t n = static_cast<std::size_t>(t_count * na * nb);
    // The budget is shared with the other dataset, so it is reduced only when these chunks fit in
    // it.
    ok = n * bytes <= budget;
    if (ok) {
      budget -= n * bytes;
      chunks.resize(n);
    }
  }
  if (!ok) return false;
  // The chunks of the months held already, as stored; the others all fill.
  std::vector<std::vector<char>> stored(chunks.size());
  // HDF5's filter mask of each stored chunk, whose bits mark filters skipped for it; decoding has
  // to know them.
  std::vector<std::uint32_t> masks(chunks.size(), 0);
  for (std::size_t k = 0; k < chunks.size(); ++k) {
    hsize_t size = 0;
    const std::vector<hsize_t> o = offset(k, rank);
    // Old months can share a chunk with new ones only in the first time chunk, and only when
    // old_count is not a multiple of ct: 120 held months in chunks of 12 leave nothing to read. A
    // stored size of 0 is a chunk never written, which starts as fill too.
    if (old_count % ct == 0 || o[0] != t_first * ct || H5Dget_chunk_storage_size(d, o.data(), &size) < 0 ||
        size == 0)
      continue;
    stored[k].resize(static_cast<std::size_t>(size));
    if (H5Dread_chunk(d, H5P_DEFAULT, o.data(), &masks[k], stored[k].data()) < 0) return false;
  }
  // Atomic because several threads may set it; apart from it, each body works on its own chunk k.
  std::atomic<bool> failed{false};
  each_chunk([&](std::size_t k) {
    std::vector<char>& c = chunks[k];
    c.resize(bytes);
    if (stored[k].empty()) {
      // Cells that no band brings, and the room after the last new month in its chunk, keep this
      // value.
      for (std::size_t i = 0; i < bytes; i += elem) std::memcpy(c.data() + i, fill.data(), elem);
      return;
    }
    if (!exporter::decode_chunk(storage, stored[k], masks[k], c.data())) failed = true;
  });
  return !failed;
}

// Works in two passes: the chunks are compressed in parallel, then written one by one. If
// compressing one fails, none is written. The chunks are given up on the way, so nothing can be
// put into them afterwards.
bool new_chunks::finish() {
  std::vector<std::vector<std::byte>> out(chunks.size());
  std::atomic<bool> failed{false};
  each_chunk([&](std::size_t k) {
    std::vector<char>& c = chunks[k];
    std::vector<char> other;
    std::size_t plane = 0;  // the length of a shuffled chunk's byte planes
    // Shuffling single-byte elements would leave the bytes as they are, so it is skipped for them.
    if (shuffled && elem > 1) {
      other.resize(bytes);
      exporter::shuffle(c.data(), other.data(), bytes, elem);
      c.swap(other);
      plane = bytes / elem;
    }
    // Taken after the swap above, so that it points at the shuffled bytes where there are such.
    const auto* raw = reinterpret_cast<const std::byte*>(c.data());
    if (level >= 0) {
      // A zlib stream, as HDF5's deflate filter reads back, made as the
      // other chunks of the file were.
      if (!exporter::zlib_stream(static_cast<unsigned>(level), raw, bytes, out[k], plane)) failed = true;
    } else {
      out[k].assign(raw, raw + bytes);
    }
    // The raw chunk is freed as soon as its stored form exists, so that memory does not hold the
    // full set of both.
    std::vector<char>().swap(c);
  });
  if (failed) return false;
  for (std::size_t k = 0; k < out.size(); ++k) {
    const std::vector<hsize_t> o = offset(k, rank);
    // The filter mask 0 tells HDF5 that the whole filter pipeline was applied, so the bytes must
    // have been through the same shuffle and deflate that the dataset declares.
    if (H5Dwrite_chunk(d, H5P_DEFAULT, 0, o.data(), out[k].size(), out[k].data()) < 0) return false;
    std::vector<std::byte>().swap(out[k]);
  }
  chunks.clear();
  return true;
}

}  // namespace

// State of one append. A classic file uses temp and nc_id; an HDF5 one uses journal, file, the
// dataset ids and, where they fit, the held chunks.
struct spei_appender::impl {
  fs::path path;
  geometry geo;
  time_axis time;
  long first_new = 0;
  // old_count is the length of time before the append, and so also the time index of the first new
  // month.
  std::size_t count = 0, old_count = 0;
  bool file_lat_outer = true;  // spei(time, lat, lon) rather than (time, lon, lat)
  // bounds_name is empty where the time variable names no bounds.
  std::string time_name, bounds_name;
  std::unique_ptr<journaled_file> journal;
  // -1 means not open; d_flag stays so when the file has no spei_flag, and the flags are then not
  // written.
  hid_t file = -1, d_spei = -1, d_flag = -1;
  bool hdf5_filters = false;
  task_pool* pool = nullptr;
  // A classic (netCDF-3) file: its header grows with the history, which moves
  // every byte after it, so the append goes to a copy renamed into place.
  bool classic = false;
  fs::path temp;
  int nc_id = -1;
  std::optional<new_chunks> c_spei, c_flag;  // else through HDF5's filters
  // closed lets close() be called again without effect; committed tells the destructor to leave
  // the result in place.
  bool closed = false, committed = false;

  // The order matters: closing an HDF5 file can still write through the journal's driver, so the
  // journal has to outlive the handles, and its destruction then rolls the file back. For a
  // classic file the original was never touched and removing the copy is enough.
  ~impl() {
    if (committed) return;
    if (journal) journal->abandon();
    close_objects();
    journal.reset();  // the rollback
    if (nc_id >= 0) nc_close(nc_id);
    std::error_code ec;
    if (!temp.empty()) fs::remove(temp, ec);
  }
  void nc_check(int status, const std::string& what) const {
    if (status != NC_NOERR) throw input_error(temp.string() + ": " + what + ": " + nc_strerror(status));
  }
  // Returns -1 for a variable that is not there, which callers test for the optional ones.
  int nc_var(const std::string& name) const {
    int v = -1;
    return nc_inq_varid(nc_id, name.c_str(), &v) == NC_NOERR ? v : -1;
  }
  void new_times(std::vector<double>& tv, std::vector<double>& bv) const;
  void open_copy();
  void close_copy(const std::string& history_line);
  // input_error naming the file: the driver's failure where there was one.
  [[noreturn]] void fail(const std::string& what) const {
    const std::string failed = journal ? journal->failure() : "";
    throw input_error(path.string() + ": " + (failed.empty() ? what : failed));
  }
  // Datasets go first, since HDF5 may keep a file open while objects in it are. Each id becomes
  // -1, so a second call does nothing.
  void close_objects() {
    for (hid_t* d : {&d_spei, &d_flag})
      if (*d >= 0) H5Dclose(*d), *d = -1;
    if (file >= 0) H5Fclose(file), file = -1;
  }
  hid_t open_dataset(const std::string& name, bool cached) const;
  void extend(hid_t d, const std::string& name) const;
  void write(hid_t d, hid_t mem_type, const std::vector<hsize_t>& start,
             const std::vector<hsize_t>& counts, const void* data, const std::string& name) const;
  void open_file();
  void write_rows(std::size_t row0, std::size_t rows, const float* values,
                  const std::uint8_t* flags);
  void write_history(const std::string& line) const;
  void start_chunks();
};

// Outputs of a monitor's few new months: their chunks held here, unless they
// would take much memory.
void spei_appender::impl::start_chunks() {
  // 1 GiB for both datasets together: spei_flag gets what spei left of it.
  std::size_t budget = std::size_t(1) << 30;
  c_spei.emplace();
  c_spei->pool = pool;
  if (!c_spei->start(d_spei, old_count, count, budget)) c_spei.reset();
  if (c_spei && d_flag >= 0) {
    c_flag.emplace();
    c_flag->pool = pool;
    // Both here, or both through HDF5.
    if (!c_flag->start(d_flag, old_count, count, budget)) c_flag.reset(), c_spei.reset();
  }
}

// With a chunk cache that holds the chunks the new months touch, so that
// each is read, decompressed and compressed once however the bands cut it.
hid_t spei_appender::impl::open_dataset(const std::string& name, bool cached) const {
  hid_t d = H5Dopen2(file, name.c_str(), H5P_DEFAULT);
  if (d < 0) fail("cannot open '" + name + "' to append");
  if (!cached) return d;
  const hid_t dcpl = H5Dget_create_plist(d), space = H5Dget_space(d), type = H5Dget_type(d);
  const int rank = space >= 0 ? H5Sget_simple_extent_ndims(space) : -1;
  std::vector<hsize_t> dims(std::max(rank, 1)), chunk(std::max(rank, 1));
  const bool chunked = rank >= 1 && dcpl >= 0 && H5Pget_layout(dcpl) == H5D_CHUNKED &&
                       H5Pget_chunk(dcpl, rank, chunk.data()) == rank &&
                       H5Sget_simple_extent_dims(space, dims.data(), nullptr) == rank;
  std::size_t chunks = 1, bytes = type >= 0 ? H5Tget_size(type) : 1;
  if (chunked) {
    // Time chunks touched by the new months; the loop below multiplies them by the chunks across
    // the other axes. The numbers come from old_count and count, so this also holds before the
    // dataset is extended.
    const hsize_t t0 = old_count / chunk[0], t1 = (old_count + count - 1) / chunk[0];
    chunks = static_cast<std::size_t>(t1 - t0 + 1);
    for (int k = 0; k < rank; ++k) bytes *= chunk[k];
    for (int k = 1; k < rank; ++k) chunks *= static_cast<std::size_t>((dims[k] + chunk[k] - 1) / chunk[k]);
  }
  for (hid_t h : {dcpl, space, type})
    if (h >= 0) H5Idec_ref(h);
  if (!chunked) return d;
  // The chunk cache is set when a dataset is opened, so it is opened again once its layout is
  // known.
  H5Dclose(d);
  // Room for the touched chunks and one more, kept between 1 MiB and 256 MiB. Four chunks of
  // 480000 bytes ask for 2400000 bytes, which is used as it is.
  const std::size_t cache = std::clamp<std::size_t>(chunks * bytes + bytes, std::size_t(1) << 20,
                                                    std::size_t(256) << 20);
  const hid_t dapl = H5Pcreate(H5P_DATASET_ACCESS);
  // Many more slots than chunks make it rarer that two chunks hash to one slot and evict each
  // other. The 1.0 lets fully read or written chunks be evicted first.
  if (dapl >= 0) H5Pset_chunk_cache(dapl, 10 * chunks + 1, cache, 1.0);
  d = H5Dopen2(file, name.c_str(), dapl >= 0 ? dapl : H5P_DEFAULT);
  if (dapl >= 0) H5Pclose(dapl);
  if (d < 0) fail("cannot open '" + name + "' to append");
  return d;
}

// Its time dimension grown to hold the new months.
void spei_appender::impl::extend(hid_t d, const std::string& name) const {
  // The present length must be exactly old_count, or the new months would land at the wrong index
  // in this variable while the others were right.
  const hid_t space = H5Dget_space(d);
  const int rank = space >= 0 ? H5Sget_simple_extent_ndims(space) : -1;
  std::vector<hsize_t> dims(std::max(rank, 1));
  const bool ok = rank >= 1 && H5Sget_simple_extent_dims(space, dims.data(), nullptr) == rank &&
                  dims[0] == old_count;
  if (space >= 0) H5Sclose(space);
  if (!ok) fail("'" + name + "' does not have its " + std::to_string(old_count) + " months");
  dims[0] = old_count + count;
  if (H5Dset_extent(d, dims.data()) < 0) fail("cannot extend '" + name + "'");
}

void spei_appender::impl::write(hid_t d, hid_t mem_type, const std::vector<hsize_t>& start,
                                const std::vector<hsize_t>& counts, const void* data,
                                const std::string& name) const {
  const hid_t fspace = H5Dget_space(d);
  const hid_t mspace = H5Screate_simple(static_cast<int>(counts.size()), counts.data(), nullptr);
  const bool ok = fspace >= 0 && mspace >= 0 &&
                  H5Sselect_hyperslab(fspace, H5S_SELECT_SET, start.data(), nullptr, counts.data(), nullptr) >= 0 &&
                  H5Dwrite(d, mem_type, mspace, fspace, H5P_DEFAULT, data) >= 0;
  if (mspace >= 0) H5Sclose(mspace);
  if (fspace >= 0) H5Sclose(fspace);
  // The journal's own failure counts even where HDF5 reports success, since HDF5 may hold data in
  // its cache and the driver's error need not belong to this call.
  if (!ok || !journal->failure().empty()) fail("writing '" + name + "'");
}

// As the writer makes them: mid-month, with bounds.
void spei_appender::impl::new_times(std::vector<double>& tv, std::vector<double>& bv) const {
  // Bounds run from the first day of the month to the first of the next, and the time is their
  // middle. January 2021 in days since 2021-01-01 gets bounds 0 and 31 and time 15.5.
  tv.resize(count);
  bv.resize(2 * count);
  for (std::size_t k = 0; k < count; ++k) {
    const long m = first_new + static_cast<long>(k);
    const int y = static_cast<int>(m / 12), mo = static_cast<int>(m % 12) + 1;
    const long a = cf::day_number(time.cal, y, mo, 1);
    const long b = a + cf::days_in_month(time.cal, y, mo);
    bv[2 * k] = time_value(time, a);
    bv[2 * k + 1] = time_value(time, b);
    tv[k] = 0.5 * (bv[2 * k] + bv[2 * k + 1]);
  }
}

// The copy lies beside the original, so that commit can rename it within one directory, and
// carries the process id in its name. Times are written at once; write_rows adds the values later.
void spei_appender::impl::open_copy() {
  temp = path;
  temp += ".tmp-" + std::to_string(::getpid());
  std::error_code ec;
  fs::copy_file(path, temp, fs::copy_options::overwrite_existing, ec);
  if (ec) throw input_error(temp.string() + ": cannot copy " + path.string() + ": " + ec.message());
  nc_check(nc_open(temp.c_str(), NC_WRITE, &nc_id), "cannot open for writing");
  std::vector<double> tv, bv;
  new_times(tv, bv);
  const std::size_t t0 = old_count, two = 2, zero = 0;
  // Writing past the end of an unlimited dimension lengthens it for the variables that use it, so
  // nothing else has to be extended here. With a fixed time dimension this write fails.
  nc_check(nc_put_vara_double(nc_id, nc_var(time_name), &t0, &count, tv.data()), "writing '" + time_name + "'");
  if (const int v = bounds_name.empty() ? -1 : nc_var(bounds_name); v >= 0) {
    const std::size_t start[2] = {t0, zero}, cnt[2] = {count, two};
    nc_check(nc_put_vara_double(nc_id, v, start, cnt, bv.data()), "writing '" + bounds_name + "'");
  }
}

// The new line goes before the old history, newest first; an empty line leaves the attribute as it
// was.
void spei_appender::impl::close_copy(const std::string& history_line) {
  if (!history_line.empty()) {
    std::string history = history_line;
    std::size_t len = 0;
    if (nc_inq_attlen(nc_id, NC_GLOBAL, "history", &len) == NC_NOERR) {
      std::string old(len, '\0');
      nc_check(nc_get_att_text(nc_id, NC_GLOBAL, "history", old.data()), "reading 'history'");
      history += "\n" + old;
    }
    // A netCDF-3 attribute can grow only in define mode; leaving it moves the data to make room.
    nc_check(nc_redef(nc_id), "redefining");
    nc_check(nc_put_att_text(nc_id, NC_GLOBAL, "history", history.size(), history.data()), "writing 'history'");
    nc_check(nc_enddef(nc_id), "ending the definitions");
  }
  // The id is given up before closing, so that the destructor does not close it a second time if
  // this fails.
  const int id = nc_id;
  nc_id = -1;
  nc_check(nc_close(id), "closing");
  closed = true;
}

// The file opened through its journal, time grown, the new months' times written.
void spei_appender::impl::open_file() {
  // Stops HDF5 printing its error stack; failures are found from return values and thrown through
  // fail().
  H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
  file = H5Fopen(path.c_str(), H5F_ACC_RDWR, journal->fapl());
  if (file < 0) fail("cannot open to append");
  d_spei = open_dataset("spei", true);
  if (H5Lexists(file, "spei_flag", H5P_DEFAULT) > 0) d_flag = open_dataset("spei_flag", true);
  std::vector<double> tv, bv;
  new_times(tv, bv);
  const hid_t d_time = open_dataset(time_name, false);
  // This handle is not a member, so the destructor would not close it, and left open it could keep
  // the file open during the rollback. The same holds for the bounds below.
  try {
    extend(d_time, time_name);
    write(d_time, H5T_NATIVE_DOUBLE, {old_count}, {count}, tv.data(), time_name);
  } catch (...) {
    H5Dclose(d_time);
    throw;
  }
  H5Dclose(d_time);
  if (!bounds_name.empty() && H5Lexists(file, bounds_name.c_str(), H5P_DEFAULT) > 0) {
    const hid_t d_bnds = open_dataset(bounds_name, false);
    try {
      extend(d_bnds, bounds_name);
      write(d_bnds, H5T_NATIVE_DOUBLE, {old_count, 0}, {count, 2}, bv.data(), bounds_name);
    } catch (...) {
      H5Dclose(d_bnds);
      throw;
    }
    H5Dclose(d_bnds);
  }
  // Must come before start_chunks(): a direct chunk write has to lie within the dataset's extent.
  extend(d_spei, "spei");
  if (d_flag >= 0) extend(d_flag, "spei_flag");
  if (!hdf5_filters) start_chunks();
}

// The input is ordered [row][inner][month], a cell's months side by side, while the file has month
// outermost. row0 counts along the input's outer axis. Held chunks in the input's axis order are
// filled in runs, other held chunks element by element; without them the band is rearranged in a
// buffer and written by the library.
void spei_appender::impl::write_rows(std::size_t row0, std::size_t rows, const float* values,
                                     const std::uint8_t* flags) {
  const geometry& g = geo;
  const std::size_t inner = g.inner_length(), n = count, cells = rows * inner;
  const bool same_order = g.stations || file_lat_outer == g.lat_outer;
  if (c_spei && (d_flag < 0 || c_flag) && !g.stations && same_order) {
    // A row's cells lie along the chunks' last axis: a run of each chunk's
    // elements at a time, one after the other in it; put(to, i) the cell i's.
    const auto runs = [&](new_chunks& c, hsize_t t, hsize_t a, auto&& put) {
      for (std::size_t i0 = 0; i0 < inner;) {
        // A run stops at the chunk's edge, beyond which the next cell is in another chunk: 250
        // cells in chunks of 100 go as 100, 100 and 50.
        const std::size_t run = std::min<std::size_t>(inner - i0, c.cb - i0 % c.cb);
        char* to = c.element(t, a, i0);
        for (std::size_t j = 0; j < run; ++j) put(to + j * c.elem, i0 + j);
        i0 += run;
      }
    };
    for (std::size_t r = 0; r < rows; ++r)
      for (std::size_t m = 0; m < n; ++m) {
        const hsize_t t = old_count + m, a = row0 + r;
        runs(*c_spei, t, a, [&](char* to, std::size_t i) {
          // With 2 new months and 250 cells in a row, row 1, cell 3, month 1 is value (250 + 3) *
          // 2 + 1 = 507.
          const float v = values[(r * inner + i) * n + m];
          const float x = std::isnan(v) ? fill : v;
          std::memcpy(to, &x, sizeof x);
        });
        if (c_flag)
          runs(*c_flag, t, a, [&](char* to, std::size_t i) {
            *to = static_cast<char>(flags[(r * inner + i) * n + m]);
          });
      }
    return;
  }
  if (c_spei && (d_flag < 0 || c_flag)) {
    for (std::size_t r = 0; r < rows; ++r)
      for (std::size_t i = 0; i < inner; ++i) {
        const std::size_t c = r * inner + i;
        // In a transposed file the inner index comes second and the row third; stations have no
        // third index, so b is 0.
        const hsize_t a = g.stations || same_order ? row0 + r : i, b = g.stations ? 0 : same_order ? i : row0 + r;
        for (std::size_t m = 0; m < n; ++m) {
          const float x = std::isnan(values[c * n + m]) ? fill : values[c * n + m];
          std::memcpy(c_spei->element(old_count + m, a, b), &x, sizeof x);
          if (c_flag) *c_flag->element(old_count + m, a, b) = static_cast<char>(flags[c * n + m]);
        }
      }
    return;
  }
  // In the file's order: [month][row][inner], or [month][inner][row] when transposed.
  std::vector<float> v(n * cells);
  // Empty when the file has no spei_flag, which the code below uses as the sign to skip the flags.
  std::vector<std::uint8_t> fl(d_flag >= 0 || (classic && nc_var("spei_flag") >= 0) ? n * cells : 0);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t i = 0; i < inner; ++i) {
      const std::size_t c = r * inner + i;
      // For 2 rows of 3 cells, row 1, cell 0 is c = 3 in the input's order but 0 * 2 + 1 = 1 when
      // transposed.
      const std::size_t at = same_order ? c : i * rows + r;
      for (std::size_t m = 0; m < n; ++m) {
        const float x = values[c * n + m];
        v[m * cells + at] = std::isnan(x) ? fill : x;
        if (!fl.empty()) fl[m * cells + at] = flags[c * n + m];
      }
    }
  }
  std::vector<hsize_t> start, counts;
  if (g.stations) {
    start = {old_count, row0};
    counts = {n, rows};
  } else if (same_order) {
    start = {old_count, row0, 0};
    counts = {n, rows, inner};
  } else {
    // Here a band of rows is a strip along the last dimension, across the full inner one.
    start = {old_count, 0, row0};
    counts = {n, inner, rows};
  }
  if (classic) {
    const std::vector<std::size_t> st(start.begin(), start.end()), cn(counts.begin(), counts.end());
    nc_check(nc_put_vara_float(nc_id, nc_var("spei"), st.data(), cn.data(), v.data()), "writing 'spei'");
    if (const int vf = nc_var("spei_flag"); vf >= 0)
      nc_check(nc_put_vara_uchar(nc_id, vf, st.data(), cn.data(), fl.data()), "writing 'spei_flag'");
    return;
  }
  write(d_spei, H5T_NATIVE_FLOAT, start, counts, v.data(), "spei");
  if (!fl.empty()) write(d_flag, H5T_NATIVE_UCHAR, start, counts, fl.data(), "spei_flag");
}

// As netCDF-C puts a text attribute that changes size: the old one deleted, a
// fixed-length string of the new size created in its place.
void spei_appender::impl::write_history(const std::string& line) const {
  std::string history = line;
  hid_t type = -1;
  if (H5Aexists(file, "history") > 0) {
    const hid_t a = H5Aopen(file, "history", H5P_DEFAULT);
    const hid_t stored = a >= 0 ? H5Aget_type(a) : -1;
    // A copy of the stored type keeps its padding and character set; only the size is changed
    // further down.
    type = stored >= 0 ? H5Tcopy(stored) : -1;
    if (stored >= 0) H5Tclose(stored);
    const hid_t space = a >= 0 ? H5Aget_space(a) : -1;
    // A variable-length string is refused, as reading it would give a pointer and not the
    // characters expected below.
    bool ok = type >= 0 && space >= 0 && H5Tget_class(type) == H5T_STRING && H5Tis_variable_str(type) == 0;
    std::string old;
    // An attribute with a null dataspace holds no text to read.
    if (ok && H5Sget_simple_extent_type(space) != H5S_NULL) {
      old.resize(H5Tget_size(type));
      ok = H5Aread(a, type, old.data()) >= 0;
    }
    if (space >= 0) H5Sclose(space);
    if (a >= 0) H5Aclose(a);
    // The old attribute is deleted only once its text has been read, and before the new one takes
    // its name.
    if (!ok || H5Adelete(file, "history") < 0) {
      if (type >= 0) H5Tclose(type);
      fail("cannot read its 'history' as text");
    }
    history += "\n" + old;
  } else {
    type = H5Tcopy(H5T_C_S1);
    H5Tset_strpad(type, H5T_STR_NULLTERM);
    H5Tset_cset(type, H5T_CSET_ASCII);
  }
  const hid_t space = H5Screate(H5S_SCALAR);
  hid_t a = -1;
  // The size counts the characters without a terminating null. HDF5 refuses a size of 0, and
  // close() calls this only with a line that is not empty.
  const bool ok = type >= 0 && space >= 0 && H5Tset_size(type, history.size()) >= 0 &&
                  (a = H5Acreate2(file, "history", type, space, H5P_DEFAULT, H5P_DEFAULT)) >= 0 &&
                  H5Awrite(a, type, history.data()) >= 0;
  if (a >= 0) H5Aclose(a);
  if (space >= 0) H5Sclose(space);
  if (type >= 0) H5Tclose(type);
  if (!ok) fail("writing 'history'");
}

// A refusal for interval, calendar, months or grid comes before the file is opened for writing.
// first_new has to be the month right after the last one held.
spei_appender::spei_appender(const fs::path& file, const geometry& geo, int interval,
                             long first_new, std::size_t count, append_options options)
    : p_(std::make_unique<impl>()) {
  const output_months held = read_output_months(file);
  const std::string where = file.string() + ": ";
  if (held.interval != interval)
    throw input_error(where + "holds SPEI at " + std::to_string(held.interval) +
                      " months, not " + std::to_string(interval));
  // The parsed calendars are compared, not their names, so two names that parse to the same
  // calendar agree.
  const auto held_cal = cf::parse_calendar(held.calendar), geo_cal = cf::parse_calendar(geo.calendar);
  if (!held_cal || !geo_cal || *held_cal != *geo_cal)
    throw input_error(where + "its calendar is '" + held.calendar + "', the input's '" +
                      geo.calendar + "'");
  if (first_new <= held.last())
    throw input_error(where + "already holds " + month_label(first_new) + " (it holds " +
                      month_label(held.first) + " to " + month_label(held.last()) +
                      "): nothing is appended twice");
  // A file ending in 2020-12 with new months from 2021-03 is refused, and the message names
  // 2021-01 to 2021-02 as the gap.
  if (first_new > held.last() + 1)
    throw input_error(where + "ends with " + month_label(held.last()) + ", the new months begin with " +
                      month_label(first_new) + ": " + month_label(held.last() + 1) +
                      (first_new - 1 > held.last() + 1 ? " to " + month_label(first_new - 1) : "") +
                      " would be a gap");
  p_->path = file;
  p_->geo = geo;
  p_->first_new = first_new;
  p_->count = count;
  p_->old_count = held.count;
  {
    // Scoped to this block, so that the reader is gone before the file is copied or opened through
    // the journal.
    const nc::file f = nc::file::open(file);
    const int v_spei = need(f, "spei"), v_time = time_variable(f, v_spei);
    check_grid(f, geo, v_spei, p_->file_lat_outer);
    p_->time = read_time_axis(f, v_time);
    p_->time_name = f.variable_name(v_time);
    p_->bounds_name = f.text_attribute(v_time, "bounds").value_or("");
    int format = 0;
    nc_inq_format(f.id(), &format);
    // These formats are not HDF5, so the journal and the direct chunk writes cannot serve them.
    p_->classic = format == NC_FORMAT_CLASSIC || format == NC_FORMAT_64BIT_OFFSET || format == NC_FORMAT_CDF5;
  }
  if (p_->classic) {
    p_->open_copy();
    return;
  }
  p_->hdf5_filters = options.hdf5_filters;
  p_->pool = options.pool;
  p_->journal = std::make_unique<journaled_file>(file, std::move(options.journal));
  // Needs the journal, whose access list the file is opened with. If this throws, p_ is destroyed
  // and the destructor of impl undoes what was done so far.
  p_->open_file();
}

spei_appender::~spei_appender() = default;

// Values hold rows * inner_length * count numbers, ordered as write_rows expects. The bands of one
// append must not overlap in what they mean to keep, as a later one overwrites an earlier.
void spei_appender::put_rows(std::size_t row0, std::size_t rows, const float* values,
                             const std::uint8_t* flags) {
  if (p_->classic) return p_->write_rows(row0, rows, values, flags);
  // Throws only; the rollback itself happens when the appender is destroyed.
  if (interrupt_pending()) p_->fail("interrupted: the append is rolled back");
  H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
  p_->write_rows(row0, rows, values, flags);
}

// After a successful close a further call returns at once, so a history line passed to commit()
// later has no effect.
void spei_appender::close(const std::string& history_line) {
  impl& p = *p_;
  if (p.closed) return;
  if (p.classic) return p.close_copy(history_line);
  H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
  // Held chunks are written while their datasets are still open, and the journal is asked as well,
  // since its driver may have failed where HDF5 saw nothing.
  for (auto* c : {&p.c_spei, &p.c_flag})
    if ((*c && !(*c)->finish()) || !p.journal->failure().empty())
      p.fail("cannot write the chunks of the new months");
  if (!history_line.empty()) p.write_history(history_line);
  for (hid_t* d : {&p.d_spei, &p.d_flag})
    if (*d >= 0 && H5Dclose(*d) < 0) *d = -1, p.fail("closing");
  const hid_t f = p.file;
  // Given up before closing, so that the destructor does not close the same id again after a
  // failure.
  p.file = -1;
  if (H5Fclose(f) < 0) p.fail("closing");
  // Comes after H5Fclose, which can still flush data and metadata through the journal's driver.
  p.journal->finish();
  p.closed = true;
}

// Until the rename or the journal's commit succeeds, committed stays false and destroying the
// appender still undoes the append.
void spei_appender::commit(const std::string& history_line) {
  close(history_line);
  if (p_->classic) {
    std::error_code ec;
    // On POSIX the rename replaces the original in one step, so a reader opening the path finds
    // either the old file or the complete new one.
    fs::rename(p_->temp, p_->path, ec);
    if (ec) throw input_error(p_->path.string() + ": cannot rename into place: " + ec.message());
    p_->temp.clear();
    p_->committed = true;
    return;
  }
  p_->journal->commit();
  p_->committed = true;
}

}  // namespace tgrid::monitor
