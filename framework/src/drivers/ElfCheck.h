// Whether a file can be loaded into this process at all: its ELF header must name
// this machine, word size and byte order. Checked before dlopen, so a driver built
// for another processor gets a clear answer instead of a loader error, and nothing
// of such a file is ever mapped.
#pragma once

#include <string>

namespace ostrax::drivers {

enum class ElfVerdict {
    Loadable,   // a shared object for this machine
    Foreign,    // an ELF file for another machine, word size or byte order
    NotLibrary, // not ELF, truncated, or an ELF file that is not a shared object
    Unreadable, // cannot be opened or read
};

// Reads the file's ELF header; why gets a short explanation for the log.
ElfVerdict checkElf(const std::string &path, std::string &why);

} // namespace ostrax::drivers
