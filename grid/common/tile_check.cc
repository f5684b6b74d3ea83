/*
 * Judges whether one tile's results at one interval are usable, and writes the record that this
 * judgement starts from. write_tile_record stores how the run ended and fingerprints of its two
 * result files; check_tile_results later reads that back, then the transcript, the table and the
 * cell index. It stops at the first stage that adds a problem, since later stages rely on earlier
 * ones: the index is compared with headers already held against the manifest. The remaining
 * functions guard the folders and take the locks under which results are read.
 */
#include "common/tile_check.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>

#include "common/errors.h"
#include "common/result_table.h"
#include "common/tarnovex_contract.h"

namespace tgrid {

namespace {

// Size and a checksum of a file, "SIZE HEX"; "" when it cannot be read. Not a
// guard against tampering, only against results replaced after their run.
std::string fingerprint(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return "";
  std::uint64_t h = 0xcbf29ce484222325ULL, size = 0;
  std::vector<char> buf(std::size_t(1) << 20);
  // The last read comes up short and sets the fail bit, yet gcount still tells how many bytes it
  // brought, so they are hashed before the loop ends.
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    const std::size_t n = static_cast<std::size_t>(in.gcount());
    std::size_t i = 0;
    // The buffer's length is a multiple of 8, so single bytes are left over only at the file's
    // end. Words are taken in the machine's own byte order.
    for (; i + 8 <= n; i += 8) {
      std::uint64_t word;
      std::memcpy(&word, buf.data() + i, 8);
      h = (h ^ word) * 0x100000001b3ULL;
      h ^= h >> 29;
    }
    for (; i < n; ++i) h = (h ^ static_cast<unsigned char>(buf[i])) * 0x100000001b3ULL;
    size += n;
  }
  if (in.bad()) return "";
  char text[64];
  std::snprintf(text, sizeof text, "%llu %016llx", static_cast<unsigned long long>(size),
                static_cast<unsigned long long>(h));
  return text;
}

bool read_text(const fs::path& p, std::string& text) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  // Reads this large go past the stream's buffer, a call each.
  text.clear();
  std::vector<char> part(std::size_t(1) << 20);
  // A short last part makes read fail; the gcount test keeps its bytes, and the next read brings
  // none and ends the loop.
  while (in.read(part.data(), static_cast<std::streamsize>(part.size())) || in.gcount() > 0)
    text.append(part.data(), static_cast<std::size_t>(in.gcount()));
  return !in.bad();
}

// The whole text must be a number: "137" gives 137, "1.5" stops at the point and gives nothing, as
// does "". The bounds keep the cast to int exact, and also turn away the extreme value strtol
// returns on overflow.
std::optional<int> whole_number(const std::string& text) {
  char* end = nullptr;
  long v = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || v < -1000000 || v > 1000000) return std::nullopt;
  return static_cast<int>(v);
}

// status.txt: what the run recorded, or a problem with the record itself.
void read_status(const workdir& w, tile_results& r) {
  const fs::path file = w.run_dir(r.tile, r.interval) / "status.txt";
  std::error_code ec;
  // Without a status.txt no problem is added: a tile run by hand is judged by its other files.
  if (!fs::exists(file, ec)) return;
  r.recorded = true;
  keyvalues st;
  try {
    st = read_keyvalues(file);
  } catch (const input_error& e) {
    r.problems.push_back(e.what());
    return;
  }
  r.start_failure = st.get_or("not_started", "");
  // An entry that is not a number leaves the field empty, so a bad exit value is reported below as
  // no exit status.
  if (st.has("exit")) r.exit_status = whole_number(st.get_or("exit", ""));
  if (st.has("signal")) r.signal = whole_number(st.get_or("signal", ""));
  const std::string ref = st.get_or("reference", "");
  r.reference = ref == "whole record" ? "" : ref;
  r.tarnovex = st.get_or("tarnovex", "");
  r.spei = st.get_or("spei", "");
  if (!r.start_failure.empty())
    r.problems.push_back("tarnovex could not be started: " + r.start_failure);
  else if (r.signal)
    r.problems.push_back("tarnovex was killed by signal " + std::to_string(*r.signal));
  else if (!r.exit_status)
    r.problems.push_back(file.string() + " records no exit status");
  else if (*r.exit_status != 0)
    r.problems.push_back("tarnovex exit status " + std::to_string(*r.exit_status));
  // Fingerprints matter only for a run that ended well; a failed one is reported by its cause
  // alone.
  if (!r.problems.empty()) return;
  if (ref.empty()) r.problems.push_back(file.string() + " records no reference period");
  // A key is there only when the file could be read at the time of recording. If that file has
  // gone since, its fingerprint is "" and differs from the record, so it is reported here.
  for (const auto& [key, path] :
       {std::pair<const char*, fs::path>{"table", w.tile_table(r.tile, r.interval)},
        std::pair<const char*, fs::path>{"index", w.tile_index(r.tile, r.interval)}})
    if (st.has(key) && st.get_or(key, "") != fingerprint(path))
      r.problems.push_back(path.string() + " is not the file this run wrote (" + file.string() +
                           " records another); run the tile again");
}

void check_transcript(const workdir& w, tile_results& r) {
  std::string text;
  if (!read_text(w.transcript(r.tile, r.interval), text)) {
    r.problems.push_back("no transcript");
    return;
  }
  // The last count is the one taken, should the text occur more than once.
  const auto at = text.rfind(processed_count_text);
  if (at == std::string::npos) {
    r.problems.push_back("the transcript holds no count of processed cells");
    return;
  }
  r.processed = std::strtol(text.c_str() + at + std::strlen(processed_count_text), nullptr, 10);
  if (r.processed != r.cells)
    r.problems.push_back("the transcript counts " + std::to_string(r.processed) +
                         " cells processed, the manifest " + std::to_string(r.cells));
}

// For a string of blanks alone find_last_not_of gives npos, and npos + 1 wraps to 0, so the result
// is empty.
std::string trimmed(const std::string& s) { return s.substr(0, s.find_last_not_of(' ') + 1); }

void check_table(const workdir& w, const workdir_info& info,
                 const std::vector<const manifest_row*>& cells, tile_results& r) {
  const fs::path table = w.tile_table(r.tile, r.interval);
  std::vector<result_block> blocks;
  try {
    blocks = read_result_table(table, false);
  } catch (const input_error& e) {
    r.problems.push_back(e.what());
    return;
  }
  // Just the shape of each block is kept, without its values; check_index needs the headers after
  // `blocks` is gone.
  for (const auto& b : blocks) r.blocks.push_back({b.header, b.first_year, b.years()});
  std::string why = table_problem(w, info, table, blocks, cells, r.interval);
  if (!why.empty()) r.problems.push_back(why);
}

void check_index(const workdir& w, tile_results& r) {
  const fs::path index = w.tile_index(r.tile, r.interval);
  std::string text;
  if (!read_text(index, text)) {
    r.problems.push_back(index.string() + ": cannot be read");
    return;
  }
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t lf = text.find('\n', start);
    if (lf == std::string::npos) lf = text.size();
    lines.push_back(text.substr(start, lf - start));
    start = lf + 1;
  }
  r.index_lines = lines.empty() ? 0 : static_cast<long>(lines.size()) - 1;
  const fs::path table = w.tile_table(r.tile, r.interval);
  // The empty test must come first: back() and lines[0] need at least one character, and any text
  // that has one yields a line.
  if (text.empty() || text.back() != '\n' || lines[0] != cell_index_heading ||
      r.index_lines != r.cells) {
    r.problems.push_back(index.string() + ": is not the cell index of " +
                         table.filename().string() + " (a heading and " +
                         std::to_string(r.cells) + " lines)");
    return;
  }
  // The blocks' headers were held against the manifest: each line must be one.
  for (std::size_t i = 0; i < r.blocks.size() && i + 1 < lines.size(); ++i)
    if (lines[i + 1] != r.blocks[i].header) {
      r.problems.push_back(index.string() + ": line " + std::to_string(i + 2) +
                           " is not the header line of " + table.filename().string() +
                           "'s block " + std::to_string(i + 1));
      return;
    }
}

}  // namespace

std::string table_problem(const workdir& w, const workdir_info& info, const fs::path& table,
                          const std::vector<result_block>& blocks,
                          const std::vector<const manifest_row*>& cells, int interval) {
  if (!ends_with_line_feed(table)) return table.string() + ": its last line is cut short";
  if (blocks.size() != cells.size())
    return table.string() + " holds " + std::to_string(blocks.size()) + " blocks, the manifest " +
           std::to_string(cells.size()) + " cells";
  // 0 means that the work directory has no one span of years for its cells, and the years are then
  // not compared.
  const int years = info.block_years();
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    bool ok = false;
    // The header is built from the manifest's coordinate texts and compared as a whole string, so
    // even a difference in spacing counts. Coordinates that cannot be used are thrown as an error
    // of the manifest, not returned as a problem of the table.
    const std::string want = result_header(cells[i]->lon, cells[i]->lat, interval, ok);
    if (!ok)
      throw input_error(w.manifest().string() + ": cell " + std::to_string(cells[i]->cell) +
                        ": '" + cells[i]->lon + "' '" + cells[i]->lat +
                        "' are not two coordinates");
    if (blocks[i].header != want)
      return table.string() + ": block " + std::to_string(i + 1) + " is '" +
             trimmed(blocks[i].header) + "', the manifest's cell " +
             std::to_string(cells[i]->cell) + " is at " + cells[i]->lon + " " + cells[i]->lat;
    if (years > 0 && (blocks[i].years() != years || blocks[i].first_year != info.first_year))
      return table.string() + ": block " + std::to_string(i + 1) + " holds " +
             std::to_string(blocks[i].years()) + " years from " +
             std::to_string(blocks[i].first_year) + ", not " + std::to_string(years) + " from " +
             std::to_string(info.first_year);
  }
  return "";
}

void write_tile_record(const workdir& w, int tile, int interval, const tile_record& record) {
  // Call this once the table and index are in their final state, as their fingerprints are taken
  // here. A failed start goes before a signal and a signal before an exit status, so one of the
  // three is written. With none of them known, exit is -1, which read_status reports as a failure.
  keyvalues st;
  if (!record.start_failure.empty())
    st.set("not_started", record.start_failure);
  else if (record.signal)
    st.set("signal", std::to_string(*record.signal));
  else
    st.set("exit", std::to_string(record.exit_status.value_or(-1)));
  // An empty reference is spelled out, because read_status takes an empty value for a missing
  // entry.
  st.set("reference", record.reference.empty() ? "whole record" : record.reference);
  st.set("tarnovex", record.tarnovex.string());
  st.set("spei", record.spei.string());
  for (const auto& [key, path] :
       {std::pair<const char*, fs::path>{"table", w.tile_table(tile, interval)},
        std::pair<const char*, fs::path>{"index", w.tile_index(tile, interval)}}) {
    std::string f = fingerprint(path);
    if (!f.empty()) st.set(key, f);
  }
  write_file_atomic(w.run_dir(tile, interval) / "status.txt", st.text());
}

tile_results check_tile_results(const workdir& w, int tile, int interval) {
  // The two temporaries live until the call has returned, which matters because the check works
  // with pointers into the manifest's rows.
  return check_tile_results(w, read_workdir_info(w), read_manifest(w.manifest()), tile, interval);
}

tile_results check_tile_results(const workdir& w, const workdir_info& info, const manifest& m,
                                int tile, int interval) {
  tile_results r;
  r.tile = tile;
  r.interval = interval;
  // Needs the rows ordered by tile, which read_manifest enforces. equal_range calls the comparison
  // both as (row, tile) and as (tile, row), so the lambda looks at its first argument's type to
  // know which side is the number.
  auto range = std::equal_range(m.rows.begin(), m.rows.end(), tile,
                                [](const auto& a, const auto& b) {
                                  if constexpr (std::is_same_v<std::decay_t<decltype(a)>, int>)
                                    return a < b.tile;
                                  else
                                    return a.tile < b;
                                });
  std::vector<const manifest_row*> cells;
  for (auto it = range.first; it != range.second; ++it) cells.push_back(&*it);
  r.cells = static_cast<long>(cells.size());

  std::error_code ec;
  // Tested before anything is read below these folders, from the top down, so that no link among
  // them is followed.
  for (const fs::path& p : {w.root / "tiles", w.tile_dir(tile), w.run_dir(tile, interval)})
    if (fs::is_symlink(p, ec)) {
      r.problems.push_back(p.string() + " is a symbolic link, not a folder of the work directory");
      return r;
    }
  const bool table = fs::exists(w.tile_table(tile, interval), ec);
  const bool index = fs::exists(w.tile_index(tile, interval), ec);
  r.no_results = !table || !index;
  read_status(w, r);
  // A single result file without status.txt is not "not run": it goes on to the transcript check
  // and is reported as incomplete.
  if (!r.recorded && r.no_results) {
    r.not_run = true;
    r.problems.push_back("not run");
    return r;
  }
  if (!r.problems.empty()) return r;
  check_transcript(w, r);
  if (!r.problems.empty()) return r;
  // Held back until status and transcript have been judged, so that a failed run is reported by
  // its cause rather than by the file it did not leave.
  if (r.no_results) {
    r.problems.push_back("no " +
                         (table ? w.tile_index(tile, interval) : w.tile_table(tile, interval))
                             .string());
    return r;
  }
  check_table(w, info, cells, r);
  if (!r.problems.empty()) return r;
  check_index(w, r);
  return r;
}

std::vector<held_lock> lock_for_reading(const workdir& w, int tiles, int interval,
                                        const std::string& command) {
  // One descriptor per tile is held: let this process have as many as it may.
  struct rlimit files {};
  // The 64 spare descriptors are for everything else the process has open. With 2000 tiles, a soft
  // limit of 1024 and a hard one of 4096, the limit goes up to 4096. A failure to raise it is
  // ignored; a lock that cannot be opened throws later.
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max &&
      files.rlim_cur < static_cast<rlim_t>(tiles) + 64) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  // The caller must keep the returned vector for as long as it reads, since destroying it releases
  // the locks. If a tile is busy, the throw releases those already taken.
  std::vector<held_lock> locks(1);
  if (!take_lock(w.root, false, false, false, locks[0]))
    throw input_error(w.root.string() + ": a tarnovex-grid run is working on this work directory; " +
                      command + " when it has ended");
  for (int t = 1; t <= tiles; ++t) {
    held_lock l;
    std::error_code ec;
    // take_lock answers false both for a missing file and for one held elsewhere, so the missing
    // file is sorted out first.
    if (!fs::exists(w.run_lock(t, interval), ec)) continue;
    if (!take_lock(w.run_lock(t, interval), false, false, false, l))
      throw input_error(w.root.string() + ": tile " + tile_name(t) + " is being run at interval " +
                        std::to_string(interval) + "; " + command + " when it has ended");
    locks.push_back(std::move(l));
  }
  return locks;
}

std::string reference_mismatch(const std::vector<tile_results>& tiles) {
  // The map orders the periods, so the message is the same whatever the order of tiles:
  // "1961:1990: tiles 0001, 0002; whole record: tile 0003".
  std::map<std::string, std::vector<int>> by_period;
  for (const auto& t : tiles) by_period[t.reference_label()].push_back(t.tile);
  if (by_period.size() < 2) return "";
  std::string msg = "the tiles were fitted on differing reference periods (";
  bool first = true;
  for (const auto& [period, list] : by_period) {
    msg += (first ? "" : "; ") + period + ": tile" + (list.size() > 1 ? "s " : " ") +
           tile_list(list);
    first = false;
  }
  return msg + ")";
}

void refuse_links(const workdir& w, int tile) {
  // The run folder itself is not tested, as fresh_run_folder removes a link standing in its place.
  for (const fs::path& p : {w.root / "tiles", w.tile_dir(tile)}) {
    std::error_code ec;
    if (fs::is_symlink(p, ec))
      throw input_error(p.string() +
                        " is a symbolic link; a work directory's folders must be its own "
                        "(replace it by the folder itself)");
  }
}

fs::path fresh_run_folder(const workdir& w, int tile, int interval) {
  const fs::path dir = w.run_dir(tile, interval);
  std::error_code ec;
  // remove_all takes a link itself away, never what it points to.
  fs::remove_all(dir, ec);
  if (ec) throw input_error(dir.string() + ": cannot remove the earlier run: " + ec.message());
  // Makes one level only: the tile's folder must exist already.
  fs::create_directory(dir, ec);
  if (ec) throw input_error(dir.string() + ": cannot create: " + ec.message());
  return dir;
}

}  // namespace tgrid
