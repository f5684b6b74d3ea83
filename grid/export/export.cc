/*
 * Turns the result tables of a work directory into one NetCDF file per interval. open_source reads
 * workdir.txt, the geometry and the manifest, and works out where each manifest row lies in the
 * source's storage order. For each interval, gather then loads the values and checks them against
 * the manifest, spec_of describes the file, and write_values spreads the values over the full
 * grid, band by band. Values stay indexed by manifest row until write_values uses those places.
 * Files are committed only after every interval's file has been written and closed; problems with
 * the data travel up as input_error.
 */
#include "export/export.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <numeric>
#include <thread>

#include "commands.h"
#include "common/errors.h"
#include "common/geometry.h"
#include "common/result_table.h"
#include "common/text.h"
#include "common/threads.h"
#include "common/tile_check.h"
#include "common/workdir.h"
#include "export/writer.h"

namespace tgrid {

namespace {

// One interval's results as gather returns them. values[k] belongs to manifest row k whichever
// table it came from. When the merged table was read, recorded stays false and reference empty,
// which sends reference_of to the run's summary instead.
struct results {
  std::vector<std::vector<float>> values;  // per manifest row, 12 per year
  std::string from;                        // what was read, for the summary
  bool recorded = false;                   // the tiles' status.txt record the reference
  std::string reference;                   // theirs, "" for the whole record
};

// The done rule of run over every tile, and one reference period among them.
void check_tiles_as_run_does(const workdir& w, const manifest& m, int interval, results& out) {
  const workdir_info info = read_workdir_info(w);
  std::vector<tile_results> checked;
  std::vector<std::string> wrong;
  for (int t = 1; t <= m.tiles(); ++t) {
    checked.push_back(check_tile_results(w, info, m, t, interval));
    // Only the first problem of a tile is kept, but the loop goes on, so the message can name
    // several bad tiles at once.
    if (!checked.back().good())
      wrong.push_back("tile " + tile_name(t) + ": " + checked.back().problems.front());
    out.recorded = out.recorded || checked.back().recorded;
  }
  const std::string head = w.root.string() + ": cannot export interval " + std::to_string(interval);
  if (!wrong.empty())
    throw input_error(head + ": " + capped_list(wrong, "; ", "; ", "tiles with wrong results") +
                      "; run those tiles again with 'tarnovex-grid run'");
  if (std::string mixed = reference_mismatch(checked); !mixed.empty())
    throw input_error(head + ": " + mixed + "; run them again with one --reference");
  // A mixture of references has thrown just above, so the first tile can speak for them all.
  if (!checked.empty()) out.reference = checked.front().reference;
}

// Checks one table's blocks against the manifest rows [begin, end); a problem
// found is returned as text, nothing thrown, so that every tile is named.
std::string check_blocks(const std::vector<result_block>& blocks, const manifest& m,
                         std::size_t begin, std::size_t end, int interval, int first_year,
                         int years) {
  // Blocks and manifest rows are paired by position, so the counts must agree before the loop may
  // index blocks[k]. An empty range with no blocks passes.
  const std::size_t want = end - begin;
  if (blocks.size() != want)
    return std::to_string(blocks.size()) + " cells where the manifest has " + std::to_string(want);
  for (std::size_t k = 0; k < want; ++k) {
    const auto& b = blocks[k];
    const auto& r = m.rows[begin + k];
    if (b.interval != interval)
      return "cell " + std::to_string(k + 1) + " holds SPEI at " + std::to_string(b.interval) +
             " months";
    bool ok = false;
    // The expected header is rebuilt from the manifest's own lon and lat text and compared as
    // text, so a coordinate that is equal in value but written differently counts as a mismatch.
    if (b.header != result_header(r.lon, r.lat, interval, ok))
      return "cell " + std::to_string(k + 1) + " is at" + b.header.substr(0, b.header.find("SPEI")) +
             "where the manifest has cell " + std::to_string(r.cell) + " at " + r.lon + " " + r.lat;
    // The first year is compared only when there are years at all. For a work directory of 1901 to
    // 2020, a block must hold 120 years starting in 1901.
    if (b.years() != years || (years > 0 && b.first_year != first_year))
      return "cell " + std::to_string(k + 1) + " has " + std::to_string(b.years()) +
             " years from " + std::to_string(b.first_year) + " where the work directory has " +
             std::to_string(years) + " from " + std::to_string(first_year);
  }
  return "";
}

// Loads one interval, preferring the tiles: they are used when every one has a table, the merged
// table only when at least one has none. With neither, the error names the tiles that are missing.
// Tables that are there but wrong throw; they don't fall back to the merged one.
results gather(const workdir& w, const manifest& m, int interval, int first_year, int years) {
  const int tiles = m.tiles();
  // Held in a named variable until gather returns, so the locks cover both the reading of the
  // tables and the later check of the tiles' status.
  const auto locks = lock_for_reading(w, tiles, interval, "export");
  std::vector<int> missing;
  std::error_code ec;
  for (int t = 1; t <= tiles; ++t)
    if (!fs::exists(w.tile_table(t, interval), ec)) missing.push_back(t);
  results out;
  out.values.resize(m.rows.size());
  const std::string tag = interval_tag(interval);
  if (missing.empty()) {
    // begin[t] becomes the first manifest row of tile t + 1, with one extra entry as the end of
    // the last. Walking the rows backwards leaves the lowest index in place. This needs the
    // manifest to list its tiles in ascending order, each as one unbroken run of rows.
    std::vector<std::size_t> begin(static_cast<std::size_t>(tiles) + 1, m.rows.size());
    for (std::size_t k = m.rows.size(); k-- > 0;)
      begin[static_cast<std::size_t>(m.rows[k].tile - 1)] = k;
    // A tile without rows still holds the row count and takes the start of the tile after it,
    // giving an empty range. Five rows in tiles 1, 1, 3, 3, 3 give 0, 5, 2, 5 before this loop and
    // 0, 2, 2, 5 after it, so tile 2 covers [2, 2).
    for (int t = tiles - 1; t >= 0; --t)
      begin[static_cast<std::size_t>(t)] =
          std::min(begin[static_cast<std::size_t>(t)], begin[static_cast<std::size_t>(t) + 1]);
    // Tiles are read side by side: parsing the text is most of export's time.
    std::vector<std::string> why(static_cast<std::size_t>(tiles));
    // hardware_concurrency may return 0 when the count is unknown, which the clamp raises to 1.
    // With 16 cores and 3 tiles, 3 threads run; with 100 tiles, 8.
    const int n_threads = std::clamp<int>(static_cast<int>(std::thread::hardware_concurrency()), 1,
                                          std::min(tiles, 8));
    // Each call writes only why[i] and the rows from begin[i] to begin[i + 1]. These ranges don't
    // overlap and both vectors already have their full size, so the threads need no lock between
    // them.
    for_each_index(static_cast<std::size_t>(tiles), static_cast<unsigned>(n_threads), [&](std::size_t i) {
      auto blocks = read_result_table(w.tile_table(static_cast<int>(i) + 1, interval));
      why[i] = check_blocks(blocks, m, begin[i], begin[i + 1], interval, first_year, years);
      if (why[i].empty())
        for (std::size_t k = begin[i]; k < begin[i + 1]; ++k)
          out.values[k] = std::move(blocks[k - begin[i]].values);
    });
    // Collected after the threads have ended, so the message lists the tiles in order however the
    // reading was scheduled.
    std::vector<std::string> bad;
    for (int t = 0; t < tiles; ++t)
      if (!why[static_cast<std::size_t>(t)].empty())
        bad.push_back("tile " + tile_name(t + 1) + ": " + why[static_cast<std::size_t>(t)]);
    if (!bad.empty()) {
      std::string msg = w.root.string() + ": the results at interval " + std::to_string(interval) +
                        " do not match the manifest in ";
      msg += std::to_string(bad.size()) + (bad.size() == 1 ? " tile" : " tiles") + " (";
      for (std::size_t i = 0; i < bad.size(); ++i) {
        if (i) msg += "; ";
        msg += bad[i];
      }
      msg += "); run those tiles again";
      throw input_error(msg);
    }
    // Runs only once the tables match the manifest. It fills out.recorded and out.reference, which
    // spec_of needs later.
    check_tiles_as_run_does(w, m, interval, out);
    out.from = std::to_string(tiles) + (tiles == 1 ? " tile" : " tiles");
    return out;
  }
  if (fs::exists(w.merged_table(interval), ec)) {
    auto blocks = read_result_table(w.merged_table(interval));
    std::string why = check_blocks(blocks, m, 0, m.rows.size(), interval, first_year, years);
    if (!why.empty())
      throw input_error(w.merged_table(interval).string() + ": " + why +
                        "; merge the tiles' results again");
    // check_blocks has made sure that there is exactly one block per manifest row, so k indexes
    // both sides.
    for (std::size_t k = 0; k < blocks.size(); ++k) out.values[k] = std::move(blocks[k].values);
    out.from = w.merged_table(interval).filename().string();
    return out;
  }
  throw input_error(w.root.string() + ": no results at interval " + std::to_string(interval) +
                    " for " + (missing.size() == 1 ? "tile " : "tiles ") + tile_list(missing) +
                    " (tiles/NNNN/spei" + tag + "/" + result_table_name(interval) +
                    "); run tarnovex in those tiles first");
}

// What export reads of workdir.txt.
struct export_source {
  workdir w;
  keyvalues info;
  int first_year = 0, last_year = 0;
  geometry geo;
  manifest m;
  std::vector<std::size_t> place;  // per manifest row: its cell in the source's storage order
};

// An empty text is tested for separately because strtol would stop at its terminator and seem to
// have read it whole. Trailing characters are refused through end, and a number too large for long
// is caught by the range, since strtol then returns the largest long.
int info_year(const keyvalues& info, const workdir& w, const std::string& key) {
  std::string text = info.get(key, w.info());
  char* end = nullptr;
  long v = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || v < 1 || v > 9999)
    throw input_error(w.info().string() + ": '" + key + "' is not a year: '" + text + "'");
  return static_cast<int>(v);
}

// Each manifest row's cell in the source's storage order (outer row, inner cell).
std::vector<std::size_t> places(const export_source& s) {
  const geometry& g = s.geo;
  const std::size_t ny = g.lat.values.size(), nx = g.lon.values.size();
  std::vector<std::size_t> place(s.m.rows.size());
  for (std::size_t k = 0; k < s.m.rows.size(); ++k) {
    const auto& r = s.m.rows[k];
    // A station's index is one number, its position along the stations; a grid cell's is two,
    // latitude then longitude, whichever of them is the outer axis.
    bool ok = r.index.size() == (g.stations ? 1u : 2u);
    if (ok && g.stations) {
      ok = r.index[0] >= 0 && static_cast<std::size_t>(r.index[0]) < ny;
      if (ok) place[k] = static_cast<std::size_t>(r.index[0]);
    } else if (ok) {
      ok = r.index[0] >= 0 && r.index[1] >= 0 && static_cast<std::size_t>(r.index[0]) < ny &&
           static_cast<std::size_t>(r.index[1]) < nx;
      const auto i = static_cast<std::size_t>(r.index[0]), j = static_cast<std::size_t>(r.index[1]);
      // The outer index is multiplied by the length of the inner axis. On a grid of 360 latitudes
      // by 720 longitudes, index 2, 5 is place 2 * 720 + 5 = 1445 with latitude outer, and 5 * 360
      // + 2 = 1802 with longitude outer.
      if (ok) place[k] = g.lat_outer ? i * nx + j : j * ny + i;
    }
    if (!ok)
      throw input_error(s.w.manifest().string() + ": cell " + std::to_string(r.cell) +
                        " has no place on the axes of geometry.txt");
  }
  return place;
}

// The order matters: the kind is checked before the geometry is read, and places needs both the
// geometry and the manifest already in s.
export_source open_source(const fs::path& root) {
  export_source s{open_workdir(root), {}, 0, 0, {}, {}, {}};
  s.info = read_keyvalues(s.w.info());
  const std::string kind = s.info.get("kind", s.w.info());
  if (kind != "grid" && kind != "stations")
    throw input_error(s.w.info().string() + ": kind '" + kind +
                      "': export writes NetCDF for work directories made by 'tarnovex-grid "
                      "import'; use 'tarnovex-grid merge' for this one");
  s.first_year = info_year(s.info, s.w, "first_year");
  s.last_year = info_year(s.info, s.w, "last_year");
  if (s.last_year < s.first_year)
    throw input_error(s.w.info().string() + ": last_year is before first_year");
  s.geo = read_geometry(s.w);
  if (s.geo.stations != (kind == "stations"))
    throw input_error(s.w.geometry().string() + ": kind does not match workdir.txt's '" + kind + "'");
  // workdir.txt's calendar is the one the tiles were made in.
  s.geo.calendar = s.info.get_or("calendar", s.geo.calendar);
  s.m = read_manifest(s.w.manifest());
  s.place = places(s);
  return s;
}

// The period the values were fitted on: what the tiles recorded, or for tiles
// run by hand, which record nothing, what run's summary names.
std::string reference_of(const workdir& w, int interval, const results& res) {
  // An empty reference is a real answer here, meaning the whole record, so recorded and not the
  // text decides whether the tiles' word is taken.
  if (res.recorded) return res.reference;
  std::error_code ec;
  if (!fs::exists(w.run_info(interval), ec)) return "";
  keyvalues run = read_keyvalues(w.run_info(interval));
  return run.has("reference") ? run.get("reference", w.run_info(interval)) : "";
}

// Keeps three cases apart: nullopt when the key is absent, true for "yes", and false for any other
// text.
std::optional<bool> given(const keyvalues& info, const std::string& key) {
  if (!info.has(key)) return std::nullopt;
  return info.get_or(key, "") == "yes";
}

exporter::output_spec spec_of(const export_source& s, const exporter::export_options& o,
                              int interval, const results& res) {
  exporter::output_spec spec;
  spec.geo = s.geo;
  spec.first_year = s.first_year;
  // Both end years count: 1901 to 2020 is 120 years.
  spec.years = s.last_year - s.first_year + 1;
  spec.interval = interval;
  spec.reference = reference_of(s.w, interval, res);
  spec.classic = o.classic;
  spec.attributes.emplace_back("history", utc_now() + ": " + o.command_line);
  for (const std::string v : {"tas", "pr"})
    exporter::add_input_attributes(spec, v, s.info.get_or(v + "_file", ""),
                                   s.info.get_or(v + "_var", ""), s.info.get_or(v + "_units", ""),
                                   given(s.info, v + "_units_given"));
  return spec;
}

// The gathered values into the writer in bands of outer rows of about 64 MiB.
void write_values(const export_source& s, const results& res, exporter::spei_writer& out,
                  bool progress) {
  const std::size_t nt = out.months(), inner = s.geo.inner_length(), outer = s.geo.outer_length();
  // 16 Mi floats of 4 bytes make the 64 MiB. With 720 inner cells and 1440 months, 16777216 /
  // 1036801 gives 16 rows. The + 1 avoids a division by zero, and the lower bound of 1 keeps the
  // loop moving when a single row is larger than a band.
  const std::size_t band = std::clamp<std::size_t>((std::size_t(16) << 20) / (inner * nt + 1), 1,
                                                   std::max<std::size_t>(outer, 1));
  std::vector<std::size_t> order(s.m.rows.size());
  std::iota(order.begin(), order.end(), std::size_t(0));
  // Manifest order need not be storage order. Sorted by place, the rows can be handed out to the
  // bands in a single forward pass, with next carried from one band to the following one.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return s.place[a] < s.place[b]; });
  std::vector<float> values;
  std::size_t next = 0;
  for (std::size_t r0 = 0; r0 < outer; r0 += band) {
    if (progress) {
      std::fprintf(stderr, "\rexport: %3d%% written", static_cast<int>(100 * r0 / outer));
      std::fflush(stderr);
    }
    const std::size_t rows = std::min(band, outer - r0);
    // The whole band is reset each time, so cells without a manifest row stay NaN and nothing is
    // left over from the band before.
    values.assign(rows * inner * nt, std::nanf(""));
    const std::size_t lo = r0 * inner, hi = (r0 + rows) * inner;
    for (; next < order.size() && s.place[order[next]] < hi; ++next) {
      const auto& v = res.values[order[next]];
      // A cell's months lie side by side in the band. With 720 inner cells, 1440 months and a band
      // starting at row 16, lo is 11520, so place 11525 starts at 5 * 1440 = 7200. The min keeps a
      // longer series from running into the next cell.
      std::copy(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(std::min(nt, v.size())),
                values.begin() + static_cast<std::ptrdiff_t>((s.place[order[next]] - lo) * nt));
    }
    out.put_rows(r0, rows, values.data());
  }
  if (progress) std::fprintf(stderr, "\r\033[K");
}

}  // namespace

namespace exporter {

// Gives one name per interval, in the order of the intervals, which export_workdir relies on to
// pair them. Nothing is created here. For a single interval, -o is a folder only if that folder
// already exists; otherwise it is the file itself.
std::vector<fs::path> output_names(const export_options& o) {
  std::vector<fs::path> out;
  const workdir w{o.workdir};
  std::error_code ec;
  const bool is_dir = o.output && fs::is_directory(*o.output, ec);
  const bool folder = o.output && (o.intervals.size() > 1 || is_dir);
  if (o.output && o.intervals.size() > 1 && fs::exists(*o.output, ec) && !is_dir)
    throw input_error(o.output->string() + ": not a folder; with several intervals -o names "
                      "the folder that receives one speiKK.nc each");
  for (int k : o.intervals) {
    if (!o.output) out.push_back(w.default_export(k));
    else if (folder) out.push_back(*o.output / w.default_export(k).filename());
    else out.push_back(*o.output);
  }
  return out;
}

export_summary export_workdir(const export_options& o) {
  export_source s = open_source(o.workdir);
  const std::vector<fs::path> names = output_names(o);
  const int years = s.last_year - s.first_year + 1;
  // Progress goes to stderr, and only when that is a terminal, so logs don't fill with carriage
  // returns.
  const bool progress = isatty(2) != 0;
  export_summary sum;
  sum.cells = s.m.rows.size();
  sum.first_year = s.first_year;
  sum.last_year = s.last_year;
  sum.classic = o.classic;
  std::vector<std::unique_ptr<spei_writer>> writers;
  for (std::size_t i = 0; i < o.intervals.size(); ++i) {
    const int k = o.intervals[i];
    // Goes out of scope at the end of each turn, so the values of only one interval are held at a
    // time.
    results res = gather(s.w, s.m, k, s.first_year, years);
    // Made only after the first interval's results have passed their checks, so bad results there
    // leave no new folder behind. create_directory accepts a folder that exists but makes one
    // level only: its parent must be there.
    if (i == 0 && o.output && o.intervals.size() > 1) {
      std::error_code ec;
      fs::create_directory(*o.output, ec);
      if (ec) throw input_error(o.output->string() + ": cannot make the folder: " + ec.message());
    }
    writers.push_back(std::make_unique<spei_writer>(names[i], spec_of(s, o, k, res)));
    write_values(s, res, *writers.back(), progress);
    writers.back()->close();
    sum.files.push_back({names[i], k, res.from});
  }
  // Kept apart from the loop above on purpose: if a later interval has bad results, the exception
  // leaves before any file has been committed.
  for (auto& wr : writers) wr->commit();
  return sum;
}

}  // namespace exporter

namespace {

exporter::export_options options_from(const parsed_args& args) {
  if (args.positional.empty()) throw usage_error("WORKDIR is needed");
  if (args.positional.size() > 1)
    throw usage_error("unexpected argument '" + args.positional[1] + "'");
  if (!args.has("interval")) throw usage_error("--interval K is needed");
  exporter::export_options o;
  o.workdir = args.positional[0];
  o.intervals = parse_intervals(*args.get("interval"));
  if (args.has("output")) o.output = fs::path(*args.get("output"));
  o.classic = args.has("classic");
  // The command is put together again from the parsed options, with paths passed through
  // shell_word, and spec_of stores it in the file's history attribute. A new option that changes
  // the output has to be added here too.
  o.command_line = "tarnovex-grid export " + shell_word(o.workdir.string()) + " --interval " +
                   *args.get("interval");
  if (o.output) o.command_line += " -o " + shell_word(o.output->string());
  if (o.classic) o.command_line += " --classic";
  return o;
}

int export_run(const parsed_args& args) {
  const exporter::export_summary sum = exporter::export_workdir(options_from(args));
  for (const auto& f : sum.files)
    std::cerr << "tarnovex-grid export: " << f.path.string() << ": SPEI at " << f.interval
              << (f.interval == 1 ? " month" : " months") << ", " << sum.cells << " cells from "
              << f.from << ", " << sum.first_year << "-" << sum.last_year << " ("
              << 12 * (sum.last_year - sum.first_year + 1) << " months), "
              << (sum.classic ? "classic NetCDF" : "NetCDF-4") << "\n";
  return 0;
}

// File names and the fill value are spelled out in this text, not taken from the code, so a change
// to either must be repeated here.
const char* export_help =
    "Writes the SPEI results of each interval as CF-1.8 NetCDF that xarray, CDO,\n"
    "ncview and GIS tools open as they stand: spei(time, lat, lon) on the source's\n"
    "grid, or spei(time, station) with lat(station), lon(station) for a station\n"
    "collection, with the source's names of dimensions and coordinates, its\n"
    "coordinates and their bounds, cell order and calendar; cells left out or never\n"
    "run and months without index are _FillValue (1e30). A regular grid gets a\n"
    "latitude_longitude grid mapping (crs); a Gaussian or other uneven grid none, so\n"
    "that CDO takes it as what it is.\n"
    "Results are read from every tile's tiles/NNNN/speiKK/SPEIgrid__K.TSF, or from\n"
    "the merged WORKDIR/SPEIgrid__K.TSF when some tiles have none. With several\n"
    "intervals every file is written, or none.\n";

}  // namespace

// The option names must match the strings that options_from looks up: interval, output and
// classic.
command export_command() {
  return {"export",
          "the results as CF-1.8 NetCDF",
          "tarnovex-grid export WORKDIR --interval K[,K2,...] [-o FILE.nc|FOLDER] [--classic]",
          export_help,
          {opt("interval", "K[,K2,...]", "the intervals (months) of the results to write,\n"
                                         "as run takes them: one file each"),
           opt("output", 'o', "FILE.nc|FOLDER",
               "the output file of one interval (default\n"
               "WORKDIR/speiKK.nc); with several intervals, or when\n"
               "it is a folder, the folder that receives speiKK.nc each"),
           flag("classic", "classic NetCDF, for tools that cannot read NetCDF-4")},
          export_run};
}

}  // namespace tgrid
