#pragma once
// What this program's HDF5 file drivers (the append's journal, the writes
// behind HDF5's calls) do alike: a driver's info is one pointer to the
// driver's own state, and its class takes the defaults of HDF5's own
// drivers (weak closing, the free-list map of sec2).
#include <hdf5.h>

namespace tgrid::exporter {

// A driver class named `name` with the info's handling and those defaults
// filled in; `fapl_get` makes the info of an open file (driver_info_of its
// state). The caller adds its callbacks and registers the class once.
H5FD_class_t driver_class(const char* name, void* (*fapl_get)(H5FD_t*));

// A copy of the info that hands `state` to the files opened with it, as
// fapl_get returns it.
void* driver_info_of(void* state);

// The state the driver info of `fapl` carries, or null.
void* driver_state(hid_t fapl);

// Sets `fapl` to open its files through driver `id` with `state`; false when HDF5 refuses.
bool set_driver(hid_t fapl, hid_t id, void* state);

}  // namespace tgrid::exporter
