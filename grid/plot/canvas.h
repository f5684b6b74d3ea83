#pragma once
// A cairo drawing that ends up as PNG, SVG or PDF (by the output's suffix),
// written under a temporary name beside the output and renamed into place
// by commit(); the temporary file is removed if never committed.
#include <cairo.h>

#include <filesystem>
#include <string>

namespace tgrid {

enum class picture_format { png, svg, pdf };

// The format for an output name, or usage_error naming the suffix.
picture_format format_of(const std::filesystem::path& output);

// Gives back the font caches cairo and fontconfig keep for the whole process,
// when it leaves the scope that drew text; leak checkers then see none.
struct font_caches_release {
  font_caches_release() = default;
  font_caches_release(const font_caches_release&) = delete;
  font_caches_release& operator=(const font_caches_release&) = delete;
  ~font_caches_release();
};

class canvas {
 public:
  canvas(const std::filesystem::path& output, int width, int height);
  ~canvas();
  canvas(const canvas&) = delete;
  canvas& operator=(const canvas&) = delete;

  cairo_t* cr() { return cr_; }
  void commit();

 private:
  std::filesystem::path final_, temp_;
  picture_format format_;
  cairo_surface_t* surface_ = nullptr;
  cairo_t* cr_ = nullptr;
  bool done_ = false;
};

}  // namespace tgrid
