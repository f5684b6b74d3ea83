// plot's loading of cairo: the functions it draws with are the library's
// own, and a library that cannot be loaded, or lacks a function, is named
// in one message without anything of it left loaded.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>

#include "common/errors.h"
#include "plot/cairo_api.h"

namespace tgrid {
namespace {

TEST(CairoApi, TheTableHoldsTheLibrarysOwnFunctions) {
  // This test binary links cairo itself: the loaded library is the same one.
  const cairo_api& c = cairo();
  EXPECT_EQ(c.create, &::cairo_create);
  EXPECT_EQ(c.text_extents, &::cairo_text_extents);
  EXPECT_EQ(c.svg_surface_create, &::cairo_svg_surface_create);
  EXPECT_EQ(cairo_if_loaded(), &c);
  cairo_surface_t* s = c.image_surface_create(CAIRO_FORMAT_RGB24, 4, 4);
  EXPECT_EQ(c.surface_status(s), CAIRO_STATUS_SUCCESS);
  c.surface_destroy(s);
}

TEST(CairoApi, ALibraryThatCannotServeIsNamed) {
  struct refusal {
    const char* cairo_library;
    const char* fontconfig_library;
    std::string message_start;
  };
  const refusal cases[] = {
      {"libtarnovex-no-such-cairo.so.2", "libfontconfig.so.1",
       "libtarnovex-no-such-cairo.so.2: cannot load it to draw: "},
      {"libcairo.so.2", "libtarnovex-no-such-fontconfig.so.1",
       "libtarnovex-no-such-fontconfig.so.1: cannot load it to draw: "},
      // zlib loads, but is neither.
      {"libz.so.1", "libfontconfig.so.1", "libz.so.1: has no cairo_clip"},
      {"libcairo.so.2", "libz.so.1", "libz.so.1: has no FcFini"},
  };
  for (const refusal& r : cases) {
    SCOPED_TRACE(std::string(r.cairo_library) + " " + r.fontconfig_library);
    try {
      load_cairo(r.cairo_library, r.fontconfig_library);
      ADD_FAILURE() << "loaded";
    } catch (const input_error& e) {
      EXPECT_EQ(std::string(e.what()).substr(0, r.message_start.size()), r.message_start)
          << e.what();
    }
  }
}

}  // namespace
}  // namespace tgrid
