#include "monitor/append.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <netcdf.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <optional>
#include <vector>

#include "common/errors.h"
#include "nc/calendar.h"
#include "nc/netcdf.h"

namespace tgrid::monitor {

namespace fs = std::filesystem;

namespace {

constexpr float fill = 1e30f;

struct time_axis {
  cf::calendar cal = cf::calendar::standard;
  cf::time_units units;
};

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

double time_value(const time_axis& t, long day) {
  return (static_cast<double>(day - t.units.ref_day) * 86400.0 - t.units.ref_seconds) /
         t.units.seconds_per_unit;
}

int need(const nc::file& f, const std::string& name) {
  auto v = f.find_variable(name);
  if (!v) throw input_error(f.path().string() + ": no variable '" + name + "': not an SPEI file of tarnovex-grid");
  return *v;
}

// The coordinate variable of spei's first dimension (time, valid_time, ...).
int time_variable(const nc::file& f, int v_spei) {
  const auto dims = f.variable_dims(v_spei);
  const auto v = dims.empty() ? std::nullopt : f.coordinate_variable(dims[0]);
  if (!v) throw input_error(f.path().string() + ": 'spei' has no time coordinate");
  return *v;
}

// A file open for writing, closed on every path.
struct open_for_update {
  int id = -1;
  fs::path path;
  explicit open_for_update(const fs::path& p) : path(p) {
    check(nc_open(p.c_str(), NC_WRITE, &id), "cannot open for writing");
  }
  ~open_for_update() {
    if (id >= 0) nc_close(id);
  }
  void check(int status, const std::string& what) const {
    if (status != NC_NOERR) throw input_error(path.string() + ": " + what + ": " + nc_strerror(status));
  }
  int var(const char* name) const {
    int v = -1;
    return nc_inq_varid(id, name, &v) == NC_NOERR ? v : -1;
  }
};

// Closes on every path.
struct fd_guard {
  int fd = -1;
  ~fd_guard() {
    if (fd >= 0) ::close(fd);
  }
};

// pwrite of all n bytes; false with errno.
bool write_all(int fd, const char* data, std::size_t n, off_t at) {
  while (n > 0) {
    const ssize_t k = ::pwrite(fd, data, n, at);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    data += k;
    n -= static_cast<std::size_t>(k);
    at += k;
  }
  return true;
}

// The copy through a buffer, written past the page cache: allocating and
// clearing a page for every 4 KiB of a large file costs more than the disk's
// own writing, and the rename into place then waits for no writeback.
// False with errno; EINVAL where the file system takes no direct writes.
bool copy_direct(int in, int out, off_t size) {
  constexpr std::size_t piece = std::size_t(16) << 20, align = 4096;
  struct freer {
    void operator()(char* p) const { std::free(p); }
  };
  std::unique_ptr<char, freer> buf(static_cast<char*>(std::aligned_alloc(align, piece)));
  if (!buf) return false;
  const int flags = ::fcntl(out, F_GETFL);
  if (flags < 0 || ::fcntl(out, F_SETFL, flags | O_DIRECT) != 0) return false;
  bool direct = true;
  for (off_t done = 0; done < size;) {
    const std::size_t want = static_cast<std::size_t>(std::min<off_t>(size - done, piece));
    ssize_t n = ::pread(in, buf.get(), want, done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    std::size_t head = static_cast<std::size_t>(n);
    if (direct) head -= head % align;
    if (head > 0 && !write_all(out, buf.get(), head, done)) {
      if (errno != EINVAL || !direct || done > 0) return false;
      // No direct writes here after all: the rest through the page cache.
      direct = false;
      if (::fcntl(out, F_SETFL, flags) != 0) return false;
      continue;
    }
    if (head < static_cast<std::size_t>(n)) {
      // The file's last bytes, less than a block.
      direct = false;
      if (::fcntl(out, F_SETFL, flags) != 0 ||
          !write_all(out, buf.get() + head, static_cast<std::size_t>(n) - head, done + static_cast<off_t>(head)))
        return false;
    }
    done += n;
  }
  return true;
}

// In the kernel, through the page cache (by read and write where the kernel
// cannot); its writeback begun, so that the rename into place, which waits
// for the blocks to be allocated, finds them so.
bool copy_in_kernel(int in, int out, off_t size) {
  bool in_kernel = true;
  std::vector<char> buf;
  for (off_t done = 0; done < size;) {
    const std::size_t want = static_cast<std::size_t>(size - done);
    ssize_t n;
    if (in_kernel) {
      loff_t a = done, b = done;
      n = ::copy_file_range(in, &a, out, &b, want, 0);
      if (n < 0 && done == 0 &&
          (errno == EXDEV || errno == EINVAL || errno == EOPNOTSUPP || errno == ENOSYS)) {
        in_kernel = false;
        continue;
      }
    } else {
      buf.resize(std::size_t(8) << 20);
      n = ::pread(in, buf.data(), std::min(want, buf.size()), done);
      if (n > 0 && !write_all(out, buf.data(), static_cast<std::size_t>(n), done)) return false;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    done += n;
  }
  ::sync_file_range(out, 0, 0, SYNC_FILE_RANGE_WRITE);
  return true;
}

}  // namespace

std::string copy_whole(const fs::path& from, const fs::path& to) {
  const auto failed = [&](const char* what) {
    return to.string() + ": cannot copy " + from.string() + ": " + what + ": " + std::strerror(errno);
  };
  fd_guard in, out;
  in.fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in.fd < 0) return failed("open");
  struct stat st;
  if (::fstat(in.fd, &st) != 0) return failed("stat");
  out.fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777);
  if (out.fd < 0) return failed("create");
  if (::ioctl(out.fd, FICLONE, in.fd) != 0) {
    if (!copy_direct(in.fd, out.fd, st.st_size)) {
      if (errno != EINVAL) return failed("write");
      if (::ftruncate(out.fd, 0) != 0 || !copy_in_kernel(in.fd, out.fd, st.st_size))
        return failed("write");
    }
  }
  const int fd = out.fd;
  out.fd = -1;
  if (::close(fd) != 0) return failed("close");
  return "";
}

std::string month_label(long month) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04ld-%02ld", month / 12, month % 12 + 1);
  return buf;
}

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
  if (last.year * 12L + last.month - 1 != out.last())
    throw input_error(file.string() + ": its " + std::to_string(values.size()) +
                      " times are not consecutive months from " + month_label(out.first));
  const auto scale = f.number_attribute(v_spei, "scale_months");
  if (!scale || scale->empty()) throw input_error(file.string() + ": 'spei' has no scale_months");
  out.interval = static_cast<int>((*scale)[0]);
  return out;
}

struct spei_appender::impl {
  fs::path final_name, temp;
  geometry geo;
  time_axis time;
  long first_new = 0;
  std::size_t count = 0, old_count = 0;
  bool file_lat_outer = true;  // spei(time, lat, lon) rather than (time, lon, lat)
  std::optional<open_for_update> f;
  int v_spei = -1, v_flag = -1;
  bool committed = false, closed = false;
  std::string time_name, bounds_name;
  // The copy is made while the new months are computed; "" or why it failed.
  std::future<std::string> copied;
  // Rows computed before the copy was ready (the new months only: small).
  struct rows_held {
    std::size_t row0, rows;
    std::vector<float> values;
    std::vector<std::uint8_t> flags;
  };
  std::vector<rows_held> pending;

  void start_copy();
  void open_copy();
};

void spei_appender::impl::start_copy() {
  copied = std::async(std::launch::async, [from = final_name, to = temp] { return copy_whole(from, to); });
}

// The copy opened for writing, the new months' times written.
void spei_appender::impl::open_copy() {
  if (f) return;
  if (const std::string failed = copied.get(); !failed.empty()) throw input_error(failed);
  f.emplace(temp);
  open_for_update& u = *f;
  v_spei = u.var("spei");
  v_flag = u.var("spei_flag");
  // As the writer makes them: mid-month, with bounds.
  std::vector<double> tv(count), bv(2 * count);
  for (std::size_t k = 0; k < count; ++k) {
    const long m = first_new + static_cast<long>(k);
    const int y = static_cast<int>(m / 12), mo = static_cast<int>(m % 12) + 1;
    const long a = cf::day_number(time.cal, y, mo, 1);
    const long b = a + cf::days_in_month(time.cal, y, mo);
    bv[2 * k] = time_value(time, a);
    bv[2 * k + 1] = time_value(time, b);
    tv[k] = 0.5 * (bv[2 * k] + bv[2 * k + 1]);
  }
  const std::size_t t0 = old_count, two = 2, zero = 0;
  u.check(nc_put_vara_double(u.id, u.var(time_name.c_str()), &t0, &count, tv.data()),
          "writing '" + time_name + "'");
  if (const int v_b = bounds_name.empty() ? -1 : u.var(bounds_name.c_str()); v_b >= 0) {
    const std::size_t start[2] = {t0, zero}, cnt[2] = {count, two};
    u.check(nc_put_vara_double(u.id, v_b, start, cnt, bv.data()), "writing '" + bounds_name + "'");
  }
}

namespace {

void check_grid(const nc::file& f, const geometry& geo, int v_spei, bool& file_lat_outer) {
  const std::string where = f.path().string() + ": ";
  const std::vector<int> dims = f.variable_dims(v_spei);
  const std::size_t spatial = geo.stations ? 1 : 2;
  if (dims.size() != spatial + 1)
    throw input_error(where + "'spei' has " + std::to_string(dims.size()) +
                      " dimensions, the input's grid " + std::to_string(spatial + 1));
  file_lat_outer = geo.stations || f.dim_name(dims[1]) != geo.lon.dim;
  for (int v : f.variables()) {
    const auto sn = f.text_attribute(v, "standard_name");
    if (sn != "latitude" && sn != "longitude") continue;
    const geo_axis& a = sn == "latitude" ? geo.lat : geo.lon;
    if (f.read_all(v) != a.values)
      throw input_error(where + "its " + *sn + "s are not the input's: another grid");
  }
}

}  // namespace

spei_appender::spei_appender(const fs::path& file, const geometry& geo, int interval,
                             long first_new, std::size_t count)
    : p_(std::make_unique<impl>()) {
  const output_months held = read_output_months(file);
  const std::string where = file.string() + ": ";
  if (held.interval != interval)
    throw input_error(where + "holds SPEI at " + std::to_string(held.interval) +
                      " months, not " + std::to_string(interval));
  const auto held_cal = cf::parse_calendar(held.calendar), geo_cal = cf::parse_calendar(geo.calendar);
  if (!held_cal || !geo_cal || *held_cal != *geo_cal)
    throw input_error(where + "its calendar is '" + held.calendar + "', the input's '" +
                      geo.calendar + "'");
  if (first_new <= held.last())
    throw input_error(where + "already holds " + month_label(first_new) + " (it holds " +
                      month_label(held.first) + " to " + month_label(held.last()) +
                      "): nothing is appended twice");
  if (first_new > held.last() + 1)
    throw input_error(where + "ends with " + month_label(held.last()) + ", the new months begin with " +
                      month_label(first_new) + ": " + month_label(held.last() + 1) +
                      (first_new - 1 > held.last() + 1 ? " to " + month_label(first_new - 1) : "") +
                      " would be a gap");
  p_->final_name = file;
  p_->geo = geo;
  p_->first_new = first_new;
  p_->count = count;
  p_->old_count = held.count;
  {
    const nc::file f = nc::file::open(file);
    const int v_spei = need(f, "spei"), v_time = time_variable(f, v_spei);
    check_grid(f, geo, v_spei, p_->file_lat_outer);
    p_->time = read_time_axis(f, v_time);
    p_->time_name = f.variable_name(v_time);
    p_->bounds_name = f.text_attribute(v_time, "bounds").value_or("");
  }
  p_->temp = file;
  p_->temp += ".tmp-" + std::to_string(::getpid());
  p_->start_copy();
}

spei_appender::~spei_appender() {
  if (p_->committed) return;
  if (p_->copied.valid()) p_->copied.wait();
  p_->f.reset();
  std::error_code ec;
  fs::remove(p_->temp, ec);
}

void spei_appender::put_rows(std::size_t row0, std::size_t rows, const float* values,
                             const std::uint8_t* flags) {
  if (!p_->f && p_->copied.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    const std::size_t n = rows * p_->geo.inner_length() * p_->count;
    p_->pending.push_back({row0, rows, std::vector<float>(values, values + n),
                           std::vector<std::uint8_t>(flags, flags + n)});
    return;
  }
  write_pending();
  write_rows(row0, rows, values, flags);
}

void spei_appender::write_pending() {
  p_->open_copy();
  for (const auto& h : p_->pending) write_rows(h.row0, h.rows, h.values.data(), h.flags.data());
  p_->pending.clear();
}

void spei_appender::write_rows(std::size_t row0, std::size_t rows, const float* values,
                               const std::uint8_t* flags) {
  const geometry& g = p_->geo;
  const std::size_t inner = g.inner_length(), n = p_->count, cells = rows * inner;
  const bool same_order = g.stations || p_->file_lat_outer == g.lat_outer;
  // In the file's order: [month][row][inner], or [month][inner][row] when transposed.
  std::vector<float> v(n * cells);
  std::vector<std::uint8_t> fl(p_->v_flag >= 0 ? n * cells : 0);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t i = 0; i < inner; ++i) {
      const std::size_t c = r * inner + i;
      const std::size_t at = same_order ? c : i * rows + r;
      for (std::size_t m = 0; m < n; ++m) {
        const float x = values[c * n + m];
        v[m * cells + at] = std::isnan(x) ? fill : x;
        if (!fl.empty()) fl[m * cells + at] = flags[c * n + m];
      }
    }
  }
  std::vector<std::size_t> start, count;
  if (g.stations) {
    start = {p_->old_count, row0};
    count = {n, rows};
  } else if (same_order) {
    start = {p_->old_count, row0, 0};
    count = {n, rows, inner};
  } else {
    start = {p_->old_count, 0, row0};
    count = {n, inner, rows};
  }
  open_for_update& u = *p_->f;
  u.check(nc_put_vara_float(u.id, p_->v_spei, start.data(), count.data(), v.data()),
          "writing 'spei'");
  if (!fl.empty())
    u.check(nc_put_vara_uchar(u.id, p_->v_flag, start.data(), count.data(), fl.data()),
            "writing 'spei_flag'");
}

void spei_appender::close(const std::string& history_line) {
  if (p_->closed) return;
  write_pending();
  open_for_update& u = *p_->f;
  if (!history_line.empty()) {
    std::string history = history_line;
    std::size_t len = 0;
    if (nc_inq_attlen(u.id, NC_GLOBAL, "history", &len) == NC_NOERR) {
      std::string old(len, '\0');
      u.check(nc_get_att_text(u.id, NC_GLOBAL, "history", old.data()), "reading 'history'");
      history += "\n" + old;
    }
    u.check(nc_redef(u.id), "redefining");
    u.check(nc_put_att_text(u.id, NC_GLOBAL, "history", history.size(), history.data()),
            "writing 'history'");
    u.check(nc_enddef(u.id), "ending the definitions");
  }
  const int id = u.id;
  u.id = -1;
  u.check(nc_close(id), "closing");
  p_->f.reset();
  p_->closed = true;
}

void spei_appender::commit(const std::string& history_line) {
  close(history_line);
  std::error_code ec;
  fs::rename(p_->temp, p_->final_name, ec);
  if (ec) throw input_error(p_->final_name.string() + ": cannot rename into place: " + ec.message());
  p_->committed = true;
}

}  // namespace tgrid::monitor
