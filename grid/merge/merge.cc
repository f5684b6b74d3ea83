// tarnovex-grid merge: the tiles' result tables and cell indexes joined, in
// tile order, into the files one run over every cell would have written.
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "commands.h"
#include "common/errors.h"
#include "common/result_table.h"
#include "common/workdir.h"

namespace tgrid {
namespace {

// The cell index's first line, as tarnovex writes it.
constexpr const char* index_heading = " #Lon.\tLat\tVar\tRFMT";

bool read_lines(const fs::path& file, std::vector<std::string>& lines, bool& last_lf) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return false;
  last_lf = text.empty() || text.back() == '\n';
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t lf = text.find('\n', start);
    if (lf == std::string::npos) lf = text.size();
    lines.push_back(text.substr(start, lf - start));
    start = lf + 1;
  }
  return true;
}

// Why one tile's results cannot be merged, or "" when they can.
std::string check_tile(const workdir& dir, const manifest& m, std::size_t& row, int tile,
                       int interval, bool& missing) {
  const fs::path table = dir.tile_table(tile, interval);
  const fs::path index = dir.tile_index(tile, interval);
  std::vector<const manifest_row*> cells;
  for (; row < m.rows.size() && m.rows[row].tile == tile; ++row) cells.push_back(&m.rows[row]);
  std::error_code ec;
  if (!fs::exists(table, ec) || !fs::exists(index, ec)) {
    missing = true;
    return "";
  }
  std::vector<result_block> blocks;
  try {
    blocks = read_result_table(table);
  } catch (const input_error& e) {
    return e.what();
  }
  if (!ends_with_line_feed(table)) return table.string() + ": its last line is cut short";
  if (blocks.size() != cells.size())
    return table.string() + " holds " + std::to_string(blocks.size()) +
           " blocks, the manifest " + std::to_string(cells.size()) + " cells";
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    bool ok = false;
    const std::string want = result_header(cells[i]->lon, cells[i]->lat, interval, ok);
    if (!ok)
      throw input_error(dir.manifest().string() + ": cell " + std::to_string(cells[i]->cell) +
                        ": '" + cells[i]->lon + "' '" + cells[i]->lat +
                        "' are not two coordinates");
    if (blocks[i].header != want)
      return table.string() + ": block " + std::to_string(i + 1) + " is '" +
             blocks[i].header.substr(0, blocks[i].header.find_last_not_of(' ') + 1) +
             "', the manifest's cell " + std::to_string(cells[i]->cell) + " is at " +
             cells[i]->lon + " " + cells[i]->lat;
  }
  std::vector<std::string> yx;
  bool last_lf = true;
  if (!read_lines(index, yx, last_lf)) return index.string() + ": cannot be read";
  if (!last_lf || yx.empty() || yx[0] != index_heading || yx.size() != blocks.size() + 1)
    return index.string() + ": is not the cell index of " + table.filename().string();
  for (std::size_t i = 0; i < blocks.size(); ++i)
    if (yx[i + 1] != blocks[i].header)
      return index.string() + ": line " + std::to_string(i + 2) + " is not the header line of " +
             table.filename().string() + "'s block " + std::to_string(i + 1);
  return "";
}

void append_file(const fs::path& from, std::ofstream& to, bool skip_first_line) {
  std::ifstream in(from, std::ios::binary);
  if (!in) throw input_error(from.string() + ": cannot open");
  if (skip_first_line) {
    std::string heading;
    std::getline(in, heading);
  }
  std::vector<char> buf(1 << 20);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    to.write(buf.data(), in.gcount());
  }
  if (in.bad()) throw input_error(from.string() + ": read failed");
}

int merge_run(const parsed_args& args) {
  if (args.positional.size() != 1)
    throw usage_error(args.positional.empty() ? "no work directory given"
                                              : "one work directory only");
  if (!args.get("interval")) throw usage_error("--interval is required");
  const int interval = static_cast<int>(parse_long("interval", *args.get("interval"), 1, 99));
  const workdir dir = open_workdir(args.positional[0]);
  const manifest m = read_manifest(dir.manifest());
  if (m.rows.empty()) throw input_error(dir.manifest().string() + ": holds no cell");

  const bool progress = ::isatty(2) == 1;
  std::vector<int> missing;
  std::vector<std::string> wrong;
  std::size_t row = 0;
  for (int tile = 1; tile <= m.tiles(); ++tile) {
    bool absent = false;
    std::string why = check_tile(dir, m, row, tile, interval, absent);
    if (absent) missing.push_back(tile);
    else if (!why.empty()) wrong.push_back("tile " + tile_name(tile) + ": " + why);
    if (progress) std::cerr << "\rchecking tile " << tile << " of " << m.tiles() << std::flush;
  }
  if (progress) std::cerr << "\r\033[K";
  if (!missing.empty() || !wrong.empty()) {
    std::string msg = dir.root.string() + ": cannot merge interval " + std::to_string(interval);
    if (!missing.empty())
      msg += ": tile" + std::string(missing.size() > 1 ? "s " : " ") + tile_list(missing) +
             (missing.size() > 1 ? " have" : " has") + " no results for interval " +
             std::to_string(interval) + " (run them with 'tarnovex-grid run " +
             dir.root.string() + " --interval " + std::to_string(interval) + "')";
    for (std::size_t i = 0; i < wrong.size() && i < 10; ++i) msg += "; " + wrong[i];
    if (wrong.size() > 10)
      msg += "; and " + std::to_string(wrong.size() - 10) + " more tiles with wrong results";
    throw input_error(msg);
  }

  atomic_file table(dir.merged_table(interval));
  atomic_file index(dir.merged_index(interval));
  index.stream() << index_heading << '\n';
  for (int tile = 1; tile <= m.tiles(); ++tile) {
    append_file(dir.tile_table(tile, interval), table.stream(), false);
    append_file(dir.tile_index(tile, interval), index.stream(), true);
    if (progress) std::cerr << "\rmerging tile " << tile << " of " << m.tiles() << std::flush;
  }
  if (progress) std::cerr << "\r\033[K";
  table.commit();
  index.commit();
  std::cerr << "tarnovex-grid merge: " << m.rows.size() << " cells of " << m.tiles()
            << (m.tiles() == 1 ? " tile" : " tiles") << " in "
            << dir.merged_table(interval).string() << " and "
            << dir.merged_index(interval).string() << "\n";
  return 0;
}

}  // namespace

command merge_command() {
  return {"merge",
          "the tiles' result tables joined into one .TSF and one .yx",
          "tarnovex-grid merge WORKDIR --interval K",
          "Joins the result tables (tiles/NNNN/speiKK/SPEIgrid__K.TSF) and cell indexes\n"
          "(SPEIgrid__K.yx) of every tile, in tile order, into WORKDIR/SPEIgrid__K.TSF\n"
          "and WORKDIR/SPEIgrid__K.yx: byte for byte what one tarnovex run over all the\n"
          "cells would have written, with one heading line in the cell index.\n"
          "\n"
          "It refuses, naming the tiles, when a tile has no results for the interval,\n"
          "when a table holds another number of blocks than the manifest gives the tile,\n"
          "or when a block's header line is not that of the manifest's cell. Nothing is\n"
          "written then; the merged files are written under temporary names and renamed.\n"
          "\n"
          "Options:\n"
          "  --interval K    the SPEI interval in months (1 to 99) whose results to merge\n",
          {{"interval", 0, true}},
          merge_run};
}

}  // namespace tgrid
