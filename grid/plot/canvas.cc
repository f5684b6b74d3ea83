/*
 * Picks the picture format from the output's suffix and gives the caller a white cairo surface to
 * draw on. SVG and PDF surfaces are tied to the temporary file from the start, while a PNG stays
 * in memory until commit(). A successful commit() is the last use of a canvas, as it releases the
 * context and the surface.
 */
#include "plot/canvas.h"

#include <unistd.h>

#include <cctype>

#include "common/errors.h"
#include "plot/cairo_api.h"

namespace tgrid {

namespace fs = std::filesystem;

picture_format format_of(const fs::path& output) {
  std::string ext = output.extension().string();
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext == ".png") return picture_format::png;
  if (ext == ".svg") return picture_format::svg;
  if (ext == ".pdf") return picture_format::pdf;
  throw usage_error("the output name must end in .png, .svg or .pdf, not '" + output.string() +
                    "'");
}

font_caches_release::~font_caches_release() {
  const cairo_api* c = cairo_if_loaded();
  if (!c) return;
  // cairo lets go of its fonts first, because they hold fontconfig objects that must be gone
  // before fontconfig shuts down.
  c->debug_reset_static_data();
  c->fc_fini();
}

canvas::canvas(const fs::path& output, int width, int height)
    : final_(output), format_(format_of(output)) {
  temp_ = output;
  // The process number keeps two runs writing the same output from sharing a temporary file.
  temp_ += ".tmp-" + std::to_string(getpid());
  std::error_code ec;
  fs::path dir = output.parent_path();
  if (!dir.empty() && !fs::is_directory(dir, ec))
    throw input_error(output.string() + ": no directory " + dir.string());
  switch (format_) {
    case picture_format::png:
      surface_ = cairo().image_surface_create(CAIRO_FORMAT_RGB24, width, height);
      break;
    case picture_format::svg:
      surface_ = cairo().svg_surface_create(temp_.c_str(), width, height);
      break;
    case picture_format::pdf:
      surface_ = cairo().pdf_surface_create(temp_.c_str(), width, height);
      break;
  }
  // The destructor does not run when a constructor throws, so the surface and the temporary file
  // are released here by hand.
  if (cairo().surface_status(surface_) != CAIRO_STATUS_SUCCESS) {
    std::string why = cairo().status_to_string(cairo().surface_status(surface_));
    cairo().surface_destroy(surface_);
    surface_ = nullptr;
    fs::remove(temp_, ec);
    throw input_error(output.string() + ": cannot write " + temp_.string() + ": " + why);
  }
  cr_ = cairo().create(surface_);
  cairo().set_source_rgb(cr_, 1, 1, 1);
  cairo().paint(cr_);
}

canvas::~canvas() {
  if (cr_) cairo().destroy(cr_);
  if (surface_) cairo().surface_destroy(surface_);
  if (!done_) {
    std::error_code ec;
    fs::remove(temp_, ec);
  }
}

void canvas::commit() {
  // The context keeps its first drawing error, so its status must be read before it is destroyed.
  // A failed drawing skips the PNG.
  cairo_status_t status = cairo().status(cr_);
  if (status == CAIRO_STATUS_SUCCESS && format_ == picture_format::png)
    status = cairo().surface_write_to_png(surface_, temp_.c_str());
  cairo().destroy(cr_);
  cr_ = nullptr;
  // Finishing writes out what SVG and PDF still hold, so the surface's status is asked for only
  // afterwards.
  cairo().surface_finish(surface_);
  if (status == CAIRO_STATUS_SUCCESS) status = cairo().surface_status(surface_);
  cairo().surface_destroy(surface_);
  surface_ = nullptr;
  if (status != CAIRO_STATUS_SUCCESS)
    throw input_error(final_.string() + ": cannot write " + temp_.string() + ": " +
                      cairo().status_to_string(status));
  std::error_code ec;
  fs::rename(temp_, final_, ec);
  if (ec) throw input_error(final_.string() + ": cannot rename " + temp_.string() + ": " + ec.message());
  // Set only after the rename; on an earlier throw the destructor still removes the temporary
  // file.
  done_ = true;
}

}  // namespace tgrid
