// Where library drivers are looked for. A driver is named, never given as a path:
// its name is checked against a safe character set and only "<folder>/<name>.so" in
// the folders below is ever opened:
//   1. each absolute folder in OSTRAX_DRIVER_PATH (colon-separated; relative
//      entries are skipped, so the working directory never matters);
//   2. <folder of the executable>/../lib/ostrax-dashboard/drivers (installed, and the
//      build tree, which has the same layout);
//   3. <folder of the executable>/drivers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrax::drivers {

// Letters, digits, '_', '-' and '.', not starting with '.', shorter than a record's
// name field.
bool isValidDriverName(std::string_view name);

// The folders in search order, as they are now (the environment is read each time).
std::vector<std::string> driverFolders();

// The first regular file "<folder>/<name>.so" in search order; none when the name is
// invalid or no folder has it.
std::optional<std::string> findDriverLibrary(std::string_view name);

// The name part of a path ("indi_simulator_ccd" for "/usr/bin/indi_simulator_ccd").
std::string baseName(std::string_view path);

} // namespace ostrax::drivers
