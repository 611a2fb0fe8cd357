/*
 * Reads the kernel version and the processor architecture from uname, and the model name from the
 * DMI product_name file. Failures become zeros or "unknown" rather than errors. parseKernelRelease
 * is kept apart from operatingSystemVersion, so a release text can be parsed without calling
 * uname.
 */
#include "SystemInfo.h"

#include <QFile>

#include <algorithm>

#include <sys/utsname.h>

namespace platform {

namespace {

const QString kUnknown = QStringLiteral("unknown");

int leadingNumber(QStringView piece)
{
    qsizetype digits = 0;
    // At most nine ASCII digits are taken, so the value fits an int: "1234567890" reads as
    // 123456789. The ASCII test also rejects digits from other scripts that isDigit accepts.
    while (digits < piece.size() && digits < 9 && piece.at(digits).isDigit() && piece.at(digits).unicode() < 128)
        ++digits;
    return digits == 0 ? 0 : piece.first(digits).toInt();
}

} // namespace

OperatingSystemVersion parseKernelRelease(const QString &release)
{
    const QList<QStringView> pieces = QStringView(release).split(u'.');
    OperatingSystemVersion version;
    // A piece counts only while every piece before it began with digits: in
    // "6.1-rc2.x" the "x" is not a patch level.
    int *parts[] = {&version.majorVersion, &version.minorVersion, &version.patchVersion};
    for (qsizetype i = 0; i < 3 && i < pieces.size(); ++i) {
        *parts[i] = leadingNumber(pieces.at(i));
        const QStringView piece = pieces.at(i);
        const bool whole = !piece.isEmpty() && std::all_of(piece.begin(), piece.end(), [](QChar c) {
            return c.isDigit() && c.unicode() < 128;
        });
        if (!whole)
            break;
    }
    return version;
}

OperatingSystemVersion operatingSystemVersion()
{
    struct utsname names = {};
    if (::uname(&names) != 0)
        return {};
    return parseKernelRelease(QString::fromLocal8Bit(names.release));
}

QString machineModel(const QString &dmiFolder)
{
    QFile file(dmiFolder + QStringLiteral("/product_name"));
    if (!file.open(QIODevice::ReadOnly))
        return kUnknown;
    // At most 256 bytes are read. A file holding only white space counts as no model.
    const QString model = QString::fromUtf8(file.read(256)).trimmed();
    return model.isEmpty() ? kUnknown : model;
}

QString machineType()
{
    struct utsname names = {};
    if (::uname(&names) != 0)
        return kUnknown;
    const QString machine = QString::fromLocal8Bit(names.machine);
    return machine.isEmpty() ? kUnknown : machine;
}

} // namespace platform
