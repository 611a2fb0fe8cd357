// OSTRAX::Driver: one driver of the drivers list, a library loaded into this process
// or an executable run as a subprocess. Made once when the list is read and never
// removed. Included by OSTRAX.h.
#pragma once

// Any thread: the texts are fixed at creation, state changes only inside loadDriver and
// unloadDriver, which run one at a time per driver.
class OSTRAX::Driver
{
public:
    Driver(const QString &driverName, const QString &driverLabel, const QString &driverVersion, bool isLibrary)
        : name(driverName), label(driverLabel), version(driverVersion), library(isLibrary), path(driverName)
    {
    }
    Driver(const Driver &) = delete;
    Driver &operator=(const Driver &) = delete;

    const QString name;    // key in drivers, item name in DRIVERS, "load_" + name setting
    const QString label;   // the list's description
    const QString version;
    const bool library;    // true: a library driver; false: an executable
    std::atomic<bool> state{false}; // loaded
    // An executable's full path in the container's Drivers folder; a library's name.
    // Set before the driver is registered, never after.
    QString path;
    // Filled by the framework when the driver is loaded or started.
    ostrax_driver_entry *driver = nullptr;
    ostrax_subprocess_entry *subprocess = nullptr;

    // The label, marked " [INDI]" for an executable.
    QString description() const { return library ? label : label + QStringLiteral(" [INDI]"); }

private:
    friend class OSTRAX;
    std::mutex m_work; // held by loadDriver and unloadDriver
};
