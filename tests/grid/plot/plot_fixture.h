#pragma once
// Shared by the plot tests: a scratch directory, running tarnovex-grid and
// ncgen, and reading a PNG back pixel by pixel with cairo.
#include <cairo.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "plot/canvas.h"
#include "plot/palette.h"

namespace tgrid::plot_test {

namespace fs = std::filesystem;

struct scratch {
  fs::path dir;
  scratch() {
    std::string t = (fs::temp_directory_path() / "plot_test_XXXXXX").string();
    dir = mkdtemp(t.data());
  }
  ~scratch() { fs::remove_all(dir); }
  fs::path operator/(const std::string& name) const { return dir / name; }
  void write(const std::string& name, const std::string& text) const {
    std::ofstream(dir / name, std::ios::binary) << text;
  }
};

struct run_result {
  int status = -1;
  std::string err;
};

inline std::string quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Runs a shell command in `dir`, standard error kept.
inline run_result run_in(const fs::path& dir, const std::string& command) {
  fs::path err = dir / ".stderr";
  std::string full = "cd " + quote(dir.string()) + " && " + command + " 2>" + quote(err.string());
  int st = std::system(full.c_str());
  run_result r;
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  std::ifstream in(err);
  std::stringstream ss;
  ss << in.rdbuf();
  r.err = ss.str();
  fs::remove(err);
  return r;
}

inline run_result plot(const scratch& s, const std::string& args) {
  return run_in(s.dir, quote(TARNOVEX_GRID_BIN) + " plot " + args);
}

// CDL text turned into NetCDF by ncgen, as a user's tools would write it.
inline void ncgen(const scratch& s, const std::string& name, const std::string& cdl) {
  s.write(name + ".cdl", cdl);
  run_result r = run_in(s.dir, "ncgen -o " + quote(name) + " " + quote(name + ".cdl"));
  if (r.status != 0) throw std::runtime_error("ncgen failed: " + r.err);
}

// The layouts measured in the tests draw text too.
inline font_caches_release release_fonts_at_exit;

class png {
 public:
  explicit png(const fs::path& file)
      : surface_(cairo_image_surface_create_from_png(file.c_str())) {}
  ~png() { cairo_surface_destroy(surface_); }
  png(const png&) = delete;
  png& operator=(const png&) = delete;

  bool ok() const { return cairo_surface_status(surface_) == CAIRO_STATUS_SUCCESS; }
  int width() const { return cairo_image_surface_get_width(surface_); }
  int height() const { return cairo_image_surface_get_height(surface_); }
  rgb at(double x, double y) const {
    int ix = static_cast<int>(x), iy = static_cast<int>(y);
    const unsigned char* row = cairo_image_surface_get_data(surface_) +
                               static_cast<std::ptrdiff_t>(iy) * cairo_image_surface_get_stride(surface_);
    std::uint32_t p;
    std::memcpy(&p, row + 4 * ix, 4);
    return {static_cast<std::uint8_t>(p >> 16), static_cast<std::uint8_t>(p >> 8),
            static_cast<std::uint8_t>(p)};
  }

 private:
  cairo_surface_t* surface_;
};

inline rgb hex(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v)};
}

inline std::string show(rgb c) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x", c.r, c.g, c.b);
  return buf;
}

// ColorBrewer BrBG, eight classes, from extremely dry to extremely wet, and the no-index grey.
inline const rgb brbg[8] = {hex(0x8c510a), hex(0xbf812d), hex(0xdfc27d), hex(0xf6e8c3),
                            hex(0xc7eae5), hex(0x80cdc1), hex(0x35978f), hex(0x01665e)};
inline const rgb no_index = hex(0xd0d0d0);
inline const rgb white = hex(0xffffff);

}  // namespace tgrid::plot_test
