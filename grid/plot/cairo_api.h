#pragma once
// cairo, loaded when a picture is first drawn: every other command starts
// without it and the libraries it brings (fonts, PNG, X11), which took a
// fifth of tarnovex-grid's start-up.
#include <cairo-pdf.h>
#include <cairo-svg.h>
#include <cairo.h>

namespace tgrid {

// The functions drawn with, each loaded by its name: cairo_ and the field's.
#define TGRID_CAIRO_FUNCTIONS(X) X(clip) X(create) X(debug_reset_static_data) X(destroy) X(fill) \
  X(font_extents) X(image_surface_create) X(line_to) X(move_to) X(paint) X(pdf_surface_create) \
  X(rectangle) X(restore) X(save) X(select_font_face) X(set_dash) X(set_font_size) \
  X(set_line_width) X(set_source_rgb) X(show_text) X(status) X(status_to_string) X(stroke) \
  X(surface_destroy) X(surface_finish) X(surface_status) X(surface_write_to_png) \
  X(svg_surface_create) X(text_extents)

struct cairo_api {
#define TGRID_CAIRO_FIELD(name) decltype(&::cairo_##name) name = nullptr;
  TGRID_CAIRO_FUNCTIONS(TGRID_CAIRO_FIELD)
#undef TGRID_CAIRO_FIELD
  // fontconfig's, which cairo draws its text with
  void (*fc_fini)() = nullptr;
};

// The functions of these two libraries; an input_error naming the library
// that cannot be loaded or lacks one.
cairo_api load_cairo(const char* cairo_library, const char* fontconfig_library);

// libcairo.so.2's and libfontconfig.so.1's, loaded once.
const cairo_api& cairo();

// The same when already loaded, else null: what was never loaded needs no
// releasing.
const cairo_api* cairo_if_loaded();

}  // namespace tgrid
