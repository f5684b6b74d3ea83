#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>

#include "commands.h"
#include "common/errors.h"
#include "common/workdir.h"
#include "import/plausible.h"
#include "import/source.h"
#include "common/text.h"

namespace tgrid {

namespace {

using import::quantity;
using import::source;

// Chunked (often compressed) variables are held whole, as floats, when both
// take at most whole_budget bytes, so that every chunk is decompressed once;
// others are read in bands of the outer axis of at most band_budget bytes.
constexpr std::size_t whole_budget = std::size_t(3) << 30;
constexpr std::size_t band_budget = std::size_t(1) << 30;
constexpr int max_years = 150;

std::string coordinate_text(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.4f", v);
  return buf;
}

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

long tenths(float v) {
  double x = static_cast<double>(v) * 10.0;
  return static_cast<long>(x < 0 ? x - 0.5 : x + 0.5);
}

std::string same_axes(const source& a, const source& b) {
  if (a.stations != b.stations)
    return std::string("one is a grid, the other a station collection");
  const char* lat_word = a.stations ? "station latitudes" : "latitudes";
  const char* lon_word = a.stations ? "station longitudes" : "longitudes";
  if (a.lat.size() != b.lat.size())
    return std::to_string(a.lat.size()) + " against " + std::to_string(b.lat.size()) + " " +
           lat_word;
  if (a.lon.size() != b.lon.size())
    return std::to_string(a.lon.size()) + " against " + std::to_string(b.lon.size()) + " " +
           lon_word;
  if (!a.stations) return "";  // grid axes are matched value by value in order_like
  for (std::size_t i = 0; i < a.lat.size(); ++i)
    if (a.lat[i] != b.lat[i])
      return std::string(lat_word) + " differ at index " + std::to_string(i) + " (" +
             exact_text(a.lat[i], NC_DOUBLE) + " and " + exact_text(b.lat[i], NC_DOUBLE) + ")";
  for (std::size_t i = 0; i < a.lon.size(); ++i)
    if (a.lon[i] != b.lon[i])
      return std::string(lon_word) + " differ at index " + std::to_string(i) + " (" +
             exact_text(a.lon[i], NC_DOUBLE) + " and " + exact_text(b.lon[i], NC_DOUBLE) + ")";
  return "";
}

std::pair<int, int> whole_years(const source& s) {
  long first = static_cast<long>(s.first_year) * 12 + (s.first_month - 1);
  long last = first + static_cast<long>(s.months) - 1;
  int fy = static_cast<int>((first + 11) / 12);
  int ly = static_cast<int>((last + 1) / 12) - 1;
  return {fy, ly};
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

struct counts {
  long written = 0, all_missing = 0, some_missing = 0, one_variable = 0;
};

class progress {
 public:
  progress() : on_(isatty(2) != 0) {}
  // Each band is read twice (temperature, precipitation) over `months` months.
  void show(std::size_t rows_done, std::size_t band_rows, int variable, std::size_t months_done,
            std::size_t months, std::size_t total_rows, long written) {
    if (!on_ || total_rows == 0 || months == 0) return;
    double part = (static_cast<double>(variable) + static_cast<double>(months_done) /
                                                        static_cast<double>(months)) / 2.0;
    double done = (static_cast<double>(rows_done) + part * static_cast<double>(band_rows)) /
                  static_cast<double>(total_rows);
    int pct = static_cast<int>(100 * done);
    if (pct == last_) return;
    last_ = pct;
    std::fprintf(stderr, "\rimport: %3d%% read, %ld cells written", pct, written);
    std::fflush(stderr);
  }
  void end() {
    if (on_) std::fprintf(stderr, "\r\033[K");
  }

 private:
  bool on_;
  int last_ = -1;
};

int import_run(const parsed_args& args) {
  if (!args.positional.empty())
    throw usage_error("unexpected argument '" + args.positional[0] + "'");
  auto tas_file = args.get("tas"), pr_file = args.get("pr"), out = args.get("output");
  if (!tas_file) throw usage_error("--tas FILE.nc is needed");
  if (!pr_file) throw usage_error("--pr FILE.nc is needed");
  if (!out) throw usage_error("-o WORKDIR is needed");
  const long per_tile =
      args.has("cells-per-tile")
          ? parse_long("cells-per-tile", *args.get("cells-per-tile"), 1, max_cells_per_tile)
          : max_cells_per_tile;
  std::optional<std::pair<int, int>> years;
  if (args.has("years")) years = parse_year_range("years", *args.get("years"));

  units::system unit_db;
  source tas(quantity::temperature, {*tas_file, args.get("tas-var"), args.get("tas-units")},
             unit_db);
  source pr(quantity::precipitation, {*pr_file, args.get("pr-var"), args.get("pr-units")},
            unit_db);

  std::string why = same_axes(tas, pr);
  if (why.empty()) why = pr.order_like(tas);
  if (!why.empty())
    throw input_error(*tas_file + " and " + *pr_file + " are not on the same " +
                      (tas.stations ? "stations" : "grid") + ": " + why);
  if (tas.cal != pr.cal)
    throw input_error(*tas_file + " and " + *pr_file + " have different calendars ('" +
                      tas.calendar_text + "' and '" + pr.calendar_text + "')");

  auto [tf, tl] = whole_years(tas);
  auto [pf, pl] = whole_years(pr);
  int first = std::max(tf, pf), last = std::min(tl, pl);
  if (first > last)
    throw input_error(*tas_file + " (" + month_text(tas.first_year, tas.first_month) + ", " +
                      std::to_string(tas.months) + " months) and " + *pr_file + " (" +
                      month_text(pr.first_year, pr.first_month) + ", " +
                      std::to_string(pr.months) + " months) have no whole calendar year in common");
  if (years) {
    if (years->first < first || years->second > last)
      throw input_error("--years " + std::to_string(years->first) + ":" +
                        std::to_string(years->second) + " is not within " +
                        std::to_string(first) + "-" + std::to_string(last) +
                        ", the whole years both files hold");
    first = years->first;
    last = years->second;
  }
  const int nyears = last - first + 1;
  if (nyears > max_years)
    throw input_error("the files have " + std::to_string(nyears) + " whole years in common (" +
                      std::to_string(first) + "-" + std::to_string(last) + "); a run takes at most " +
                      std::to_string(max_years) + ": choose them with --years FIRST:LAST");
  const std::size_t nt = static_cast<std::size_t>(nyears) * 12;
  auto start_index = [&](const source& s) {
    return static_cast<std::size_t>(static_cast<long>(first) * 12 -
                                    (static_cast<long>(s.first_year) * 12 + s.first_month - 1));
  };
  const std::size_t t0_tas = start_index(tas), t0_pr = start_index(pr);

  workdir_builder builder{fs::path(*out)};
  workdir w = builder.dir();
  fs::create_directory(w.root / "tiles");

  const std::size_t no = tas.outer_length(), ni = tas.inner_length();
  const std::size_t row_floats = std::max<std::size_t>(1, ni * nt);
  std::size_t band_rows = no;
  if (!(tas.chunked() || pr.chunked()) || row_floats * 2 * sizeof(float) * no > whole_budget) {
    // The raw values of one variable's band in double beside both in float.
    band_rows = std::max<std::size_t>(
        1, band_budget / (row_floats * (sizeof(double) + 2 * sizeof(float))));
    const std::size_t chunk = std::max(tas.outer_chunk(), pr.outer_chunk());
    if (band_rows > chunk) band_rows -= band_rows % chunk;
  }

  manifest man;
  man.index_names = tas.stations ? std::vector<std::string>{"station"}
                                 : std::vector<std::string>{"lat_index", "lon_index"};
  counts n;
  int tile = 0;
  long in_tile = 0;
  std::ofstream tmp_out, pre_out;
  std::string tmp_text, pre_text;
  std::map<std::string, long> tile_coords;  // header text -> source position, this tile
  auto flush = [&](bool close) {
    if (tile == 0) return;
    tmp_out.write(tmp_text.data(), static_cast<std::streamsize>(tmp_text.size()));
    pre_out.write(pre_text.data(), static_cast<std::streamsize>(pre_text.size()));
    tmp_text.clear();
    pre_text.clear();
    if (!tmp_out || !pre_out)
      throw input_error(w.tile_dir(tile).string() + ": write failed");
    if (close) {
      tmp_out.close();
      pre_out.close();
      if (tmp_out.fail() || pre_out.fail())
        throw input_error(w.tile_dir(tile).string() + ": write failed");
    }
  };
  auto cell_name = [&](std::size_t lat_i, std::size_t lon_i, std::size_t station) {
    if (tas.stations)
      return "station " + std::to_string(station) + " (lon " + coordinate_text(tas.lon[station]) +
             ", lat " + coordinate_text(tas.lat[station]) + ")";
    return "the cell at lon " + coordinate_text(tas.lon[lon_i]) + ", lat " +
           coordinate_text(tas.lat[lat_i]) + " (lat_index " + std::to_string(lat_i) +
           ", lon_index " + std::to_string(lon_i) + ")";
  };

  progress bar;
  import::precipitation_totals pr_totals;
  std::vector<long> tenths_t(nt), tenths_p(nt);
  std::vector<double> raw;
  std::vector<float> tv, pv;
  for (std::size_t o0 = 0; o0 < no; o0 += band_rows) {
    const std::size_t on = std::min(band_rows, no - o0);
    tas.read_band(o0, on, t0_tas, nt, raw, tv,
                  [&](std::size_t k) { bar.show(o0, on, 0, k, nt, no, n.written); });
    pr.read_band(o0, on, t0_pr, nt, raw, pv,
                 [&](std::size_t k) { bar.show(o0, on, 1, k, nt, no, n.written); });
    for (std::size_t o = 0; o < on; ++o)
      for (std::size_t i = 0; i < ni; ++i) {
        const float* t = tv.data() + (o * ni + i) * nt;
        const float* p = pv.data() + (o * ni + i) * nt;
        std::size_t t_missing = 0, p_missing = 0;
        for (std::size_t k = 0; k < nt; ++k) {
          t_missing += std::isnan(t[k]);
          p_missing += std::isnan(p[k]);
        }
        if (t_missing == nt && p_missing == nt) {
          ++n.all_missing;
          continue;
        }
        if (t_missing == nt || p_missing == nt) {
          ++n.one_variable;
          continue;
        }
        if (t_missing || p_missing) {
          ++n.some_missing;
          continue;
        }
        const std::size_t outer = o0 + o;
        std::size_t lat_i = 0, lon_i = 0, station = 0;
        if (tas.stations) station = outer;
        else if (tas.lat_outer) lat_i = outer, lon_i = i;
        else lon_i = outer, lat_i = i;
        const double lon_v = tas.stations ? tas.lon[station] : tas.lon[lon_i];
        const double lat_v = tas.stations ? tas.lat[station] : tas.lat[lat_i];
        import::check_air_temperature(tas, t, nt, first, cell_name(lat_i, lon_i, station));
        pr_totals.add(p, nt);
        for (std::size_t k = 0; k < nt; ++k) {
          tenths_t[k] = tenths(t[k]);
          tenths_p[k] = tenths(p[k]);
          const int year = first + static_cast<int>(k / 12), month = static_cast<int>(k % 12) + 1;
          if (tenths_t[k] < -999 || tenths_t[k] > 9999) {
            char v[32];
            std::snprintf(v, sizeof v, "%.1f", static_cast<double>(t[k]));
            throw input_error(*tas_file + ": variable '" + tas.var_name + "', " +
                              cell_name(lat_i, lon_i, station) + ", " + month_text(year, month) +
                              ": " + v + " degC is outside -99.9 ... 999.9, which the tile "
                              "grids' f6.1 field holds");
          }
          if (tenths_p[k] < -9999 || tenths_p[k] > 99999) {
            char v[32];
            std::snprintf(v, sizeof v, "%.1f", static_cast<double>(p[k]));
            throw input_error(*pr_file + ": variable '" + pr.var_name + "', " +
                              cell_name(lat_i, lon_i, station) + ", " + month_text(year, month) +
                              ": " + v + " mm does not fit the tile grids' f6.1 field "
                              "(at most 9999.9 mm in a month)");
          }
        }
        if (tile == 0 || in_tile == per_tile) {
          flush(true);
          ++tile;
          in_tile = 0;
          tile_coords.clear();
          fs::create_directory(w.tile_dir(tile));
          tmp_out.open(w.tile_tmp(tile), std::ios::binary);
          pre_out.open(w.tile_pre(tile), std::ios::binary);
          if (!tmp_out || !pre_out)
            throw input_error(w.tile_dir(tile).string() + ": cannot create the tile grids");
        }
        manifest_row row;
        row.tile = tile;
        row.cell = n.written + 1;
        row.lon = coordinate_text(lon_v);
        row.lat = coordinate_text(lat_v);
        const std::string header = row.lon + " " + row.lat;
        auto [it, fresh] = tile_coords.emplace(header, static_cast<long>(outer));
        if (!fresh)
          throw input_error(*tas_file + ": stations " + std::to_string(it->second) + " and " +
                            std::to_string(outer) + " are both at " + header +
                            "; tarnovex pairs cells by their coordinates, so they cannot "
                            "share a tile");
        if (tas.stations) row.index = {static_cast<long>(station)};
        else row.index = {static_cast<long>(lat_i), static_cast<long>(lon_i)};
        man.rows.push_back(row);
        tmp_text.append(header).append("\n");
        pre_text.append(header).append("\n");
        for (int y = 0; y < nyears; ++y) {
          put_year(tmp_text, first + y);
          put_year(pre_text, first + y);
          for (int m = 0; m < 12; ++m) {
            put_f61(tmp_text, tenths_t[static_cast<std::size_t>(y * 12 + m)]);
            put_f61(pre_text, tenths_p[static_cast<std::size_t>(y * 12 + m)]);
          }
          tmp_text.append("\n");
          pre_text.append("\n");
        }
        ++n.written;
        ++in_tile;
        if (tmp_text.size() > (std::size_t(8) << 20)) flush(false);
      }
    bar.show(o0 + on, 0, 0, 0, nt, no, n.written);
  }
  flush(true);
  bar.end();
  const long left = n.all_missing + n.some_missing + n.one_variable;
  const std::string left_text = std::to_string(left) + " (all missing " +
                                std::to_string(n.all_missing) + ", some missing " +
                                std::to_string(n.some_missing) + ", only one variable present " +
                                std::to_string(n.one_variable) + ")";
  const std::string period = std::to_string(first) + "-" + std::to_string(last);
  if (n.written == 0)
    throw input_error(*tas_file + ", " + *pr_file + ": no cell has both variables in every month "
                      "of " + period + "; cells left out: " + left_text);

  std::string command = "tarnovex-grid import --tas " + *tas_file + " --pr " + *pr_file + " -o " +
                        *out;
  for (const char* o : {"tas-var", "pr-var", "tas-units", "pr-units", "years", "cells-per-tile"})
    if (auto v = args.get(o)) command += std::string(" --") + o + " '" + *v + "'";

  keyvalues info;
  info.set("format", workdir_format);
  info.set("kind", tas.stations ? "stations" : "grid");
  info.set("cells", std::to_string(n.written));
  info.set("tiles", std::to_string(tile));
  info.set("cells_per_tile", std::to_string(per_tile));
  info.set("first_year", std::to_string(first));
  info.set("last_year", std::to_string(last));
  info.set("tmp_format", "CRU-UEA");
  info.set("pre_format", "CRU-UEA");
  info.set("calendar", tas.calendar_text);
  info.set("tas_file", fs::absolute(*tas_file).string());
  info.set("tas_var", tas.var_name);
  info.set("tas_units", tas.units_text);
  info.set("tas_units_given", tas.units_given ? "yes" : "no");
  info.set("pr_file", fs::absolute(*pr_file).string());
  info.set("pr_var", pr.var_name);
  info.set("pr_units", pr.units_text);
  info.set("pr_units_given", pr.units_given ? "yes" : "no");
  info.set("left_all_missing", std::to_string(n.all_missing));
  info.set("left_some_missing", std::to_string(n.some_missing));
  info.set("left_one_variable", std::to_string(n.one_variable));
  info.set("command", command);

  keyvalues geo;
  geo.set("kind", tas.stations ? "stations" : "grid");
  auto list = [](const std::vector<double>& v, nc_type t) {
    std::string s;
    for (double x : v) {
      if (!s.empty()) s += ' ';
      s += exact_text(x, t);
    }
    return s;
  };
  if (tas.stations) {
    geo.set("station_dim", tas.station_dim);
    geo.set("stations", std::to_string(tas.lat.size()));
  } else {
    geo.set("cell_order", tas.lat_outer ? "lat lon" : "lon lat");
    geo.set("lat_count", std::to_string(tas.lat.size()));
    geo.set("lon_count", std::to_string(tas.lon.size()));
  }
  geo.set("lat_name", tas.lat_name);
  geo.set("lat_type", type_name(tas.lat_type));
  geo.set("lat", list(tas.lat, tas.lat_type));
  geo.set("lon_name", tas.lon_name);
  geo.set("lon_type", type_name(tas.lon_type));
  geo.set("lon", list(tas.lon, tas.lon_type));
  if (tas.stations && !tas.station_ids.empty()) {
    std::string ids;
    for (std::size_t i = 0; i < tas.station_ids.size(); ++i) {
      std::string id = tas.station_ids[i];
      std::replace(id.begin(), id.end(), '\t', ' ');
      std::replace(id.begin(), id.end(), '\n', ' ');
      if (i) ids += '\t';
      ids += id;
    }
    geo.set("station_id", ids);
  }
  geo.set("calendar", tas.calendar_text);

  write_file_atomic(w.readme(), readme_text());
  write_file_atomic(w.geometry(),
                    "# The source's axes as export restores them: exact values, source order\n" +
                        geo.text());
  write_file_atomic(w.manifest(), man.text());
  write_file_atomic(w.info(), "# " + std::string(program_version) + " work directory\n" + info.text());
  builder.commit();

  pr_totals.warn(pr, std::cerr);
  std::cerr << "tarnovex-grid import: " << *out << ": " << n.written << " cells written in "
            << tile << (tile == 1 ? " tile" : " tiles") << " of at most " << per_tile
            << " cells, " << period << " (" << nyears << " years, calendar " << tas.calendar_text
            << ")\n"
            << "  cells left out: " << left_text << "\n";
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
    "UDUNITS-2 converts to degC as a temperature alone, and as real files spell it\n"
    "(degrees Celsius, deg C, degrees K, 0.1 degC); precipitation as an amount per\n"
    "month (mm, m, kg m-2, mm/month, mm/mon) or a rate (kg m-2 s-1, mm/day),\n"
    "multiplied by the month's length in the file's calendar; ERA5's monthly tp in m\n"
    "is metres per day: give --pr-units m/day. Only the whole years both files hold\n"
    "are used, at most 150.\n"
    "A cell is written only when both variables have a value in every month.\n"
    "\n"
    "Options:\n"
    "  --tas FILE.nc          temperature file\n"
    "  --pr FILE.nc           precipitation file\n"
    "  -o, --output WORKDIR   the work directory to make (must not exist)\n"
    "  --tas-var NAME         the temperature variable, when it is not found by itself\n"
    "  --pr-var NAME          the precipitation variable\n"
    "  --tas-units UNITS      units of temperature, over the file's attribute\n"
    "  --pr-units UNITS       units of precipitation (ERA5's monthly tp: m/day)\n"
    "  --years FIRST:LAST     only these years\n"
    "  --cells-per-tile N     cells per tile, 1 to 20000 (default 20000)\n"
    "  -h, --help             this help\n";

}  // namespace

command import_command() {
  return {"import",
          "NetCDF (CF grid or station collection) to a work directory of tiles",
          "tarnovex-grid import --tas FILE.nc --pr FILE.nc -o WORKDIR [OPTIONS]",
          import_help,
          {{"tas"}, {"pr"}, {"output", 'o'}, {"tas-var"}, {"pr-var"}, {"tas-units"},
           {"pr-units"}, {"years"}, {"cells-per-tile"}},
          import_run};
}

}  // namespace tgrid
