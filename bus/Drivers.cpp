// Drivers: reading the drivers list, registering its drivers, and loading and
// unloading them. Library drivers are found through the framework's driver search
// path; executables only in the Drivers folder of the application-group container.
// A name from the list reaches no other path and no command.
#include "OSTRAX.h"

#include "AppValues.h"
#include "Defaults.h"
#include "MainThread.h"
#include "OSTRAXDelegate.h"
#include "SettingsStore.h"
#include "SystemLog.h"

#include "Assert.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QXmlStreamReader>

#include <algorithm>

namespace {

// Names the framework accepts for library drivers; executables are held to the same
// rule, so a name can never step out of the Drivers folder.
bool isSafeDriverName(const QString &name)
{
    if (name.isEmpty() || name.size() >= OSTRAX_NAME_SIZE || name.front() == u'.')
        return false;
    return std::all_of(name.begin(), name.end(), [](QChar c) {
        return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_'
               || c == u'-' || c == u'.';
    });
}

bool libraryExists(const QString &name)
{
    char path[OSTRAX_PATH_SIZE];
    const QByteArray text = name.toUtf8();
    return ostrax_find_driver_library(text.constData(), path, sizeof path) == OSTRAX_OK;
}

// The executable's path in the container, or empty when there is none.
QString executablePath(const QString &name)
{
    const QString container = groupContainerDirectory();
    if (container.isEmpty() || !isSafeDriverName(name) || !QFileInfo(container).isDir())
        return {};
    const QString path = QDir(container).filePath(QStringLiteral("Drivers/") + name);
    return QFileInfo(path).isFile() ? path : QString();
}

QString loadKey(const QString &name)
{
    return QStringLiteral("load_") + name;
}

void storeLoadedState(const OSTRAX::Driver &driver)
{
    userDefaults().setValue(loadKey(driver.name), driver.state.load());
    userDefaults().sync();
}

} // namespace

void OSTRAX::loadDriversList()
{
    loadDrivers();
}

void OSTRAX::loadDrivers()
{
    const QString path = mainBundle().pathForResource(QStringLiteral("drivers"), QStringLiteral("xml"));
    QFile file(path);
    std::vector<std::shared_ptr<Driver>> listed;
    if (!path.isEmpty() && file.open(QIODevice::ReadOnly)) {
        // The stream reader never fetches external entities; namespaces are not looked at.
        QXmlStreamReader reader(&file);
        reader.setNamespaceProcessing(false);
        while (!reader.atEnd()) {
            if (reader.readNext() != QXmlStreamReader::StartElement)
                continue;
            if (std::shared_ptr<Driver> driver = parserDidStartElement(reader.qualifiedName().toString(),
                                                                        reader.attributes()))
                listed.push_back(std::move(driver));
        }
        if (reader.hasError())
            qWarning("OSTRAX: drivers list %s: %s", qPrintable(path), qPrintable(reader.errorString()));
    }
    // All at once and sorted once: sorting after each of many thousand entries never
    // ends, and one hop to the main thread is all the registration costs.
    if (!listed.empty())
        runOnMainSync([&] { registerDrivers(listed); });
    announceAndLoad(listed);
    fillServerDevice();
    ostrax_attach_device(device);
}

std::shared_ptr<OSTRAX::Driver> OSTRAX::parserDidStartElement(const QString &elementName,
                                                              const QXmlStreamAttributes &attributes)
{
    if (elementName != u"driver" || attributes.isEmpty())
        return nullptr;
    const auto attribute = [&](const char *key) -> std::optional<QString> {
        const QString k = QString::fromLatin1(key);
        if (!attributes.hasAttribute(k))
            return std::nullopt;
        return attributes.value(k).toString();
    };
    const std::optional<QString> name = attribute("name");
    const std::optional<QString> label = attribute("description");
    const std::optional<QString> version = attribute("version");
    if (!name || !label || !version)
        return nullptr;

    if (libraryExists(*name))
        return std::make_shared<Driver>(*name, *label, *version, true);
    const QString executable = executablePath(*name);
    if (!executable.isEmpty()) {
        auto driver = std::make_shared<Driver>(*name, *label, *version, false);
        driver->path = executable;
        return driver;
    }
    platform::writeSystemLog(QStringLiteral("Driver ") + *name + QStringLiteral(" skipped"));
    return nullptr;
}

void OSTRAX::announceAndLoad(const std::vector<std::shared_ptr<Driver>> &listed)
{
    // Executables are announced on the main thread, many to a hop, so a long list
    // costs a few hops rather than one per entry; a hop ends early at a driver to load,
    // which is loaded before the next one is announced.
    constexpr size_t kFoundPerHop = 1000;
    size_t i = 0;
    while (i < listed.size()) {
        const std::shared_ptr<Driver> &driver = listed[i];
        if (driver->library) {
            fanOut([&](OSTRAXDelegate *delegate) { delegate->driverFound(driver); });
            if (boolDefault(loadKey(driver->name), driver->name.contains(u"simulator", Qt::CaseSensitive)))
                loadDriver(driver);
            ++i;
            continue;
        }
        size_t next = i;
        std::shared_ptr<Driver> toLoad;
        runOnMainSync([&] {
            while (next < listed.size() && !listed[next]->library && next - i < kFoundPerHop) {
                const std::shared_ptr<Driver> &found = listed[next++];
                fanOut([&](OSTRAXDelegate *delegate) { delegate->driverFound(found); });
                if (boolDefault(loadKey(found->name), false)) {
                    toLoad = found;
                    break;
                }
            }
        });
        if (toLoad)
            runInBackgroundSync([&] { loadDriver(toLoad); });
        i = next;
    }
}

void OSTRAX::registerDriver(const QString &name, const std::shared_ptr<Driver> &driver)
{
    SOFT_ASSERT(name == driver->name, return);
    registerDrivers({driver});
}

void OSTRAX::registerDrivers(const std::vector<std::shared_ptr<Driver>> &listed)
{
    SOFT_ASSERT(platform::isMainThread(), return);
    std::lock_guard lock(driversMutex);
    for (const std::shared_ptr<Driver> &driver : listed) {
        driverNames.append(driver->name);
        drivers.insert(driver->name, driver);
    }
    // By code points, which is the byte order of UTF-8; equal descriptions keep the
    // order of registration. A name listed twice sorts by its later driver both times.
    // Each description is made once, not twice per comparison.
    std::vector<std::pair<QByteArray, QString>> keyed;
    keyed.reserve(size_t(driverNames.size()));
    for (const QString &name : std::as_const(driverNames))
        keyed.emplace_back(drivers.value(name)->description().toUtf8(), name);
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    for (qsizetype i = 0; i < driverNames.size(); ++i)
        driverNames[i] = std::move(keyed[size_t(i)].second);
}

std::shared_ptr<OSTRAX::Driver> OSTRAX::driverNamed(const QString &name) const
{
    std::lock_guard lock(driversMutex);
    return drivers.value(name);
}

bool OSTRAX::loadDriver(const std::shared_ptr<Driver> &driver)
{
    SOFT_ASSERT(driver, return false);
    bool loaded = false;
    {
        std::lock_guard work(driver->m_work);
        if (driver->state)
            return true;
        ostrax_result result = OSTRAX_OK;
        if (driver->library) {
            const QByteArray name = driver->name.toUtf8();
            result = ostrax_load_driver(name.constData(), true, &driver->driver);
        } else {
            const QByteArray path = QFile::encodeName(driver->path);
            result = ostrax_start_subprocess(path.constData(), &driver->subprocess);
        }
        // Already loaded (6) is loaded.
        loaded = result == OSTRAX_OK || result == OSTRAX_ALREADY_EXISTS;
        driver->state = loaded;
        if (result == OSTRAX_UNSUPPORTED)
            log(QStringLiteral("Driver ") + driver->name
                    + QStringLiteral(" is not supported on M1 processors, run the application in Rosetta to use it"),
                LogColor::SystemRed, true);
        storeLoadedState(*driver);
    }
    bringDriversInLine();
    return loaded;
}

void OSTRAX::unloadDriver(const std::shared_ptr<Driver> &driver)
{
    SOFT_ASSERT(driver, return);
    {
        std::lock_guard work(driver->m_work);
        if (!driver->state)
            return;
        const ostrax_result result = driver->library ? ostrax_remove_driver(driver->driver)
                                                     : ostrax_kill_subprocess(driver->subprocess);
        driver->state = result != OSTRAX_OK;
        if (result != OSTRAX_OK)
            log(QStringLiteral("Can't unload driver ") + driver->label, LogColor::SystemRed, true);
        storeLoadedState(*driver);
    }
    bringDriversInLine();
}

void OSTRAX::subprocessGivenUp(ostrax_subprocess_entry *entry, const char *reason)
{
    try {
        OSTRAX *model = shared();
        if (!model || !entry)
            return;
        std::vector<std::shared_ptr<Driver>> executables;
        {
            std::lock_guard lock(model->driversMutex);
            for (const std::shared_ptr<Driver> &driver : std::as_const(model->drivers)) {
                if (!driver->library)
                    executables.push_back(driver);
            }
        }
        // The framework keeps the entry for this driver until we return, so the loaded
        // driver still pointing at it is the one whose process ended.
        for (const std::shared_ptr<Driver> &driver : executables) {
            {
                std::lock_guard work(driver->m_work);
                if (!driver->state || driver->subprocess != entry)
                    continue;
                driver->state = false;
                storeLoadedState(*driver);
            }
            model->log(QStringLiteral("Driver %1 is switched off: it failed again after %2 restarts (%3)")
                           .arg(driver->label)
                           .arg(entry->restarts)
                           .arg(QString::fromUtf8(reason && *reason ? reason : "ended")),
                       LogColor::SystemRed, true);
            model->bringDriversInLine();
            return;
        }
    } catch (...) {
        qWarning("OSTRAX: switching off a driver that was given up failed");
    }
}
