#include "import/import.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <set>

#include "commands.h"
#include "common/errors.h"
#include "common/geometry.h"
#include "common/text.h"
#include "common/workdir.h"

namespace tgrid {

namespace {

using import::source;

// The text that gives back exactly the value of its type.
std::string exact_text(double v, nc_type type) {
  char buf[64];
  std::snprintf(buf, sizeof buf, type == NC_FLOAT ? "%.9g" : "%.17g", v);
  return buf;
}

std::string type_name(nc_type t) { return t == NC_FLOAT ? "float" : "double"; }

// f6.1 of a value already known to fit: its tenths right-aligned in 6 columns.
void put_f61(std::string& out, long tenths) {
  char field[6] = {' ', ' ', ' ', ' ', ' ', ' '};
  bool negative = tenths < 0;
  unsigned long a = static_cast<unsigned long>(negative ? -tenths : tenths);
  int p = 5;
  field[p--] = static_cast<char>('0' + a % 10);
  field[p--] = '.';
  a /= 10;
  do {
    field[p--] = static_cast<char>('0' + a % 10);
    a /= 10;
  } while (a > 0 && p >= 0);
  if (negative && p >= 0) field[p] = '-';
  out.append(field, 6);
}

// " %4d" of a year of 1 to 9999.
void put_year(std::string& out, int year) {
  char field[5] = {' ', ' ', ' ', ' ', ' '};
  for (int p = 4; p >= 1 && year > 0; --p, year /= 10) field[p] = static_cast<char>('0' + year % 10);
  out.append(field, 5);
}

std::string readme_text() {
  return "A tarnovex-grid work directory (made by 'tarnovex-grid import').\n"
         "\n"
         "workdir.txt       what it holds, as key = value lines\n"
         "manifest.tsv      one line per cell: tile, cell, lon, lat, where it sits in the source\n"
         "geometry.txt      the source's axes, for 'tarnovex-grid export'\n"
         "tiles/NNNN/       tmp.txt and pre.txt, casewise grids in the CRU-UEA layout\n"
         "                  (1x,i4,12f6.1), no header lines at the top; run tarnovex in\n"
         "                  tiles/NNNN/speiKK/ to get SPEIgrid__K.TSF there\n"
         "speiKK.nc         'tarnovex-grid export WORKDIR --interval K' writes it\n";
}

// The cells import is handed, written into tiles of at most `per_tile` cells
// as the CRU-UEA casewise grids tarnovex reads, with the manifest beside.
class tile_writer : public import::cell_sink {
 public:
  tile_writer(const workdir& w, long per_tile, int first_year, std::size_t months, bool stations)
      : w_(w), per_tile_(per_tile), first_year_(first_year), months_(months) {
    man.index_names = stations ? std::vector<std::string>{"station"}
                               : std::vector<std::string>{"lat_index", "lon_index"};
  }

  void cell(const import::cell_record& c) override {
    const std::string header = c.lon + " " + c.lat;
    // tarnovex pairs a tile's cells by their coordinates: two at one place go
    // into different tiles.
    if (tile_ == 0 || in_tile_ == per_tile_ || tile_coords_.count(header)) start_tile();
    tile_coords_.insert(header);
    manifest_row row;
    row.tile = tile_;
    row.cell = c.cell;
    row.lon = c.lon;
    row.lat = c.lat;
    row.index = c.index;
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
    ++in_tile_;
    ++written_;
    if (tmp_text_.size() > (std::size_t(8) << 20)) flush(false);
  }

  void finish() { flush(true); }
  int tiles() const { return tile_; }
  long written() const { return written_; }
  manifest man;

 private:
  void start_tile() {
    flush(true);
    ++tile_;
    in_tile_ = 0;
    tile_coords_.clear();
    fs::create_directory(w_.tile_dir(tile_));
    tmp_out_.open(w_.tile_tmp(tile_), std::ios::binary);
    pre_out_.open(w_.tile_pre(tile_), std::ios::binary);
    if (!tmp_out_ || !pre_out_)
      throw input_error(w_.tile_dir(tile_).string() + ": cannot create the tile grids");
  }
  void flush(bool close) {
    if (tile_ == 0) return;
    tmp_out_.write(tmp_text_.data(), static_cast<std::streamsize>(tmp_text_.size()));
    pre_out_.write(pre_text_.data(), static_cast<std::streamsize>(pre_text_.size()));
    tmp_text_.clear();
    pre_text_.clear();
    if (!tmp_out_ || !pre_out_) throw input_error(w_.tile_dir(tile_).string() + ": write failed");
    if (close) {
      tmp_out_.close();
      pre_out_.close();
      if (tmp_out_.fail() || pre_out_.fail())
        throw input_error(w_.tile_dir(tile_).string() + ": write failed");
    }
  }

  const workdir& w_;
  long per_tile_;
  int first_year_;
  std::size_t months_;
  int tile_ = 0;
  long in_tile_ = 0, written_ = 0;
  std::ofstream tmp_out_, pre_out_;
  std::string tmp_text_, pre_text_;
  std::set<std::string> tile_coords_;  // header texts of this tile
};


std::string join_paths(const std::vector<fs::path>& files) {
  std::string s;
  for (const auto& f : files) s += (s.empty() ? "" : ", ") + f.string();
  return s;
}

}  // namespace

import_summary import_workdir(const import::import_options& opt, const import_settings& set,
                              const std::function<void(double, long)>& progress) {
  auto in = import::prepare_inputs(opt);
  const source& tas = import::temperature(*in);
  const int first = import::first_year(*in), last = import::last_year(*in);

  workdir_builder builder{set.output};
  workdir w = builder.dir();
  fs::create_directory(w.root / "tiles");
  tile_writer tiles(w, set.cells_per_tile, first, import::months(*in), tas.stations);
  import_summary sum;
  sum.cells = import::scan_cells(*in, tiles, [&](double f) {
    if (progress) progress(f, tiles.written());
  });
  tiles.finish();
  const std::string period = std::to_string(first) + "-" + std::to_string(last);
  if (sum.cells.written == 0)
    throw input_error(join_paths(opt.tas) + ", " + join_paths(opt.pr) +
                      ": no cell has both variables in every month of " + period +
                      "; cells left out: " + import::left_out_text(sum.cells));
  sum.tiles = tiles.tiles();
  sum.cells_per_tile = set.cells_per_tile;
  sum.first_year = first;
  sum.last_year = last;
  sum.calendar = tas.calendar_text;

  keyvalues info;
  info.set("format", workdir_format);
  info.set("kind", tas.stations ? "stations" : "grid");
  info.set("cells", std::to_string(sum.cells.written));
  info.set("tiles", std::to_string(sum.tiles));
  info.set("cells_per_tile", std::to_string(set.cells_per_tile));
  info.set("first_year", std::to_string(first));
  info.set("last_year", std::to_string(last));
  info.set("tmp_format", "CRU-UEA");
  info.set("pre_format", "CRU-UEA");
  info.set("calendar", tas.calendar_text);
  info.set("tas_file", fs::absolute(tas.file.path()).string());
  info.set("tas_var", tas.var_name);
  info.set("tas_units", tas.units_text);
  const source& pr = import::precipitation(*in);
  info.set("pr_file", fs::absolute(pr.file.path()).string());
  info.set("pr_var", pr.var_name);
  info.set("pr_units", pr.units_text);
  info.set("left_all_missing", std::to_string(sum.cells.all_missing));
  info.set("left_some_missing", std::to_string(sum.cells.some_missing));
  info.set("left_one_variable", std::to_string(sum.cells.one_variable));
  info.set("command", set.command);

  write_file_atomic(w.readme(), readme_text());
  write_file_atomic(w.geometry(), geometry_text(import::geometry_of(tas)));
  write_file_atomic(w.manifest(), tiles.man.text());
  write_file_atomic(w.info(), "# " + std::string(program_version) + " work directory\n" + info.text());
  builder.commit();
  return sum;
}

namespace {

int import_run(const parsed_args& args) {
  if (!args.positional.empty())
    throw usage_error("unexpected argument '" + args.positional[0] + "'");
  auto tas_file = args.get("tas"), pr_file = args.get("pr"), out = args.get("output");
  if (!tas_file) throw usage_error("--tas FILE.nc is needed");
  if (!pr_file) throw usage_error("--pr FILE.nc is needed");
  if (!out) throw usage_error("-o WORKDIR is needed");
  import::import_options opt;
  opt.tas = {fs::path(*tas_file)};
  opt.pr = {fs::path(*pr_file)};
  opt.tas_var = args.get("tas-var");
  opt.pr_var = args.get("pr-var");
  opt.tas_units = args.get("tas-units");
  opt.pr_units = args.get("pr-units");
  if (args.has("years")) opt.years = parse_year_range("years", *args.get("years"));
  import_settings set;
  set.output = *out;
  set.cells_per_tile =
      args.has("cells-per-tile")
          ? parse_long("cells-per-tile", *args.get("cells-per-tile"), 1, max_cells_per_tile)
          : max_cells_per_tile;
  set.command = "tarnovex-grid import --tas " + *tas_file + " --pr " + *pr_file + " -o " + *out;
  for (const char* o : {"tas-var", "pr-var", "tas-units", "pr-units", "years", "cells-per-tile"})
    if (auto v = args.get(o)) set.command += std::string(" --") + o + " '" + *v + "'";

  const bool bar = isatty(2) != 0;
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
    if (bar && last_pct >= 0) std::fprintf(stderr, "\r\033[K");
    throw;
  }
  if (bar) std::fprintf(stderr, "\r\033[K");
  const int years = sum.last_year - sum.first_year + 1;
  std::cerr << "tarnovex-grid import: " << *out << ": " << sum.cells.written << " cells written in "
            << sum.tiles << (sum.tiles == 1 ? " tile" : " tiles") << " of at most "
            << sum.cells_per_tile << " cells, " << sum.first_year << "-" << sum.last_year << " ("
            << years << " years, calendar " << sum.calendar << ")\n"
            << "  cells left out: " << import::left_out_text(sum.cells) << "\n";
  return 0;
}
const char* import_help =
    "Reads monthly temperature and precipitation from CF NetCDF files (classic,\n"
    "64-bit offset or NetCDF-4) on a regular latitude-longitude grid or as a\n"
    "station collection (featureType timeSeries), and writes a work directory of\n"
    "tiles: casewise grids in the CRU-UEA layout (1x,i4,12f6.1) of at most 20000\n"
    "cells each, ready for one tarnovex run per tile.\n"
    "\n"
    "Variables are found by standard_name (air_temperature; precipitation_flux,\n"
    "precipitation_amount, lwe_thickness_of_precipitation_amount) or by name (tas,\n"
    "tmp, t2m, tmean, tavg; pr, pre, prcp, precip, tp). Temperature in any unit\n"
    "UDUNITS-2 converts to degC; precipitation as an amount per month (mm, m, kg m-2,\n"
    "mm/month) or a rate (kg m-2 s-1, mm/day), multiplied by the month's length in\n"
    "the file's calendar. Only the whole years both files hold are used, at most 150.\n"
    "A cell is written only when both variables have a value in every month.\n";

}  // namespace

command import_command() {
  return {"import",
          "NetCDF (CF grid or station collection) to a work directory of tiles",
          "tarnovex-grid import --tas FILE.nc --pr FILE.nc -o WORKDIR [OPTIONS]",
          import_help,
          {opt("tas", "FILE.nc", "temperature file"),
           opt("pr", "FILE.nc", "precipitation file"),
           opt("output", 'o', "WORKDIR", "the work directory to make (must not exist)"),
           opt("tas-var", "NAME", "the temperature variable, when it is not found by itself"),
           opt("pr-var", "NAME", "the precipitation variable"),
           opt("tas-units", "UNITS", "units of temperature, over the file's attribute"),
           opt("pr-units", "UNITS", "units of precipitation (ERA5's monthly tp: m/day)"),
           opt("years", "FIRST:LAST", "only these years"),
           opt("cells-per-tile", "N", "cells per tile, 1 to 20000 (default 20000)")},
          import_run};
}

}  // namespace tgrid
