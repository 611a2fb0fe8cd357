// Application-wide values, each created once at its first use (safe when first uses
// race) and kept until the process ends. The colours and the alias table are replaced
// only on the main thread; everything else is read-only after creation.
#pragma once

#include <QColor>
#include <QHash>
#include <QString>

namespace platform {
class GpuDevice;
class GpuLibrary;
} // namespace platform

// Where the program and its resources are. The build tree has the same layout as the
// installation: bin/<program>, share/ostrax-dashboard/<resources>.
struct Bundle
{
    QString bundleIdentifier;    // "org.ostrax.OSTRAX-Dashboard"
    QString shortVersion;        // the product version, "1.0.0"
    QString version;             // the build number
    QString executableDirectory; // folder of the running program
    QString resourcePath;        // $OSTRAX_RESOURCE_DIR, else <exe>/../share/ostrax-dashboard

    // resourcePath/name.type, or empty when no such file exists. type may be empty.
    QString pathForResource(const QString &name, const QString &type) const;
};

const Bundle &mainBundle();
QString productName();          // last component of the bundle identifier
QString appVersion();
QString appBuild();
// The framework's cache base in the shared container: $XDG_CACHE_HOME/OSTRAX.
QString dataDirectory();
// The shared container that holds executable drivers in Drivers/: $XDG_DATA_HOME/OSTRAX.
QString groupContainerDirectory();

// Drawing colours; system green, blue and red until replaced. Main thread.
QColor markerColor();
QColor graphColor1();
QColor graphColor2();
void setMarkerColor(const QColor &color);
void setGraphColor1(const QColor &color);
void setGraphColor2(const QColor &color);

// Server key (host, host:port or service name) -> alias. Main thread.
QHash<QString, QString> &serverAliases();

// Whether OpenCL stretches the images, from the setting "useGPU":
// - absent: automatic, only on a GPU device. An OpenCL platform that offers only the
//   processor (PoCL) stretches slower than the processor path itself and takes more
//   memory, so it is left alone;
// - true: forced, on any OpenCL device (a GPU when there is one, else the processor's);
// - false: never.
enum class GpuChoice { Automatic, Forced, Off };
GpuChoice gpuChoice();

// The OpenCL device standing in for the GPU, created at first use as gpuChoice() says;
// null without one. A change of "useGPU" takes effect at the next launch. The first use
// sets up the OpenCL platforms, which may take a second or more: not on the main thread.
platform::GpuDevice *metalDevice();
// The program built for metalDevice from the resource "opencl/stretch.cl"; null when there is
// no device or the source does not build (the reason goes to stderr).
platform::GpuLibrary *metalLibrary();
