// The in-place append and its rollback journal: the chunks compressed here
// against HDF5's own filters, a failure at each kind of write and a process
// killed mid-write leaving the file byte for byte as it was, several files
// committed together or not at all, and the signals held until the end.
#include <gtest/gtest.h>
#include <hdf5.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "common/errors.h"
#include "export/writer.h"
#include "monitor/append.h"
#include "monitor/journal.h"
#include "nc/netcdf.h"
#include "support/scratch.h"

namespace tgrid::monitor {
namespace {

namespace fs = std::filesystem;

// Wide enough that the writer's chunks hold 16 months and leave edge chunks.
geometry wide_grid(bool lat_outer) {
  geometry g;
  g.lat.name = g.lat.dim = "lat";
  g.lon.name = g.lon.dim = "lon";
  g.lat.type = g.lon.type = NC_DOUBLE;
  for (int k = 0; k < 50; ++k) g.lat.values.push_back(-12.25 + 0.5 * k);
  for (int k = 0; k < 2500; ++k) g.lon.values.push_back(-179.75 + 0.125 * k);
  g.lat_outer = lat_outer;
  g.calendar = "standard";
  return g;
}

geometry stations(std::size_t n) {
  geometry g;
  g.stations = true;
  g.type = grid_type::stations;
  g.lat = {"lat", "station", NC_DOUBLE, {}, "", {}};
  g.lon = {"lon", "station", NC_DOUBLE, {}, "", {}};
  for (std::size_t k = 0; k < n; ++k) {
    g.lat.values.push_back(30.0 + 0.01 * static_cast<double>(k));
    g.lon.values.push_back(-100.0 + 0.01 * static_cast<double>(k));
    g.station_ids.push_back(std::to_string(1000 + k));
  }
  return g;
}

std::string bytes_of(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

std::size_t files_in(const fs::path& dir) {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir)) n += e.is_regular_file();
  return n;
}

// Values with the fill's NaN here and there, flags of every kind.
struct months_data {
  std::vector<float> values;
  std::vector<std::uint8_t> flags;
};
months_data random_months(std::size_t cells, std::size_t months, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-3.09f, 3.09f);
  months_data d;
  for (std::size_t i = 0; i < cells * months; ++i) {
    const bool none = rng() % 7 == 0;
    d.values.push_back(none ? NAN : u(rng));
    d.flags.push_back(static_cast<std::uint8_t>(none ? 4 + rng() % 4 : 1 + rng() % 3));
  }
  return d;
}

constexpr long first_new = 2002 * 12L;  // after the two years written

void write_two_years(const fs::path& file, const geometry& g) {
  exporter::output_spec spec;
  spec.geo = g;
  spec.first_year = 2000;
  spec.years = 2;
  spec.interval = 3;
  spec.flags = true;
  const months_data d = random_months(g.cells(), 24, 1);
  exporter::spei_writer w(file, spec);
  w.put_rows(0, g.outer_length(), d.values.data(), d.flags.data());
  w.commit();
}

// Months [first, first + count) appended in bands of 7 outer rows.
void append(const fs::path& file, const geometry& g, long first, std::size_t count, unsigned seed,
            append_options how = {}) {
  const months_data d = random_months(g.cells(), count, seed);
  spei_appender a(file, g, 3, first, count, std::move(how));
  const std::size_t inner = g.inner_length(), outer = g.outer_length();
  for (std::size_t r = 0; r < outer; r += 7) {
    const std::size_t rows = std::min<std::size_t>(7, outer - r), at = r * inner * count;
    a.put_rows(r, rows, d.values.data() + at, d.flags.data() + at);
  }
  a.commit("appended by a test");
}

// Every stored chunk's bytes, by offset.
std::map<std::vector<hsize_t>, std::string> stored_chunks(const fs::path& file, const char* var) {
  std::map<std::vector<hsize_t>, std::string> out;
  const hid_t f = H5Fopen(file.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  const hid_t d = H5Dopen2(f, var, H5P_DEFAULT);
  const hid_t space = H5Dget_space(d);
  hsize_t n = 0;
  H5Dget_num_chunks(d, space, &n);
  const int rank = H5Sget_simple_extent_ndims(space);
  for (hsize_t k = 0; k < n; ++k) {
    std::vector<hsize_t> offset(rank);
    unsigned mask = 0;
    haddr_t addr = 0;
    hsize_t size = 0;
    H5Dget_chunk_info(d, space, k, offset.data(), &mask, &addr, &size);
    std::string bytes(size, '\0');
    std::uint32_t filters = 0;
    H5Dread_chunk(d, H5P_DEFAULT, offset.data(), &filters, bytes.data());
    out[offset] = bytes;
  }
  H5Sclose(space);
  H5Dclose(d);
  H5Fclose(f);
  return out;
}

// What HDF5's deflate filter gives back of each chunk: the zlib stream
// inflated, which must end where the stored bytes end.
std::map<std::vector<hsize_t>, std::string> inflated_chunks(const fs::path& file, const char* var) {
  std::map<std::vector<hsize_t>, std::string> out;
  for (const auto& [offset, stored] : stored_chunks(file, var)) {
    z_stream z{};
    EXPECT_EQ(Z_OK, inflateInit(&z));
    std::string plain;
    char buffer[1 << 16];
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stored.data()));
    z.avail_in = static_cast<uInt>(stored.size());
    int rc = Z_OK;
    while (rc == Z_OK) {
      z.next_out = reinterpret_cast<Bytef*>(buffer);
      z.avail_out = sizeof buffer;
      rc = inflate(&z, Z_NO_FLUSH);
      plain.append(buffer, sizeof buffer - z.avail_out);
    }
    EXPECT_EQ(Z_STREAM_END, rc);
    EXPECT_EQ(0u, z.avail_in);
    inflateEnd(&z);
    out[offset] = plain;
  }
  return out;
}

std::vector<float> read_spei(const fs::path& file) {
  const nc::file f = nc::file::open(file);
  const int v = *f.find_variable("spei");
  std::size_t n = 1;
  for (int dim : f.variable_dims(v)) n *= f.dim_length(dim);
  std::vector<float> out(n);
  f.check(nc_get_var_float(f.id(), v, out.data()), "reading");
  return out;
}

struct layout {
  const char* name;
  geometry written, appended;  // the appender's rows may be the file's transposed
};

std::vector<layout> layouts() {
  return {{"lat outer", wide_grid(true), wide_grid(true)},
          {"lon outer", wide_grid(false), wide_grid(false)},
          {"transposed", wide_grid(true), wide_grid(false)},
          {"stations", stations(3001), stations(3001)}};
}

// The chunks are deflated here as the writer deflates (not byte for byte as
// zlib does through HDF5's filter); what the filter reads back is the same.
TEST(AppendInPlace, ChunksCompressedHereDecodeAsThoseOfHdf5sOwnFilters) {
  for (const layout& l : layouts()) {
    SCOPED_TRACE(l.name);
    scoped_temp_dir s("append_test");
    write_two_years(s / "fast.nc", l.written);
    fs::copy_file(s / "fast.nc", s / "general.nc");
    const std::vector<float> before = read_spei(s / "fast.nc");
    append_options general;
    general.hdf5_filters = true;
    // Into chunks of their own, then into the part-filled ones after them.
    for (const auto& [first, count] : {std::pair{first_new, std::size_t(5)}, std::pair{first_new + 5, std::size_t(12)}}) {
      append(s / "fast.nc", l.appended, first, count, static_cast<unsigned>(count));
      append(s / "general.nc", l.appended, first, count, static_cast<unsigned>(count), general);
      for (const char* var : {"spei", "spei_flag"}) {
        const auto fast = inflated_chunks(s / "fast.nc", var), slow = inflated_chunks(s / "general.nc", var);
        ASSERT_EQ(slow.size(), fast.size()) << var;
        EXPECT_TRUE(slow == fast) << var;
      }
    }
    const std::vector<float> after = read_spei(s / "fast.nc");
    ASSERT_EQ(before.size() / 24 * 41, after.size());
    EXPECT_EQ(0, std::memcmp(before.data(), after.data(), before.size() * sizeof(float)));
    EXPECT_EQ(after, read_spei(s / "general.nc"));
    EXPECT_EQ(2u, files_in(s.dir));
  }
}

// What the hook saw of each kind (counted here: one hook may serve a group
// and a member), and the failure it makes.
struct hook {
  std::map<journal_step, std::size_t> seen;
  journal_step fail_at = journal_step::record;
  std::size_t nth = 0;  // 0: none
  int error = EIO;
  bool kill = false;  // SIGKILL instead of an error
  int operator()(journal_step k, std::size_t) {
    const std::size_t n = ++seen[k];
    if (nth == 0 || k != fail_at || n != nth) return 0;
    if (kill) ::kill(::getpid(), SIGKILL);
    return error;
  }
};

append_options hooked(const std::shared_ptr<hook>& h) {
  append_options o;
  o.journal.inject = [h](journal_step k, std::size_t n) { return (*h)(k, n); };
  return o;
}

// Two years and five months, the months after them to be appended into a
// part-filled chunk: the file, its bytes, and those of the append done whole.
struct appended_fixture {
  scoped_temp_dir s{"append_test"};
  geometry g = wide_grid(true);
  fs::path file = s / "spei03.nc";
  std::string before, whole;
  std::map<journal_step, std::size_t> steps;
  appended_fixture() {
    write_two_years(file, g);
    append(file, g, first_new, 5, 5);
    before = bytes_of(file);
    auto h = std::make_shared<hook>();
    append(file, g, first_new + 5, 3, 3, hooked(h));
    steps = h->seen;
    whole = bytes_of(file);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << before;
  }
};

const char* step_name(journal_step k) {
  static const char* names[] = {"record", "sync", "overwrite", "extend", "truncate", "finish", "commit"};
  return names[static_cast<int>(k)];
}

TEST(AppendInPlace, AFailureAtAnyWriteLeavesTheFileAsItWas) {
  appended_fixture x;
  // Every kind of write but a cut below the original end happens in an append.
  for (journal_step k : {journal_step::record, journal_step::sync, journal_step::overwrite,
                         journal_step::extend, journal_step::finish, journal_step::commit})
    EXPECT_GT(x.steps[k], 0u) << step_name(k);
  for (const auto& [kind, count] : x.steps) {
    for (std::size_t nth : {std::size_t(1), count}) {
      SCOPED_TRACE(std::string(step_name(kind)) + " " + std::to_string(nth));
      auto h = std::make_shared<hook>();
      h->fail_at = kind;
      h->nth = nth;
      h->error = kind == journal_step::extend ? EFBIG : ENOSPC;
      try {
        append(x.file, x.g, first_new + 5, 3, 3, hooked(h));
        ADD_FAILURE() << "no failure";
      } catch (const input_error& e) {
        EXPECT_NE(std::string::npos, std::string(e.what()).find(x.file.string())) << e.what();
        EXPECT_NE(std::string::npos, std::string(e.what()).find(std::strerror(h->error))) << e.what();
      }
      EXPECT_TRUE(x.before == bytes_of(x.file));
      EXPECT_EQ(1u, files_in(x.s.dir));
    }
  }
  // Rows given and the append dropped before its commit, as on a bad value.
  {
    const months_data d = random_months(x.g.cells(), 3, 3);
    spei_appender a(x.file, x.g, 3, first_new + 5, 3);
    a.put_rows(0, x.g.outer_length(), d.values.data(), d.flags.data());
    a.close("never committed");
  }
  EXPECT_TRUE(x.before == bytes_of(x.file));
  EXPECT_EQ(1u, files_in(x.s.dir));
  append(x.file, x.g, first_new + 5, 3, 3);
  EXPECT_TRUE(x.whole == bytes_of(x.file));
}

// The append in a child that the hook kills at the nth step of a kind.
void killed_append(const fs::path& file, const geometry& g, journal_step at, std::size_t nth) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto h = std::make_shared<hook>();
    h->fail_at = at;
    h->nth = nth;
    h->kill = true;
    try {
      append(file, g, first_new + 5, 3, 3, hooked(h));
    } catch (...) {
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(child, ::waitpid(child, &status, 0));
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

TEST(AppendInPlace, AProcessKilledMidWriteIsRolledBackByTheNextAppend) {
  appended_fixture x;
  const std::size_t overwrites = x.steps[journal_step::overwrite];
  const std::pair<journal_step, std::size_t> kills[] = {
      {journal_step::overwrite, 1}, {journal_step::overwrite, overwrites},
      {journal_step::extend, 1},    {journal_step::sync, 2},
      {journal_step::finish, 1}};
  for (const auto& [at, nth] : kills) {
    SCOPED_TRACE(std::string(step_name(at)) + " " + std::to_string(nth));
    killed_append(x.file, x.g, at, nth);
    ASSERT_TRUE(fs::exists(journal_path(x.file)));
    const std::string note = recover_journal(x.file);
    EXPECT_NE(std::string::npos, note.find("rolled back an append that did not finish")) << note;
    EXPECT_TRUE(x.before == bytes_of(x.file));
    EXPECT_EQ(1u, files_in(x.s.dir));
    EXPECT_EQ("", recover_journal(x.file));
  }
  // Killed with the file whole and durable, its journal not yet removed: the
  // removal is the commit, so it is rolled back still.
  killed_append(x.file, x.g, journal_step::commit, 1);
  EXPECT_TRUE(x.whole == bytes_of(x.file));
  EXPECT_FALSE(recover_journal(x.file).empty());
  EXPECT_TRUE(x.before == bytes_of(x.file));
  append(x.file, x.g, first_new + 5, 3, 3);
  EXPECT_TRUE(x.whole == bytes_of(x.file));
  // A journal beside a file written anew since is not applied to it.
  std::ofstream(x.file, std::ios::binary | std::ios::trunc) << x.before;
  killed_append(x.file, x.g, journal_step::overwrite, 1);
  write_two_years(x.file, x.g);
  const std::string fresh = bytes_of(x.file);
  EXPECT_NE(std::string::npos, recover_journal(x.file).find("written anew since"));
  EXPECT_TRUE(fresh == bytes_of(x.file));
  EXPECT_EQ(1u, files_in(x.s.dir));
}

// Three outputs appended together, the hook given to the third and the group.
struct three_files {
  scoped_temp_dir s{"append_test"};
  geometry g = stations(40);
  std::vector<fs::path> files = {s / "spei01.nc", s / "spei03.nc", s / "spei12.nc"};
  std::vector<std::string> before;
  three_files() {
    for (const fs::path& f : files) {
      write_two_years(f, g);
      before.push_back(bytes_of(f));
    }
  }
  void run(const std::shared_ptr<hook>& h) {
    journal_group group(files, [h](journal_step k, std::size_t n) { return (*h)(k, n); });
    std::vector<std::unique_ptr<spei_appender>> appenders;
    const months_data d = random_months(g.cells(), 2, 2);
    for (std::size_t k = 0; k < files.size(); ++k) {
      append_options o = k == 2 ? hooked(h) : append_options{};
      o.journal.group = group.path();
      appenders.push_back(std::make_unique<spei_appender>(files[k], g, 3, first_new, 2, o));
      appenders.back()->put_rows(0, g.outer_length(), d.values.data(), d.flags.data());
    }
    for (auto& a : appenders) a->close("appended by a test");
    group.commit();
    for (auto& a : appenders) a->commit("");
  }
  bool as_before() const {
    for (std::size_t k = 0; k < files.size(); ++k)
      if (bytes_of(files[k]) != before[k]) return false;
    return true;
  }
};

TEST(AppendInPlace, SeveralFilesCommitTogetherOrNotAtAll) {
  {
    three_files t;
    auto h = std::make_shared<hook>();
    h->fail_at = journal_step::finish;
    h->nth = 1;
    EXPECT_THROW(t.run(h), input_error);
    EXPECT_TRUE(t.as_before());
    EXPECT_EQ(3u, files_in(t.s.dir));
  }
  // Killed before the group's commit: all three rolled back; after it: all
  // three appended, the journals left only tidied away.
  for (bool after_commit : {false, true}) {
    SCOPED_TRACE(after_commit ? "after" : "before");
    three_files t;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The group's removal is the first commit its hook sees, a member's
      // removal of its journal the one after.
      auto h = std::make_shared<hook>();
      h->fail_at = journal_step::commit;
      h->nth = after_commit ? 2 : 1;
      h->kill = true;
      try {
        t.run(h);
      } catch (...) {
      }
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    std::size_t notes = 0;
    for (const fs::path& f : t.files) notes += !recover_journal(f).empty();
    EXPECT_EQ(after_commit ? 0u : 3u, notes);
    EXPECT_EQ(!after_commit, t.as_before());
    EXPECT_EQ(3u, files_in(t.s.dir));
    if (after_commit) {
      for (const fs::path& f : t.files) EXPECT_EQ(26u, read_spei(f).size() / t.g.cells());
    }
  }
}

TEST(AppendInPlace, SignalsWaitForTheRollbackOrTheCommit) {
  appended_fixture x;
  // SIGINT while the rows come: rolled back, then the signal's own end; SIGTERM
  // after the last write: committed first.
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      append_options o;
      if (sig == SIGTERM)
        o.journal.inject = [](journal_step k, std::size_t) {
          if (k == journal_step::finish) ::raise(SIGTERM);
          return 0;
        };
      try {
        const months_data d = random_months(x.g.cells(), 3, 3);
        spei_appender a(x.file, x.g, 3, first_new + 5, 3, o);
        if (sig == SIGINT) ::raise(SIGINT);
        a.put_rows(0, x.g.outer_length(), d.values.data(), d.flags.data());
        a.commit("appended by a test");
      } catch (...) {
      }
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    EXPECT_FALSE(fs::exists(journal_path(x.file)));
    EXPECT_TRUE((sig == SIGINT ? x.before : x.whole) == bytes_of(x.file));
    if (sig == SIGTERM) std::ofstream(x.file, std::ios::binary | std::ios::trunc) << x.before;
  }
}

}  // namespace
}  // namespace tgrid::monitor
