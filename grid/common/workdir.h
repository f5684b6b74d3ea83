#pragma once
// The work directory shared by every subcommand; doc/workdir.md describes it
// for people and scripts. import and split build it under a temporary sibling
// name and rename it into place, so a directory with a manifest is complete.
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "common/tarnovex_contract.h"

namespace tgrid {

namespace fs = std::filesystem;

inline constexpr const char* program_version = "tarnovex-grid 1.0";
inline constexpr const char* workdir_format = "tarnovex-grid work directory 1";
inline constexpr int max_cells_per_tile = tarnovex_max_cells;

std::string tile_name(int tile);              // 1 -> "0001"
// Tiles for a message: "0002, 0005" and, past ten, "... and N more".
std::string tile_list(const std::vector<int>& tiles);
std::string interval_tag(int interval);       // 3 -> "03", 12 -> "12"

struct workdir {
  fs::path root;

  fs::path info() const { return root / "workdir.txt"; }
  fs::path manifest() const { return root / "manifest.tsv"; }
  fs::path geometry() const { return root / "geometry.txt"; }
  fs::path readme() const { return root / "README.txt"; }
  fs::path tile_dir(int tile) const { return root / "tiles" / tile_name(tile); }
  fs::path tile_tmp(int tile) const { return tile_dir(tile) / "tmp.txt"; }
  fs::path tile_pre(int tile) const { return tile_dir(tile) / "pre.txt"; }
  // Where tarnovex runs for one tile and interval: tiles/0001/spei03/
  fs::path run_dir(int tile, int interval) const {
    return tile_dir(tile) / ("spei" + interval_tag(interval));
  }
  fs::path transcript(int tile, int interval) const {
    return run_dir(tile, interval) / "transcript.txt";
  }
  fs::path tile_table(int tile, int interval) const {
    return run_dir(tile, interval) / result_table_name(interval);
  }
  fs::path tile_index(int tile, int interval) const {
    return run_dir(tile, interval) / cell_index_name(interval);
  }
  // The lock a tile's run at one interval holds: tiles/0001/spei03.lock
  fs::path run_lock(int tile, int interval) const {
    return tile_dir(tile) / ("spei" + interval_tag(interval) + ".lock");
  }
  // What run records of one interval (reference period, programs used).
  fs::path run_info(int interval) const { return root / ("run" + interval_tag(interval) + ".txt"); }
  fs::path joblog(int interval) const { return root / ("joblog" + interval_tag(interval) + ".txt"); }
  fs::path merged_table(int interval) const { return root / result_table_name(interval); }
  fs::path merged_index(int interval) const { return root / cell_index_name(interval); }
  fs::path default_export(int interval) const {
    return root / ("spei" + interval_tag(interval) + ".nc");
  }
};

// "key = value" lines in their order; '#' starts a comment line.
struct keyvalues {
  std::vector<std::pair<std::string, std::string>> entries;

  void set(const std::string& key, const std::string& value);
  bool has(const std::string& key) const;
  // input_error naming `file` when the key is missing.
  std::string get(const std::string& key, const fs::path& file) const;
  std::string get_or(const std::string& key, const std::string& fallback) const;
  std::string text() const;
};
keyvalues read_keyvalues(const fs::path& file);  // input_error when unreadable or malformed

// A year of workdir.txt (or of a record beside it): a whole number from 1 to
// 9999 and nothing else; input_error naming the file and key otherwise.
int parse_year_value(const std::string& text, const fs::path& file, const std::string& key);

// workdir.txt, its keys typed. The keys that only one command reads stay in
// `entries` as they stand.
struct workdir_info {
  std::string format, kind;  // kind: "grid", "stations" or "text"
  long cells = 0, tiles = 0, cells_per_tile = 0;
  int first_year = 0, last_year = 0;  // 0 when absent
  std::string tmp_format, pre_format;
  keyvalues entries;

  // The years of every result block: the tile grids' years for import's
  // work directories, 0 (any) for split's, whose cells may start apart.
  int block_years() const;
};
// input_error naming workdir.txt when a key that is there is malformed.
workdir_info read_workdir_info(const workdir& w);

// One cell of the work directory, in source order: its tile, its number in
// the source's cell order (1-based), the coordinates exactly as written in
// the tile grids' header lines, and where it sits in the source.
struct manifest_row {
  int tile = 0;
  long cell = 0;
  std::string lon, lat;
  std::vector<long> index;
};

struct manifest {
  // Names of the index columns: {"lat_index", "lon_index"} for a grid
  // (0-based), {"station"} for a station collection (0-based), {"tmp_cell",
  // "pre_cell"} for split text grids (1-based, storage order).
  std::vector<std::string> index_names;
  std::vector<manifest_row> rows;

  int tiles() const { return rows.empty() ? 0 : rows.back().tile; }
  long cells_in_tile(int tile) const;
  std::string text() const;
};
manifest read_manifest(const fs::path& file);  // input_error naming the file and line

// Removes what a killed step left beside `final_name`: NAME + marker + PID
// (".tmp-", ".partial-") of a process no longer alive on this machine.
void remove_stale_temporaries(const fs::path& final_name, const std::string& marker);

// A file written under a temporary name beside its final one and renamed
// into place by commit(); removed if never committed. What a killed writer
// of the same file left is removed first.
class atomic_file {
 public:
  explicit atomic_file(fs::path final_name);
  ~atomic_file();
  atomic_file(const atomic_file&) = delete;
  atomic_file& operator=(const atomic_file&) = delete;

  std::ofstream& stream() { return out_; }
  const fs::path& temp_name() const { return temp_; }
  // Flushes and closes the temporary file: input_error naming the file and
  // the cause ("No space left on device") when a write failed.
  void finish();
  void commit();  // finish(), then the rename into place

 private:
  friend void commit_together(atomic_file& a, atomic_file& b);
  fs::path final_, temp_;
  std::ofstream out_;
  bool done_ = false, finished_ = false;
};

// Both files into place, or neither (b's earlier file comes back when a's
// rename fails).
void commit_together(atomic_file& a, atomic_file& b);

// Why writing `file` failed: strerror(err), "No space left on device" when its
// file system is full, "write failed" when nothing more is known.
std::string write_failure(const fs::path& file, int err);

void write_file_atomic(const fs::path& file, const std::string& content);

// A work directory being built: a sibling "NAME.partial-PID" that commit()
// renames to NAME; removed with everything in it if never committed. Refuses
// (input_error) a NAME that exists, unless it is an empty directory.
class workdir_builder {
 public:
  explicit workdir_builder(fs::path final_root);
  ~workdir_builder();
  workdir_builder(const workdir_builder&) = delete;
  workdir_builder& operator=(const workdir_builder&) = delete;

  workdir dir() const { return workdir{temp_}; }
  void commit();

 private:
  fs::path final_, temp_;
  bool done_ = false;
};

// An flock(2) held until destroyed.
class held_lock {
 public:
  held_lock() = default;
  explicit held_lock(int fd) : fd_(fd) {}
  ~held_lock();
  held_lock(held_lock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  held_lock& operator=(held_lock&& o) noexcept;
  held_lock(const held_lock&) = delete;
  held_lock& operator=(const held_lock&) = delete;

 private:
  int fd_ = -1;
};

// Locks `file` (a folder, or a lock file made when `create`): true when taken,
// false when another process holds it and `wait` is false, or when the file
// is absent and not `create`. input_error naming the file and errno for any
// other failure.
bool take_lock(const fs::path& file, bool exclusive, bool wait, bool create, held_lock& out);

// Opens an existing, complete work directory: input_error when it has no
// manifest or info file.
workdir open_workdir(const fs::path& root);

}  // namespace tgrid
