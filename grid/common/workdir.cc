/*
 * Reads and writes a work directory's own files: the key = value files, the manifest and the lock
 * files. Output goes first under a temporary name carrying the process id, next to its final
 * place, and is renamed when complete, so a reader finds the earlier state or the new one;
 * atomic_file does this for a file and workdir_builder for a folder. Errors reach the caller as
 * input_error naming the file. The readers check order and form as they parse, and other code,
 * such as the search for a tile's rows, depends on that.
 */
#include "common/workdir.h"

#include <signal.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <cstdio>
#include <iterator>
#include <sstream>
#include <string_view>
#include <vector>
#include <system_error>

#include "common/errors.h"
#include "common/text.h"

namespace tgrid {

// Padded to four digits but not cut to them: 7 gives "0007", 12345 gives "12345".
std::string tile_name(int tile) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d", tile);
  return buf;
}

std::string tile_list(const std::vector<int>& tiles) {
  std::vector<std::string> names;
  for (int t : tiles) names.push_back(tile_name(t));
  return capped_list(names, ", ");
}

std::string interval_tag(int interval) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d", interval);
  return buf;
}

// A value set again keeps its key's place, so the order of text() is that of the first settings. A
// line feed in either part would make a second line when the file is read back, hence the
// refusals.
void keyvalues::set(const std::string& key, const std::string& value) {
  refuse_control_characters("the key", key);
  // Tabs separate the station names of geometry.txt; nothing else may break a line.
  refuse_control_characters(key, value, false);
  for (auto& e : entries)
    if (e.first == key) {
      e.second = value;
      return;
    }
  entries.emplace_back(key, value);
}

bool keyvalues::has(const std::string& key) const {
  for (const auto& e : entries)
    if (e.first == key) return true;
  return false;
}

// For an entry that must be there; `file` serves just the message. get_or is for one that may be
// missing.
std::string keyvalues::get(const std::string& key, const fs::path& file) const {
  for (const auto& e : entries)
    if (e.first == key) return e.second;
  throw input_error(file.string() + ": no '" + key + "' entry");
}

std::string keyvalues::get_or(const std::string& key, const std::string& fallback) const {
  for (const auto& e : entries)
    if (e.first == key) return e.second;
  return fallback;
}

std::string keyvalues::text() const {
  std::string out;
  for (const auto& e : entries) out += e.first + " = " + e.second + "\n";
  return out;
}

static std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

keyvalues read_keyvalues(const fs::path& file) {
  std::ifstream in(file);
  if (!in) throw input_error(file.string() + ": cannot open");
  keyvalues kv;
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    // Blank and comment lines count too, so a message gives the line's number in the file.
    ++n;
    std::string t = trim(line);
    if (t.empty() || t[0] == '#') continue;
    // Split at the first '=', so a value may hold more of them: "command = x --a=b" gives the key
    // "command" and the value "x --a=b".
    auto eq = t.find('=');
    if (eq == std::string::npos)
      throw input_error(file.string() + ": line " + std::to_string(n) + " is not 'key = value'");
    // Appended without a look for an earlier entry of that key; has, get and get_or go by the
    // first one.
    kv.entries.emplace_back(trim(t.substr(0, eq)), trim(t.substr(eq + 1)));
  }
  // getline ends the loop on a read error just as at the end of the file; bad() tells them apart,
  // or a part of the file would pass for the whole.
  if (in.bad()) throw input_error(file.string() + ": read failed");
  return kv;
}

manifest_kind manifest::kind() const {
  using names = std::vector<std::string>;
  // Names and their order must match exactly. Other headings are not an error here but give
  // unknown, which the caller has to deal with.
  if (index_names == names{"lat_index", "lon_index"}) return manifest_kind::grid;
  if (index_names == names{"station"}) return manifest_kind::stations;
  if (index_names == names{"tmp_cell", "pre_cell"}) return manifest_kind::text;
  return manifest_kind::unknown;
}

long manifest::cells_in_tile(int tile) const {
  long n = 0;
  for (const auto& r : rows)
    if (r.tile == tile) ++n;
  return n;
}

// Writes the form read_manifest takes. Each row must have as many index values as there are
// index_names, since the reader refuses a line whose column count differs from the heading's.
std::string manifest::text() const {
  std::string out = "tile\tcell\tlon\tlat";
  for (const auto& n : index_names) out.append("\t").append(n);
  out += "\n";
  for (const auto& r : rows) {
    // A tab or line feed inside a coordinate would shift the columns or break the row.
    refuse_control_characters("the manifest's cell " + std::to_string(r.cell) + " longitude", r.lon);
    refuse_control_characters("the manifest's cell " + std::to_string(r.cell) + " latitude", r.lat);
    out.append(std::to_string(r.tile)).append("\t").append(std::to_string(r.cell));
    out.append("\t").append(r.lon).append("\t").append(r.lat);
    for (long i : r.index) out.append("\t").append(std::to_string(i));
    out.append("\n");
  }
  return out;
}

static long to_long(std::string_view field, const fs::path& file, int line) {
  // strtol needs a terminating zero, which a view into the middle of the file does not have, hence
  // the copy.
  const std::string s(field);
  char* end = nullptr;
  long v = std::strtol(s.c_str(), &end, 10);
  if (s.empty() || *end != '\0')
    throw input_error(file.string() + ": line " + std::to_string(line) + ": '" + s +
                      "' is not a whole number");
  return v;
}

// The tab-separated fields of `line` as views into it, in `out`.
static void split_tabs(std::string_view line, std::vector<std::string_view>& out) {
  // clear keeps the vector's storage, so the rows of a large manifest share one allocation. The
  // views hold only as long as the text behind `line`.
  out.clear();
  for (;;) {
    const std::size_t tab = line.find('\t');
    // Without a further tab, substr takes the whole remainder. Empty fields are kept: "a", two
    // tabs and "b" give three fields, and an empty line gives one.
    out.push_back(line.substr(0, tab));
    if (tab == std::string_view::npos) return;
    line.remove_prefix(tab + 1);
  }
}

manifest read_manifest(const fs::path& file) {
  std::ifstream in(file);
  if (!in) throw input_error(file.string() + ": cannot open");
  manifest m;
  std::string line;
  if (!std::getline(in, line)) throw input_error(file.string() + ": empty");
  // This is the text.h function that returns copies, so the heading's fields do not depend on
  // `line`.
  auto head = split_tabs(line);
  if (head.size() < 4 || head[0] != "tile" || head[1] != "cell" || head[2] != "lon" ||
      head[3] != "lat")
    throw input_error(file.string() + ": the heading is not 'tile cell lon lat ...'");
  m.index_names.assign(head.begin() + 4, head.end());
  // The rest read whole: a large grid's manifest has a line for each of
  // hundreds of thousands of cells.
  const std::string rest((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw input_error(file.string() + ": read failed");
  std::string_view left(rest);
  std::vector<std::string_view> f;
  int n = 1;
  while (!left.empty()) {
    const std::size_t nl = left.find('\n');
    const std::string_view row = left.substr(0, nl);
    // A last row without a line feed is still read, and a line feed at the very end starts no
    // further row. A blank line elsewhere has one field and fails the column test.
    left.remove_prefix(nl == std::string_view::npos ? left.size() : nl + 1);
    ++n;
    split_tabs(row, f);
    if (f.size() != head.size())
      throw input_error(file.string() + ": line " + std::to_string(n) + " has " +
                        std::to_string(f.size()) + " columns, the heading " +
                        std::to_string(head.size()));
    manifest_row r;
    r.tile = static_cast<int>(to_long(f[0], file, n));
    r.cell = to_long(f[1], file, n);
    r.lon = std::string(f[2]);
    r.lat = std::string(f[3]);
    for (size_t i = 4; i < f.size(); ++i) r.index.push_back(to_long(f[i], file, n));
    // Tiles may repeat but not fall, and cells must rise through the whole file, so a cell number
    // occurs once. After tile 1 cell 2, tile 2 cell 3 is accepted and tile 2 cell 2 refused.
    // check_tile_results searches the rows by halves and would miss cells without this order.
    if (!m.rows.empty() && (r.tile < m.rows.back().tile || r.cell <= m.rows.back().cell))
      throw input_error(file.string() + ": line " + std::to_string(n) +
                        ": tiles and cells are not in order");
    m.rows.push_back(std::move(r));
  }
  return m;
}

// Clears what ended processes left beside final_name, that is, names made of its own name,
// `marker` and a process id. It is done as far as possible: a folder that cannot be listed or an
// entry that cannot be removed is passed over without an error.
void remove_stale_temporaries(const fs::path& final_name, const std::string& marker) {
  const fs::path dir = final_name.parent_path().empty() ? fs::path(".") : final_name.parent_path();
  const std::string stem = final_name.filename().string() + marker;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() <= stem.size() || name.compare(0, stem.size(), stem) != 0) continue;
    const std::string digits = name.substr(stem.size());
    // At most nine digits, so that the number fits both stol and pid_t.
    if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 9) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(digits));
    // Signal 0 is not delivered but tests whether the process exists. EPERM means that it does,
    // under another user, so its file is left alone too.
    if (pid == ::getpid() || ::kill(pid, 0) == 0 || errno == EPERM) continue;
    std::error_code rm;
    fs::remove_all(it->path(), rm);
  }
}

atomic_file::atomic_file(fs::path final_name) : final_(std::move(final_name)) {
  remove_stale_temporaries(final_, ".tmp-");
  // The temporary stands in the same folder as the final file, so the rename stays within one file
  // system and replaces the earlier file in one step.
  temp_ = final_;
  temp_ += ".tmp-" + std::to_string(::getpid());
  out_.open(temp_, std::ios::binary | std::ios::trunc);
  if (!out_) throw input_error(final_.string() + ": cannot create " + temp_.string());
}

atomic_file::~atomic_file() {
  // Without a commit, for instance when an exception unwinds the writer, the temporary goes and
  // the earlier file stays as it was.
  if (!done_) {
    out_.close();
    std::error_code ec;
    fs::remove(temp_, ec);
  }
}

void atomic_file::finish() {
  // commit calls this again after commit_together has called it, so a second call must do nothing.
  if (finished_) return;
  errno = 0;
  out_.flush();
  bool ok = static_cast<bool>(out_);
  // Saved before close, which may change errno. It was set to 0 above so that an older error is
  // not reported as this one.
  int err = errno;
  out_.close();
  if (!ok || out_.fail()) {
    if (!err) err = errno;
    throw input_error(final_.string() + ": cannot write: " + write_failure(temp_, err));
  }
  finished_ = true;
}

void atomic_file::commit() {
  finish();
  std::error_code ec;
  fs::rename(temp_, final_, ec);
  if (ec) throw input_error(final_.string() + ": cannot rename into place: " + ec.message());
  done_ = true;
}

void commit_together(atomic_file& a, atomic_file& b) {
  // Both files are written out before either is renamed, so a full disk shows while both earlier
  // files are still in place.
  a.finish();
  b.finish();
  // b's earlier file is kept aside until a is in place, so that a failed
  // rename of a leaves both earlier files.
  fs::path aside = b.final_;
  aside += ".old-" + std::to_string(::getpid());
  std::error_code ec;
  fs::remove(aside, ec);
  const bool had = fs::exists(b.final_, ec);
  if (had) {
    // The link is a second name for the earlier file, which therefore survives when b's rename
    // takes over the first name.
    fs::create_hard_link(b.final_, aside, ec);
    if (ec) throw input_error(b.final_.string() + ": cannot keep the earlier file: " + ec.message());
  }
  // Removes the kept name on every way out of the function. After a rollback it has been renamed
  // already, and the remove finds nothing.
  struct drop {
    fs::path p;
    ~drop() {
      std::error_code e;
      fs::remove(p, e);
    }
  } drop_aside{aside};
  // If this one fails, b's earlier file is still in place and a has not been touched, so no
  // rollback is needed.
  b.commit();
  try {
    a.commit();
  } catch (...) {
    // Puts b back to match a: its earlier file returns, or, if there was none, the new one is
    // taken away.
    if (had)
      fs::rename(aside, b.final_, ec);
    else
      fs::remove(b.final_, ec);
    throw;
  }
}

std::string write_failure(const fs::path& file, int err) {
  struct statvfs sv {};
  fs::path dir = file.parent_path().empty() ? fs::path(".") : file.parent_path();
  // A stream may fail without a useful errno, so the file system is asked as well: no free blocks
  // there are reported as a full disk.
  if (err == ENOSPC || (::statvfs(dir.c_str(), &sv) == 0 && sv.f_bavail == 0))
    return std::strerror(ENOSPC);
  if (err) return std::strerror(err);
  return "write failed";
}

void write_file_atomic(const fs::path& file, const std::string& content) {
  atomic_file f(file);
  // The write is not tested here, because commit goes through finish, which checks the stream and
  // throws.
  f.stream().write(content.data(), static_cast<std::streamsize>(content.size()));
  f.commit();
}

workdir_builder::workdir_builder(fs::path final_root) : final_(std::move(final_root)) {
  refuse_control_characters("the work directory", final_.string());
  remove_stale_temporaries(final_, ".partial-");
  std::error_code ec;
  // An empty folder is accepted as the target, since commit can replace it; anything else there is
  // refused before work begins.
  if (fs::exists(final_, ec) && !(fs::is_directory(final_, ec) && fs::is_empty(final_, ec)))
    throw input_error(final_.string() + ": exists already; choose a new work directory");
  fs::path parent = final_.parent_path();
  if (!parent.empty() && !fs::is_directory(parent, ec))
    throw input_error(final_.string() + ": the folder " + parent.string() + " does not exist");
  temp_ = final_;
  temp_ += ".partial-" + std::to_string(::getpid());
  // remove_stale_temporaries skips names with this process's own id, so a leftover from an earlier
  // process with the same id has to be cleared here.
  fs::remove_all(temp_, ec);
  if (!fs::create_directory(temp_, ec) || ec)
    throw input_error(final_.string() + ": cannot create " + temp_.string() + ": " +
                      ec.message());
}

workdir_builder::~workdir_builder() {
  if (!done_) {
    std::error_code ec;
    fs::remove_all(temp_, ec);
  }
}

void workdir_builder::commit() {
  std::error_code ec;
  // Without its content being checked again: remove refuses a folder that has been filled since
  // the constructor, and then the rename fails and reports it.
  if (fs::is_directory(final_, ec)) fs::remove(final_, ec);  // only ever an empty one
  fs::rename(temp_, final_, ec);
  if (ec) throw input_error(final_.string() + ": cannot rename into place: " + ec.message());
  done_ = true;
}

workdir open_workdir(const fs::path& root) {
  workdir w{root};
  std::error_code ec;
  if (!fs::is_directory(root, ec)) throw input_error(root.string() + ": no such work directory");
  // Just the presence of the two files is tested; their content is checked by the functions that
  // read them.
  if (!fs::exists(w.info(), ec) || !fs::exists(w.manifest(), ec))
    throw input_error(root.string() +
                      ": not a complete work directory (no workdir.txt or manifest.tsv); "
                      "make it with 'tarnovex-grid import' or 'tarnovex-grid split'");
  return w;
}

}  // namespace tgrid

namespace tgrid {

int parse_year_value(const std::string& text, const fs::path& file, const std::string& key) {
  long v = 0;
  // Length and digits are checked before the conversion, so no sign, blank or overflow reaches
  // strtol. Base 10 reads "0850" as 850, and "0000" is turned away by the lower bound.
  bool ok = !text.empty() && text.size() <= 4;
  for (char c : text) ok = ok && c >= '0' && c <= '9';
  if (ok) v = std::strtol(text.c_str(), nullptr, 10);
  if (!ok || v < 1 || v > 9999)
    throw input_error(file.string() + ": '" + key + "' is not a year: '" + text + "'");
  return static_cast<int>(v);
}

int workdir_info::block_years() const {
  // Both ends count: 1961 to 1990 gives 30. The result 0 stands for no common span, and
  // table_problem then leaves the years unchecked.
  if ((kind == "grid" || kind == "stations") && first_year > 0 && last_year >= first_year)
    return last_year - first_year + 1;
  return 0;
}

namespace {

// The keys in the order the file holds them.
struct info_field {
  // One row of the table below: a key and a pointer to the member that holds its value. One of the
  // five pointers is set, and its type decides how text() prints the value and parse_workdir_info
  // reads it.
  const char* key;
  std::string workdir_info::*text = nullptr;
  std::optional<std::string> workdir_info::*opt_text = nullptr;
  long workdir_info::*count = nullptr;
  std::optional<long> workdir_info::*opt_count = nullptr;
  int workdir_info::*year = nullptr;
};

const std::vector<info_field>& info_fields() {
  using I = workdir_info;
  // Writing and reading both go through this table, so a new field needs a single row here, with
  // nullptr in the slots before its own.
  static const std::vector<info_field> fields = {
      {"format", &I::format},
      {"kind", &I::kind},
      {"cells", nullptr, nullptr, &I::cells},
      {"tiles", nullptr, nullptr, &I::tiles},
      {"cells_per_tile", nullptr, nullptr, &I::cells_per_tile},
      {"first_year", nullptr, nullptr, nullptr, nullptr, &I::first_year},
      {"last_year", nullptr, nullptr, nullptr, nullptr, &I::last_year},
      {"tmp_format", &I::tmp_format},
      {"pre_format", &I::pre_format},
      {"calendar", nullptr, &I::calendar},
      {"tas_file", nullptr, &I::tas_file},
      {"tas_var", nullptr, &I::tas_var},
      {"tas_units", nullptr, &I::tas_units},
      {"pr_file", nullptr, &I::pr_file},
      {"pr_var", nullptr, &I::pr_var},
      {"pr_units", nullptr, &I::pr_units},
      {"tmp_file", nullptr, &I::tmp_file},
      {"pre_file", nullptr, &I::pre_file},
      {"tmp_header_lines", nullptr, nullptr, nullptr, &I::tmp_header_lines},
      {"pre_header_lines", nullptr, nullptr, nullptr, &I::pre_header_lines},
      {"tmp_cells", nullptr, nullptr, nullptr, &I::tmp_cells},
      {"pre_cells", nullptr, nullptr, nullptr, &I::pre_cells},
      {"left_all_missing", nullptr, nullptr, nullptr, &I::left_all_missing},
      {"left_some_missing", nullptr, nullptr, nullptr, &I::left_some_missing},
      {"left_one_variable", nullptr, nullptr, nullptr, &I::left_one_variable},
      {"left_out_no_partner", nullptr, nullptr, nullptr, &I::left_out_no_partner},
      {"left_out_other_first_year", nullptr, nullptr, nullptr, &I::left_out_other_first_year},
      {"left_out_fewer_rows", nullptr, nullptr, nullptr, &I::left_out_fewer_rows},
      {"pre_cells_unused", nullptr, nullptr, nullptr, &I::pre_cells_unused},
      {"command", nullptr, &I::command},
  };
  return fields;
}

long parse_count(const std::string& text, const fs::path& file, const std::string& key) {
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it, so an older ERANGE would refuse a good
  // number.
  errno = 0;
  long v = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || v < 0 || errno == ERANGE)
    throw input_error(file.string() + ": '" + key + "' is not a count: '" + text + "'");
  return v;
}

}  // namespace

std::string workdir_info::text() const {
  keyvalues kv;
  for (const auto& f : info_fields()) {
    if (f.text) kv.set(f.key, this->*f.text);
    // An optional field without a value leaves no line, so that reading the file back leaves it
    // unset again.
    if (f.opt_text && this->*f.opt_text) kv.set(f.key, *(this->*f.opt_text));
    if (f.count) kv.set(f.key, std::to_string(this->*f.count));
    if (f.opt_count && this->*f.opt_count) kv.set(f.key, std::to_string(*(this->*f.opt_count)));
    if (f.year) kv.set(f.key, std::to_string(this->*f.year));
    // Keys not in the table go in at this place, ahead of "command", whether or not
    // pre_cells_unused itself has a value.
    if (std::string(f.key) == "pre_cells_unused")
      for (const auto& [k, v] : other.entries) kv.set(k, v);
  }
  // The version line starts with '#', so read_keyvalues skips it as a comment.
  return "# " + std::string(program_version) + "\n" + kv.text();
}

workdir_info parse_workdir_info(const keyvalues& kv, const fs::path& file) {
  workdir_info info;
  info.entries = kv;
  for (const auto& [key, value] : kv.entries) {
    const info_field* f = nullptr;
    for (const auto& g : info_fields())
      if (key == g.key) f = &g;
    if (!f) {
      // An unknown key is kept rather than refused, and text() writes it out again.
      info.other.set(key, value);
      continue;
    }
    if (f->text) info.*(f->text) = value;
    if (f->opt_text) info.*(f->opt_text) = value;
    if (f->count) info.*(f->count) = parse_count(value, file, key);
    if (f->opt_count) info.*(f->opt_count) = parse_count(value, file, key);
    if (f->year) info.*(f->year) = parse_year_value(value, file, key);
  }
  // A year of 0 means that the file gave none, and the order is then not tested.
  if (info.first_year && info.last_year && info.last_year < info.first_year)
    throw input_error(file.string() + ": last_year is before first_year");
  return info;
}

workdir_info read_workdir_info(const workdir& w) {
  return parse_workdir_info(read_keyvalues(w.info()), w.info());
}

}  // namespace tgrid

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <cstring>

namespace tgrid {

held_lock::~held_lock() {
  // Closing the descriptor is what releases the lock; -1 marks an object that holds none.
  if (fd_ >= 0) ::close(fd_);
}

held_lock& held_lock::operator=(held_lock&& o) noexcept {
  // Without this test, moving an object onto itself would close the descriptor it is to keep.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

// False means that the lock is held elsewhere and `wait` is off, or that the file is missing and
// `create` is off; other failures throw. `out` is changed only on success.
bool take_lock(const fs::path& file, bool exclusive, bool wait, bool create, held_lock& out) {
  // Reading is enough for flock, even an exclusive one, and lets a folder be locked as well as a
  // file. O_CLOEXEC keeps a started program from inheriting the descriptor and holding the lock
  // on.
  int flags = O_RDONLY | O_CLOEXEC;
  // When the file may be created, a symbolic link under its name is refused instead of followed.
  if (create) flags |= O_CREAT | O_NOFOLLOW;
  int fd = ::open(file.c_str(), flags, 0644);
  if (fd < 0) {
    if (errno == ENOENT && !create) return false;
    throw input_error(file.string() + ": cannot open for locking: " + std::strerror(errno));
  }
  // Owned from here on, so the returns and throws below close the descriptor.
  held_lock lock(fd);
  const int op = (exclusive ? LOCK_EX : LOCK_SH) | (wait ? 0 : LOCK_NB);
  int rc;
  // A signal can interrupt the wait; that is not a failure, so the call is repeated.
  while ((rc = ::flock(fd, op)) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    if (errno == EWOULDBLOCK && !wait) return false;
    throw input_error(file.string() + ": cannot lock: " + std::strerror(errno));
  }
  // A lock that `out` held before is released here, once the new one has been taken.
  out = std::move(lock);
  return true;
}

}  // namespace tgrid
