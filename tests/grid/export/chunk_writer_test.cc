#include <gtest/gtest.h>
#include <hdf5.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <zlib.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/geometry.h"
#include "engine/pool.h"
#include "export/writer.h"
#include "export/writer_fixture.h"
#include "support/scratch.h"

namespace tgrid {
namespace {

namespace fs = std::filesystem;

geometry stations(std::size_t n) {
  geometry g;
  g.stations = true;
  g.type = grid_type::stations;
  g.lat = {"lat", "station", NC_FLOAT, axis(n, -60, 0.02), "", {}};
  g.lon = {"lon", "station", NC_FLOAT, axis(n, -170, 0.05), "", {}};
  g.station_ids.resize(n);
  for (std::size_t i = 0; i < n; ++i) g.station_ids[i] = "ST" + std::to_string(i);
  return g;
}

struct layout_case {
  const char* name;
  geometry geo;
  int years;
  bool flags, noise;  // noise: random bits, which deflate cannot shrink
};

// Writes one file in bands of uneven sizes, the chunks written directly on
// `threads` threads or `pool`, or through netCDF-C's filters.
void write_file(const fs::path& out, const layout_case& c, bool direct, unsigned threads,
                exporter::task_pool* pool = nullptr) {
  exporter::output_spec spec;
  spec.geo = c.geo;
  spec.first_year = 1991;
  spec.years = c.years;
  spec.interval = 3;
  spec.flags = c.flags;
  spec.direct_chunks = direct;
  const std::size_t nt = 12 * static_cast<std::size_t>(c.years);
  std::mt19937 bits(7);
  exporter::spei_writer w(out, spec);
  w.set_threads(threads);
  w.set_pool(pool);
  const auto value = [&](std::size_t row, std::size_t i, std::size_t m) {
    float x = static_cast<float>(row) * 0.01f - static_cast<float>(i) * 1e-3f +
              std::sin(static_cast<float>(m));
    if (c.noise) {
      const std::uint32_t u = bits();
      std::memcpy(&x, &u, sizeof x);
    }
    if (!c.noise && (row * 7 + i * 3 + m) % 11 == 0) x = std::nanf("");
    return x;
  };
  const auto flag = [](std::size_t row, std::size_t i, std::size_t m) {
    return static_cast<std::uint8_t>((row + i + m) % 6);
  };
  if (c.flags) put_in_uneven_bands(w, c.geo, nt, value, flag);
  else put_in_uneven_bands(w, c.geo, nt, value);
  w.commit();
}

std::string command_output(const std::string& command) {
  std::string text;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return "cannot run: " + command;
  std::array<char, 4096> buf;
  for (std::size_t n; (n = std::fread(buf.data(), 1, buf.size(), p)) > 0;) text.append(buf.data(), n);
  const int status = ::pclose(p);
  if (status != 0) text += "\nexit status " + std::to_string(status);
  return text;
}

struct stored_chunk {
  std::uint32_t mask = 0;
  std::vector<unsigned char> bytes;
  bool operator==(const stored_chunk&) const = default;
};

// A stored chunk as HDF5's deflate filter reads it back, by zlib: the
// shuffled bytes, or "not a zlib stream".
std::vector<unsigned char> inflated(const stored_chunk& c, std::size_t raw_bytes) {
  std::vector<unsigned char> out(raw_bytes);
  uLongf n = out.size();
  if (::uncompress(out.data(), &n, c.bytes.data(), c.bytes.size()) != Z_OK || n != raw_bytes) {
    const std::string bad = "not a zlib stream";
    return {bad.begin(), bad.end()};
  }
  return out;
}

// The filters of `name` in order: id, flags and parameters of each.
std::vector<std::vector<unsigned>> filter_pipeline(const fs::path& file, const char* name) {
  std::vector<std::vector<unsigned>> out;
  const hid_t f = H5Fopen(file.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  const hid_t d = H5Dopen2(f, name, H5P_DEFAULT);
  const hid_t dcpl = H5Dget_create_plist(d);
  for (int k = 0; k < H5Pget_nfilters(dcpl); ++k) {
    unsigned flags = 0, cd[8] = {};
    std::size_t ncd = 8;
    const H5Z_filter_t id =
        H5Pget_filter2(dcpl, static_cast<unsigned>(k), &flags, &ncd, cd, 0, nullptr, nullptr);
    std::vector<unsigned> one{static_cast<unsigned>(id), flags};
    one.insert(one.end(), cd, cd + ncd);
    out.push_back(one);
  }
  H5Pclose(dcpl);
  H5Dclose(d);
  H5Fclose(f);
  return out;
}

// Every chunk of `name` as the file stores it: filter mask and bytes;
// `raw_bytes` the size of one chunk before the filters.
std::vector<stored_chunk> stored_chunks(const fs::path& file, const char* name,
                                        std::size_t& raw_bytes) {
  std::vector<stored_chunk> out;
  const hid_t f = H5Fopen(file.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  const hid_t d = H5Dopen2(f, name, H5P_DEFAULT);
  const hid_t space = H5Dget_space(d), dcpl = H5Dget_create_plist(d);
  const int rank = H5Sget_simple_extent_ndims(space);
  std::vector<hsize_t> dims(rank), chunk(rank), at(rank, 0);
  H5Sget_simple_extent_dims(space, dims.data(), nullptr);
  H5Pget_chunk(dcpl, rank, chunk.data());
  const hid_t type = H5Dget_type(d);
  raw_bytes = H5Tget_size(type);
  H5Tclose(type);
  for (hsize_t n : chunk) raw_bytes *= n;
  for (bool more = dims[0] > 0; more;) {
    hsize_t size = 0;
    stored_chunk c;
    EXPECT_GE(H5Dget_chunk_storage_size(d, at.data(), &size), 0);
    c.bytes.resize(size);
    EXPECT_GE(H5Dread_chunk(d, H5P_DEFAULT, at.data(), &c.mask, c.bytes.data()), 0);
    out.push_back(std::move(c));
    more = false;
    for (int k = rank - 1; k >= 0 && !more; --k) {
      at[k] += chunk[k];
      if (at[k] < dims[k]) more = true;
      else at[k] = 0;
    }
  }
  H5Pclose(dcpl);
  H5Sclose(space);
  H5Dclose(d);
  H5Fclose(f);
  return out;
}

// The chunks written directly decode, through the same filters, to the bytes
// netCDF-C's own filters store; only the deflate streams may differ.
TEST(ChunkWriter, TheChunksNetcdfsOwnFiltersWriteDecodeTheSame) {
  const std::vector<layout_case> cases = {
      // Short last chunks in every dimension: 301 rows of 20, 36 months of 8.
      {"lat outer, edge chunks", grid(301, 403, true), 3, false, false},
      {"lon outer, edge chunks", grid(301, 403, false), 3, true, false},
      // Inner rows longer than a chunk: several chunks across each band.
      {"long rows", grid(3, 20000, true), 3, false, false},
      {"stations with flags", stations(5000), 3, true, false},
      {"incompressible", grid(40, 50, true), 2, true, true},
  };
  const std::string python =
      "import sys, numpy as np, xarray as xr\n"
      "a, b = (xr.open_dataset(p, mask_and_scale=False) for p in sys.argv[1:3])\n"
      "for v in ('spei', 'spei_flag'):\n"
      "    if v in a or v in b:\n"
      "        x, y = a[v].values, b[v].values\n"
      "        assert x.dtype == y.dtype and x.shape == y.shape, v\n"
      "        assert np.array_equal(x.view(np.uint8), y.view(np.uint8)), v\n"
      "print('same')\n";
  engine::worker_pool pool(3);
  for (const layout_case& c : cases) {
    // 0: on a pool shared with other work.
    for (unsigned threads : {1u, 4u, 0u}) {
      SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(threads));
      scoped_temp_dir s("chunk_writer_test");
      fs::create_directories(s.dir / "direct");
      fs::create_directories(s.dir / "netcdf");
      const fs::path direct = s.dir / "direct" / "spei03.nc", netcdf = s.dir / "netcdf" / "spei03.nc";
      write_file(direct, c, true, threads, threads == 0 ? &pool : nullptr);
      write_file(netcdf, c, false, 1);
      for (const char* name : {"spei", "spei_flag"}) {
        if (!c.flags && std::string(name) == "spei_flag") continue;
        std::size_t raw = 0;
        const auto want = stored_chunks(netcdf, name, raw);
        const auto got = stored_chunks(direct, name, raw);
        ASSERT_EQ(want.size(), got.size()) << name;
        EXPECT_EQ(filter_pipeline(netcdf, name), filter_pipeline(direct, name)) << name;
        ASSERT_EQ(2u, filter_pipeline(direct, name).size()) << name << ": shuffle and deflate";
        std::size_t differ = 0;
        for (std::size_t k = 0; k < want.size(); ++k)
          differ += want[k].mask == got[k].mask && inflated(want[k], raw) == inflated(got[k], raw) ? 0 : 1;
        EXPECT_EQ(0u, differ) << name << ": chunks that decode otherwise, of " << want.size();
        if (c.noise && name == std::string("spei")) {
          EXPECT_GT(got.at(0).bytes.size(), raw) << "the noise did not make deflate grow a chunk";
        }
      }
      const std::string header = "ncdump -hs " + direct.string(), other = "ncdump -hs " + netcdf.string();
      EXPECT_EQ(command_output(other), command_output(header));
      EXPECT_EQ("", command_output("cdo -s diffn " + netcdf.string() + " " + direct.string() + " 2>/dev/null"));
      { std::ofstream(s.dir / "same.py") << python; }
      EXPECT_EQ("same\n", command_output("/usr/bin/python3 " + (s.dir / "same.py").string() + " " +
                                         netcdf.string() + " " + direct.string() + " 2>&1"));
    }
  }
}

// A writer that goes uncommitted while its chunks still wait on a busy
// pool: it waits for its tasks, leaves no file, and the pool works on.
TEST(ChunkWriter, AWriterGoneWhileItsChunksWaitOnThePoolLeavesNothing) {
  scoped_temp_dir s("chunk_writer_test");
  const fs::path out = s.dir / "spei03.nc";
  engine::worker_pool pool(2);
  std::mutex m;
  std::condition_variable cv;
  bool go = false;
  // Both threads held, so that every chunk is still queued when the writer goes.
  for (int k = 0; k < 2; ++k)
    pool.queue([&] {
      std::unique_lock<std::mutex> lock(m);
      cv.wait(lock, [&] { return go; });
    });
  std::thread release;
  {
    exporter::output_spec spec;
    spec.geo = grid(60, 80, true);
    spec.first_year = 1991;
    spec.years = 4;
    spec.interval = 3;
    exporter::spei_writer w(out, spec);
    w.set_pool(&pool);
    put_in_uneven_bands(w, spec.geo, 48, [](std::size_t r, std::size_t i, std::size_t t) {
      return static_cast<float>(r + i + t) * 0.01f;
    });
    // Released while the writer waits for its tasks in going.
    release = std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      std::lock_guard<std::mutex> lock(m);
      go = true;
      cv.notify_all();
    });
  }
  release.join();
  EXPECT_FALSE(fs::exists(out));
  EXPECT_TRUE(fs::is_empty(s.dir));
  std::atomic<int> ran{0};
  pool.run_all(5, [&](std::size_t) { ++ran; });
  EXPECT_EQ(5, ran.load());
}

// The chunks' bytes are written behind HDF5's calls: a write the file
// system refuses (here a file-size limit, in a child) still fails the
// writer, with the system's errno, and leaves no file.
TEST(ChunkWriter, AWriteRefusedBehindTheCallsFailsTheFileAndLeavesNone) {
  scoped_temp_dir s("chunk_writer_test");
  const fs::path out = s.dir / "spei03.nc";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{256 * 1024, 256 * 1024};  // the header fits, the noise does not
    ::setrlimit(RLIMIT_FSIZE, &limit);
    int code = 3;
    try {
      write_file(out, {"incompressible", grid(200, 300, true), 4, true, true}, true, 4);
      code = 4;  // committed: the refusal was lost
    } catch (const input_error& e) {
      code = errno == EFBIG ? 0 : 5;
    } catch (...) {
    }
    std::_Exit(code);
  }
  int status = 0;
  ASSERT_EQ(child, ::waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status)) << "3: other failure, 4: no failure, 5: another errno";
  EXPECT_TRUE(fs::is_empty(s.dir)) << "a file left behind";
}

}  // namespace
}  // namespace tgrid
