// tarnovex-grid split: casewise text grids of any size cut into tiles of
// whole cells that tarnovex runs one at a time, in the order one large run
// would take the cells.
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <unordered_map>
#include <vector>

#include "commands.h"
#include "common/errors.h"
#include "common/workdir.h"
#include "records/format.h"
#include "records/listio.h"
#include "records/unit.h"
#include "common/text.h"

#include "split/split.h"

namespace tgrid::split {
namespace {

// A row is a year and twelve monthly values. This format skips one column, reads the year from
// four and each value from six, 77 columns in all; the GPCC one takes 5 + 12 * 9 = 113.
constexpr const char* cru_uea_format = "(1x,i4,12f6.1)";
constexpr const char* gpcc_format = "(i5,12f9.2)";
// tarnovex's room per cell in yearly rows.
constexpr std::int32_t max_months = 12 * tarnovex_max_years;

// text drives the reading here, while label is what goes into workdir.txt for the later runs.
struct row_format {
  std::string text;   // what tarnovex reads the rows with
  std::string label;  // "CRU-UEA", or the text that run types at "Other?"
};

// Known names come first, and the CRU-UEA format typed out in full gets the same label as its
// name. GPCC is a name only for precipitation (pre); for temperature it falls through and is
// checked as a format text.
row_format parse_format(const std::string& option, const std::string& given, bool pre) {
  row_format f;
  if (given == "CRU-UEA" || given == cru_uea_format) return {cru_uea_format, "CRU-UEA"};
  if (pre && given == "GPCC") return {gpcc_format, gpcc_format};
  if (given.find_first_not_of(' ') == std::string::npos)
    throw usage_error("--" + option + " is blank");
  if (given.size() > tarnovex_format_width())
    throw usage_error("--" + option + " '" + given + "' is longer than the " +
                      std::to_string(tarnovex_format_width()) + " characters tarnovex reads of a format");
  // Compiled only to find errors early; the result is dropped, and read_cells compiles the text
  // again.
  format compiled;
  if (int code = trans_format(given, compiled))
    throw usage_error("--" + option + " '" + given + "': " + code_message(code));
  return {given, given};
}

// One cell of a source file: its header line and the rows below it. The values themselves are not
// kept, only where the lines lie, because tiles are made by copying bytes.
struct cell {
  float lon = 0, lat = 0;
  // Has a meaning only when months is above 0; a header line without rows leaves it at 0.
  std::int32_t first_year = 0;
  std::int32_t months = 0;
  // Its lines in the source: records [first, end), the top header lines not counted.
  std::uint64_t first = 0, end = 0;
  // The same as byte offsets, filled once the whole file is read.
  std::uint64_t from = 0, to = 0;
};

// One source grid. read_cells fills cells, and find_cell_bytes then sets their byte ranges, size
// and ends_with_lf, which copy_cells relies on.
struct grid_file {
  fs::path path;
  const char* what;  // "temperature" or "precipitation"
  row_format fmt;
  long header_lines = 0;
  std::vector<cell> cells;
  std::uint64_t size = 0;
  bool ends_with_lf = true;
};

bool on_terminal() { return ::isatty(2) == 1; }

std::string counted(long n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string coordinate(float x) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, x);
  return std::string(buf, r.ptr);
}

// Only codes from 10000 up are reported with a line number and the hint about header lines; other
// endings are reported as a failure of the reading itself. The line number counts from the top of
// the file, skipped lines included.
[[noreturn]] void record_failure(const grid_file& g, const run_end& e, std::uint64_t line) {
  if (!e.fatal || e.code < 10000)
    throw input_error(g.path.string() + ": cannot be read: " +
                      (e.fatal ? code_message(e.code) : std::string("the read ended")));
  throw input_error(g.path.string() + ": line " + std::to_string(line) + ": " +
                    code_message(e.code) + " (a cell's header line must be two numbers)");
}

bool all_blank(std::string_view s) { return s.find_first_not_of(" \t") == std::string_view::npos; }

// A list read without items takes one line whatever it holds, so header lines need not be numbers.
// A file that ends first is an error and not an empty grid.
void skip_header_lines(input_unit& in, const grid_file& g) {
  for (long i = 0; i < g.header_lines; ++i) {
    outcome o;
    try {
      o = listread(in, {}, exits::end);
    } catch (const run_end& e) {
      throw input_error(g.path.string() + ": cannot read: " + code_message(e.code));
    }
    if (o == outcome::end)
      throw input_error(g.path.string() + ": has fewer lines than the " +
                        std::to_string(g.header_lines) + " header lines to skip");
  }
}

void find_cell_bytes(grid_file& g, std::uint64_t top, std::uint64_t records);

// The cells as tarnovex's grid reader finds them: a header line read free
// form, then rows until the first line the row format rejects.
void read_cells(grid_file& g) {
  input_unit in(21);
  try {
    in.open(g.path.string());
  } catch (const run_end& e) {
    throw input_error(g.path.string() + ": cannot open: " + code_message(e.code));
  }
  skip_header_lines(in, g);
  // Lines skipped at the top. Cells count their records from here, and find_cell_bytes adds top
  // again to get lines of the file.
  const std::uint64_t top = in.records_taken();
  format rowfmt;
  // The return code is not looked at because parse_format has either supplied this text itself or
  // compiled it without an error.
  trans_format(g.fmt.text, rowfmt);
  std::int32_t year = 0;
  float row[12] = {};
  // The reads store into year and row through these items. Only year is used afterwards; the
  // twelve values are read to find out whether the line fits the format.
  const target row_items[] = {year,   row[0], row[1], row[2], row[3],  row[4], row[5],
                              row[6], row[7], row[8], row[9], row[10], row[11]};
  float lon = 0, lat = 0;
  const target header_items[] = {lon, lat};
  const bool progress = on_terminal();
  try {
    for (;;) {
      // A null value in a Fortran list read leaves its variable unchanged, so without the reset a
      // cell could take over the previous cell's coordinates.
      lon = lat = 0;
      cell c;
      // Taken before the header is read, so blank lines that the read passes over on the way count
      // as part of this cell.
      c.first = in.records_taken() - top;
      if (listread(in, header_items, exits::end) == outcome::end) break;
      c.lon = lon;
      c.lat = lat;
      for (;;) {
        std::string_view rec;
        // Looks at the line before the formatted read so that end of file and blank lines can be
        // told apart from a row.
        int code = in.next_record(rec);
        if (code == err_eof) break;
        if (code != 0) ioreport(code, stmt_kind::read, in.number());
        // In Fortran formatted input blank numeric fields read as zero, so a blank line could pass
        // as a row and add a year. It is skipped but stays inside the cell's byte range.
        if (all_blank(rec)) continue;
        // The line was taken only to look at it; stepping back lets fmtread read it as a row.
        in.backspace();
        // A line that does not fit the row format is not an error but the end of the cell; it is
        // tried next as a header line.
        if (fmtread(in, rowfmt, row_items, exits::error) != outcome::ok) break;
        // Tested before the row is added, so a cell with exactly the largest number of rows is
        // accepted and the next row is refused.
        if (c.months >= max_months)
          throw input_error(g.path.string() + ": line " + std::to_string(in.records_taken()) +
                            ": the cell at " + coordinate(c.lon) + " " + coordinate(c.lat) +
                            " has more than " + std::to_string(max_months / 12) +
                            " yearly rows, more than tarnovex takes");
        // Only the first row's year is kept; later rows just add twelve months. Thirty rows from
        // 1961 give first_year 1961 and months 360.
        if (c.months == 0) c.first_year = year;
        c.months += 12;
      }
      // Both ways out of the loop have gone one step too far, onto the rejected line or the end of
      // the file. Stepping back ends the cell before that point and lets the next header read
      // start there.
      in.backspace();
      c.end = in.records_taken() - top;
      g.cells.push_back(c);
      if (progress && g.cells.size() % 5000 == 0)
        std::cerr << "\rreading " << g.path.string() << ": " << g.cells.size() << " cells"
                  << std::flush;
    }
  } catch (const run_end& e) {
    record_failure(g, e, in.records_taken());
  }
  // The first progress text appears at 5000 cells, so below that there is no line to clear.
  if (progress && g.cells.size() >= 5000) std::cerr << "\r\033[K";
  const std::uint64_t records = in.records_taken() - top;
  in.close();
  find_cell_bytes(g, top, records);
}

// Records are the file's LF-ended lines: count them to find each cell's bytes.
void find_cell_bytes(grid_file& g, std::uint64_t top, std::uint64_t records) {
  std::ifstream f(g.path, std::ios::binary);
  if (!f) throw input_error(g.path.string() + ": cannot open");
  std::vector<char> buf(1 << 20);
  std::uint64_t offset = 0, line = 0;
  std::vector<std::uint64_t*> marks;  // in file order: every cell's first and end record
  marks.reserve(g.cells.size() * 2);
  // Each cell starts where the one before it ended, so the marks never decrease and one forward
  // pass with a single index settles them all.
  for (auto& c : g.cells) {
    // For now these are line numbers counted from 0 at the top of the file. With top 2, a cell of
    // records 0 to 31 gets from 2 and to 33, which the pass below turns into the offsets where
    // those lines start.
    c.from = c.first + top;
    c.to = c.end + top;
    marks.push_back(&c.from);
    marks.push_back(&c.to);
  }
  std::size_t next = 0;
  // A loop and not a single test, because one cell's end and the next cell's start are marks on
  // the same line.
  auto settle_marks = [&] {
    while (next < marks.size() && *marks[next] == line) *marks[next++] = offset;
  };
  // Offsets are written over the record numbers in place; a mark is settled
  // when its record starts, so later marks still hold record numbers.
  settle_marks();
  // Starts as a line feed so that an empty file is not counted as having an unfinished last line.
  char last = '\n';
  std::uint64_t base = 0;
  while (f) {
    f.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // The last block is usually shorter than the buffer and sets the stream's fail state, so the
    // count of bytes read decides how much is scanned.
    const std::size_t n = static_cast<std::size_t>(f.gcount());
    const char* p = buf.data();
    const char* stop = p + n;
    while (const char* lf = static_cast<const char*>(std::memchr(p, '\n', stop - p))) {
      // The next line starts one byte after the line feed: with base 0 and the feed at index 9,
      // offset becomes 10. base holds the bytes of earlier blocks, so lines may cross from one
      // block to the next.
      offset = base + static_cast<std::uint64_t>(lf - buf.data()) + 1;
      ++line;
      settle_marks();
      p = lf + 1;
    }
    base += n;
    // After the last block this is the file's size, which is what the steps after the loop use.
    offset = base;
    if (n > 0) last = buf[n - 1];
  }
  if (f.bad()) throw input_error(g.path.string() + ": read failed");
  g.size = offset;
  g.ends_with_lf = last == '\n';
  if (!g.ends_with_lf) ++line;  // the last line without its LF
  // Marks still open lie at the end of the file, as happens when the last line has no line feed.
  for (; next < marks.size(); ++next) *marks[next] = offset;
  // The line count of this second pass must equal the records taken by the first. If it does not,
  // the offsets belong to other lines than the cells that were found.
  if (line != records + top)
    throw input_error(g.path.string() + ": changed while it was read");
}

// Puts the bits of lat in the upper half and those of lon in the lower, so equal keys mean exactly
// equal coordinates with no tolerance. Callers leave out NaN, which would equal itself here.
std::uint64_t key(float lon, float lat) {
  if (lon == 0.0f) lon = 0.0f;  // -0.0 matches 0.0
  if (lat == 0.0f) lat = 0.0f;
  return (std::uint64_t{std::bit_cast<std::uint32_t>(lat)} << 32) |
         std::bit_cast<std::uint32_t>(lon);
}

struct pair_run {
  std::size_t t, p;  // 0-based cells of the two files
};

// A temperature cell with the precipitation cells it runs with, in storage order.
struct tmp_entry {
  std::size_t t;
  std::vector<std::size_t> partners;
};

// Copies the bytes of the chosen cells in the order of which, without parsing or reformatting. The
// byte ranges must have been set by find_cell_bytes. The target goes through atomic_file and is
// committed only after the last cell.
void copy_cells(const grid_file& g, const std::vector<std::size_t>& which, const fs::path& to) {
  std::ifstream in(g.path, std::ios::binary);
  if (!in) throw input_error(g.path.string() + ": cannot open");
  atomic_file out(to);
  std::vector<char> buf(1 << 16);
  for (std::size_t i : which) {
    const cell& c = g.cells[i];
    in.seekg(static_cast<std::streamoff>(c.from));
    std::uint64_t left = c.to - c.from;
    while (left > 0) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
      in.read(buf.data(), static_cast<std::streamsize>(n));
      // Every range lay inside the file when it was measured, so a short read means that the file
      // has changed since.
      if (static_cast<std::size_t>(in.gcount()) != n)
        throw input_error(g.path.string() + ": changed while it was read");
      out.stream().write(buf.data(), static_cast<std::streamsize>(n));
      left -= n;
    }
    // The source's last line may lack its line feed; adding it keeps whatever follows in the tile
    // from joining that line.
    if (c.to == g.size && !g.ends_with_lf && c.to > c.from) out.stream().put('\n');
  }
  out.commit();
}

// Names the manifest's columns and the tile files, so it has to be kept in step with write_tiles.
const char* readme_text =
    "This is a tarnovex-grid work directory made by 'tarnovex-grid split'.\n"
    "\n"
    "  workdir.txt     what it holds (key = value lines)\n"
    "  manifest.tsv    one line per temperature and precipitation cell pair that\n"
    "                  tarnovex will run: tile, cell (the run order of one large run),\n"
    "                  lon, lat, tmp_cell and pre_cell (1-based positions of the two\n"
    "                  cells in the source files)\n"
    "  tiles/NNNN/     tmp.txt and pre.txt: whole cells of the sources, as they stand;\n"
    "                  speiKK/ holds tarnovex's run of the tile at interval KK\n"
    "\n"
    "Run every tile with 'tarnovex-grid run', or by hand: copy spei into\n"
    "tiles/NNNN/speiKK/ and run tarnovex there on ../tmp.txt and ../pre.txt with the\n"
    "row formats of workdir.txt and 0 header lines. Then 'tarnovex-grid merge' joins\n"
    "the results into SPEIgrid__K.TSF and SPEIgrid__K.yx, as one run would write them.\n";

// The counts have different units: no_partner counts temperature cells, other_year and fewer_rows
// count pairs, and pre_unused counts precipitation cells that ended up in no pair.
struct pairing {
  std::vector<tmp_entry> runs;
  long no_partner = 0, other_year = 0, fewer_rows = 0, pre_unused = 0;
};

// Each temperature cell with every precipitation cell at exactly its
// coordinates that tarnovex runs it with.
pairing pair_cells(const grid_file& tmp, const grid_file& pre) {
  // Precipitation cells by coordinates. Each list is filled in file order, and that becomes the
  // order of a temperature cell's partners.
  std::unordered_map<std::uint64_t, std::vector<std::size_t>> by_place;
  for (std::size_t p = 0; p < pre.cells.size(); ++p) {
    const cell& c = pre.cells[p];
    if (c.lon != c.lon || c.lat != c.lat) continue;  // not a number: matches nothing
    by_place[key(c.lon, c.lat)].push_back(p);
  }
  pairing out;
  std::vector<bool> pre_used(pre.cells.size(), false);
  for (std::size_t t = 0; t < tmp.cells.size(); ++t) {
    const cell& c = tmp.cells[t];
    // NaN coordinates are sent straight to "not found", because key compares bits and could match
    // them.
    auto it = c.lon != c.lon || c.lat != c.lat ? by_place.end() : by_place.find(key(c.lon, c.lat));
    if (it == by_place.end()) {
      ++out.no_partner;
      continue;
    }
    tmp_entry e{t, {}};
    for (std::size_t p : it->second) {
      // A temperature cell without rows has no first year to compare, so the year test is passed
      // over and every precipitation cell at its place is accepted.
      const cell& q = pre.cells[p];
      // tarnovex pairs months by position: it runs no pair whose
      // precipitation cell starts in another year or ends early.
      if (c.months > 0 && q.first_year != c.first_year) {
        // The year is tested first, so a pair that fails both tests is counted here only. For a
        // temperature cell from 1961 with 360 months, a partner from 1951 lands here, one from
        // 1961 with 348 months is short, and one with 372 months is paired.
        ++out.other_year;
      } else if (q.months < c.months) {
        ++out.fewer_rows;
      } else {
        e.partners.push_back(p);
        pre_used[p] = true;
      }
    }
    // A cell whose partners were all refused is left out here; it shows up in the pair counts and
    // not in no_partner.
    if (!e.partners.empty()) out.runs.push_back(std::move(e));
  }
  for (std::size_t p = 0; p < pre.cells.size(); ++p)
    if (!pre_used[p]) ++out.pre_unused;
  if (out.runs.empty())
    throw input_error(
        tmp.path.string() + " (" + counted(static_cast<long>(tmp.cells.size()), "cell", "cells") +
        ") and " + pre.path.string() + " (" +
        counted(static_cast<long>(pre.cells.size()), "cell", "cells") +
        ") have no pair of cells that tarnovex would run");
  return out;
}

// Tiles of at most per_tile pairs; a temperature cell's pairs stay in one tile.
std::vector<std::vector<const tmp_entry*>> make_tiles(const grid_file& tmp,
                                                      const std::vector<tmp_entry>& runs,
                                                      long per_tile) {
  // Fills tiles in order and never goes back to an earlier one, which keeps the run order. With
  // per_tile 5 and entries of 2, 2, 2 and 1 pairs, the tiles hold 4 and 3.
  std::vector<std::vector<const tmp_entry*>> tiles;
  long in_tile = 0;
  for (const auto& e : runs) {
    const long n = static_cast<long>(e.partners.size());
    if (n > max_cells_per_tile)
      throw input_error(tmp.path.string() + ": the cell at " + coordinate(tmp.cells[e.t].lon) +
                        " " + coordinate(tmp.cells[e.t].lat) + " has " + std::to_string(n) +
                        " precipitation cells at its coordinates, more runs than tarnovex makes");
    // An entry with more pairs than per_tile is not split: it gets a tile of its own, up to the
    // max_cells_per_tile limit tested above.
    if (tiles.empty() || in_tile + n > per_tile) {
      tiles.emplace_back();
      in_tile = 0;
    }
    // Points into runs, so that vector must stay alive and unchanged for as long as the tiles are
    // used.
    tiles.back().push_back(&e);
    in_tile += n;
  }
  return tiles;
}

// The years spanned by all cells added, both ends inclusive. It stays 0 to 0 while any is false.
struct year_span {
  int first = 0, last = 0;
  bool any = false;
  void add(const cell& c) {
    if (c.months == 0) return;
    // 360 months from 1961 are 30 rows, so the last year is 1961 + 30 - 1 = 1990.
    const int end = c.first_year + c.months / 12 - 1;
    first = any ? std::min(first, static_cast<int>(c.first_year)) : c.first_year;
    last = any ? std::max(last, end) : end;
    any = true;
  }
};

// Every tile's two grids, and the manifest's lines of its pairs.
manifest write_tiles(const workdir& dir, const grid_file& tmp, const grid_file& pre,
                     const std::vector<std::vector<const tmp_entry*>>& tiles, year_span& years,
                     const std::function<void(long, long)>& progress) {
  // Goes through the tiles in order, collecting manifest rows and cell lists before copying the
  // cells. years is widened by the temperature cells only.
  manifest m;
  m.index_names = {"tmp_cell", "pre_cell"};
  long cells = 0;
  for (std::size_t k = 0; k < tiles.size(); ++k) {
    const int tile = static_cast<int>(k + 1);
    std::vector<std::size_t> tmp_cells, pre_cells;
    for (const tmp_entry* e : tiles[k]) {
      tmp_cells.push_back(e->t);
      const cell& c = tmp.cells[e->t];
      for (std::size_t p : e->partners) {
        pre_cells.push_back(p);
        // The cell number runs on across tiles and so gives the place in one large run. Positions
        // in the source files are stored from 0 here but written from 1.
        m.rows.push_back({tile, ++cells, coordinate(c.lon), coordinate(c.lat),
                          {static_cast<long>(e->t + 1), static_cast<long>(p + 1)}});
      }
      years.add(c);
    }
    // Temperature cells at the same coordinates share their partners, so a cell may be listed more
    // than once: 7, 4, 7 becomes 4, 7. Sorting brings back the source's order and lets unique drop
    // the repeats. tmp_cells needs neither, as each entry adds its cell once, in file order.
    std::sort(pre_cells.begin(), pre_cells.end());
    pre_cells.erase(std::unique(pre_cells.begin(), pre_cells.end()), pre_cells.end());
    std::error_code ec;
    fs::create_directories(dir.tile_dir(tile), ec);
    if (ec) throw input_error(dir.tile_dir(tile).string() + ": cannot create: " + ec.message());
    copy_cells(tmp, tmp_cells, dir.tile_tmp(tile));
    copy_cells(pre, pre_cells, dir.tile_pre(tile));
    if (progress) progress(tile, static_cast<long>(tiles.size()));
  }
  return m;
}

// Gathers what workdir.txt records. The formats go in as labels, and the source paths are made
// absolute so that they hold from any working directory.
workdir_info info_of(const split_options& o, const grid_file& tmp, const grid_file& pre,
                     const split_summary& s, const year_span& years) {
  workdir_info info;
  info.kind = "text";
  info.cells = s.cells;
  info.tiles = s.tiles;
  info.cells_per_tile = s.per_tile;
  info.first_year = years.first;
  info.last_year = years.last;
  info.tmp_format = tmp.fmt.label;
  info.pre_format = pre.fmt.label;
  info.tmp_file = fs::absolute(tmp.path).string();
  info.pre_file = fs::absolute(pre.path).string();
  info.tmp_header_lines = tmp.header_lines;
  info.pre_header_lines = pre.header_lines;
  info.tmp_cells = s.tmp_cells;
  info.pre_cells = s.pre_cells;
  info.left_out_no_partner = s.no_partner;
  info.left_out_other_first_year = s.other_first_year;
  info.left_out_fewer_rows = s.fewer_rows;
  info.pre_cells_unused = s.pre_unused;
  info.command = o.command;
  return info;
}

int split_main(const parsed_args& args);

}  // namespace

// Turns the parsed arguments into split_options; bad or absent values end in usage_error before a
// file is opened.
split_options split_options_from(const parsed_args& args) {
  if (!args.positional.empty())
    throw usage_error("unexpected argument '" + args.positional.front() + "'");
  for (const char* o : {"tmp", "pre", "output"})
    if (!args.get(o)) throw usage_error(std::string("--") + o + " is required");
  split_options o;
  o.tmp = args.get("tmp").value();
  o.pre = args.get("pre").value();
  o.output = args.get("output").value();
  o.tmp_format = args.get_or("tmp-format", "CRU-UEA");
  o.pre_format = args.get_or("pre-format", "CRU-UEA");
  // Called only for its errors. split_workdir parses the formats again, since the options carry
  // them as plain text.
  parse_format("tmp-format", o.tmp_format, false);
  parse_format("pre-format", o.pre_format, true);
  const std::string both = args.get_or("header-lines", "0");
  o.tmp_header_lines =
      parse_long("tmp-header-lines", args.get_or("tmp-header-lines", both), 0, 1000000000);
  o.pre_header_lines =
      parse_long("pre-header-lines", args.get_or("pre-header-lines", both), 0, 1000000000);
  o.cells_per_tile = parse_long(
      "cells-per-tile", args.get_or("cells-per-tile", std::to_string(max_cells_per_tile)), 1,
      max_cells_per_tile);
  o.command = "tarnovex-grid split";
  // Rebuilds the command from the parsed options, so they appear in the order of args.values, with
  // a repeated option written once for each value.
  for (const auto& [name, values] : args.values)
    for (const auto& v : values) o.command += " --" + name + " " + shell_word(v);
  return o;
}

split_summary split_workdir(const split_options& o,
                            const std::function<void(long, long)>& progress) {
  // These texts end up in workdir.txt, which holds one key = value per line, so a line break
  // inside a path would split its entry.
  for (const auto& [what, path] : {std::pair<const char*, const fs::path*>{"--tmp", &o.tmp},
                                   {"--pre", &o.pre}, {"-o", &o.output}})
    refuse_control_characters(what, path->string());
  refuse_control_characters("the command line", o.command, false);
  grid_file tmp{o.tmp, "temperature", parse_format("tmp-format", o.tmp_format, false),
                o.tmp_header_lines, {}, 0, true};
  grid_file pre{o.pre, "precipitation", parse_format("pre-format", o.pre_format, true),
                o.pre_header_lines, {}, 0, true};

  workdir_builder builder(o.output);  // refuses an existing work directory before any reading
  read_cells(tmp);
  read_cells(pre);
  const pairing pairs = pair_cells(tmp, pre);
  // The tiles point into pairs.runs, so pairs has to live until write_tiles has finished.
  const auto tiles = make_tiles(tmp, pairs.runs, o.cells_per_tile);

  const workdir dir = builder.dir();
  year_span years;
  // Also fills years, which is why info_of can only be called after it.
  const manifest m = write_tiles(dir, tmp, pre, tiles, years, progress);
  split_summary s;
  s.cells = static_cast<long>(m.rows.size());
  s.tiles = static_cast<long>(tiles.size());
  s.per_tile = o.cells_per_tile;
  s.tmp_cells = static_cast<long>(tmp.cells.size());
  s.pre_cells = static_cast<long>(pre.cells.size());
  s.no_partner = pairs.no_partner;
  s.other_first_year = pairs.other_year;
  s.fewer_rows = pairs.fewer_rows;
  s.pre_unused = pairs.pre_unused;
  const std::string info = info_of(o, tmp, pre, s, years).text();
  // The three descriptions are written once all tiles are in place, with workdir.txt the last of
  // them, and the builder is committed only after that. An exception at any earlier step leaves
  // the work directory uncommitted.
  write_file_atomic(dir.readme(), readme_text);
  write_file_atomic(dir.manifest(), m.text());
  write_file_atomic(dir.info(), info);
  builder.commit();
  return s;
}

namespace {

int split_main(const parsed_args& args) {
  const split_options o = split_options_from(args);
  std::function<void(long, long)> progress;
  // Left empty when stderr is not a terminal; write_tiles tests for that before it calls.
  if (on_terminal())
    progress = [](long tile, long tiles) {
      // The last tile's text is erased at once, so the summary starts on an empty line.
      std::cerr << "\rwriting tile " << tile << " of " << tiles << (tile == tiles ? "\r\033[K" : "")
                << std::flush;
    };
  const split_summary s = split_workdir(o, progress);
  std::cerr << "tarnovex-grid split: " << o.output.string() << ": "
            << counted(s.cells, "cell", "cells") << " in " << counted(s.tiles, "tile", "tiles")
            << " of at most " << s.per_tile << "\n"
            << "  " << o.tmp.string() << ": "
            << counted(s.tmp_cells, "temperature cell", "temperature cells") << "\n"
            << "  " << o.pre.string() << ": "
            << counted(s.pre_cells, "precipitation cell", "precipitation cells") << "\n"
            << "  left out: "
            << counted(s.no_partner, "temperature cell without a precipitation cell at its",
                       "temperature cells without a precipitation cell at their")
            << " coordinates\n"
            << "            " << counted(s.other_first_year, "pair", "pairs")
            << " whose precipitation cell starts in another year\n"
            << "            " << counted(s.fewer_rows, "pair", "pairs")
            << " whose precipitation cell has fewer rows than the temperature cell\n"
            << "  "
            << counted(s.pre_unused, "precipitation cell pairs", "precipitation cells pair")
            << " with no temperature cell\n";
  return 0;
}

}  // namespace

}  // namespace tgrid::split

namespace tgrid {

// split_main lies in an unnamed namespace inside split, so the qualified name below works only
// within this source file.
command split_command() {
  return {"split",
          "casewise text grids of any size to a work directory of tiles",
          "tarnovex-grid split --tmp TMP.txt --pre PRE.txt -o WORKDIR [OPTIONS]",
          "Cuts a casewise temperature grid and a casewise precipitation grid, as\n"
          "tarnovex reads them, into tiles of whole cells that one tarnovex run each can\n"
          "take. Cells are found as tarnovex finds them: a header line (longitude,\n"
          "latitude), then the rows the row format reads; the first line it rejects is\n"
          "the next header line. Each temperature cell goes with every precipitation cell\n"
          "at exactly its coordinates, in the order one large run takes them, so that\n"
          "'tarnovex-grid merge' gives what one run over all cells would write.\n"
          "\n"
          "Left out, and counted in the summary: temperature cells without a\n"
          "precipitation cell at their coordinates, and pairs whose precipitation cell\n"
          "starts in another year or has fewer rows (tarnovex does not run those).\n",
          {opt("tmp", "FILE", "the temperature grid"),
           opt("pre", "FILE", "the precipitation grid"),
           opt("output", 'o', "WORKDIR", "the work directory to make (must not exist)"),
           opt("tmp-format", "F",
               "row format of the temperature grid: CRU-UEA (the\n"
               "default, (1x,i4,12f6.1)) or a format such as\n'(1x,i4,12f7.2)'"),
           opt("pre-format", "F",
               "the same for the precipitation grid; also GPCC,\n(i5,12f9.2)"),
           opt("header-lines", "N", "lines to skip at the top of both files (default 0)"),
           opt("tmp-header-lines", "N", "lines to skip at the top of the temperature grid"),
           opt("pre-header-lines", "N", "lines to skip at the top of the precipitation grid"),
           opt("cells-per-tile", "N",
               "cell pairs per tile, at most " + std::to_string(max_cells_per_tile) +
                   " (the default)")},
          split::split_main};
}

}  // namespace tgrid
