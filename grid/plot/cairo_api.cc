#include "plot/cairo_api.h"

#include <dlfcn.h>

#include <atomic>
#include <string>

#include "common/errors.h"

namespace tgrid {

namespace {

std::atomic<bool> loaded{false};

void* open_library(const char* name) {
  void* h = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* why = ::dlerror();
    throw input_error(std::string(name) + ": cannot load it to draw: " + (why ? why : "unknown"));
  }
  return h;
}

template <class F>
void find(void* lib, const char* lib_name, const char* name, F& f) {
  f = reinterpret_cast<F>(::dlsym(lib, name));
  if (!f) throw input_error(std::string(lib_name) + ": has no " + name);
}

cairo_api functions_of(void* c, const char* cairo_name, void* fc, const char* fc_name) {
  cairo_api a{};
#define TGRID_CAIRO_FIND(name) find(c, cairo_name, "cairo_" #name, a.name);
  TGRID_CAIRO_FUNCTIONS(TGRID_CAIRO_FIND)
#undef TGRID_CAIRO_FIND
  find(fc, fc_name, "FcFini", a.fc_fini);
  return a;
}

}  // namespace

// Both stay loaded to the end: cairo's surfaces and fonts may outlive any
// one picture.
cairo_api load_cairo(const char* cairo_name, const char* fc_name) {
  void* c = open_library(cairo_name);
  void* fc = nullptr;
  try {
    fc = open_library(fc_name);
    return functions_of(c, cairo_name, fc, fc_name);
  } catch (...) {
    // Nothing of a library that failed stays loaded.
    if (fc) ::dlclose(fc);
    ::dlclose(c);
    throw;
  }
}

const cairo_api& cairo() {
  // A failure throws out of the initialisation: the next call tries again.
  static const cairo_api api = load_cairo("libcairo.so.2", "libfontconfig.so.1");
  loaded.store(true, std::memory_order_release);
  return api;
}

const cairo_api* cairo_if_loaded() {
  return loaded.load(std::memory_order_acquire) ? &cairo() : nullptr;
}

}  // namespace tgrid
