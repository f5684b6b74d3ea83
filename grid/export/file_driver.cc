/*
 * Wraps a state pointer in a small malloc'd block that HDF5 copies and frees through the class's
 * callbacks. Those copies share the state and never free it, so it must outlive their use.
 */
#include "export/file_driver.h"

#include <cstdlib>
#include <cstring>

namespace tgrid::exporter {

namespace {

struct driver_info {
  void* state;
};

void* info_copy(const void* p) {
  void* c = std::malloc(sizeof(driver_info));
  if (c) std::memcpy(c, p, sizeof(driver_info));
  return c;
}

herr_t info_free(void* p) {
  std::free(p);
  return 0;
}

}  // namespace

H5FD_class_t driver_class(const char* name, void* (*fapl_get)(H5FD_t*)) {
  H5FD_class_t c{};
  c.name = name;
  // 2^63 - 1, the largest offset a signed 64-bit integer holds.
  c.maxaddr = (haddr_t(1) << 63) - 1;
  c.fc_degree = H5F_CLOSE_WEAK;
  c.fapl_size = sizeof(driver_info);
  c.fapl_get = fapl_get;
  c.fapl_copy = info_copy;
  c.fapl_free = info_free;
  // The macro is a brace initializer, so it needs an array to copy from.
  const H5FD_mem_t map[H5FD_MEM_NTYPES] = H5FD_FLMAP_DICHOTOMY;
  std::memcpy(c.fl_map, map, sizeof map);
  return c;
}

void* driver_info_of(void* state) {
  const driver_info i{state};
  return info_copy(&i);
}

void* driver_state(hid_t fapl) {
  const auto* info = static_cast<const driver_info*>(H5Pget_driver_info(fapl));
  return info ? info->state : nullptr;
}

bool set_driver(hid_t fapl, hid_t id, void* state) {
  // A local is enough, since H5Pset_driver keeps its own copy made by info_copy.
  const driver_info info{state};
  return id >= 0 && H5Pset_driver(fapl, id, &info) >= 0;
}

}  // namespace tgrid::exporter
