// Fuzz target for import's NetCDF reading: the input is written to a file
// and read as both variables the way import reads them (open, find the
// variables and axes, check sizes, time, units and coordinates, then every
// cell), with a sink that only looks at the values. A refusal is an
// input_error; anything else (a crash, a sanitizer report, a hang) is a find.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "common/errors.h"
#include "import/scan.h"

namespace {

struct looking_sink : tgrid::import::cell_sink {
  std::size_t months = 0;
  long sum = 0;
  void cell(const tgrid::import::cell_record& c) override {
    for (std::size_t k = 0; k < months; ++k) sum += c.tas_tenths[k] + c.pr_tenths[k];
  }
};

// The file each input is written to, removed when the fuzzer ends.
struct input_file {
  std::string path = "/tmp/fuzz_netcdf_" + std::to_string(getpid()) + ".nc";
  ~input_file() { std::remove(path.c_str()); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const input_file input;
  const std::string& path = input.path;
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  tgrid::import::import_options opt;
  opt.tas = {path};
  opt.pr = {path};
  try {
    auto in = tgrid::import::prepare_inputs(opt);
    looking_sink sink;
    sink.months = tgrid::import::months(*in);
    tgrid::import::scan_cells(*in, sink);
  } catch (const tgrid::input_error&) {
  }
  return 0;
}
