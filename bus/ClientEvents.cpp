// Client start and event handling: start, the framework's callbacks with their hop to
// the main thread, the define, update and delete handlers with their notifications,
// bus messages and the framework's log lines.
#include "OSTRAX.h"

#include "AppValues.h"
#include "Defaults.h"
#include "MainThread.h"
#include "OSTRAXDelegate.h"
#include "RecordText.h"

#include "Assert.h"

#include <QDir>
#include <QFile>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <vector>

namespace {

// The name the application's client carries on the bus.
constexpr char kClientName[] = "OSTRAX Dashboard";

template <class T>
T readScalar(const T &field)
{
    return __atomic_load_n(&field, __ATOMIC_RELAXED);
}

// Runs a callback's body; nothing may be thrown back into the framework's C code.
template <class Body>
ostrax_result callbackBody(Body body) noexcept
{
    try {
        body();
    } catch (...) {
        qWarning("OSTRAX: a framework callback failed; the event is dropped");
    }
    return OSTRAX_OK;
}

ostrax_result attachCallback(ostrax_client *)
{
    return callbackBody([] {
        OSTRAX *model = OSTRAX::shared();
        if (model && ostrax_get_log_level() == 1)
            model->log(QStringLiteral("OSTRAX Client attached..."), LogColor::SystemOrange, false);
    });
}

ostrax_result detachCallback(ostrax_client *)
{
    return callbackBody([] {
        OSTRAX *model = OSTRAX::shared();
        if (model && ostrax_get_log_level() == 1)
            model->log(QStringLiteral("OSTRAX Client detached..."), LogColor::SystemOrange, false);
    });
}

// Notifications scheduled (waiting for their property's semaphore or on the main
// queue) that have not run yet. After each batch the delivery thread waits until the
// main thread has run all but a few (waitForRoom): it never hands the main thread
// more than it gets through, so what the window cannot take waits in the framework's
// queue, where updates of one property merge, instead of piling up here.
class NotificationGauge
{
public:
    // Enough to keep the main thread busy while the delivery thread fetches the next
    // batch, few enough that the delegates hear of an update soon after it came.
    static constexpr int kRoom = 16;
    // A notification that does not end (a delegate in a long nested event loop) or a
    // main thread that runs nothing must not stop delivery for good.
    static constexpr std::chrono::seconds kPatience{1};

    // Main thread.
    void scheduled() { m_outstanding.fetch_add(1); }
    void ran()
    {
        if (m_outstanding.fetch_sub(1) - 1 <= kRoom && m_waiting.load()) {
            std::lock_guard lock(m_mutex);
            m_roomMade.notify_all();
        }
    }
    // The delivery thread, after a batch.
    void waitForRoom()
    {
        std::unique_lock lock(m_mutex);
        m_waiting = true;
        m_roomMade.wait_for(lock, kPatience, [this] { return m_outstanding.load() <= kRoom; });
        m_waiting = false;
    }

private:
    std::atomic<int> m_outstanding{0};
    std::atomic<bool> m_waiting{false}; // written under m_mutex
    std::mutex m_mutex;
    std::condition_variable m_roomMade;
};

NotificationGauge &notificationGauge()
{
    static auto *gauge = new NotificationGauge; // immortal, like the model
    return *gauge;
}

// What a property callback hands to the main thread. The framework calls the three
// property callbacks for a batch of events in a row and then flush, which runs the
// whole batch's handlers in one visit to the main thread. The record may change again
// within the batch, so what must match this very event is read here: the state that
// colours a message, and the device's protocol version.
struct PendingEvent
{
    enum class Kind { Define, Update, Delete };
    Kind kind;
    ostrax_property *record;
    std::optional<QString> message;
    int32_t state;
    bool legacy;
};

// Delivery thread: the batch being collected (one list per delivery thread, so a
// second client in the process could never mix into it).
std::vector<PendingEvent> &pendingEvents()
{
    thread_local std::vector<PendingEvent> events;
    return events;
}

ostrax_result defineCallback(ostrax_client *, ostrax_device *device, ostrax_property *property, const char *message)
{
    return callbackBody([&] {
        if (!OSTRAX::shared() || !property || !device)
            return;
        pendingEvents().push_back({PendingEvent::Kind::Define, property, recordtext::optionalText(message),
                                   int32_t(readScalar(property->state)),
                                   readScalar(device->version) < OSTRAX_VERSION});
    });
}

ostrax_result updateCallback(ostrax_client *, ostrax_device *, ostrax_property *property, const char *message)
{
    return callbackBody([&] {
        if (!OSTRAX::shared() || !property)
            return;
        pendingEvents().push_back({PendingEvent::Kind::Update, property, recordtext::optionalText(message),
                                   int32_t(readScalar(property->state)), false});
    });
}

ostrax_result deleteCallback(ostrax_client *, ostrax_device *, ostrax_property *property, const char *message)
{
    return callbackBody([&] {
        if (!OSTRAX::shared() || !property)
            return;
        pendingEvents().push_back({PendingEvent::Kind::Delete, property, recordtext::optionalText(message),
                                   int32_t(readScalar(property->state)), false});
    });
}

// Main thread: one event of a batch. A handler that fails costs its own event only.
void handle(OSTRAX &model, const PendingEvent &event) noexcept
{
    try {
        switch (event.kind) {
        case PendingEvent::Kind::Define:
            model.defineHandler(event.record, event.message, event.legacy, event.state);
            break;
        case PendingEvent::Kind::Update:
            model.updateHandler(event.record, event.message, event.state);
            break;
        case PendingEvent::Kind::Delete:
            model.deleteHandler(event.record, event.message, event.state);
            break;
        }
    } catch (...) {
        qWarning("OSTRAX: a bus event could not be handled; it is dropped");
    }
}

// Whether a BLOB copy on another thread could still be reading what this batch replaces
// or retires once the flush returns.
bool touchesBLOBValues(const PendingEvent &event)
{
    return event.kind == PendingEvent::Kind::Delete || readScalar(event.record->type) == OSTRAX_TYPE_BLOB;
}

// The batch's handlers run on the main thread while this framework thread waits: the
// model changes in the framework's order, and nothing the batch replaced is freed
// while a handler reads it. Then the thread waits until the notifications are down to
// a few, so it never hands the main thread more than it gets through; what the main
// thread cannot take meanwhile waits in the framework's queue, where updates of one
// property merge once the client is far behind.
ostrax_result flushCallback(ostrax_client *)
{
    return callbackBody([] {
        std::vector<PendingEvent> batch;
        batch.swap(pendingEvents());
        OSTRAX *model = OSTRAX::shared();
        if (model && !batch.empty()) {
            std::unique_lock<std::mutex> blobGate;
            if (std::any_of(batch.begin(), batch.end(), touchesBLOBValues))
                blobGate = std::unique_lock(OSTRAX::BLOBItem::copyGate());
            const bool ran = runOnMainSync([&] {
                for (const PendingEvent &event : batch)
                    handle(*model, event);
            });
            // The handlers have noted the new values: a copy may read them now, and
            // need not wait while this thread waits for the notifications to drain.
            if (blobGate)
                blobGate.unlock();
            if (ran)
                notificationGauge().waitForRoom();
        }
        batch.clear();
        batch.swap(pendingEvents()); // keeps the list's room for the next batch
    });
}

ostrax_result messageCallback(ostrax_client *, ostrax_device *device, const char *message)
{
    return callbackBody([&] {
        if (OSTRAX *model = OSTRAX::shared())
            model->messageHandler(device, message);
    });
}

void logHandler(const char *line)
{
    callbackBody([&] {
        OSTRAX *model = OSTRAX::shared();
        if (model && line)
            model->log(QString::fromUtf8(line), LogColor::DisabledControlText, false);
    });
}

ostrax_log_level logLevelSetting()
{
    const qint64 level = integerDefault(QStringLiteral("ostraxLogLevel"), 0);
    return ostrax_log_level(std::clamp<qint64>(level, 0, std::numeric_limits<ostrax_log_level>::max()));
}

// Writes a variable only when its value differs: a write races with every thread
// reading the environment.
void putEnvironment(const char *name, const QByteArray &value)
{
    if (qgetenv(name) != value)
        qputenv(name, value);
}

} // namespace

// The environment the framework and the drivers it starts see.
void OSTRAX::prepareEnvironment()
{
    SOFT_ASSERT(platform::isMainThread(), return);
    putEnvironment("OSTRAX_FIRMWARE_BASE", QFile::encodeName(mainBundle().resourcePath));
    const QString cache = dataDirectory();
    putEnvironment("OSTRAX_CACHE_BASE", QFile::encodeName(cache));
    if (!QDir().mkpath(cache))
        qWarning("OSTRAX: cannot create the cache folder %s", qPrintable(cache));
    // Executable drivers shipped beside the program are found before any others, once.
    const QByteArray first = QFile::encodeName(mainBundle().executableDirectory);
    const QByteArray inherited = qgetenv("PATH");
    if (inherited == first || inherited.startsWith(first + ':'))
        return;
    putEnvironment("PATH", inherited.isEmpty() ? first : first + ':' + inherited);
}

void OSTRAX::start(bool withLocalServer, bool browse)
{
    SOFT_ASSERT(platform::isMainThread(), return);
    setShared(this);
    localServer = withLocalServer;

    ostrax_log_message_handler = logHandler;
    // Framework threads of an earlier model may still read it: an atomic store. A
    // driver given up must not stay switched on.
    __atomic_store_n(&ostrax_subprocess_given_up_handler, &OSTRAX::subprocessGivenUp, __ATOMIC_RELEASE);
    ostrax_is_sandboxed = true;
    ostrax_set_log_level(logLevelSetting());
    prepareEnvironment();
    if (localServer)
        ostrax_start_usb_event_handler();
    ostrax_start();

    std::strncpy(client->name, kClientName, sizeof client->name - 1);
    client->is_remote = false;
    client->version = OSTRAX_VERSION;
    client->attach = attachCallback;
    client->define_property = defineCallback;
    client->update_property = updateCallback;
    client->delete_property = deleteCallback;
    client->send_message = messageCallback;
    client->detach = detachCallback;
    client->flush = flushCallback;
    ostrax_attach_client(client);

    runOnMainSync([this] { fanOut([](OSTRAXDelegate *delegate) { delegate->clientAttached(); }); });

    if (localServer) {
        // Both run independently: the server blocks its thread for as long as it runs.
        dispatch::runOnDedicatedThread("server", [this] { startLocalServer(); });
        runInBackground([this] { loadDriversList(); });
    }
    if (browse)
        startBrowsing();
    log(QStringLiteral("OSTRAX Started..."), LogColor::SystemBlue, false);
}

void OSTRAX::logAgentMessage(const ostrax_property *record, const std::optional<QString> &message,
                              std::optional<int32_t> state)
{
    if (!message)
        return;
    const QString deviceName = recordtext::field(record->device);
    if (!deviceName.contains(u"Agent", Qt::CaseSensitive))
        return;
    const MessageStyle style = messageStyle(*message, state ? *state : int(readScalar(record->state)));
    log(deviceName + QStringLiteral(": ") + *message, style.color, style.speak);
}

void OSTRAX::messageHandler(const ostrax_device *device, const char *message)
{
    const std::optional<QString> text = recordtext::optionalText(message);
    if (!text || !device)
        return;
    const QString line = device->is_remote ? *text : recordtext::field(device->name) + QStringLiteral(": ") + *text;
    const MessageStyle style = messageStyle(*text);
    log(line, style.color, style.speak);
}

void OSTRAX::defineHandler(ostrax_property *record, const std::optional<QString> &message, bool legacy,
                           std::optional<int32_t> state)
{
    SOFT_ASSERT(platform::isMainThread(), return);
    logAgentMessage(record, message, state);
    const DevicePtr device = getOrCreateDevice(recordtext::field(record->device));
    const QString name = recordtext::field(record->name);
    const auto pending = m_pendingDeletions.find({device->name, name});
    const PropertyPtr predecessor = pending == m_pendingDeletions.end() ? nullptr : pending->second;

    PropertyPtr property = device->properties.value(name);
    if (property && property != predecessor)
        return; // defined already: the first record stays
    if (property) {
        // Its deletion is on the way: the new definition takes the name now.
        property.reset(new Property(device, record));
        device->file(property);
    } else {
        property = device->getOrCreateProperty(record);
    }
    notifyDefined(property, legacy, predecessor);
}

void OSTRAX::notifyDefined(const PropertyPtr &property, bool legacy, const PropertyPtr &predecessor)
{
    auto deliver = [this, property, legacy] {
        runOnMainAsync([this, property, legacy] {
            property->legacy = legacy;
            if (property->name == u"CONNECTION")
                connectionBookkeeping(*property->device, *property);
            else if (property->name == u"AGENT_START_PROCESS")
                property->device->busyAgent = property->state() == OSTRAX_STATE_BUSY;
            fanOut([&](OSTRAXDelegate *delegate) { delegate->propertyDefined(property); });
            property->semaphore.release();
            notificationGauge().ran();
        });
    };
    notificationGauge().scheduled();
    if (!predecessor) {
        property->semaphore.acquire(std::move(deliver));
        return;
    }
    // The same name is still being deleted. Take this property's unit at once, so none
    // of its updates overtakes the definition, and announce it only after the deletion.
    property->semaphore.acquire([] {});
    predecessor->semaphore.acquire([predecessor, deliver = std::move(deliver)] {
        predecessor->semaphore.release();
        deliver();
    });
}

void OSTRAX::updateHandler(ostrax_property *record, const std::optional<QString> &message, std::optional<int32_t> state)
{
    SOFT_ASSERT(platform::isMainThread(), return);
    logAgentMessage(record, message, state);
    const DevicePtr device = getOrCreateDevice(recordtext::field(record->device));
    const QString name = recordtext::field(record->name);
    const PropertyPtr property = device->properties.value(name);
    if (!property)
        return;
    const auto pending = m_pendingDeletions.find({device->name, name});
    if (pending != m_pendingDeletions.end() && pending->second == property)
        return; // deleted; its deletion is on the way
    if (property->type() == OSTRAX_TYPE_BLOB) {
        for (const ItemPtr &item : std::as_const(property->items)) {
            if (auto *blob = dynamic_cast<BLOBItem *>(item.get()))
                blob->noteRecordValue();
        }
    }
    notificationGauge().scheduled();
    property->semaphore.acquire([this, property] {
        ++property->seq;
        runOnMainAsync([this, property] {
            if (property->name == u"CONNECTION") {
                connectionBookkeeping(*property->device, *property);
            } else if (property->type() == OSTRAX_TYPE_BLOB) {
                for (const ItemPtr &item : std::as_const(property->items)) {
                    if (auto *blob = dynamic_cast<BLOBItem *>(item.get()))
                        blob->moveCacheToPrevious();
                }
            }
            fanOut([&](OSTRAXDelegate *delegate) { delegate->propertyChanged(property); });
            property->semaphore.release();
            notificationGauge().ran();
        });
    });
}

void OSTRAX::connectionBookkeeping(Device &owner, const Property &property)
{
    const int32_t state = property.state();
    if (state == OSTRAX_STATE_ALERT) {
        owner.connected = false;
        owner.disconnected = true;
        return;
    }
    // Devices reached over INDI name the two items "CONNECT" and "DISCONNECT"; they
    // count when the bus's own names are absent.
    const auto switchValue = [&](const QString &itemName, const QString &indiName) -> std::optional<bool> {
        const ItemPtr found = property.items.contains(itemName) ? property.items.value(itemName)
                                                                 : property.items.value(indiName);
        const auto *item = dynamic_cast<const SwitchItem *>(found.get());
        if (!item)
            return std::nullopt;
        return readScalar(item->item->sw.value);
    };
    const bool ok = state == OSTRAX_STATE_OK;
    if (const std::optional<bool> on = switchValue(QStringLiteral("CONNECTED"), QStringLiteral("CONNECT")))
        owner.connected = ok && *on;
    if (const std::optional<bool> on = switchValue(QStringLiteral("DISCONNECTED"), QStringLiteral("DISCONNECT")))
        owner.disconnected = ok && *on;
}

void OSTRAX::deleteHandler(ostrax_property *record, const std::optional<QString> &message, std::optional<int32_t> state)
{
    SOFT_ASSERT(platform::isMainThread(), return);
    logAgentMessage(record, message, state);
    const DevicePtr device = getOrCreateDevice(recordtext::field(record->device));
    const QString name = recordtext::field(record->name);
    const auto isPending = [&](const PropertyPtr &property) {
        const auto pending = m_pendingDeletions.find({device->name, property->name});
        return pending != m_pendingDeletions.end() && pending->second == property;
    };

    if (name.isEmpty()) {
        // The whole device goes: out of the model now, the delegates told later.
        const QMap<QString, PropertyPtr> current = device->properties;
        for (auto it = current.begin(); it != current.end(); ++it) {
            const PropertyPtr &property = it.value();
            if (device->properties.value(it.key()) != property)
                continue;
            removeFromDevice(property);
            if (!isPending(property)) // one already on its way is told once
                notifyDeleted(property, false);
        }
        return;
    }
    const PropertyPtr property = device->properties.value(name);
    if (!property || isPending(property))
        return;
    notifyDeleted(property, true);
}

void OSTRAX::notifyDeleted(const PropertyPtr &property, bool removeOnDelivery)
{
    // The framework frees the record a while after the deletion; from here on the
    // model no longer reads it for the items' sake.
    for (const ItemPtr &item : std::as_const(property->items))
        item->m_retired = true;
    const PropertyKey key{property->device->name, property->name};
    m_pendingDeletions[key] = property;
    notificationGauge().scheduled();
    property->semaphore.acquire([this, property, removeOnDelivery, key] {
        runOnMainAsync([this, property, removeOnDelivery, key] {
            if (removeOnDelivery)
                removeFromDevice(property);
            fanOut([&](OSTRAXDelegate *delegate) { delegate->propertyDeleted(property); });
            const auto pending = m_pendingDeletions.find(key);
            if (pending != m_pendingDeletions.end() && pending->second == property)
                m_pendingDeletions.erase(pending);
            property->semaphore.release();
            notificationGauge().ran();
        });
    });
}

void OSTRAX::removeFromDevice(const PropertyPtr &property)
{
    Device &owner = *property->device;
    // Each step checks it removes this very property: a new definition of the same
    // name may have taken its place.
    if (owner.properties.value(property->name) == property)
        owner.properties.remove(property->name);
    const auto group = owner.groups.find(property->group);
    if (group != owner.groups.end() && group.value()->properties.value(property->name) == property) {
        group.value()->properties.remove(property->name);
        if (group.value()->properties.isEmpty())
            owner.groups.erase(group);
    }
    if (owner.properties.isEmpty()) {
        const auto entry = devices.find(owner.name);
        if (entry != devices.end() && entry.value() == property->device)
            devices.erase(entry);
    }
}
