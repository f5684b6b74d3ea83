// tarnovex-grid merge: the tiles' result tables and cell indexes joined, in
// tile order, into the files one run over every cell would have written.
#include "merge/merge.h"

#include <unistd.h>

#include <fstream>
#include <iostream>
#include <vector>

#include "commands.h"
#include "common/errors.h"
#include "common/tile_check.h"
#include "common/text.h"

namespace tgrid::merge {

namespace {

// Joins one interval's tile tables and cell indexes into a single pair of files. Options parsed
// from the command line go to merge_tiles, which checks every tile first, gathers all refusals
// into one message, and creates its outputs only when there is none. It then copies the tiles by
// ascending number into both outputs and commits the two together. The locks are taken before the
// checks and held in a local through the copying.
void append_file(const fs::path& from, std::ostream& to, bool skip_first_line) {
  std::ifstream in(from, std::ios::binary);
  if (!in) throw input_error(from.string() + ": cannot open");
  if (skip_first_line) {
    std::string heading;
    std::getline(in, heading);
  }
  std::vector<char> buf(1 << 20);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // The last block is usually short: 1.5 MiB arrives as 1048576 and then 524288 bytes. That
    // short read also sets the fail bit, so gcount() decides what is written and the loop then
    // ends.
    to.write(buf.data(), in.gcount());
  }
  // Reaching the end sets the eof and fail bits too; only the bad bit marks a real read error.
  if (in.bad()) throw input_error(from.string() + ": read failed");
}

// The refusal of every tile that cannot be merged, or "" when all can.
std::string refusal(const workdir& dir, int interval, const std::vector<tile_results>& checked) {
  std::vector<int> missing;
  std::vector<std::string> wrong;
  for (const auto& r : checked) {
    // A tile never run, or run whose tarnovex ended well without results.
    const bool absent = r.not_run || (r.no_results && r.problems.size() == 1 &&
                                      r.exit_status == 0 && r.start_failure.empty());
    if (absent)
      missing.push_back(r.tile);
    else if (!r.good())
      wrong.push_back("tile " + tile_name(r.tile) + ": " + r.problems.front());
  }
  if (missing.empty() && wrong.empty()) {
    // Reference periods are compared only once every tile has usable results, so a mismatch is
    // reported alone.
    std::string mixed = reference_mismatch(checked);
    if (mixed.empty()) return "";
    return dir.root.string() + ": cannot merge interval " + std::to_string(interval) + ": " +
           mixed + "; run them again with one --reference";
  }
  std::string msg = dir.root.string() + ": cannot merge interval " + std::to_string(interval);
  if (!missing.empty())
    msg += ": tile" + std::string(missing.size() > 1 ? "s " : " ") + tile_list(missing) +
           (missing.size() > 1 ? " have" : " has") + " no results for interval " +
           std::to_string(interval) + " (run them with 'tarnovex-grid run " +
           shell_word(dir.root.string()) + " --interval " + std::to_string(interval) + "')";
  // The wrong tiles follow ": " when they come first after the interval, and "; " when a clause on
  // missing tiles stands before them.
  msg += capped_list(wrong, "; ", "tiles with wrong results", missing.empty() ? ": " : "; ");
  return msg;
}

}  // namespace

// Throws usage_error for a wrong count of directories or a missing interval, which main answers
// with the usage line and status 2, before any work directory is opened.
merge_options merge_options_from(const parsed_args& args) {
  if (args.positional.size() != 1)
    throw usage_error(args.positional.empty() ? "no work directory given"
                                              : "one work directory only");
  if (!args.get("interval")) throw usage_error("--interval is required");
  merge_options o;
  o.workdir = args.positional[0];
  o.interval = static_cast<int>(parse_long("interval", *args.get("interval"), 1, 99));
  return o;
}

// An empty progress function is allowed; otherwise it is called after each tile, numbered from 1,
// in a "checking" pass and then a "merging" pass. The cell count returned is the number of
// manifest rows, not a count of what was copied.
merge_summary merge_tiles(const merge_options& options,
                          const std::function<void(const char*, int, int)>& progress) {
  const int interval = options.interval;
  const workdir dir = open_workdir(options.workdir);
  const workdir_info info = read_workdir_info(dir);
  const manifest m = read_manifest(dir.manifest());
  if (m.rows.empty()) throw input_error(dir.manifest().string() + ": holds no cell");
  const auto locks = lock_for_reading(dir, m.tiles(), interval, "merge");

  std::vector<tile_results> checked;
  for (int tile = 1; tile <= m.tiles(); ++tile) {
    checked.push_back(check_tile_results(dir, info, m, tile, interval));
    if (progress) progress("checking", tile, m.tiles());
  }
  // Thrown before either output is created, and only after all tiles are checked, so one message
  // can name every tile at fault.
  if (std::string why = refusal(dir, interval, checked); !why.empty()) throw input_error(why);

  atomic_file table(dir.merged_table(interval));
  atomic_file index(dir.merged_index(interval));
  // Written once here because the loop drops the first line of each tile's index; three tiles thus
  // give one heading, not three. The tables are copied whole.
  index.stream() << cell_index_heading << '\n';
  for (int tile = 1; tile <= m.tiles(); ++tile) {
    append_file(dir.tile_table(tile, interval), table.stream(), false);
    append_file(dir.tile_index(tile, interval), index.stream(), true);
    if (progress) progress("merging", tile, m.tiles());
  }
  // Reached only when every tile has been copied; an exception before this leaves both outputs
  // uncommitted.
  commit_together(table, index);
  return {static_cast<long>(m.rows.size()), m.tiles(), dir.merged_table(interval),
          dir.merged_index(interval)};
}

namespace {

int merge_main(const parsed_args& args) {
  const merge_options options = merge_options_from(args);
  // Progress goes to standard error, so that is the stream tested; when it is not a terminal the
  // function stays empty and no carriage returns end up in a log.
  const bool tty = ::isatty(2) == 1;
  std::function<void(const char*, int, int)> progress;
  if (tty)
    progress = [](const char* what, int tile, int tiles) {
      // Each call overwrites the line before it. Tile numbers only rise within a pass, so the text
      // never gets shorter and leaves no remains; after the last tile the line is erased, ready
      // for the next pass or the summary.
      std::cerr << "\r" << what << " tile " << tile << " of " << tiles
                << (tile == tiles ? "\r\033[K" : "") << std::flush;
    };
  const merge_summary s = merge_tiles(options, progress);
  std::cerr << "tarnovex-grid merge: " << s.cells << " cells of " << s.tiles
            << (s.tiles == 1 ? " tile" : " tiles") << " in " << s.table.string() << " and "
            << s.index.string() << "\n";
  return 0;
}

}  // namespace

}  // namespace tgrid::merge

namespace tgrid {

// The name given here is what main matches against the first argument and puts before error
// messages. The range 1 to 99 in the option's text repeats the bounds in merge_options_from, so
// the two must change together.
command merge_command() {
  return {"merge",
          "the tiles' result tables joined into one .TSF and one .yx",
          "tarnovex-grid merge WORKDIR --interval K",
          "Joins the result tables (tiles/NNNN/speiKK/SPEIgrid__K.TSF) and cell indexes\n"
          "(SPEIgrid__K.yx) of every tile, in tile order, into WORKDIR/SPEIgrid__K.TSF\n"
          "and WORKDIR/SPEIgrid__K.yx: byte for byte what one tarnovex run over all the\n"
          "cells would have written, with one heading line in the cell index.\n"
          "\n"
          "It takes the tiles that run calls done, and refuses, naming the tiles, when a\n"
          "tile has no results for the interval, its status.txt records a failed run, its\n"
          "table or cell index does not hold the manifest's cells (each block's header\n"
          "line and years) or the tiles were fitted on differing reference periods; a\n"
          "run of 'tarnovex-grid run' mends every tile it refuses. Nothing is written\n"
          "then; the merged files are written under temporary names and renamed.\n",
          {opt("interval", "K", "the SPEI interval in months (1 to 99) whose results to merge")},
          merge::merge_main};
}

}  // namespace tgrid
