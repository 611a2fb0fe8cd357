// Library drivers: shared objects loaded into this process with dlopen, each
// exporting a descriptor (ostrax_driver_descriptor) whose load attaches the
// driver's devices and whose unload detaches them.
//
// DESIGN
// - One entry per driver name, made at the first load and never freed or reused, so
//   the application may keep the pointer for the life of the process.
// - A library is opened once and never closed: threads the driver started may still
//   run code from it. Loading it again after a removal calls load again.
// - load and unload run on the caller's thread with no framework lock held. They may
//   take time (a driver opening hardware); a second call for the same driver while
//   one runs is refused with OSTRAX_NOT_READY rather than waited for.
// - Devices attached on the loading thread while load runs are recorded; removing
//   the driver detaches those the driver's unload left attached.
#pragma once

#include <ostrax/ostrax.h>

namespace ostrax::drivers {

// unique: an already loaded driver gives OSTRAX_ALREADY_EXISTS (true) or OSTRAX_OK
// (false), with the existing entry either way. 2: invalid name; 3: no such driver
// in the search path; 5: not a loadable library, no descriptor; 9: built for
// another machine or driver ABI; otherwise what the driver's load returned.
ostrax_result loadDriver(const char *name, bool unique, ostrax_driver_entry **entry);

// 0: unloaded (or not loaded). Otherwise the driver's unload refused with that
// result and the driver stays loaded. 2: not an entry of ours.
ostrax_result removeDriver(ostrax_driver_entry *entry);

// ostrax_shutdown: removes every loaded driver; one that refuses is marked unloaded
// all the same, since the bus detaches its devices next.
void removeAllDrivers();

} // namespace ostrax::drivers
