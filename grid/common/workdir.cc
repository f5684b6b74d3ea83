#include "common/workdir.h"

#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <system_error>

#include "common/errors.h"

namespace tgrid {

std::string tile_name(int tile) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d", tile);
  return buf;
}

std::string tile_list(const std::vector<int>& tiles) {
  std::string s;
  const std::size_t shown = 10;
  for (std::size_t i = 0; i < tiles.size() && i < shown; ++i)
    s.append(i ? ", " : "").append(tile_name(tiles[i]));
  if (tiles.size() > shown) s.append(" and ").append(std::to_string(tiles.size() - shown)).append(" more");
  return s;
}

std::string interval_tag(int interval) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d", interval);
  return buf;
}

static std::string result_stem(int interval) {
  // tarnovex's own rule: "SPEIgrid___" with the interval over its end.
  std::string s = "SPEIgrid___";
  if (interval >= 1 && interval <= 9) s[10] = static_cast<char>('0' + interval);
  else if (interval >= 10 && interval <= 99) {
    s[9] = static_cast<char>('0' + interval / 10);
    s[10] = static_cast<char>('0' + interval % 10);
  }
  return s;
}

std::string result_table_name(int interval) { return result_stem(interval) + ".TSF"; }
std::string cell_index_name(int interval) { return result_stem(interval) + ".yx"; }

void keyvalues::set(const std::string& key, const std::string& value) {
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
    ++n;
    std::string t = trim(line);
    if (t.empty() || t[0] == '#') continue;
    auto eq = t.find('=');
    if (eq == std::string::npos)
      throw input_error(file.string() + ": line " + std::to_string(n) + " is not 'key = value'");
    kv.entries.emplace_back(trim(t.substr(0, eq)), trim(t.substr(eq + 1)));
  }
  if (in.bad()) throw input_error(file.string() + ": read failed");
  return kv;
}

long manifest::cells_in_tile(int tile) const {
  long n = 0;
  for (const auto& r : rows)
    if (r.tile == tile) ++n;
  return n;
}

std::string manifest::text() const {
  std::string out = "tile\tcell\tlon\tlat";
  for (const auto& n : index_names) out.append("\t").append(n);
  out += "\n";
  for (const auto& r : rows) {
    out.append(std::to_string(r.tile)).append("\t").append(std::to_string(r.cell));
    out.append("\t").append(r.lon).append("\t").append(r.lat);
    for (long i : r.index) out.append("\t").append(std::to_string(i));
    out.append("\n");
  }
  return out;
}

static std::vector<std::string> split_tabs(const std::string& line) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t tab = line.find('\t', start);
    out.push_back(line.substr(start, tab - start));
    if (tab == std::string::npos) break;
    start = tab + 1;
  }
  return out;
}

static long to_long(const std::string& s, const fs::path& file, int line) {
  char* end = nullptr;
  long v = std::strtol(s.c_str(), &end, 10);
  if (s.empty() || *end != '\0')
    throw input_error(file.string() + ": line " + std::to_string(line) + ": '" + s +
                      "' is not a whole number");
  return v;
}

manifest read_manifest(const fs::path& file) {
  std::ifstream in(file);
  if (!in) throw input_error(file.string() + ": cannot open");
  manifest m;
  std::string line;
  if (!std::getline(in, line)) throw input_error(file.string() + ": empty");
  auto head = split_tabs(line);
  if (head.size() < 4 || head[0] != "tile" || head[1] != "cell" || head[2] != "lon" ||
      head[3] != "lat")
    throw input_error(file.string() + ": the heading is not 'tile cell lon lat ...'");
  m.index_names.assign(head.begin() + 4, head.end());
  int n = 1;
  while (std::getline(in, line)) {
    ++n;
    auto f = split_tabs(line);
    if (f.size() != head.size())
      throw input_error(file.string() + ": line " + std::to_string(n) + " has " +
                        std::to_string(f.size()) + " columns, the heading " +
                        std::to_string(head.size()));
    manifest_row r;
    r.tile = static_cast<int>(to_long(f[0], file, n));
    r.cell = to_long(f[1], file, n);
    r.lon = f[2];
    r.lat = f[3];
    for (size_t i = 4; i < f.size(); ++i) r.index.push_back(to_long(f[i], file, n));
    if (!m.rows.empty() && (r.tile < m.rows.back().tile || r.cell <= m.rows.back().cell))
      throw input_error(file.string() + ": line " + std::to_string(n) +
                        ": tiles and cells are not in order");
    m.rows.push_back(std::move(r));
  }
  if (in.bad()) throw input_error(file.string() + ": read failed");
  return m;
}

atomic_file::atomic_file(fs::path final_name) : final_(std::move(final_name)) {
  temp_ = final_;
  temp_ += ".tmp-" + std::to_string(::getpid());
  out_.open(temp_, std::ios::binary | std::ios::trunc);
  if (!out_) throw input_error(final_.string() + ": cannot create " + temp_.string());
}

atomic_file::~atomic_file() {
  if (!done_) {
    out_.close();
    std::error_code ec;
    fs::remove(temp_, ec);
  }
}

void atomic_file::commit() {
  out_.flush();
  bool ok = static_cast<bool>(out_);
  out_.close();
  if (!ok || out_.fail()) throw input_error(final_.string() + ": write failed");
  std::error_code ec;
  fs::rename(temp_, final_, ec);
  if (ec) throw input_error(final_.string() + ": cannot rename into place: " + ec.message());
  done_ = true;
}

void write_file_atomic(const fs::path& file, const std::string& content) {
  atomic_file f(file);
  f.stream().write(content.data(), static_cast<std::streamsize>(content.size()));
  f.commit();
}

workdir_builder::workdir_builder(fs::path final_root) : final_(std::move(final_root)) {
  std::error_code ec;
  if (fs::exists(final_, ec) && !(fs::is_directory(final_, ec) && fs::is_empty(final_, ec)))
    throw input_error(final_.string() + ": exists already; choose a new work directory");
  fs::path parent = final_.parent_path();
  if (!parent.empty() && !fs::is_directory(parent, ec))
    throw input_error(final_.string() + ": the folder " + parent.string() + " does not exist");
  temp_ = final_;
  temp_ += ".partial-" + std::to_string(::getpid());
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
  if (fs::is_directory(final_, ec)) fs::remove(final_, ec);  // only ever an empty one
  fs::rename(temp_, final_, ec);
  if (ec) throw input_error(final_.string() + ": cannot rename into place: " + ec.message());
  done_ = true;
}

workdir open_workdir(const fs::path& root) {
  workdir w{root};
  std::error_code ec;
  if (!fs::is_directory(root, ec)) throw input_error(root.string() + ": no such work directory");
  if (!fs::exists(w.info(), ec) || !fs::exists(w.manifest(), ec))
    throw input_error(root.string() +
                      ": not a complete work directory (no workdir.txt or manifest.tsv); "
                      "make it with 'tarnovex-grid import' or 'tarnovex-grid split'");
  return w;
}

}  // namespace tgrid
