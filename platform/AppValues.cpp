/*
 * Holds process-wide values: bundle information from build macros and the executable's location,
 * cache and data directories, display colours, server aliases, and the GPU device and kernel
 * library. Each value is computed on first use in a function-local static, so later calls return
 * the same object. gpuChoice reads the "useGPU" default; metalDevice uses it once to create or
 * skip the device, and metalLibrary needs that device to build stretch.cl from the resource
 * directory. Colour setters and serverAliases hand out shared mutable state.
 */
#include "AppValues.h"

#include "Defaults.h"
#include "Gpu.h"
#include "SettingsStore.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <cstdio>
#include <memory>
#include <vector>

#ifndef OSTRAX_APP_VERSION
// Fallbacks when the build defines no version or build number.
#define OSTRAX_APP_VERSION "0.0.0"
#endif
#ifndef OSTRAX_APP_BUILD
#define OSTRAX_APP_BUILD "0"
#endif

namespace {

QString executableDirectory()
{
    // /proc/self/exe works before (and without) a QCoreApplication.
    const QFileInfo exe(QFile::symLinkTarget(QStringLiteral("/proc/self/exe")));
    // The directory holding the executable, which locates the resource directory below.
    return exe.absolutePath();
}

struct Colours
{
    QColor marker = QColor(52, 199, 89);  // system green
    QColor graph1 = QColor(0, 122, 255);  // system blue
    QColor graph2 = QColor(255, 59, 48);  // system red
};

Colours &colours()
{
    static Colours values;
    return values;
}

} // namespace

QString Bundle::pathForResource(const QString &name, const QString &type) const
{
    // "opencl/stretch" with type "cl" becomes "opencl/stretch.cl", relative to resourcePath.
    const QString file = type.isEmpty() ? name : name + u'.' + type;
    const QString path = QDir(resourcePath).filePath(file);
    // An empty string means not found; callers test isEmpty.
    return QFileInfo::exists(path) ? path : QString();
}

const Bundle &mainBundle()
{
    // The lambda runs once, on first call; the static is then shared by all callers.
    static const Bundle bundle = [] {
        Bundle b;
        b.bundleIdentifier = QStringLiteral("org.ostrax.OSTRAX-Dashboard");
        b.shortVersion = QStringLiteral(OSTRAX_APP_VERSION);
        b.version = QStringLiteral(OSTRAX_APP_BUILD);
        b.executableDirectory = executableDirectory();
        // The environment variable, when set and non-empty, replaces the resource directory
        // derived from the executable.
        const QByteArray override = qgetenv("OSTRAX_RESOURCE_DIR");
        b.resourcePath = !override.isEmpty()
                             ? QString::fromLocal8Bit(override)
                             : QDir::cleanPath(b.executableDirectory
                                               + QStringLiteral("/../share/ostrax-dashboard"));
        return b;
    }();
    return bundle;
}

QString productName()
{
    // The last dot-separated section of the bundle identifier.
    static const QString name = mainBundle().bundleIdentifier.section(u'.', -1);
    return name;
}

QString appVersion()
{
    return mainBundle().shortVersion;
}

QString appBuild()
{
    return mainBundle().version;
}

QString dataDirectory()
{
    // Computed once; later changes to the standard locations do not affect it.
    static const QString path =
        QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation)
        + QStringLiteral("/OSTRAX");
    return path;
}

QString groupContainerDirectory()
{
    static const QString path =
        QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)
        + QStringLiteral("/OSTRAX");
    return path;
}

QColor markerColor() { return colours().marker; }
QColor graphColor1() { return colours().graph1; }
QColor graphColor2() { return colours().graph2; }
void setMarkerColor(const QColor &color) { colours().marker = color; }
void setGraphColor1(const QColor &color) { colours().graph1 = color; }
void setGraphColor2(const QColor &color) { colours().graph2 = color; }

QHash<QString, QString> &serverAliases()
{
    static QHash<QString, QString> aliases;
    return aliases;
}

GpuChoice gpuChoice()
{
    const QString key = QStringLiteral("useGPU");
    // No stored value means Automatic; a stored value is read as a boolean, true meaning Forced.
    if (!userDefaults().contains(key))
        return GpuChoice::Automatic;
    return boolDefault(key, true) ? GpuChoice::Forced : GpuChoice::Off;
}

namespace {

// Whether any OpenCL platform offers a device of GPU type.
bool hasGpuTypeDevice()
{
    cl_uint count = 0;
    // First call counts the platforms, second fills the list.
    if (clGetPlatformIDs(0, nullptr, &count) != CL_SUCCESS || count == 0)
        return false;
    std::vector<cl_platform_id> platforms(count);
    if (clGetPlatformIDs(count, platforms.data(), nullptr) != CL_SUCCESS)
        return false;
    for (cl_platform_id platform : platforms) {
        cl_uint devices = 0;
        // A platform whose query fails is skipped, not treated as an error.
        if (clGetDeviceIDs(platform, CL_DEVICE_TYPE_GPU, 0, nullptr, &devices) == CL_SUCCESS && devices > 0)
            return true;
    }
    return false;
}

} // namespace

platform::GpuDevice *metalDevice()
{
    // Intentionally leaked: image jobs may still run on pool threads at exit.
    static platform::GpuDevice *device = []() -> platform::GpuDevice * {
        // The choice is read once; changing "useGPU" later has no effect on the device already
        // chosen.
        switch (gpuChoice()) {
        case GpuChoice::Off:
            return nullptr;
        case GpuChoice::Automatic:
            // The default device prefers a GPU, so it is that GPU.
            return hasGpuTypeDevice() ? platform::GpuDevice::createDefault().release() : nullptr;
        case GpuChoice::Forced:
            return platform::GpuDevice::createDefault().release();
        }
        return nullptr;
    }();
    return device;
}

platform::GpuLibrary *metalLibrary()
{
    // Built once; a missing source or failed build leaves nullptr for the rest of the process,
    // with no retry.
    static platform::GpuLibrary *library = []() -> platform::GpuLibrary * {
        platform::GpuDevice *device = metalDevice();
        if (!device)
            return nullptr;
        const QString path = mainBundle().pathForResource(QStringLiteral("opencl/stretch"),
                                                          QStringLiteral("cl"));
        QFile file(path);
        // Logged with the resource directory so a wrong OSTRAX_RESOURCE_DIR shows up.
        if (path.isEmpty() || !file.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "GPU: kernel source stretch.cl not found in %s\n",
                         qPrintable(mainBundle().resourcePath));
            return nullptr;
        }
        QString error;
        auto built = platform::GpuLibrary::build(*device, file.readAll(), &error);
        if (!built)
            std::fprintf(stderr, "GPU: %s\n", qPrintable(error));
        // release() of a failed build yields nullptr, which becomes the cached result.
        return built.release();
    }();
    return library;
}
