#pragma once
// cairo, loaded when a picture is first drawn: every other command starts
// without it and the libraries it brings (fonts, PNG, X11), which took a
// fifth of tarnovex-grid's start-up.
#include <cairo-pdf.h>
#include <cairo-svg.h>
#include <cairo.h>

namespace tgrid {

struct cairo_api {
  decltype(&::cairo_clip) clip;
  decltype(&::cairo_create) create;
  decltype(&::cairo_debug_reset_static_data) debug_reset_static_data;
  decltype(&::cairo_destroy) destroy;
  decltype(&::cairo_fill) fill;
  decltype(&::cairo_font_extents) font_extents;
  decltype(&::cairo_image_surface_create) image_surface_create;
  decltype(&::cairo_line_to) line_to;
  decltype(&::cairo_move_to) move_to;
  decltype(&::cairo_paint) paint;
  decltype(&::cairo_pdf_surface_create) pdf_surface_create;
  decltype(&::cairo_rectangle) rectangle;
  decltype(&::cairo_restore) restore;
  decltype(&::cairo_save) save;
  decltype(&::cairo_select_font_face) select_font_face;
  decltype(&::cairo_set_dash) set_dash;
  decltype(&::cairo_set_font_size) set_font_size;
  decltype(&::cairo_set_line_width) set_line_width;
  decltype(&::cairo_set_source_rgb) set_source_rgb;
  decltype(&::cairo_show_text) show_text;
  decltype(&::cairo_status) status;
  decltype(&::cairo_status_to_string) status_to_string;
  decltype(&::cairo_stroke) stroke;
  decltype(&::cairo_surface_destroy) surface_destroy;
  decltype(&::cairo_surface_finish) surface_finish;
  decltype(&::cairo_surface_status) surface_status;
  decltype(&::cairo_surface_write_to_png) surface_write_to_png;
  decltype(&::cairo_svg_surface_create) svg_surface_create;
  decltype(&::cairo_text_extents) text_extents;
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
