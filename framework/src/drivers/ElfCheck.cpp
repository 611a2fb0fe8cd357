// ELF header check against the running process's own executable.
#include "ElfCheck.h"

#include <cerrno>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

namespace ostrax::drivers {

namespace {

// Holds the parts of an ELF identity that decide whether a file fits this process; hostIdentity
// fills one for the process itself, and checkElf compares a file's against it.
struct Identity
{
    unsigned char wordSize; // EI_CLASS
    unsigned char byteOrder; // EI_DATA
    uint16_t machine;
};

// The first bytes of an ELF header are laid out alike for both word sizes up to
// e_machine, so one read serves 32- and 64-bit files.
bool readIdentity(int fd, Identity &identity, uint16_t &type)
{
    // Holds the EI_NIDENT identification bytes, followed by the two 16-bit fields e_type and
    // e_machine.
    unsigned char header[EI_NIDENT + 4];
    ssize_t got;
    do {
        // pread at offset 0 leaves the descriptor's file position alone, and the loop retries it
        // when a signal interrupts the read.
        got = ::pread(fd, header, sizeof header, 0);
    } while (got < 0 && errno == EINTR);
    // A short read (a file shorter than EI_NIDENT + 4 bytes) or a wrong magic both count as not
    // ELF.
    if (got != ssize_t(sizeof header) || std::memcmp(header, ELFMAG, SELFMAG) != 0)
        return false;
    identity.wordSize = header[EI_CLASS];
    identity.byteOrder = header[EI_DATA];
    // e_type and e_machine are in the file's byte order.
    auto field = [&](int offset) -> uint16_t {
        // The bytes are assembled by hand in the file's byte order, whatever the host's; in a
        // little-endian file, for example, bytes 0x3E 0x00 read as 0x003E.
        return identity.byteOrder == ELFDATA2MSB ? uint16_t(header[offset] << 8 | header[offset + 1])
                                                 : uint16_t(header[offset + 1] << 8 | header[offset]);
    };
    type = field(EI_NIDENT);
    identity.machine = field(EI_NIDENT + 2);
    return true;
}

const Identity &hostIdentity()
{
    // Built once, on first use, and shared by every later checkElf call.
    static const Identity host = [] {
        // This compile-time guess is used only when the executable's own header cannot be read.
        Identity identity{sizeof(void *) == 8 ? ELFCLASS64 : ELFCLASS32,
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
                          ELFDATA2MSB,
#else
                          ELFDATA2LSB,
#endif
#if defined(__x86_64__)
                          EM_X86_64
#elif defined(__aarch64__)
                          EM_AARCH64
#elif defined(__i386__)
                          EM_386
#elif defined(__arm__)
                          EM_ARM
#elif defined(__riscv)
                          EM_RISCV
#elif defined(__powerpc64__)
                          EM_PPC64
#else
                          EM_NONE
#endif
        };
        // Our own executable is the authority on what this process can load.
        int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            Identity own{};
            uint16_t type = 0;
            // Only word size, byte order and machine are taken over, and the executable's own type
            // is ignored.
            if (readIdentity(fd, own, type))
                identity = own;
            ::close(fd);
        }
        return identity;
    }();
    return host;
}

// Gives names for the machines the host guess knows. Any other value gives nullptr, so
// describeMachine falls back to the number, as in "machine 1234".
const char *machineName(uint16_t machine)
{
    switch (machine) {
    case EM_X86_64: return "x86-64";
    case EM_AARCH64: return "AArch64";
    case EM_386: return "i386";
    case EM_ARM: return "ARM";
    case EM_RISCV: return "RISC-V";
    case EM_PPC64: return "PowerPC64";
    default: return nullptr;
    }
}

std::string describeMachine(uint16_t machine)
{
    const char *name = machineName(machine);
    return name ? name : "machine " + std::to_string(machine);
}

} // namespace

ElfVerdict checkElf(const std::string &path, std::string &why)
{
    // O_CLOEXEC keeps this descriptor out of any program that another thread starts while it is
    // open.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        why = std::strerror(errno);
        return ElfVerdict::Unreadable;
    }
    Identity identity{};
    uint16_t type = 0;
    bool elf = readIdentity(fd, identity, type);
    ::close(fd);
    // The checks run in order: opening, ELF magic, word size and byte order, machine, then type.
    // So a file for another processor is reported Foreign even when it is not a shared object.
    if (!elf) {
        why = "not an ELF file";
        return ElfVerdict::NotLibrary;
    }
    const Identity &host = hostIdentity();
    // Word size and byte order are compared before the machine number. The message names all
    // three, as in "built for 32-bit little-endian ARM".
    if (identity.wordSize != host.wordSize || identity.byteOrder != host.byteOrder) {
        why = std::string("built for ") + (identity.wordSize == ELFCLASS64 ? "64" : "32") + "-bit "
              + (identity.byteOrder == ELFDATA2MSB ? "big" : "little") + "-endian "
              + describeMachine(identity.machine);
        return ElfVerdict::Foreign;
    }
    if (identity.machine != host.machine) {
        why = "built for " + describeMachine(identity.machine) + ", this is " + describeMachine(host.machine);
        return ElfVerdict::Foreign;
    }
    // Only ET_DYN passes, so executables of type ET_EXEC and relocatable objects are refused even
    // on a matching machine.
    if (type != ET_DYN) {
        why = "not a shared library";
        return ElfVerdict::NotLibrary;
    }
    return ElfVerdict::Loadable;
}

} // namespace ostrax::drivers
