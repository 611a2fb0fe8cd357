// What the start banner tells about the machine: the operating system's version, the
// machine model and the processor architecture, from uname(2) and the firmware's DMI
// table. Any thread; nothing is cached.
#pragma once

#include <QString>

namespace platform {

struct OperatingSystemVersion
{
    int majorVersion = 0;
    int minorVersion = 0;
    int patchVersion = 0;
    bool operator==(const OperatingSystemVersion &) const = default;
};

// The kernel's release text read as major.minor.patch: "6.1.0-18-amd64" gives 6, 1, 0.
// Each part is the leading digits of its dot-separated piece; what is missing or not
// a number counts as 0.
OperatingSystemVersion parseKernelRelease(const QString &release);

// The running kernel's version, by parseKernelRelease of uname's release.
OperatingSystemVersion operatingSystemVersion();

// The machine's model name from the DMI table (dmiFolder/product_name, trimmed), or
// "unknown" where there is none (virtual machines often have no DMI table).
QString machineModel(const QString &dmiFolder = QStringLiteral("/sys/devices/virtual/dmi/id"));

// The processor architecture, uname's machine ("x86_64"); "unknown" if uname fails.
QString machineType();

} // namespace platform
