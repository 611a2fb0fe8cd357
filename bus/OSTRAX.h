// OSTRAX: the application's bus client and the model of the bus it sees. One object,
// made once and never deleted, holds the devices the bus announced, their groups,
// properties and items, and the delegates it tells about every change.
//
// DESIGN
// - The framework calls the client's callbacks on its own delivery thread. Define,
//   update and delete collect their events; the flush callback that ends each batch
//   waits on that thread until the main thread has changed the model and scheduled
//   the notifications of the whole batch (one runOnMainSync per batch), then until
//   few notifications are outstanding. The delegates are told later, on the main
//   thread, one notification per property at a time (each property's
//   AsyncSemaphore), so a slow delegate delays only that property. What the main
//   thread cannot take waits in the framework, where updates of one property merge
//   once the client has fallen far behind: memory stays bounded and devices, drivers
//   and TCP clients never wait for the window.
// - The model copies no text, number, switch or light value: properties and items
//   point into the framework's records and are read live, on the main thread only.
//   Only a BLOB item keeps a copy of its data (and the decoded image).
// - Everything in the model (devices, groups, properties, items and their flags) is
//   created, changed and removed on the main thread. Exceptions are marked where they
//   are declared.
#pragma once

#include "Dispatch.h"
#include "Hints.h"
#include "LogColor.h"
#include "NetService.h"
#include "StatusImage.h"

#include <ostrax/ostrax.h>

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class Image;            // a decoded BLOB image (images/); the BLOB preview fills the slots
class OSTRAXDelegate;
class QXmlStreamAttributes;

class OSTRAX : public NetServiceDelegate, public NetServiceBrowserDelegate
{
public:
    class Driver; // one driver of the drivers list; defined with the drivers list
    class Device;
    class Group;
    class Property;
    class Item;
    class TextItem;
    class NumberItem;
    class SwitchItem;
    class LightItem;
    class BLOBItem;
    using DevicePtr = std::shared_ptr<Device>;
    using GroupPtr = std::shared_ptr<Group>;
    using PropertyPtr = std::shared_ptr<Property>;
    using ItemPtr = std::shared_ptr<Item>;
    using Completion = std::function<void()>;

    // Main thread. Allocates the client and device records, zero-filled.
    OSTRAX();
    virtual ~OSTRAX() = default; // never runs: the model lives until the process ends
    OSTRAX(const OSTRAX &) = delete;
    OSTRAX &operator=(const OSTRAX &) = delete;

    // ---- stored fields, main thread unless noted --------------------------------------
    bool localServer = false;
    ostrax_client *const client;  // never freed; filled by start
    ostrax_device *const device;  // never freed; the application's own device "Server"
    // Changed on the main thread only (registerDriver), under driversMutex; read on the
    // main thread freely, elsewhere under driversMutex.
    QStringList driverNames; // in ascending order of the drivers' descriptions
    QMap<QString, std::shared_ptr<Driver>> drivers;
    mutable std::mutex driversMutex;
    QMap<QString, DevicePtr> devices;        // keyed by full device name
    std::vector<OSTRAXDelegate *> delegates; // only grows; see OSTRAXController::setOstrax
    std::vector<std::shared_ptr<NetService>> services; // found over Bonjour, in the order found
    // A found service's connection, while it is connected. Keyed by name, type and
    // domain: the same service, whichever object tells of it.
    std::map<std::shared_ptr<NetService>, ostrax_server_entry *, NetService::Less> servers;
    std::vector<ostrax_server_entry *> configuredServers; // connected by host and port
    bool ignoreNonAgentTrafffic = true;
    const std::shared_ptr<NetServiceBrowser> indiBrowser;
    const std::shared_ptr<NetServiceBrowser> ostraxBrowser;
    // Any thread, guarded by ostraxServiceMutex: the local server's published service.
    // Set by the server thread that publishes it, cleared by that thread when its
    // server has stopped.
    std::shared_ptr<NetService> ostraxService;
    mutable std::mutex ostraxServiceMutex;
    // The own device's two properties, from its attach to its detach; guarded, with the
    // values of DRIVERS, by serverDeviceMutex.
    ostrax_property *infoProperty = nullptr;
    ostrax_property *driversProperty = nullptr;
    std::mutex serverDeviceMutex;

    // Any thread. The running model, set by start; null before.
    static OSTRAX *shared();

    // Main thread. The device of that full name, made (with no properties) when new.
    DevicePtr getOrCreateDevice(const QString &name);

    // ---- client start and events -------------------------------------------------------
    // Main thread, once. Starts the framework in this process, attaches the client and
    // tells every delegate; returns after that. The local server and the drivers list
    // (with localServer) go on in the background; with browse, Bonjour browsing starts.
    void start(bool localServer, bool browse);
    // Main thread, before any other thread is started. Writes the environment the
    // framework and its drivers read; start writes only what differs from it then. Reading
    // the environment while another thread writes it can crash the reader (glibc's getenv
    // and setenv are not safe together), and the launch starts threads that read it.
    static void prepareEnvironment();

    // Any thread. Writes each line of text to the system log at once, then hands the
    // whole text to the delegates on the main queue. No colour: the control text colour.
    void log(const QString &text, std::optional<LogColor> color, bool speak);
    // Main thread: the delegates' part of log.
    void deliverMessage(const QString &text, std::optional<LogColor> color, bool speak);

    // Main thread, reached from the framework's callbacks. record is the framework's,
    // valid until the property is deleted; message is the text that came with it and
    // state the record's state when it came (absent: read the record now).
    void defineHandler(ostrax_property *record, const std::optional<QString> &message, bool legacy,
                       std::optional<int32_t> state = std::nullopt);
    void updateHandler(ostrax_property *record, const std::optional<QString> &message,
                       std::optional<int32_t> state = std::nullopt);
    void deleteHandler(ostrax_property *record, const std::optional<QString> &message,
                       std::optional<int32_t> state = std::nullopt);
    // Framework thread: a device's message, logged with the colour of its words.
    void messageHandler(const ostrax_device *device, const char *message);

    // ---- change requests: the framework is called on a background queue, the
    //      completion (when given) runs on the main queue afterwards ---------------------
    // Calling thread (the callers use background queues). Asks the framework to send
    // the property's BLOBs (2 for a current device, 0 for a legacy one) or not (1).
    // Not a BLOB property: nothing happens, the completion does not run.
    void enableBLOB(const PropertyPtr &property, bool enable, Completion completion = {});
    // Main thread for the rest. A null property, or (changeSwitchItem) an item the
    // property lacks, sends nothing and skips the completion. Names are sent cut to
    // 127 bytes, at a character boundary.
    void changeSwitchItem(const PropertyPtr &property, const QString &itemName, bool value,
                          Completion completion = {});
    void changeTextItems(const PropertyPtr &property, const QMap<QString, QString> &values,
                         Completion completion = {});
    void changeNumberItems(const PropertyPtr &property, const QMap<QString, double> &values,
                           Completion completion = {});
    // An item without an entry in formats goes out as an empty slot, still counted.
    void changeBLOBItems(const PropertyPtr &property, const QMap<QString, QByteArray> &values,
                         const QMap<QString, QString> &formats, Completion completion = {});
    // By names alone: the device and property need not be in the model.
    void changeDeviceSwitchItem(const QString &deviceName, const QString &propertyName,
                                const QString &itemName, bool value, Completion completion = {});
    void changeDeviceTextItems(const QString &deviceName, const QString &propertyName,
                               const QMap<QString, QString> &values, Completion completion = {});

    // ---- drivers, the drivers list and the own device "Server" (Drivers.cpp,
    //      ServerDevice.cpp) ---------------------------------------------------------------
    // Background queue, once: reads the drivers list, registers its drivers (all in one
    // step on the main thread), tells the delegates and auto-loads them in list order,
    // then attaches the own device "Server" (also when there is no list).
    void loadDrivers();
    // Main thread: files driver under name (its name) and keeps driverNames sorted
    // (stably) by the drivers' descriptions.
    void registerDriver(const QString &name, const std::shared_ptr<Driver> &driver);
    // Main thread: registerDriver for each, in order, with one sort at the end.
    void registerDrivers(const std::vector<std::shared_ptr<Driver>> &listed);
    // Any thread. Loads or starts the driver unless it is loaded; every attempt writes
    // the resulting state to the "load_" setting (synced to disk at once) and brings
    // DRIVERS in line. Calls for one driver run one after the other. true: loaded.
    bool loadDriver(const std::shared_ptr<Driver> &driver);
    // Any thread. Nothing at all when the driver is not loaded; otherwise like
    // loadDriver. A driver the framework cannot unload stays loaded.
    void unloadDriver(const std::shared_ptr<Driver> &driver);

    // ---- local server, Bonjour and remote servers (LocalServer.cpp, Servers.cpp) ------
    // Stops the local server and runs a new one on the calling thread, which it holds
    // for as long as that server runs: call it on a thread of its own
    // (dispatch::runOnDedicatedThread). It serves again only once the previous
    // server's thread has withdrawn the published service.
    void restartLocalServer();
    // The framework's server thread: a client came or went (n clients now). The first
    // call after a start publishes the service.
    static void clientCountChanged(int32_t n);
    // Any thread (the server thread): announces the local server over Bonjour, once.
    void publishService();
    // The stop flag of one server's connection attempts: set on the main thread when
    // its service is withdrawn (or resolved again, which starts a new loop) or its
    // configured server is forgotten; read by the attempts on background queues.
    struct ConnectLoop
    {
        std::atomic<bool> stopped{false};
    };
    // Background queue: connects a resolved service, up to ten attempts one second
    // apart, then (after the red line) one attempt per serverRetryPace until loop is
    // stopped. Machines on the network often announce their server at boot before it
    // listens, so it is never given up while announced. cell receives the entry.
    void connectService(const std::shared_ptr<NetService> &service, ostrax_server_entry **cell,
                        const std::shared_ptr<ConnectLoop> &loop);
    // Main thread: drops the service's connection, when it has one.
    void disconnectService(const std::shared_ptr<NetService> &service);
    // Main thread: lists the entry in cell (nothing when the cell is empty) or removes
    // entry from the list (nothing when it is not listed); serversChanged follows a change.
    void addConfiguredServer(ostrax_server_entry **cell);
    void removeConfiguredServer(ostrax_server_entry *entry);
    // Any thread; blocks for one connection attempt (at most the framework's connect
    // timeout). Configures the server at host:port (no Bonjour name): connected, its
    // entry is listed through addConfiguredServer; not connected, it waits in
    // waitingServers and is tried again once per serverRetryPace on a background queue
    // until it connects (then it is listed) or is forgotten. 0: connected now; 6: that
    // host and port are configured already (listed or waiting), nothing is done; 2: an
    // empty host or a port outside 1..65535, never tried; else this attempt's failure.
    ostrax_result connectConfiguredServer(const QString &host, qint64 port);
    // Main thread. host:port is configured no more: its attempts stop, and a listed
    // entry of that host and port is disconnected and unlisted (serversChanged follows).
    void forgetConfiguredServer(const QString &host, qint64 port);
    // Main thread. The configured servers not connected yet, in the order configured.
    std::vector<std::pair<QString, qint64>> waitingServers() const;
    // Any thread. The pause between the slower attempts: 30 s unless a test shortens it.
    std::chrono::milliseconds serverRetryPace() const;
    void setServerRetryPace(std::chrono::milliseconds pace);
    // Main thread. Tells every delegate serversChanged: the servers or the names they
    // are shown by (serverAliases) changed.
    void sendServersChanged();

    // Bonjour events, main thread.
    void netServiceWillPublish(const std::shared_ptr<NetService> &service) override;
    void netServiceDidNotPublish(const std::shared_ptr<NetService> &service, const NetServiceError &error) override;
    void netServiceBrowserDidFindService(NetServiceBrowser *browser, const std::shared_ptr<NetService> &service,
                                         bool moreComing) override;
    void netServiceBrowserDidRemoveService(NetServiceBrowser *browser, const std::shared_ptr<NetService> &service,
                                           bool moreComing) override;
    void netServiceDidResolveAddress(const std::shared_ptr<NetService> &service) override;
    void netServiceDidNotResolve(const std::shared_ptr<NetService> &service, const NetServiceError &error) override;

protected:
    // ---- start-up steps (virtual, so tests can watch or replace them) ----------------
    // Called by start, in this order, only with a local server (the first two) or with
    // browsing (the third).
    // On a dedicated thread named "server": runs the local bus server, blocking the
    // thread for as long as the server runs.
    virtual void startLocalServer();
    // On a background queue, independent of the server: reads the drivers list,
    // registers and auto-loads its drivers and attaches the application's own device
    // "Server".
    virtual void loadDriversList();
    // Main thread: starts browsing for "_ostrax._tcp" and then "_indi._tcp" services in
    // "local."; returns at once.
    virtual void startBrowsing();

private:
    using PropertyKey = std::pair<QString, QString>; // device name, property name

    // Steps of a server's run on the calling thread, from the port setting to the
    // withdrawal of what this thread published.
    void runLocalServer();
    void withdrawService();
    // Any thread: installs the system's Bonjour backend unless one is installed.
    void setUpBonjour();

    // The drivers list's parser, for each element (on the parsing thread): the driver it
    // describes when its file exists, else null (a missing file goes to the system log).
    std::shared_ptr<Driver> parserDidStartElement(const QString &elementName, const QXmlStreamAttributes &attributes);
    // The parsing thread, once the list's drivers are registered: tells the delegates of
    // each in list order (libraries on this thread, executables on the main thread) and
    // auto-loads those the "load_" settings select.
    void announceAndLoad(const std::vector<std::shared_ptr<Driver>> &listed);
    // Any thread: the registered driver of that name, or null.
    std::shared_ptr<Driver> driverNamed(const QString &name) const;
    // Any thread: each DRIVERS switch set to its driver's state, then the update sent
    // from a background queue.
    void bringDriversInLine();
    // The framework's thread that saw the last failure: the executable driver whose
    // process ran in entry was given up after its restarts. Switches it off.
    static void subprocessGivenUp(ostrax_subprocess_entry *entry, const char *reason);
    // The own device's callbacks, on the framework's thread for that device.
    static ostrax_result serverAttach(ostrax_device *device);
    static ostrax_result serverEnumerate(ostrax_device *device, ostrax_client *client, ostrax_property *property);
    static ostrax_result serverChange(ostrax_device *device, ostrax_client *client, ostrax_property *property);
    static ostrax_result serverDetach(ostrax_device *device);
    void fillServerDevice();
    // One attempt to connect a found service; a success is recorded on the main thread.
    bool connectServiceOnce(const std::shared_ptr<NetService> &service, ostrax_server_entry **cell);
    void retryServiceLater(const std::shared_ptr<NetService> &service, ostrax_server_entry **cell,
                           const std::shared_ptr<ConnectLoop> &loop);
    struct WaitingServer;
    // One attempt for a configured server; a success is listed on the main thread.
    ostrax_result connectWaitingServer(const std::shared_ptr<WaitingServer> &waiting);
    void retryWaitingServerLater(const std::shared_ptr<WaitingServer> &waiting);
    // Logs text in the control text colour when the framework's log level is exactly level.
    void logAtLevel(ostrax_log_level level, const QString &text);

    std::condition_variable m_serviceWithdrawn; // with ostraxServiceMutex
    // Main thread only: the running connection loop of each resolved service, and the
    // configured servers still being tried.
    std::map<std::shared_ptr<NetService>, std::shared_ptr<ConnectLoop>, NetService::Less> m_connectLoops;
    std::vector<std::shared_ptr<WaitingServer>> m_waitingServers;
    std::atomic<int64_t> m_serverRetryPaceMs{30000};

    void logAgentMessage(const ostrax_property *record, const std::optional<QString> &message,
                         std::optional<int32_t> state);
    void connectionBookkeeping(Device &device, const Property &property);
    void notifyDefined(const PropertyPtr &property, bool legacy, const PropertyPtr &predecessor);
    void notifyDeleted(const PropertyPtr &property, bool removeOnDelivery);
    void removeFromDevice(const PropertyPtr &property);
    // Calls on every delegate, in list order, the list as it is now. Main thread, but for
    // the events told on other threads (drivers, the own device): the list itself is
    // complete before start.
    void fanOut(const std::function<void(OSTRAXDelegate *)> &call);
    static void setShared(OSTRAX *model);

    // Main thread. Properties whose deletion has been received but not yet delivered,
    // so a definition of the same name that arrives meanwhile is neither dropped nor
    // announced before the deletion.
    std::map<PropertyKey, PropertyPtr> m_pendingDeletions;
};

#include "OSTRAXDevice.h"
#include "OSTRAXDriver.h"
#include "OSTRAXProperty.h"
#include "OSTRAXItem.h"
