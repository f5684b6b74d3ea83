#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <thread>

#include "commands.h"
#include "common/errors.h"
#include "common/result_table.h"
#include "common/text.h"
#include "common/tile_check.h"
#include "common/workdir.h"
#include "nc/calendar.h"
#include "nc/netcdf.h"

namespace tgrid {

namespace {

constexpr float fill_value = 1e30f;
constexpr double spei_bound = 3.09;
// Elements of one chunk (256 KiB of floats) and of one run of chunks over
// the whole map (4 MiB).
constexpr std::size_t chunk_elements = 65536;
constexpr std::size_t map_run_elements = 1 << 20;

const char* references_text =
    "Vicente-Serrano, S. M., Begueria, S., Lopez-Moreno, J. I. (2010): A multiscalar drought "
    "index sensitive to global warming: the Standardized Precipitation Evapotranspiration Index. "
    "J. Climate 23, 1696-1718, doi:10.1175/2009JCLI2909.1; "
    "Begueria, S., Vicente-Serrano, S. M., Reig, F., Latorre, B. (2014): Standardized "
    "precipitation evapotranspiration index (SPEI) revisited: parameter fitting, "
    "evapotranspiration models, tools, datasets and drought monitoring. Int. J. Climatol. 34, "
    "3001-3023, doi:10.1002/joc.3887; "
    "Thornthwaite, C. W. (1948): An approach toward a rational classification of climate. "
    "Geogr. Rev. 38, 55-94, doi:10.2307/210739; "
    "Allen, R. G., Pereira, L. S., Raes, D., Smith, M. (1998): Crop evapotranspiration. FAO "
    "Irrigation and Drainage Paper 56, FAO, Rome";

const char* wgs84_wkt =
    "GEOGCRS[\"WGS 84\",DATUM[\"World Geodetic System 1984\",ELLIPSOID[\"WGS 84\",6378137,"
    "298.257223563,LENGTHUNIT[\"metre\",1]]],PRIMEM[\"Greenwich\",0,ANGLEUNIT[\"degree\","
    "0.0174532925199433]],CS[ellipsoidal,2],AXIS[\"geodetic latitude (Lat)\",north,ORDER[1],"
    "ANGLEUNIT[\"degree\",0.0174532925199433]],AXIS[\"geodetic longitude (Lon)\",east,ORDER[2],"
    "ANGLEUNIT[\"degree\",0.0174532925199433]],ID[\"EPSG\",4326]]";

std::vector<double> numbers(const std::string& text, const fs::path& file, const std::string& key) {
  std::vector<double> v;
  const char* p = text.c_str();
  char* end = nullptr;
  for (;;) {
    while (*p == ' ') ++p;
    if (!*p) break;
    double x = std::strtod(p, &end);
    if (end == p) throw input_error(file.string() + ": '" + key + "' holds a value that is not a number");
    v.push_back(x);
    p = end;
  }
  return v;
}

std::vector<std::string> tab_fields(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t tab = text.find('\t', start);
    out.push_back(text.substr(start, tab - start));
    if (tab == std::string::npos) break;
    start = tab + 1;
  }
  return out;
}

struct geometry {
  bool stations = false;
  std::vector<double> lat, lon;
  nc_type lat_type = NC_DOUBLE, lon_type = NC_DOUBLE;
  std::vector<std::string> station_ids;
};

geometry read_geometry(const workdir& w, const std::string& kind) {
  const fs::path file = w.geometry();
  std::error_code ec;
  if (!fs::exists(file, ec))
    throw input_error(file.string() + ": missing; export needs the source's geometry, which "
                      "'tarnovex-grid import' writes");
  keyvalues kv = read_keyvalues(file);
  geometry g;
  g.stations = kind == "stations";
  g.lat = numbers(kv.get("lat", file), file, "lat");
  g.lon = numbers(kv.get("lon", file), file, "lon");
  g.lat_type = kv.get_or("lat_type", "double") == "float" ? NC_FLOAT : NC_DOUBLE;
  g.lon_type = kv.get_or("lon_type", "double") == "float" ? NC_FLOAT : NC_DOUBLE;
  if (g.stations) {
    if (g.lat.size() != g.lon.size())
      throw input_error(file.string() + ": 'lat' and 'lon' hold different numbers of stations");
    if (kv.has("station_id")) {
      g.station_ids = tab_fields(kv.get("station_id", file));
      if (g.station_ids.size() != g.lat.size())
        throw input_error(file.string() + ": 'station_id' holds " +
                          std::to_string(g.station_ids.size()) + " names for " +
                          std::to_string(g.lat.size()) + " stations");
    }
  }
  return g;
}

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
  if (!checked.empty()) out.reference = checked.front().reference;
}

// Checks one table's blocks against the manifest rows [begin, end); a problem
// found is returned as text, nothing thrown, so that every tile is named.
std::string check_blocks(const std::vector<result_block>& blocks, const manifest& m,
                         std::size_t begin, std::size_t end, int interval, int first_year,
                         int years) {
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
    if (b.header != result_header(r.lon, r.lat, interval, ok))
      return "cell " + std::to_string(k + 1) + " is at" + b.header.substr(0, b.header.find("SPEI")) +
             "where the manifest has cell " + std::to_string(r.cell) + " at " + r.lon + " " + r.lat;
    if (b.years() != years || (years > 0 && b.first_year != first_year))
      return "cell " + std::to_string(k + 1) + " has " + std::to_string(b.years()) +
             " years from " + std::to_string(b.first_year) + " where the work directory has " +
             std::to_string(years) + " from " + std::to_string(first_year);
  }
  return "";
}

results gather(const workdir& w, const manifest& m, int interval, int first_year, int years) {
  const int tiles = m.tiles();
  const auto locks = lock_for_reading(w, tiles, interval, "export");
  std::vector<int> missing;
  std::error_code ec;
  for (int t = 1; t <= tiles; ++t)
    if (!fs::exists(w.tile_table(t, interval), ec)) missing.push_back(t);
  results out;
  out.values.resize(m.rows.size());
  const std::string tag = interval_tag(interval);
  if (missing.empty()) {
    std::vector<std::size_t> begin(static_cast<std::size_t>(tiles) + 1, m.rows.size());
    for (std::size_t k = m.rows.size(); k-- > 0;)
      begin[static_cast<std::size_t>(m.rows[k].tile - 1)] = k;
    for (int t = tiles - 1; t >= 0; --t)
      begin[static_cast<std::size_t>(t)] =
          std::min(begin[static_cast<std::size_t>(t)], begin[static_cast<std::size_t>(t) + 1]);
    // Tiles are read side by side: parsing the text is most of export's time.
    std::vector<std::string> why(static_cast<std::size_t>(tiles));
    std::vector<std::exception_ptr> failed(static_cast<std::size_t>(tiles));
    std::atomic<int> next{0};
    auto worker = [&] {
      for (int t; (t = next.fetch_add(1)) < tiles;) {
        const std::size_t i = static_cast<std::size_t>(t);
        try {
          auto blocks = read_result_table(w.tile_table(t + 1, interval));
          why[i] = check_blocks(blocks, m, begin[i], begin[i + 1], interval, first_year, years);
          if (why[i].empty())
            for (std::size_t k = begin[i]; k < begin[i + 1]; ++k)
              out.values[k] = std::move(blocks[k - begin[i]].values);
        } catch (...) {
          failed[i] = std::current_exception();
        }
      }
    };
    const int n_threads = std::clamp<int>(static_cast<int>(std::thread::hardware_concurrency()), 1,
                                          std::min(tiles, 8));
    std::vector<std::thread> pool;
    for (int k = 0; k < n_threads; ++k) pool.emplace_back(worker);
    for (auto& th : pool) th.join();
    for (const auto& e : failed)
      if (e) std::rethrow_exception(e);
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
    for (std::size_t k = 0; k < blocks.size(); ++k) out.values[k] = std::move(blocks[k].values);
    out.from = w.merged_table(interval).filename().string();
    return out;
  }
  throw input_error(w.root.string() + ": no results at interval " + std::to_string(interval) +
                    " for " + (missing.size() == 1 ? "tile " : "tiles ") + tile_list(missing) +
                    " (tiles/NNNN/spei" + tag + "/" + result_table_name(interval) +
                    "); run tarnovex in those tiles first");
}

std::string utc_now() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

int export_run(const parsed_args& args) {
  if (args.positional.empty()) throw usage_error("WORKDIR is needed");
  if (args.positional.size() > 1)
    throw usage_error("unexpected argument '" + args.positional[1] + "'");
  if (!args.has("interval")) throw usage_error("--interval K is needed");
  const int interval = static_cast<int>(parse_long("interval", *args.get("interval"), 1, 99));
  const bool classic = args.has("classic");
  const fs::path root = args.positional[0];

  workdir w = open_workdir(root);
  keyvalues info = read_keyvalues(w.info());
  const std::string kind = info.get("kind", w.info());
  if (kind != "grid" && kind != "stations")
    throw input_error(w.info().string() + ": kind '" + kind +
                      "': export writes NetCDF for work directories made by 'tarnovex-grid "
                      "import'; use 'tarnovex-grid merge' for this one");
  const std::string calendar_text = info.get_or("calendar", "standard");
  auto cal = cf::parse_calendar(calendar_text);
  if (!cal) throw input_error(w.info().string() + ": calendar '" + calendar_text + "' is unknown");
  auto year = [&](const std::string& key) {
    std::string text = info.get(key, w.info());
    char* end = nullptr;
    long v = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || v < 1 || v > 9999)
      throw input_error(w.info().string() + ": '" + key + "' is not a year: '" + text + "'");
    return static_cast<int>(v);
  };
  const int first_year = year("first_year"), last_year = year("last_year");
  if (last_year < first_year)
    throw input_error(w.info().string() + ": last_year is before first_year");
  const int years = last_year - first_year + 1;
  const std::size_t nt = static_cast<std::size_t>(years) * 12;

  geometry g = read_geometry(w, kind);
  manifest m = read_manifest(w.manifest());
  const std::size_t ny = g.lat.size(), nx = g.lon.size();
  const std::size_t ncells = g.stations ? ny : ny * nx;
  std::vector<std::size_t> place(m.rows.size());
  for (std::size_t k = 0; k < m.rows.size(); ++k) {
    const auto& r = m.rows[k];
    bool ok = r.index.size() == (g.stations ? 1u : 2u);
    if (ok && g.stations) {
      ok = r.index[0] >= 0 && static_cast<std::size_t>(r.index[0]) < ny;
      if (ok) place[k] = static_cast<std::size_t>(r.index[0]);
    } else if (ok) {
      ok = r.index[0] >= 0 && r.index[1] >= 0 && static_cast<std::size_t>(r.index[0]) < ny &&
           static_cast<std::size_t>(r.index[1]) < nx;
      if (ok) place[k] = static_cast<std::size_t>(r.index[0]) * nx + static_cast<std::size_t>(r.index[1]);
    }
    if (!ok)
      throw input_error(w.manifest().string() + ": cell " + std::to_string(r.cell) +
                        " has no place on the axes of geometry.txt");
  }

  results res = gather(w, m, interval, first_year, years);

  std::optional<std::string> reference;
  if (res.recorded && !res.reference.empty()) reference = res.reference;
  std::error_code ec;
  // Tiles run by hand record nothing: run's summary may name the period.
  if (!res.recorded && fs::exists(w.run_info(interval), ec)) {
    keyvalues run = read_keyvalues(w.run_info(interval));
    if (run.has("reference")) reference = run.get("reference", w.run_info(interval));
  }

  const fs::path out = args.has("output") ? fs::path(*args.get("output")) : w.default_export(interval);
  fs::path temp = out;
  temp += ".tmp-" + std::to_string(::getpid());
  struct remove_on_failure {
    fs::path p;
    bool keep = false;
    ~remove_on_failure() {
      std::error_code e;
      if (!keep) fs::remove(p, e);
    }
  } guard{temp};

  std::string history = utc_now() + ": tarnovex-grid export " + shell_word(root.string()) +
                        " --interval " + std::to_string(interval);
  if (args.has("output")) history += " -o " + shell_word(*args.get("output"));
  if (classic) history += " --classic";

  nc::file f = nc::file::create(temp, classic ? 0 : NC_NETCDF4);
  const int d_time = f.define_dim("time", NC_UNLIMITED);
  const int d_bnds = f.define_dim("bnds", 2);
  int d_lat = -1, d_lon = -1, d_station = -1, d_strlen = -1;
  if (g.stations) {
    d_station = f.define_dim("station", ny);
    if (classic && !g.station_ids.empty()) {
      std::size_t len = 1;
      for (const auto& s : g.station_ids) len = std::max(len, s.size());
      d_strlen = f.define_dim("name_strlen", len);
    }
  } else {
    d_lat = f.define_dim("lat", ny);
    d_lon = f.define_dim("lon", nx);
  }
  const int v_time = f.define_variable("time", NC_DOUBLE, {d_time});
  f.put_attribute(v_time, "standard_name", "time");
  f.put_attribute(v_time, "long_name", "time");
  f.put_attribute(v_time, "units", "days since 1900-01-01 00:00:00");
  f.put_attribute(v_time, "calendar", calendar_text);
  f.put_attribute(v_time, "axis", "T");
  f.put_attribute(v_time, "bounds", "time_bnds");
  const int v_bnds = f.define_variable("time_bnds", NC_DOUBLE, {d_time, d_bnds});
  const std::vector<int> lat_dims = g.stations ? std::vector<int>{d_station} : std::vector<int>{d_lat};
  const std::vector<int> lon_dims = g.stations ? std::vector<int>{d_station} : std::vector<int>{d_lon};
  const int v_lat = f.define_variable("lat", g.lat_type, lat_dims);
  f.put_attribute(v_lat, "standard_name", "latitude");
  f.put_attribute(v_lat, "long_name", "latitude");
  f.put_attribute(v_lat, "units", "degrees_north");
  f.put_attribute(v_lat, "axis", "Y");
  const int v_lon = f.define_variable("lon", g.lon_type, lon_dims);
  f.put_attribute(v_lon, "standard_name", "longitude");
  f.put_attribute(v_lon, "long_name", "longitude");
  f.put_attribute(v_lon, "units", "degrees_east");
  f.put_attribute(v_lon, "axis", "X");
  int v_id = -1;
  if (g.stations && !g.station_ids.empty()) {
    v_id = classic ? f.define_variable("station_id", NC_CHAR, {d_station, d_strlen})
                   : f.define_variable("station_id", NC_STRING, {d_station});
    f.put_attribute(v_id, "cf_role", "timeseries_id");
    if (classic) f.put_attribute(v_id, "_Encoding", "utf-8");
    f.put_attribute(v_id, "long_name", "station identifier");
  }
  const int v_crs = f.define_variable("crs", NC_INT, {});
  f.put_attribute(v_crs, "grid_mapping_name", "latitude_longitude");
  f.put_attribute(v_crs, "longitude_of_prime_meridian", NC_DOUBLE, {0.0});
  f.put_attribute(v_crs, "semi_major_axis", NC_DOUBLE, {6378137.0});
  f.put_attribute(v_crs, "inverse_flattening", NC_DOUBLE, {298.257223563});
  f.put_attribute(v_crs, "crs_wkt", wgs84_wkt);
  const std::vector<int> spei_dims = g.stations ? std::vector<int>{d_time, d_station}
                                                : std::vector<int>{d_time, d_lat, d_lon};
  const int v_spei = f.define_variable("spei", NC_FLOAT, spei_dims);
  // Chunks for both ways of reading: the chunks of one run of time steps over
  // the whole map stay within a reader's default chunk cache (16 MiB), so maps
  // read one after another decompress each chunk once, and a cell's series
  // touches one small chunk per run.
  std::size_t chunk_t = 12;
  if (!classic) {
    chunk_t = std::clamp<std::size_t>(map_run_elements / std::max<std::size_t>(1, ncells), 1, nt);
    std::size_t cells = std::clamp<std::size_t>(chunk_elements / chunk_t, 1, ncells);
    std::vector<std::size_t> chunks;
    if (g.stations) {
      chunks = {chunk_t, cells};
    } else {
      std::size_t cy = std::clamp<std::size_t>(
          static_cast<std::size_t>(std::ceil(std::sqrt(static_cast<double>(cells)))), 1, ny);
      std::size_t cx = std::clamp<std::size_t>((cells + cy - 1) / cy, 1, nx);
      chunks = {chunk_t, cy, cx};
    }
    f.check(nc_def_var_chunking(f.id(), v_spei, NC_CHUNKED, chunks.data()), "chunking 'spei'");
    f.check(nc_def_var_deflate(f.id(), v_spei, 1, 1, 1), "compressing 'spei'");
    std::size_t time_chunk = std::max<std::size_t>(1, nt), bnds_chunk[2] = {time_chunk, 2};
    f.check(nc_def_var_chunking(f.id(), v_time, NC_CHUNKED, &time_chunk), "chunking 'time'");
    f.check(nc_def_var_chunking(f.id(), v_bnds, NC_CHUNKED, bnds_chunk), "chunking 'time_bnds'");
  }
  f.put_attribute(v_spei, "_FillValue", NC_FLOAT, {fill_value});
  f.put_attribute(v_spei, "missing_value", NC_FLOAT, {fill_value});
  f.put_attribute(v_spei, "long_name",
                  "Standardized Precipitation-Evapotranspiration Index at " +
                      std::to_string(interval) + (interval == 1 ? " month" : " months"));
  f.put_attribute(v_spei, "units", "1");
  f.put_attribute(v_spei, "scale_months", NC_INT, {static_cast<double>(interval)});
  f.put_attribute(v_spei, "valid_min", NC_FLOAT, {-spei_bound});
  f.put_attribute(v_spei, "valid_max", NC_FLOAT, {spei_bound});
  f.put_attribute(v_spei, "grid_mapping", "crs");
  if (g.stations) f.put_attribute(v_spei, "coordinates", "lat lon");
  if (reference) f.put_attribute(v_spei, "reference_period", *reference);
  f.put_attribute(NC_GLOBAL, "Conventions", "CF-1.8");
  f.put_attribute(NC_GLOBAL, "title",
                  "SPEI at " + std::to_string(interval) + (interval == 1 ? " month" : " months"));
  f.put_attribute(NC_GLOBAL, "source",
                  std::string(program_version) + " with tarnovex (Tarnovex Version 10) and spei");
  f.put_attribute(NC_GLOBAL, "history", history);
  f.put_attribute(NC_GLOBAL, "references", references_text);
  if (g.stations) f.put_attribute(NC_GLOBAL, "featureType", "timeSeries");
  for (const char* key : {"tas_file", "pr_file"})
    if (info.has(key)) f.put_attribute(NC_GLOBAL, std::string("input_") + key, info.get(key, w.info()));
  f.end_define();

  std::vector<double> tv(nt), bv(2 * nt);
  const long origin = cf::day_number(*cal, 1900, 1, 1);
  for (std::size_t k = 0; k < nt; ++k) {
    int y = first_year + static_cast<int>(k / 12), mo = static_cast<int>(k % 12) + 1;
    long a = cf::day_number(*cal, y, mo, 1) - origin;
    long b = a + cf::days_in_month(*cal, y, mo);
    bv[2 * k] = static_cast<double>(a);
    bv[2 * k + 1] = static_cast<double>(b);
    tv[k] = 0.5 * static_cast<double>(a + b);
  }
  f.write(v_time, {0}, {nt}, tv.data());
  f.write(v_bnds, {0, 0}, {nt, 2}, bv.data());
  f.write(v_lat, {0}, {ny}, g.lat.data());
  f.write(v_lon, {0}, {nx}, g.lon.data());
  if (v_id >= 0) f.write_strings(v_id, g.station_ids);

  // By slabs of whole time chunks, so that each chunk is written once.
  const std::size_t slab_t = std::max<std::size_t>(1, chunk_t);
  const bool progress = isatty(2) != 0;
  std::vector<float> slab;
  for (std::size_t t0 = 0; t0 < nt; t0 += slab_t) {
    if (progress) {
      std::fprintf(stderr, "\rexport: %3d%% written", static_cast<int>(100 * t0 / nt));
      std::fflush(stderr);
    }
    const std::size_t tn = std::min(slab_t, nt - t0);
    slab.assign(tn * ncells, fill_value);
    for (std::size_t k = 0; k < m.rows.size(); ++k) {
      const float* v = res.values[k].data();
      for (std::size_t j = 0; j < tn; ++j) {
        float x = v[t0 + j];
        if (!std::isnan(x)) slab[j * ncells + place[k]] = x;
      }
    }
    if (g.stations) f.write(v_spei, {t0, 0}, {tn, ny}, slab.data());
    else f.write(v_spei, {t0, 0, 0}, {tn, ny, nx}, slab.data());
  }
  if (progress) std::fprintf(stderr, "\r\033[K");
  f.close();
  fs::rename(temp, out, ec);
  if (ec) throw input_error(out.string() + ": cannot rename into place: " + ec.message());
  guard.keep = true;
  std::cerr << "tarnovex-grid export: " << out.string() << ": SPEI at " << interval
            << (interval == 1 ? " month" : " months") << ", " << m.rows.size() << " cells from "
            << res.from << ", " << first_year << "-" << last_year << " (" << nt << " months), "
            << (classic ? "classic NetCDF" : "NetCDF-4") << "\n";
  return 0;
}

const char* export_help =
    "Writes the SPEI results of one interval as CF-1.8 NetCDF that xarray, CDO,\n"
    "ncview and GIS tools open as they stand: spei(time, lat, lon) on the source's\n"
    "grid, or spei(time, station) with lat(station), lon(station) for a station\n"
    "collection, with the source's coordinates, cell order and calendar; cells\n"
    "left out or never run and months without index are _FillValue (1e30).\n"
    "Results are read from every tile's tiles/NNNN/speiKK/SPEIgrid__K.TSF, or from\n"
    "the merged WORKDIR/SPEIgrid__K.TSF when some tiles have none.\n"
    "\n"
    "Options:\n"
    "  --interval K          the interval (months) of the results to write\n"
    "  -o, --output FILE.nc  the output file (default WORKDIR/speiKK.nc)\n"
    "  --classic             classic NetCDF, for tools that cannot read NetCDF-4\n"
    "  -h, --help            this help\n";

}  // namespace

command export_command() {
  return {"export",
          "the results as CF-1.8 NetCDF",
          "tarnovex-grid export WORKDIR --interval K [-o FILE.nc] [--classic]",
          export_help,
          {{"interval"}, {"output", 'o'}, {"classic", 0, false}},
          export_run};
}

}  // namespace tgrid
