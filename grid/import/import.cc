/*
 * Turns monthly temperature and precipitation inputs into a work directory of tiles, and defines
 * the command line command that does so. import_run checks the arguments and hands the options to
 * import_workdir, which scans the cells into a tile_writer. That writer appends each kept cell to
 * two staged text files and remembers where its block ends, because the number of cells, and so
 * the size of a tile, is known only after the scan. Its finish() then assigns the tiles and cuts
 * the staged files into them. The manifest and the other descriptive files come after that, since
 * they need the tile numbers, and the builder's commit comes last.
 */
#include "import/import.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <set>

#include "commands.h"
#include "common/errors.h"
#include "common/geometry.h"
#include "common/text.h"
#include "common/tile_fields.h"
#include "common/workdir.h"
#include "common/threads.h"
#include "import/plausible.h"

namespace tgrid {

namespace {

using import::source;

std::string readme_text() {
  return "A tarnovex-grid work directory (made by 'tarnovex-grid import').\n"
         "\n"
         "workdir.txt       what it holds, as key = value lines\n"
         "manifest.tsv      one line per cell: tile, cell, lon, lat, where it sits in the source\n"
         "geometry.txt      the source's axes, for 'tarnovex-grid export'\n"
         "left_out.tsv      stations left out of the tiles, and why (station collections)\n"
         "tiles/NNNN/       tmp.txt and pre.txt, casewise grids in the CRU-UEA layout\n"
         "                  (1x,i4,12f6.1), no header lines at the top; run tarnovex in\n"
         "                  tiles/NNNN/speiKK/ to get SPEIgrid__K.TSF there\n"
         "speiKK.nc         'tarnovex-grid export WORKDIR --interval K' writes it\n";
}

}  // namespace

// One file written with plain write(2), so that a failure names the file and
// errno's reason ("No space left on device").
class out_file {
 public:
  // An existing file at the path is truncated. When the open fails the constructor throws, so the
  // destructor does not run and no descriptor is left to close.
  explicit out_file(fs::path path) : path_(std::move(path)) {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) fail("cannot create it");
  }
  // Closes only what close() has not, as when an exception unwinds, and ignores the result. Call
  // close() on the normal path, or an error reported only at closing goes unnoticed.
  ~out_file() {
    if (fd_ >= 0) ::close(fd_);
  }
  out_file(const out_file&) = delete;
  out_file& operator=(const out_file&) = delete;
  // write(2) may take fewer bytes than asked, so the loop moves on by what was taken until nothing
  // remains. A call interrupted by a signal before it wrote anything is repeated, not treated as a
  // failure.
  void write(const char* p, std::size_t n) {
    while (n > 0) {
      ssize_t k = ::write(fd_, p, n);
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) fail("write failed");
      p += k;
      n -= static_cast<std::size_t>(k);
    }
  }
  // The member is cleared before the call, so that the destructor does not close the same
  // descriptor number again when this throws.
  void close() {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) fail("write failed");
  }

 private:
  [[noreturn]] void fail(const char* what) {
    throw input_error(path_.string() + ": " + what + ": " + std::strerror(errno));
  }
  fs::path path_;
  int fd_ = -1;
};


// A per_tile of 0 or less leaves the size of a tile to finish(). The directory tiles/ must exist
// already, because both staged files are created in it here.
tile_writer::tile_writer(const workdir& w, long per_tile, int first_year, std::size_t months,
                         bool stations)
    : w_(w), per_tile_(per_tile), first_year_(first_year), months_(months), stations_(stations) {
  man.index_names = stations ? std::vector<std::string>{"station"}
                             : std::vector<std::string>{"lat_index", "lon_index"};
  staged_tmp_ = std::make_unique<out_file>(w_.root / "tiles" / "cells.tmp.txt");
  staged_pre_ = std::make_unique<out_file>(w_.root / "tiles" / "cells.pre.txt");
}

// unique_ptr needs the complete out_file to delete it, and that class is defined in this file, so
// the defaulted destructor has to stand here.
tile_writer::~tile_writer() = default;

// Appends one block to each grid: a "lon lat" line, then a line for each year with its twelve
// months. The values run month by month from January of the first year, so April of the third year
// is element 2 * 12 + 3 = 27. Both c.tas_tenths and c.pr_tenths must hold at least that many whole
// years.
void tile_writer::cell(const import::cell_record& c) {
  const std::string header = c.lon + " " + c.lat;
  manifest_row row;
  row.cell = c.cell;
  row.lon = c.lon;
  row.lat = c.lat;
  row.index = c.index;
  // Row k here and block_end_[k] belong to the same cell. finish() walks the two together, so they
  // must be appended in the same order and neither may be sorted alone.
  man.rows.push_back(row);
  tmp_text_.append(header).append("\n");
  pre_text_.append(header).append("\n");
  const int years = static_cast<int>(months_ / 12);
  for (int y = 0; y < years; ++y) {
    put_year(tmp_text_, first_year_ + y);
    put_year(pre_text_, first_year_ + y);
    for (int m = 0; m < 12; ++m) {
      put_f61(tmp_text_, c.tas_tenths[static_cast<std::size_t>(y * 12 + m)]);
      put_f61(pre_text_, c.pr_tenths[static_cast<std::size_t>(y * 12 + m)]);
    }
    tmp_text_.append("\n");
    pre_text_.append("\n");
  }
  // Both grids of a cell have the same length: one offset serves both.
  block_end_.push_back(staged_bytes_ + tmp_text_.size());
  // Both buffers are written together once the temperature text passes 8 MiB, so each holds at
  // most that and one more block, however many cells there are.
  if (tmp_text_.size() > (std::size_t(8) << 20)) flush();
}

// Keeps one tab-separated line for a station that was not written, in the column order of
// left_out.tsv: id, station, lon, lat, why. Cells of a grid are not listed. The id is the
// station's number unless the list of ids has an entry for it.
void tile_writer::left_out(const import::left_out_record& c) {
  if (!stations_) return;
  std::string id = c.index.empty() ? std::string() : std::to_string(c.index[0]);
  if (ids_ && static_cast<std::size_t>(c.index[0]) < ids_->size()) id = (*ids_)[static_cast<std::size_t>(c.index[0])];
  char place[96];
  std::snprintf(place, sizeof place, "%.4f\t%.4f", c.lon_value, c.lat_value);
  // A tab or line break inside an id would shift the columns or split the line, so each becomes a
  // space.
  for (char& ch : id)
    if (ch == '\t' || ch == '\n' || ch == '\r') ch = ' ';
  left_.push_back(id + "\t" + std::to_string(c.index.empty() ? 0 : c.index[0]) + "\t" + place +
                  "\t" + c.why);
}

// staged_bytes_ has to grow by the buffer's size before the buffer is cleared, or the block ends
// recorded afterwards would point too low. Calling it with empty buffers does no harm.
void tile_writer::flush() {
  staged_tmp_->write(tmp_text_.data(), tmp_text_.size());
  staged_pre_->write(pre_text_.data(), pre_text_.size());
  staged_bytes_ += tmp_text_.size();
  tmp_text_.clear();
  pre_text_.clear();
}

// Call it once, after the last cell: it closes the staged files, so no cell can follow. It fills
// in the tile number of each manifest row and returns the limit of cells per tile that was used,
// whether given or worked out here.
long tile_writer::finish() {
  flush();
  staged_tmp_->close();
  staged_pre_->close();
  const long written = static_cast<long>(man.rows.size());
  if (per_tile_ <= 0) {
    // Tiles that keep every core busy: about cells / cores each, at most the limit.
    const long cores = static_cast<long>(usable_cores());
    // The division rounds up: 1000 cells on 16 cores give (1000 + 15) / 16 = 63 a tile, which
    // makes 16 tiles, the last with 55. The clamp keeps at least one cell a tile when there are
    // few.
    per_tile_ = std::clamp((written + cores - 1) / cores, 1L, static_cast<long>(max_cells_per_tile));
  }
  // tarnovex pairs a tile's cells by their coordinates: two at one place go
  // into different tiles.
  std::set<std::string> coords;
  // Cells keep the order of the scan and a tile is never reopened, so each tile is one unbroken
  // range of the staged files. With a limit of 3, places A B A C D give tile 1 = A B and tile 2 =
  // A C D. Repeated places can therefore make more tiles than the limit alone would. Places are
  // compared as the written text, which is what the tiles hold.
  long in_tile = 0;
  for (auto& row : man.rows) {
    const std::string header = row.lon + " " + row.lat;
    if (tiles_ == 0 || in_tile == per_tile_ || coords.count(header)) {
      ++tiles_;
      in_tile = 0;
      coords.clear();
    }
    coords.insert(header);
    row.tile = tiles_;
    ++in_tile;
  }
  const fs::path staged[2] = {w_.root / "tiles" / "cells.tmp.txt", w_.root / "tiles" / "cells.pre.txt"};
  // The first pass cuts the temperature grid, the second the precipitation grid, with the same
  // offsets for both.
  for (int g = 0; g < 2; ++g) {
    // A plain descriptor without an owner, which is why the catch block below closes it before
    // passing the exception on.
    const int in = ::open(staged[g].c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) throw input_error(staged[g].string() + ": " + std::strerror(errno));
    std::vector<char> buf(std::size_t(1) << 20);
    // k is the next manifest row and at the next byte to copy. Both carry over from tile to tile,
    // so the staged file is read once from front to back.
    std::size_t k = 0, at = 0;
    try {
      for (int t = 1; t <= tiles_; ++t) {
        // Made in the first pass only; the second finds the directory there.
        if (g == 0) fs::create_directory(w_.tile_dir(t));
        std::size_t end = at;
        while (k < man.rows.size() && man.rows[k].tile == t) end = block_end_[k++];
        out_file out(g == 0 ? w_.tile_tmp(t) : w_.tile_pre(t));
        while (at < end) {
          const std::size_t n = std::min(buf.size(), end - at);
          // A read may return less than asked, so the position moves by what arrived. Reaching the
          // end of the file before the tile's last block is complete counts as an error too.
          const ssize_t got = ::pread(in, buf.data(), n, static_cast<off_t>(at));
          if (got <= 0) throw input_error(staged[g].string() + ": read failed: " + std::strerror(errno));
          out.write(buf.data(), static_cast<std::size_t>(got));
          at += static_cast<std::size_t>(got);
        }
        out.close();
      }
    } catch (...) {
      ::close(in);
      throw;
    }
    ::close(in);
    // Removed before the next grid is cut, so the disk holds at most about three grids at a time,
    // staged and tiled together, instead of four.
    fs::remove(staged[g]);
  }
  return per_tile_;
}

namespace {


std::string join_paths(const std::vector<fs::path>& files) {
  std::string s;
  for (const auto& f : files) s += (s.empty() ? "" : ", ") + f.string();
  return s;
}

}  // namespace

// Runs the whole import and returns its summary. The temperature source decides the kind of
// collection, the calendar and the geometry that are recorded. A progress function may be left
// empty; otherwise it gets the fraction read and the cells written so far.
import_summary import_workdir(const import::import_options& opt, const import_settings& set,
                              const std::function<void(double, long)>& progress) {
  auto in = import::prepare_inputs(opt);
  const source& tas = import::temperature(*in);
  const int first = import::first_year(*in), last = import::last_year(*in);

  workdir_builder builder{set.output};
  workdir w = builder.dir();
  // Must come before the tile_writer, which opens its staged files in this directory.
  fs::create_directory(w.root / "tiles");
  tile_writer tiles(w, set.cells_per_tile, first, import::months(*in), tas.stations);
  tiles.set_ids(&tas.station_ids);
  import_summary sum;
  sum.cells = import::scan_cells(*in, tiles, [&](double f) {
    if (progress) progress(f, tiles.written());
  });
  const std::string period = std::to_string(first) + "-" + std::to_string(last);
  // Tested before finish(), which would otherwise go on with no tile to make. When opt.tas is
  // empty both tasmax and tasmin must be set, as they are dereferenced for the message;
  // input_options_from refuses one without the other.
  if (sum.cells.written == 0)
    throw input_error(join_paths(opt.tas.empty() ? std::vector<fs::path>{*opt.tasmax, *opt.tasmin}
                                                 : opt.tas) +
                      ", " + join_paths(opt.pr) + ": no cell has both variables in every month of " +
                      period + "; cells left out: " + import::left_out_text(sum.cells));
  // The number of tiles and the tile column of the manifest are settled by this call, so
  // everything that reads them stands below it.
  sum.cells_per_tile = tiles.finish();
  sum.tiles = tiles.tiles();
  sum.left_stations = tiles.left_;
  sum.first_year = first;
  sum.last_year = last;
  sum.calendar = tas.calendar_text;
  sum.warning = import::low_precipitation_warning(import::precipitation(*in),
                                                 sum.cells.median_annual_pr);

  keyvalues info;
  info.set("format", workdir_format);
  info.set("kind", tas.stations ? "stations" : "grid");
  info.set("cells", std::to_string(sum.cells.written));
  info.set("tiles", std::to_string(sum.tiles));
  info.set("cells_per_tile", std::to_string(sum.cells_per_tile));
  info.set("first_year", std::to_string(first));
  info.set("last_year", std::to_string(last));
  info.set("tmp_format", "CRU-UEA");
  info.set("pre_format", "CRU-UEA");
  info.set("calendar", tas.calendar_text);
  // Stored as an absolute path, so that it still names the input when read from another current
  // directory.
  info.set("tas_file", fs::absolute(tas.file.path()).string());
  info.set("tas_var", tas.var_name);
  info.set("tas_units", tas.units_text);
  info.set("tas_units_given", tas.units_given ? "yes" : "no");
  const source& pr = import::precipitation(*in);
  info.set("pr_file", fs::absolute(pr.file.path()).string());
  info.set("pr_var", pr.var_name);
  info.set("pr_units", pr.units_text);
  info.set("pr_units_given", pr.units_given ? "yes" : "no");
  info.set("left_all_missing", std::to_string(sum.cells.all_missing));
  info.set("left_some_missing", std::to_string(sum.cells.some_missing));
  info.set("left_one_variable", std::to_string(sum.cells.one_variable));
  info.set("command", set.command);

  write_file_atomic(w.readme(), readme_text());
  write_file_atomic(w.geometry(), geometry_text(import::geometry_of(tas)));
  write_file_atomic(w.manifest(), tiles.man.text());
  if (!sum.left_stations.empty()) {
    // The header must match the columns that tile_writer::left_out joins. The file is written only
    // when there is a station to list.
    std::string text = "id\tstation\tlon\tlat\twhy\n";
    for (const auto& line : sum.left_stations) text += line + "\n";
    write_file_atomic(w.root / "left_out.tsv", text);
  }
  write_file_atomic(w.info(), "# " + std::string(program_version) + " work directory\n" + info.text());
  // Last on purpose: by now the tiles and each descriptive file are complete, and an exception
  // from any step above skips it.
  builder.commit();
  return sum;
}

// import_command inserts its output option at position 4, behind the four input file options, so a
// change to the order or number of those moves it.
std::vector<option_spec> input_option_specs() {
  return {opt("tas", "FILE.nc", "temperature file; several (or a quoted pattern such as\n"
                                "'T_*.nc') are joined along time"),
          opt("tasmax", "FILE.nc",
              "monthly mean daily maximum temperature (with --tasmin):\n"
              "the mean is their average"),
          opt("tasmin", "FILE.nc", "monthly mean daily minimum temperature (with --tasmax)"),
          opt("pr", "FILE.nc", "precipitation file; several are joined as for --tas"),
          opt("tas-var", "NAME", "the temperature variable, when it is not found by itself"),
          opt("pr-var", "NAME", "the precipitation variable"),
          flag("tas-is-mean", "the --tas-var named like a maximum or minimum (tmax, tasmin)\n"
                              "holds the monthly mean"),
          opt("tas-units", "UNITS", "units of temperature, over the file's attribute"),
          opt("pr-units", "UNITS", "units of precipitation (ERA5's monthly tp: m/day)"),
          opt("years", "FIRST:LAST", "only these years")};
}

import::import_options input_options_from(const parsed_args& args, std::string& words) {
  // Checks the combination first: either --tas or both --tasmax and --tasmin, and --pr in each
  // case. `words` is replaced by the same options as command line text, each with a space before
  // it, ready to follow a command's name.
  const bool averaged = args.has("tasmax") || args.has("tasmin");
  if (!args.has("tas") && !averaged) throw usage_error("--tas FILE.nc is needed");
  if (args.has("tas") && averaged) throw usage_error("--tas and --tasmax/--tasmin exclude each other");
  if (averaged && !(args.has("tasmax") && args.has("tasmin")))
    throw usage_error("--tasmax and --tasmin are needed together");
  if (!args.has("pr")) throw usage_error("--pr FILE.nc is needed");
  import::import_options opt;
  auto values = [&](const char* o) {
    auto it = args.values.find(o);
    return it == args.values.end() ? std::vector<std::string>{} : it->second;
  };
  opt.tas = import::expand_files(values("tas"), "tas");
  opt.pr = import::expand_files(values("pr"), "pr");
  if (auto v = args.get("tasmax")) opt.tasmax = *v;
  if (auto v = args.get("tasmin")) opt.tasmin = *v;
  opt.tas_var = args.get("tas-var");
  opt.pr_var = args.get("pr-var");
  opt.tas_units = args.get("tas-units");
  opt.pr_units = args.get("pr-units");
  opt.tas_is_mean = args.has("tas-is-mean");
  if (args.has("years")) opt.years = parse_year_range("years", *args.get("years"));
  words.clear();
  // Taken from the arguments and not from the expanded lists, so a pattern is recorded as it was
  // given. An option given several times appears once for each value: --tas a.nc and --tas b.nc
  // both stay, in that order.
  for (const char* o : {"tas", "tasmax", "tasmin", "pr"})
    for (const auto& v : values(o)) words += std::string(" --") + o + " " + shell_word(v);
  for (const char* o : {"tas-var", "pr-var", "tas-units", "pr-units", "years"})
    if (auto v = args.get(o)) words += std::string(" --") + o + " " + shell_word(*v);
  if (opt.tas_is_mean) words += " --tas-is-mean";
  return opt;
}

namespace {

int import_run(const parsed_args& args) {
  // A pattern left unquoted is expanded by the shell, so only its first file follows --tas and the
  // others arrive here as stray arguments. Stopping avoids an import of just part of the record.
  if (!args.positional.empty())
    throw usage_error("unexpected argument '" + args.positional[0] +
                      "'; give several files of one variable as --tas 'T_*.nc' (quoted) or "
                      "with --tas before each");
  auto out = args.get("output");
  std::string words;
  const import::import_options opt = input_options_from(args, words);
  if (!out) throw usage_error("-o WORKDIR is needed");
  import_settings set;
  set.output = *out;
  if (args.has("cells-per-tile"))
    set.cells_per_tile = parse_long("cells-per-tile", *args.get("cells-per-tile"), 1, max_cells_per_tile);
  set.command = "tarnovex-grid import" + words + " -o " + shell_word(*out);
  if (auto v = args.get("cells-per-tile")) set.command += " --cells-per-tile " + shell_word(*v);

  // Progress is drawn only when standard error is a terminal, so a log file gets no carriage
  // returns.
  const bool bar = isatty(2) != 0;
  // Starts at -1 so that 0% counts as a change and is drawn. After that a line is drawn only when
  // the whole percentage changes, not at each call.
  int last_pct = -1;
  auto show = [&](double f, long written) {
    const int pct = static_cast<int>(100 * f);
    if (!bar || pct == last_pct) return;
    last_pct = pct;
    std::fprintf(stderr, "\rimport: %3d%% read, %ld cells written", pct, written);
    std::fflush(stderr);
  };
  import_summary sum;
  try {
    sum = import_workdir(opt, set, show);
  } catch (...) {
    // Erases the progress line, if one was drawn, so that the error message starts on an empty
    // line.
    if (bar && last_pct >= 0) std::fprintf(stderr, "\r\033[K");
    throw;
  }
  if (bar) std::fprintf(stderr, "\r\033[K");
  const int years = sum.last_year - sum.first_year + 1;
  if (!sum.warning.empty()) std::cerr << "tarnovex-grid import: " << sum.warning << "\n";
  std::cerr << "tarnovex-grid import: " << *out << ": " << sum.cells.written << " cells written in "
            << sum.tiles << (sum.tiles == 1 ? " tile" : " tiles") << " of at most "
            << sum.cells_per_tile << (sum.cells_per_tile == 1 ? " cell, " : " cells, ") << sum.first_year << "-" << sum.last_year << " ("
            << years << " years, calendar " << sum.calendar << ")\n"
            << "  cells left out: " << import::left_out_text(sum.cells) << "\n";
  if (!sum.left_stations.empty()) {
    // At most five stations are printed: with 8 left out, five lines and then "... and 3 more".
    // The full list is in left_out.tsv.
    const std::size_t shown = std::min<std::size_t>(5, sum.left_stations.size());
    std::cerr << "  stations left out (" << sum.left_stations.size() << ", all in "
              << (fs::path(*out) / "left_out.tsv").string() << "):\n";
    for (std::size_t k = 0; k < shown; ++k) {
      std::string line = sum.left_stations[k];
      std::replace(line.begin(), line.end(), '\t', ' ');
      std::cerr << "    " << line << "\n";
    }
    if (shown < sum.left_stations.size())
      std::cerr << "    ... and " << sum.left_stations.size() - shown << " more\n";
  }
  return 0;
}
const char* import_help =
    "Reads monthly temperature and precipitation from CF NetCDF files (classic,\n"
    "64-bit offset or NetCDF-4) on a regular latitude-longitude grid or as a\n"
    "station collection (featureType timeSeries), and writes a work directory of\n"
    "tiles: casewise grids in the CRU-UEA layout (1x,i4,12f6.1), about cells / cores\n"
    "cells each (at most 20000), ready for one tarnovex run per tile.\n"
    "\n"
    "Variables are found by standard_name (air_temperature; precipitation_flux,\n"
    "precipitation_amount, lwe_thickness_of_precipitation_amount) or by name (tas,\n"
    "tmp, t2m, tmean, tavg; pr, pre, prcp, precip, tp, ppt). Temperature in any unit\n"
    "UDUNITS-2 converts to degC as a temperature alone, and as real files spell it\n"
    "(degrees Celsius, deg C, degrees K, 0.1 degC); precipitation as an amount per\n"
    "month (mm, m, kg m-2, mm/month, mm/mon) or a rate (kg m-2 s-1, mm/day),\n"
    "multiplied by the month's length in the file's calendar; ERA5's monthly tp in m\n"
    "is metres per day: give --pr-units m/day. Only the whole years both files hold\n"
    "are used, 4 to 150.\n"
    "A cell is written only when both variables have a value in every month;\n"
    "stations left out are listed in WORKDIR/left_out.tsv.\n";

}  // namespace

command import_command() {
  return {"import",
          "NetCDF (CF grid or station collection) to a work directory of tiles",
          "tarnovex-grid import --tas FILE.nc --pr FILE.nc -o WORKDIR [OPTIONS]",
          import_help,
          [] {
            auto specs = input_option_specs();
            // Position 4 puts -o right after tas, tasmax, tasmin and pr, ahead of the optional
            // settings.
            specs.insert(specs.begin() + 4,
                         opt("output", 'o', "WORKDIR", "the work directory to make (must not exist)"));
            specs.push_back(opt("cells-per-tile", "N",
                                "cells per tile, 1 to 20000 (default: about cells / cores,\n"
                                "so that every core has a tile)"));
            return specs;
          }(),
          import_run};
}

}  // namespace tgrid
