// The bus core: registry, canonical snapshots, routing.
#include "Bus.h"

#include "InProcessClient.h"
#include "Locking.h"
#include "Log.h"
#include "Records.h"
#include "SerialExecutor.h"
#include "Text.h"
#include "Threads.h"
#include "Timers.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <set>

namespace ostrax::core {

namespace {

// More than any real driver defines; a runaway source is stopped here.
constexpr size_t kMaxPropertiesPerDevice = 10000;

// Builds the shared ostrax_device record that events carry to clients. It is a zeroed record
// holding only name, is_remote and version, separate from a driver's own record.
std::shared_ptr<ostrax_device> makeDeviceRecord(const std::string &name, bool isRemote, uint32_t version)
{
    auto record = std::make_shared<ostrax_device>();
    *record = ostrax_device{};
    copyField(record->name, name);
    record->is_remote = isRemote;
    record->version = version;
    return record;
}

// Relies on the property types TEXT through BLOB being numbered as one contiguous range.
bool validType(ostrax_property_type type)
{
    return type >= OSTRAX_TYPE_TEXT && type <= OSTRAX_TYPE_BLOB;
}

// A record is usable when it is non-null, named, of a known type, and has a count from 0 to
// kMaxItems inclusive; for example, a count of -1 or of kMaxItems+1 is rejected.
bool validRecord(const ostrax_property *record)
{
    return record && record->name[0] && validType(record->type) && record->count >= 0
           && record->count <= kMaxItems;
}

// Set on a device executor while it runs enumerate_properties for one client, so
// that defines made inside go to that client only.
thread_local const void *t_enumerating = nullptr;
// When set through recordAttachments, each successful attachDevice on this thread appends the
// device and its name here. Null means nothing is recorded.
thread_local std::vector<Bus::AttachedDevice> *t_attachRecorder = nullptr;
// The subscriber whose enumeration is running on this thread. defineFromDevice locks it so that
// repeat defines go to that subscriber alone.
thread_local std::weak_ptr<Subscriber> t_requester;

// Sets both thread-locals for the span of one enumerate_properties callback and clears them on
// destruction. A define made later on the same executor thread is then handled as an ordinary
// publish.
struct EnumerationScope
{
    EnumerationScope(const void *node, std::weak_ptr<Subscriber> requester)
    {
        t_enumerating = node;
        t_requester = std::move(requester);
    }
    ~EnumerationScope()
    {
        t_enumerating = nullptr;
        t_requester.reset();
    }
};

// A client record that asks for a change without being attached.
class InProcessRequester final : public Subscriber
{
public:
    // Built on the stack in changeFromClient only to give routeChange a Subscriber. It is never
    // added to m_subscribers, so post has nothing to deliver. It is flagged in-process, so
    // routeChange uses its client pointer directly.
    explicit InProcessRequester(ostrax_client *client) : Subscriber(true, false), m_client(client) {}
    void post(const Event &) override {}
    ostrax_client *client() override { return m_client; }

private:
    ostrax_client *m_client;
};

} // namespace

// A plugged-in ClientSink.
class Sink final : public Subscriber
{
public:
    // Each sink owns an ostrax_client, marked remote and named and versioned from the options.
    // Device callbacks receive a pointer to this member, which is why the bus captures a
    // shared_ptr to the Sink in tasks queued for drivers.
    Sink(std::shared_ptr<ClientSink> sink, const SinkOptions &options)
        : Subscriber(false, options.localDevicesOnly), m_sink(std::move(sink))
    {
        copyField(m_client.name, options.name);
        m_client.is_remote = true;
        m_client.version = options.version;
    }

    void post(const Event &event) override { m_sink->post(event); }
    ostrax_client *client() override { return &m_client; }

private:
    std::shared_ptr<ClientSink> m_sink;
    ostrax_client m_client{};
};

// One device on the bus: either an in-process driver (own and executor set) or a device fed by a
// DeviceSource (source set). kind tells which.
struct Bus::Node
{
    struct Entry
    {
        SnapshotPtr snapshot; // canonical: latest values, never BLOB values
        uint64_t order;       // definition order, for replays to new clients
    };

    // Key in m_devices. For source devices it is already cut to the record field size.
    std::string name;
    DeviceKind kind = DeviceKind::InProcess;
    // Attach position across all devices, taken from m_nextDeviceOrder. Queries and replays sort
    // by it to list devices in attach order.
    uint64_t order = 0;
    std::shared_ptr<ostrax_device> deviceRecord; // what clients are given

    // In-process devices.
    ostrax_device *own = nullptr;
    // Runs the driver's callbacks: attach, detach, enumerate, change and enable_blob are all
    // posted here, not called directly.
    std::shared_ptr<SerialExecutor> executor;
    // Sources.
    std::shared_ptr<DeviceSource> source;

    // Guarded by the bus mutex.
    std::unordered_map<std::string, Entry> properties;
    // The next definition order for this device. It grows with each new name and is not reused
    // after a delete.
    uint64_t nextOrder = 0;
    std::map<std::string, ostrax_blob_mode> blobAggregates; // last told to the source
    // Shared by every concurrent detachDevice caller, so all of them wait for the single detach
    // that actually runs.
    std::shared_future<void> detachDone;
    // Set by the first detachDevice. From then on routeChange refuses changes, even before
    // detached is set.
    bool detaching = false;

    // Written under the bus mutex, read by executor tasks without it.
    std::atomic<bool> detached{false};

    // Pointers into properties, sorted by definition order. Callers use them while holding the bus
    // mutex.
    std::vector<const Entry *> orderedEntries() const
    {
        std::vector<const Entry *> entries;
        entries.reserve(properties.size());
        for (const auto &entry : properties)
            entries.push_back(&entry.second);
        std::sort(entries.begin(), entries.end(),
                  [](const Entry *a, const Entry *b) { return a->order < b->order; });
        return entries;
    }
};

Bus &Bus::instance()
{
    // Immortal: threads still running at exit may publish; nothing may destroy it.
    static Bus *bus = new Bus;
    return *bus;
}

// Finds an in-process device by the address of the driver record that attachDevice stored as the
// key. The caller holds m_mutex.
Bus::NodePtr Bus::nodeForRecordLocked(const ostrax_device *device) const
{
    auto found = m_inProcess.find(device);
    return found == m_inProcess.end() ? nullptr : found->second;
}

// Returns the named device only if this same source added it. A source therefore cannot publish
// into, or remove, another source's device or an in-process one, whose source is null.
Bus::NodePtr Bus::sourceNodeLocked(const DeviceSource &source, const std::string &name) const
{
    auto found = m_devices.find(name);
    if (found == m_devices.end() || found->second->source.get() != &source)
        return nullptr;
    return found->second;
}

// Linear search over m_subscribers; only in-process subscribers are compared with the client
// record.
std::shared_ptr<Subscriber> Bus::subscriberForClientLocked(const ostrax_client *client) const
{
    for (const auto &subscriber : m_subscribers) {
        if (subscriber->isInProcess() && subscriber->client() == client)
            return subscriber;
    }
    return nullptr;
}

// ---- publishing (bus mutex held) -------------------------------------------------

void Bus::broadcastLocked(const Node &node, const Event &event)
{
    // Each subscriber's accepts decides, given the device kind, whether the event goes to it.
    for (const auto &subscriber : m_subscribers) {
        if (subscriber->accepts(event, node.kind))
            subscriber->post(event);
    }
}

// Stores snapshot as the canonical definition and decides who hears of it. A new name is
// broadcast. A changed item set is retired with a Delete and then defined again. An identical
// redefinition with no message is dropped. A define made during an enumeration goes only to the
// subscriber that asked. At kMaxPropertiesPerDevice new names get OSTRAX_NO_RESOURCES, but
// existing ones can still be redefined.
ostrax_result Bus::publishDefineLocked(Node &node, SnapshotPtr snapshot, const std::string &message,
                                       const std::shared_ptr<Subscriber> &requester)
{
    Event event{EventKind::Define, node.name, snapshot, message, node.deviceRecord};
    auto found = node.properties.find(snapshot->name);
    if (found == node.properties.end()) {
        if (node.properties.size() >= kMaxPropertiesPerDevice)
            return OSTRAX_NO_RESOURCES;
        // The order is taken before the increment, so a device's first property gets 0.
        node.properties.emplace(snapshot->name, Node::Entry{snapshot, node.nextOrder++});
        broadcastLocked(node, event);
        return OSTRAX_OK;
    }
    SnapshotPtr old = found->second.snapshot;
    // The canonical entry is replaced before any event goes out, so clients attaching later
    // already replay the new definition.
    found->second.snapshot = snapshot;
    if (!sameItemSet(*old, *snapshot)) {
        // Clients cannot grow or shrink a record they hold: retire it, then define anew.
        broadcastLocked(node, Event{EventKind::Delete, node.name, old, {}, node.deviceRecord});
        broadcastLocked(node, event);
        return OSTRAX_OK;
    }
    if (sameContent(*old, *snapshot) && message.empty())
        return OSTRAX_OK; // every client holding it holds exactly this already
    // During an enumeration only the requester is told, and only while it is still in
    // m_subscribers; other subscribers received this property when it was first defined.
    if (requester) {
        bool attached = std::find(m_subscribers.begin(), m_subscribers.end(), requester) != m_subscribers.end();
        if (attached && requester->accepts(event, node.kind))
            requester->post(event);
        return OSTRAX_OK;
    }
    broadcastLocked(node, event);
    return OSTRAX_OK;
}

// Merges a partial update into the canonical snapshot. An update type of OSTRAX_TYPE_NONE means
// unspecified; any other type must match the definition. Clients receive the merged snapshot as
// merged, while the stored copy goes through withoutPayloads first.
ostrax_result Bus::publishUpdateLocked(Node &node, const Snapshot &partial, const std::string &message)
{
    auto found = node.properties.find(partial.name);
    if (found == node.properties.end())
        return OSTRAX_NOT_FOUND;
    const Snapshot &canonical = *found->second.snapshot;
    if (partial.type != OSTRAX_TYPE_NONE && partial.type != canonical.type)
        return OSTRAX_INVALID_ARGUMENT;
    SnapshotPtr merged = mergeUpdate(canonical, partial);
    found->second.snapshot = withoutPayloads(merged);
    broadcastLocked(node, Event{EventKind::Update, node.name, merged, message, node.deviceRecord});
    return OSTRAX_OK;
}

// An empty name deletes every property of the device with one event whose snapshot carries only
// the device name. A non-empty name removes one property and sends its last canonical snapshot in
// the Delete.
ostrax_result Bus::publishDeleteLocked(Node &node, const std::string &name, const std::string &message)
{
    if (name.empty()) {
        // Nothing defined means no client holds anything of this device; a delete now
        // would only make the application list an empty device.
        if (node.properties.empty())
            return OSTRAX_OK;
        node.properties.clear();
        auto wide = std::make_shared<Snapshot>();
        wide->device = node.name;
        broadcastLocked(node, Event{EventKind::Delete, node.name, wide, message, node.deviceRecord});
        return OSTRAX_OK;
    }
    auto found = node.properties.find(name);
    if (found == node.properties.end())
        return OSTRAX_NOT_FOUND;
    SnapshotPtr old = found->second.snapshot;
    node.properties.erase(found);
    broadcastLocked(node, Event{EventKind::Delete, node.name, old, message, node.deviceRecord});
    return OSTRAX_OK;
}

void Bus::publishMessageLocked(Node &node, const std::string &message)
{
    broadcastLocked(node, Event{EventKind::Message, node.name, nullptr, message, node.deviceRecord});
}

// Only for source devices: works out for each key (empty for the whole device, otherwise a
// property name) whether any subscriber wants BLOBs, and tells the source only the keys whose
// answer changed. The keys are the union of those told before and those any subscriber names, so a
// key everyone dropped is revisited and set back to NEVER.
void Bus::updateBlobAggregatesLocked(Node &node)
{
    if (!node.source)
        return;
    std::set<std::string> keys{std::string()};
    for (const auto &entry : node.blobAggregates)
        keys.insert(entry.first);
    for (const auto &subscriber : m_subscribers) {
        for (std::string &name : subscriber->blobModeNames(node.name))
            keys.insert(std::move(name));
    }
    // std::set orders the empty device-wide key first, as the interface promises.
    for (const std::string &key : keys) {
        // The result is coarse: any mode other than NEVER, from any counted subscriber, becomes
        // ALSO for the source.
        ostrax_blob_mode wanted = OSTRAX_BLOB_NEVER;
        for (const auto &subscriber : m_subscribers) {
            // Local-only subscribers do not count toward remote devices, since they cannot see
            // them.
            if (subscriber->isLocalDevicesOnly() && node.kind == DeviceKind::Remote)
                continue;
            if (subscriber->blobMode(node.name, key) != OSTRAX_BLOB_NEVER)
                wanted = OSTRAX_BLOB_ALSO;
        }
        auto last = node.blobAggregates.find(key);
        // A key never told counts as NEVER. On a first pass where nobody wants the device-wide
        // key, for example, nothing is sent for it.
        ostrax_blob_mode told = last == node.blobAggregates.end() ? OSTRAX_BLOB_NEVER : last->second;
        if (wanted == told)
            continue;
        node.blobAggregates[key] = wanted;
        node.source->blobModeChanged(node.name, key, wanted);
    }
}

// ---- in-process devices ------------------------------------------------------------

ostrax_result Bus::attachDevice(ostrax_device *device)
{
    // A driver record needs a non-empty name, which becomes the device's key for clients.
    if (!device || !device->name[0])
        return OSTRAX_INVALID_ARGUMENT;
    std::string name(fieldText(device->name));
    {
        Guard guard(m_mutex);
        // A cheap duplicate check by record and by name before starting an executor thread.
        if (m_inProcess.count(device) || m_devices.count(name))
            return OSTRAX_ALREADY_EXISTS;
    }
    // The executor thread starts outside the lock.
    std::shared_ptr<SerialExecutor> executor = SerialExecutor::start("ostrax-dev " + name);
    if (!executor)
        return OSTRAX_NO_RESOURCES;
    auto node = std::make_shared<Node>();
    node->name = name;
    node->kind = DeviceKind::InProcess;
    node->deviceRecord = makeDeviceRecord(name, device->is_remote, device->version);
    node->own = device;
    node->executor = executor;
    {
        Guard guard(m_mutex);
        // Checked again because the lock was dropped while the executor started. The loser
        // unlocks, stops its new executor and reports OSTRAX_ALREADY_EXISTS.
        if (m_inProcess.count(device) || m_devices.count(name)) {
            guard.unlock();
            executor->stop();
            return OSTRAX_ALREADY_EXISTS;
        }
        node->order = m_nextDeviceOrder++;
        m_devices.emplace(name, node);
        m_inProcess.emplace(device, node);
        // A marker for the device's own code; the bus finds devices by record address.
        device->context = node.get();
        // The driver's attach callback is queued on the device's executor, not called here, and
        // the task does nothing if the device was detached before it runs.
        executor->post([node] {
            ostrax_device *own = node->own;
            if (node->detached || !own->attach)
                return;
            checkCallOut("device callback");
            own->attach(own);
        });
    }
    // The recorder sees only attaches that succeeded on this thread.
    if (t_attachRecorder)
        t_attachRecorder->push_back(AttachedDevice{device, name});
    return OSTRAX_OK;
}

// Pass null to stop recording. A non-null vector must stay valid while it is set.
void Bus::recordAttachments(std::vector<AttachedDevice> *recorder)
{
    t_attachRecorder = recorder;
}

// True only while the record maps to a live node with exactly this name, so a record attached
// again under another name reads as not attached.
bool Bus::isAttached(const ostrax_device *device, const std::string &name) const
{
    Guard guard(m_mutex);
    NodePtr node = nodeForRecordLocked(device);
    return node && !node->detached && node->name == name;
}

// Runs the driver's detach callback, then, under the lock, deletes all the device's properties for
// clients and drops the node from both maps. Map entries are erased only if they still point at
// this node, so a newer device that took the same name or record stays. detached makes a second
// run skip both steps.
void Bus::detachOnExecutor(const NodePtr &node)
{
    ostrax_device *own = node->own;
    if (!node->detached && own->detach) {
        checkCallOut("device callback");
        own->detach(own);
    }
    {
        Guard guard(m_mutex);
        if (!node->detached) {
            publishDeleteLocked(*node, std::string(), std::string());
            auto named = m_devices.find(node->name);
            if (named != m_devices.end() && named->second == node)
                m_devices.erase(named);
            auto byRecord = m_inProcess.find(own);
            if (byRecord != m_inProcess.end() && byRecord->second == node)
                m_inProcess.erase(byRecord);
            node->detached = true;
        }
    }
    // context is cleared outside the lock, once the bus can no longer find the device.
    own->context = nullptr;
}

// Only the first caller creates the promise and queues the detach. Later callers share its future
// and wait on it.
ostrax_result Bus::detachDevice(ostrax_device *device)
{
    NodePtr node;
    std::shared_ptr<std::promise<void>> done;
    std::shared_future<void> finished;
    {
        Guard guard(m_mutex);
        node = nodeForRecordLocked(device);
        if (!node)
            return OSTRAX_NOT_FOUND;
        if (!node->detaching) {
            node->detaching = true;
            done = std::make_shared<std::promise<void>>();
            node->detachDone = done->get_future().share();
        }
        finished = node->detachDone;
    }
    if (done) {
        if (node->executor->isCurrentThread()) {
            // A device detaching itself from inside one of its own callbacks: waiting
            // for the executor would wait for ourselves. Tasks still queued find the
            // device detached and do nothing.
            detachOnExecutor(node);
            done->set_value();
            node->executor->stop();
            return OSTRAX_OK;
        }
        // post fails if the executor was already stopped, for example by a shutdown; the detach
        // then runs here on the calling thread.
        bool queued = node->executor->post([this, node, done] {
            detachOnExecutor(node);
            done->set_value();
        });
        node->executor->stop();
        if (!queued) {
            detachOnExecutor(node); // the executor was stopped by a shutdown
            done->set_value();
        }
    }
    // A caller on the device's own thread must not wait, since that thread is the one meant to run
    // the detach task.
    if (!node->executor->isCurrentThread())
        finished.wait();
    return OSTRAX_OK;
}

// The node is looked up under the lock, the record is converted without it, and the lock is taken
// again to publish. detached is checked again because the device may have detached in between.
ostrax_result Bus::defineFromDevice(ostrax_device *device, const ostrax_property *record, std::string message)
{
    if (!device || !validRecord(record))
        return OSTRAX_INVALID_ARGUMENT;
    NodePtr node;
    {
        Guard guard(m_mutex);
        node = nodeForRecordLocked(device);
    }
    if (!node)
        return OSTRAX_NOT_FOUND;
    // The device's record is read here, on the device's thread, without the bus lock.
    std::shared_ptr<Snapshot> snapshot = snapshotOfRecord(*record, node->name, false);
    // A timestamp set by the driver is kept; an empty one gets the current time.
    if (snapshot->timestamp.empty())
        snapshot->timestamp = timestampNow();
    std::shared_ptr<Subscriber> requester;
    // A define counts as the enumeration's reply only when it is made on the thread and for the
    // node that the EnumerationScope marked.
    if (t_enumerating == node.get())
        requester = t_requester.lock();
    Guard guard(m_mutex);
    if (node->detached)
        return OSTRAX_NOT_FOUND;
    return publishDefineLocked(*node, std::move(snapshot), message, requester);
}

ostrax_result Bus::updateFromDevice(ostrax_device *device, const ostrax_property *record, std::string message)
{
    if (!device || !validRecord(record))
        return OSTRAX_INVALID_ARGUMENT;
    NodePtr node;
    {
        Guard guard(m_mutex);
        node = nodeForRecordLocked(device);
    }
    if (!node)
        return OSTRAX_NOT_FOUND;
    std::shared_ptr<Snapshot> snapshot = snapshotOfRecord(*record, node->name, true);
    if (snapshot->timestamp.empty())
        snapshot->timestamp = timestampNow();
    Guard guard(m_mutex);
    if (node->detached)
        return OSTRAX_NOT_FOUND;
    return publishUpdateLocked(*node, *snapshot, message);
}

ostrax_result Bus::deleteFromDevice(ostrax_device *device, const ostrax_property *record, std::string message)
{
    if (!device)
        return OSTRAX_INVALID_ARGUMENT;
    // A null record gives an empty name, which deletes every property of the device.
    std::string name = record ? std::string(fieldText(record->name)) : std::string();
    Guard guard(m_mutex);
    NodePtr node = nodeForRecordLocked(device);
    if (!node || node->detached)
        return OSTRAX_NOT_FOUND;
    return publishDeleteLocked(*node, name, message);
}

ostrax_result Bus::messageFromDevice(ostrax_device *device, std::string message)
{
    if (!device)
        return OSTRAX_INVALID_ARGUMENT;
    Guard guard(m_mutex);
    NodePtr node = nodeForRecordLocked(device);
    if (!node || node->detached)
        return OSTRAX_NOT_FOUND;
    publishMessageLocked(*node, message);
    return OSTRAX_OK;
}

// ---- enumeration and change routing ------------------------------------------------

void Bus::enumerate(const NodePtr &node, const std::shared_ptr<Subscriber> &requester,
                    const std::string &device, const std::string &name)
{
    // A filter is built only when device or name is given. Without one the driver receives a null
    // request.
    std::shared_ptr<Snapshot> filter;
    if (!device.empty() || !name.empty()) {
        filter = std::make_shared<Snapshot>();
        filter->device = device;
        filter->name = name;
    }
    std::weak_ptr<Subscriber> weak = requester;
    // The requester is held weakly, so a queued enumeration does not keep a departed subscriber
    // alive; the task gives up if the lock fails.
    node->executor->post([node, weak, filter] {
        std::shared_ptr<Subscriber> client = weak.lock(); // keeps a sink's record alive
        ostrax_device *own = node->own;
        if (!client || node->detached || !own->enumerate_properties)
            return;
        RecordPtr request = filter ? materialize(*filter) : nullptr;
        EnumerationScope scope(node.get(), weak);
        checkCallOut("device callback");
        own->enumerate_properties(own, client->client(), request.get());
    });
}

namespace {

// Fills what the definition knows into a request (labels, limits, rule), so the
// device sees a request shaped like its own record.
void completeRequest(Snapshot &request, const Snapshot &definition)
{
    // The request's own values stay as sent. Every descriptive field comes from the stored
    // definition, and items the definition lacks are left untouched. Number format and limits are
    // copied only for number properties.
    request.type = definition.type;
    request.group = definition.group;
    request.label = definition.label;
    request.hints = definition.hints;
    request.perm = definition.perm;
    request.rule = definition.rule;
    request.state = definition.state;
    request.timeout = definition.timeout;
    for (Item &item : request.items) {
        const Item *known = definition.findItem(item.name());
        if (!known)
            continue;
        copyField(item.record.label, fieldText(known->record.label));
        copyField(item.record.hints, fieldText(known->record.hints));
        if (definition.type == OSTRAX_TYPE_NUMBER) {
            copyField(item.record.number.format, fieldText(known->record.number.format));
            item.record.number.min = known->record.number.min;
            item.record.number.max = known->record.number.max;
            item.record.number.step = known->record.number.step;
        }
    }
}

} // namespace

// Sends a change request to the device that owns it. For a known property the type must be NONE or
// match, and the request is filled from the definition; for an unknown property only a valid type
// is required. Source devices get it at once through changeRequested, and in-process drivers get
// it queued on their executor.
ostrax_result Bus::routeChange(Subscriber &requester, std::shared_ptr<Snapshot> request, bool localOnly)
{
    // Called with m_mutex held.
    if (!request || request->device.empty() || request->name.empty())
        return OSTRAX_INVALID_ARGUMENT;
    auto found = m_devices.find(request->device);
    // Devices that are detaching refuse changes too, so nothing new is queued behind the detach
    // task.
    if (found == m_devices.end() || found->second->detached || found->second->detaching)
        return OSTRAX_NOT_FOUND;
    NodePtr node = found->second;
    // For a local-only sink a remote device is reported as absent.
    if (localOnly && node->kind == DeviceKind::Remote)
        return OSTRAX_NOT_FOUND;
    auto known = node->properties.find(request->name);
    if (known != node->properties.end()) {
        const Snapshot &definition = *known->second.snapshot;
        if (request->type != OSTRAX_TYPE_NONE && request->type != definition.type)
            return OSTRAX_INVALID_ARGUMENT;
        completeRequest(*request, definition);
    } else if (!validType(request->type)) {
        return OSTRAX_INVALID_ARGUMENT;
    }
    if (request->timestamp.empty())
        request->timestamp = timestampNow();
    // From here the request is shared and only read, by the queued task or by the source.
    SnapshotPtr frozen = std::move(request);
    if (node->kind != DeviceKind::InProcess) {
        node->source->changeRequested(frozen, *requester.client());
        return OSTRAX_OK;
    }
    ostrax_client *client = requester.client();
    std::shared_ptr<Subscriber> keep; // a sink's client record lives in the sink
    // A sink is found again in m_subscribers to take a shared_ptr, so the Sink and the
    // ostrax_client inside it outlive the queued task.
    if (!requester.isInProcess()) {
        for (const auto &subscriber : m_subscribers) {
            if (subscriber.get() == &requester)
                keep = subscriber;
        }
    }
    bool queued = node->executor->post([node, client, keep, frozen] {
        ostrax_device *own = node->own;
        if (node->detached || !own->change_property)
            return;
        // Framework-owned and valid for this call only; the values point into the
        // request snapshot, which the caller's buffers were copied into.
        RecordPtr record = materialize(*frozen);
        checkCallOut("device callback");
        own->change_property(own, client, record.get());
    });
    // post fails when the executor was stopped, and the change is then reported as
    // OSTRAX_NOT_FOUND.
    return queued ? OSTRAX_OK : OSTRAX_NOT_FOUND;
}

// ---- in-process clients ------------------------------------------------------------

ostrax_result Bus::attachClient(ostrax_client *client)
{
    // Replays every stored definition to the new client in device order, then definition order.
    // This happens under one lock together with joining m_subscribers, so no publish falls between
    // the two. Afterwards each in-process driver is asked to enumerate for this client alone.
    if (!client)
        return OSTRAX_INVALID_ARGUMENT;
    {
        Guard guard(m_mutex);
        if (subscriberForClientLocked(client))
            return OSTRAX_ALREADY_EXISTS;
    }
    // The client's InProcessClient is started outside the lock. If a duplicate is found
    // afterwards, the new one is abandoned.
    std::shared_ptr<InProcessClient> subscriber = InProcessClient::start(client);
    if (!subscriber)
        return OSTRAX_NO_RESOURCES;
    std::vector<NodePtr> enumerateOn;
    {
        Guard guard(m_mutex);
        if (subscriberForClientLocked(client)) {
            guard.unlock();
            subscriber->abandon();
            return OSTRAX_ALREADY_EXISTS;
        }
        // Attach is posted first, so it reaches the client before any replayed define.
        subscriber->post(Event{EventKind::Attach});
        std::vector<NodePtr> nodes;
        for (const auto &entry : m_devices)
            nodes.push_back(entry.second);
        std::sort(nodes.begin(), nodes.end(), [](const NodePtr &a, const NodePtr &b) { return a->order < b->order; });
        for (const NodePtr &node : nodes) {
            for (const Node::Entry *entry : node->orderedEntries()) {
                Event define{EventKind::Define, node->name, entry->snapshot, {}, node->deviceRecord};
                if (subscriber->accepts(define, node->kind))
                    subscriber->post(define);
            }
            if (node->kind == DeviceKind::InProcess)
                enumerateOn.push_back(node);
        }
        m_subscribers.push_back(subscriber);
    }
    for (const NodePtr &node : enumerateOn)
        enumerate(node, subscriber, std::string(), std::string());
    subscriber->release();
    return OSTRAX_OK;
}

ostrax_result Bus::detachClient(ostrax_client *client)
{
    // Erased before Detach is posted under the same lock, so no later broadcast reaches this
    // subscriber.
    Guard guard(m_mutex);
    std::shared_ptr<Subscriber> subscriber = subscriberForClientLocked(client);
    if (!subscriber)
        return OSTRAX_NOT_FOUND;
    std::erase(m_subscribers, subscriber);
    subscriber->post(Event{EventKind::Detach});
    // Losing a subscriber may lower what sources must send, so BLOB aggregates are recomputed for
    // every device.
    for (const auto &entry : m_devices)
        updateBlobAggregatesLocked(*entry.second);
    return OSTRAX_OK;
}

ostrax_result Bus::clientBacklog(const ostrax_client *client, uint64_t *queued, uint64_t *peak, uint64_t *merged)
{
    std::shared_ptr<InProcessClient> subscriber;
    {
        Guard guard(m_mutex);
        // Only in-process clients have a backlog. The cast yields null for any other subscriber,
        // which is reported as not found.
        subscriber = std::dynamic_pointer_cast<InProcessClient>(subscriberForClientLocked(client));
    }
    if (!subscriber)
        return OSTRAX_NOT_FOUND;
    const InProcessClient::Backlog backlog = subscriber->backlog();
    // Each out-pointer may be null to skip that figure.
    if (queued)
        *queued = backlog.queued;
    if (peak)
        *peak = backlog.peak;
    if (merged)
        *merged = backlog.merged;
    return OSTRAX_OK;
}

ostrax_result Bus::changeFromClient(ostrax_client *client, std::shared_ptr<Snapshot> request)
{
    if (!client || !request)
        return OSTRAX_INVALID_ARGUMENT;
    Guard guard(m_mutex);
    std::shared_ptr<Subscriber> subscriber = subscriberForClientLocked(client);
    if (subscriber)
        return routeChange(*subscriber, std::move(request), false);
    // A client record that was never attached may still ask for changes.
    InProcessRequester requester(client);
    return routeChange(requester, std::move(request), false);
}

ostrax_result Bus::enableBlobFromClient(ostrax_client *client, const std::string &device,
                                        const std::string &name, ostrax_blob_mode mode)
{
    // Only modes in the range ALSO through ONLY are taken. An empty name applies to the whole
    // device; a non-empty one must be a defined property.
    if (!client || mode < OSTRAX_BLOB_ALSO || mode > OSTRAX_BLOB_ONLY)
        return OSTRAX_INVALID_ARGUMENT;
    Guard guard(m_mutex);
    std::shared_ptr<Subscriber> subscriber = subscriberForClientLocked(client);
    // Unlike changeFromClient, this refuses a client record that is not attached.
    if (!subscriber)
        return OSTRAX_INVALID_ARGUMENT;
    auto found = m_devices.find(device);
    if (found == m_devices.end() || found->second->detached)
        return OSTRAX_NOT_FOUND;
    NodePtr node = found->second;
    auto property = node->properties.find(name);
    if (!name.empty() && property == node->properties.end())
        return OSTRAX_NOT_FOUND;
    subscriber->setBlobMode(device, name, mode);
    updateBlobAggregatesLocked(*node);
    // In-process drivers are told through their enable_blob callback on the executor. The header
    // carries a type only if the property is defined.
    if (node->kind == DeviceKind::InProcess && node->own->enable_blob) {
        auto header = std::make_shared<Snapshot>();
        header->device = device;
        header->name = name;
        if (property != node->properties.end())
            header->type = property->second.snapshot->type;
        node->executor->post([node, client, header, mode] {
            ostrax_device *own = node->own;
            if (node->detached || !own->enable_blob)
                return;
            RecordPtr record = materialize(*header);
            checkCallOut("device callback");
            own->enable_blob(own, client, record.get(), mode);
        });
    }
    return OSTRAX_OK;
}

// ---- device sources ----------------------------------------------------------------

ostrax_result Bus::addDevice(std::shared_ptr<DeviceSource> source, const std::string &name,
                             DeviceKind kind, bool isRemote, uint32_t version)
{
    // Source devices cannot be InProcess. The name is cut to the record field size first, so the
    // map key matches what clients see, and two long names that cut alike collide as
    // OSTRAX_ALREADY_EXISTS.
    if (!source || name.empty() || kind == DeviceKind::InProcess)
        return OSTRAX_INVALID_ARGUMENT;
    auto node = std::make_shared<Node>();
    char field[OSTRAX_NAME_SIZE];
    copyField(field, name);
    node->name = field; // the name clients will see, cut like every record field
    node->kind = kind;
    node->deviceRecord = makeDeviceRecord(node->name, isRemote, version);
    node->source = std::move(source);
    Guard guard(m_mutex);
    if (m_devices.count(node->name))
        return OSTRAX_ALREADY_EXISTS;
    node->order = m_nextDeviceOrder++;
    m_devices.emplace(node->name, node);
    updateBlobAggregatesLocked(*node); // modes clients set before the device appeared
    return OSTRAX_OK;
}

// Deletes all properties for clients, then drops the device. detached marks the node for anyone
// still holding it.
ostrax_result Bus::removeDevice(const DeviceSource &source, const std::string &name, std::string message)
{
    Guard guard(m_mutex);
    NodePtr node = sourceNodeLocked(source, name);
    if (!node)
        return OSTRAX_NOT_FOUND;
    publishDeleteLocked(*node, std::string(), message);
    m_devices.erase(name);
    node->detached = true;
    return OSTRAX_OK;
}

ostrax_result Bus::define(const DeviceSource &source, std::shared_ptr<Snapshot> property, std::string message)
{
    // The same checks validRecord makes, applied to a snapshot's fields.
    if (!property || property->name.empty() || !validType(property->type)
        || property->items.size() > size_t(kMaxItems))
        return OSTRAX_INVALID_ARGUMENT;
    if (property->timestamp.empty())
        property->timestamp = timestampNow();
    // Payloads are stripped before storing, and the stripped snapshot is also what
    // publishDefineLocked broadcasts, so BLOB data in a define reaches no client.
    SnapshotPtr definition = withoutPayloads(std::move(property));
    Guard guard(m_mutex);
    NodePtr node = sourceNodeLocked(source, definition->device);
    if (!node)
        return OSTRAX_NOT_FOUND;
    return publishDefineLocked(*node, std::move(definition), message, nullptr);
}

ostrax_result Bus::update(const DeviceSource &source, std::shared_ptr<Snapshot> property, std::string message)
{
    // The type is not checked here; publishUpdateLocked compares it with the definition.
    if (!property || property->name.empty())
        return OSTRAX_INVALID_ARGUMENT;
    if (property->timestamp.empty())
        property->timestamp = timestampNow();
    Guard guard(m_mutex);
    NodePtr node = sourceNodeLocked(source, property->device);
    if (!node)
        return OSTRAX_NOT_FOUND;
    return publishUpdateLocked(*node, *property, message);
}

ostrax_result Bus::remove(const DeviceSource &source, const std::string &device, const std::string &name,
                          std::string message)
{
    Guard guard(m_mutex);
    NodePtr node = sourceNodeLocked(source, device);
    if (!node)
        return OSTRAX_NOT_FOUND;
    return publishDeleteLocked(*node, name, message);
}

ostrax_result Bus::message(const DeviceSource &source, const std::string &device, std::string message)
{
    Guard guard(m_mutex);
    NodePtr node = sourceNodeLocked(source, device);
    if (!node)
        return OSTRAX_NOT_FOUND;
    publishMessageLocked(*node, message);
    return OSTRAX_OK;
}

// ---- client sinks ------------------------------------------------------------------

std::shared_ptr<Sink> Bus::attachSink(std::shared_ptr<ClientSink> sink, SinkOptions options)
{
    // A sink joins with no replay. It receives stored definitions only through subscribe.
    if (!sink)
        return nullptr;
    auto subscriber = std::make_shared<Sink>(std::move(sink), options);
    Guard guard(m_mutex);
    m_subscribers.push_back(subscriber);
    return subscriber;
}

void Bus::detachSink(const std::shared_ptr<Sink> &sink)
{
    if (!sink)
        return;
    Guard guard(m_mutex);
    auto found = std::find(m_subscribers.begin(), m_subscribers.end(), sink);
    if (found == m_subscribers.end())
        return;
    m_subscribers.erase(found);
    for (const auto &entry : m_devices)
        updateBlobAggregatesLocked(*entry.second);
}

const ostrax_client &Bus::clientOf(const Sink &sink)
{
    // client() is non-const only by signature; the cast just returns the sink's own record.
    return *const_cast<Sink &>(sink).client();
}

// Adds the interest, then replays the stored definitions that match and queues enumerations, like
// attachClient but filtered; an empty device or name matches all.
void Bus::subscribe(const std::shared_ptr<Sink> &sink, const std::string &device, const std::string &name)
{
    if (!sink)
        return;
    std::vector<NodePtr> enumerateOn;
    {
        Guard guard(m_mutex);
        // A sink that was detached, or never attached, is ignored.
        if (std::find(m_subscribers.begin(), m_subscribers.end(), sink) == m_subscribers.end())
            return;
        sink->addInterest(device, name);
        std::vector<NodePtr> nodes;
        for (const auto &entry : m_devices) {
            if (device.empty() || entry.first == device)
                nodes.push_back(entry.second);
        }
        std::sort(nodes.begin(), nodes.end(), [](const NodePtr &a, const NodePtr &b) { return a->order < b->order; });
        for (const NodePtr &node : nodes) {
            if (node->detached)
                continue;
            for (const Node::Entry *entry : node->orderedEntries()) {
                if (!name.empty() && entry->snapshot->name != name)
                    continue;
                Event define{EventKind::Define, node->name, entry->snapshot, {}, node->deviceRecord};
                if (sink->accepts(define, node->kind))
                    sink->post(define);
            }
            if (node->kind == DeviceKind::InProcess)
                enumerateOn.push_back(node);
        }
    }
    for (const NodePtr &node : enumerateOn)
        enumerate(node, sink, device, name);
}

ostrax_result Bus::setBlobMode(const std::shared_ptr<Sink> &sink, const std::string &device,
                               const std::string &name, ostrax_blob_mode mode)
{
    // Unlike enableBlobFromClient, a device name is required. The mode is recorded even when the
    // device does not exist yet, and a source device added later picks it up through addDevice.
    if (!sink || device.empty() || mode < OSTRAX_BLOB_ALSO || mode > OSTRAX_BLOB_ONLY)
        return OSTRAX_INVALID_ARGUMENT;
    Guard guard(m_mutex);
    if (std::find(m_subscribers.begin(), m_subscribers.end(), sink) == m_subscribers.end())
        return OSTRAX_INVALID_ARGUMENT;
    sink->setBlobMode(device, name, mode);
    auto found = m_devices.find(device);
    if (found == m_devices.end())
        return OSTRAX_OK; // kept for when the device appears
    NodePtr node = found->second;
    updateBlobAggregatesLocked(*node);
    // detached is checked here because the lookup above does not exclude detached nodes.
    if (node->kind == DeviceKind::InProcess && node->own->enable_blob && !node->detached) {
        auto header = std::make_shared<Snapshot>();
        header->device = device;
        header->name = name;
        auto property = node->properties.find(name);
        if (property != node->properties.end())
            header->type = property->second.snapshot->type;
        // Captured as the shared Subscriber, so the sink's client record stays alive until the
        // callback runs.
        std::shared_ptr<Subscriber> keep = sink;
        node->executor->post([node, keep, header, mode] {
            ostrax_device *own = node->own;
            if (node->detached || !own->enable_blob)
                return;
            RecordPtr record = materialize(*header);
            checkCallOut("device callback");
            own->enable_blob(own, keep->client(), record.get(), mode);
        });
    }
    return OSTRAX_OK;
}

ostrax_result Bus::change(const std::shared_ptr<Sink> &sink, std::shared_ptr<Snapshot> request)
{
    if (!sink)
        return OSTRAX_INVALID_ARGUMENT;
    Guard guard(m_mutex);
    // The sink's own local-only flag decides whether remote devices can be reached.
    return routeChange(*sink, std::move(request), sink->isLocalDevicesOnly());
}

// ---- queries -----------------------------------------------------------------------

std::vector<std::string> Bus::deviceNames() const
{
    Guard guard(m_mutex);
    std::vector<NodePtr> nodes;
    for (const auto &entry : m_devices)
        nodes.push_back(entry.second);
    // Sorting by order lists names in attach order.
    std::sort(nodes.begin(), nodes.end(), [](const NodePtr &a, const NodePtr &b) { return a->order < b->order; });
    std::vector<std::string> names;
    for (const NodePtr &node : nodes)
        names.push_back(node->name);
    return names;
}

std::optional<DeviceInfo> Bus::deviceInfo(const std::string &device) const
{
    Guard guard(m_mutex);
    auto found = m_devices.find(device);
    if (found == m_devices.end())
        return std::nullopt;
    const Node &node = *found->second;
    // access_token comes from the driver's record, so source devices report 0.
    return DeviceInfo{node.kind, node.deviceRecord->is_remote, node.deviceRecord->version,
                      node.own ? node.own->access_token : 0};
}

SnapshotPtr Bus::property(const std::string &device, const std::string &name) const
{
    Guard guard(m_mutex);
    auto found = m_devices.find(device);
    if (found == m_devices.end())
        return nullptr;
    auto property = found->second->properties.find(name);
    // The stored snapshot as kept by the bus, shared rather than copied.
    return property == found->second->properties.end() ? nullptr : property->second.snapshot;
}

std::vector<SnapshotPtr> Bus::properties(const std::string &device) const
{
    Guard guard(m_mutex);
    std::vector<SnapshotPtr> list;
    auto found = m_devices.find(device);
    if (found == m_devices.end())
        return list;
    for (const Node::Entry *entry : found->second->orderedEntries())
        list.push_back(entry->snapshot);
    return list;
}

// ---- lifetime ----------------------------------------------------------------------

bool Bus::shutdown(std::chrono::milliseconds timeout)
{
    // Empties the bus under the lock first, so nothing new is published or routed. It then
    // detaches each in-process driver on its executor and posts Detach to in-process subscribers;
    // sinks are sent nothing. Returns whether all threads stopped within timeout.
    std::vector<NodePtr> nodes;
    std::vector<std::shared_ptr<Subscriber>> subscribers;
    {
        Guard guard(m_mutex);
        for (const auto &entry : m_devices)
            nodes.push_back(entry.second);
        subscribers.swap(m_subscribers);
        m_devices.clear();
        m_inProcess.clear();
    }
    // Records retired from here on are freed at once: nobody reads them after this.
    suspendTimers();
    for (const NodePtr &node : nodes) {
        // Source devices are only marked; their sources are not called.
        if (node->kind != DeviceKind::InProcess) {
            node->detached = true;
            continue;
        }
        // Unlike detachOnExecutor, this publishes no Delete and touches no map, since both are
        // already emptied.
        node->executor->post([node] {
            ostrax_device *own = node->own;
            if (!node->detached && own->detach) {
                checkCallOut("device callback");
                own->detach(own);
            }
            node->detached = true;
            own->context = nullptr;
        });
        node->executor->stop();
    }
    for (const auto &subscriber : subscribers) {
        if (subscriber->isInProcess())
            subscriber->post(Event{EventKind::Detach});
    }
    // Local references are dropped before waiting, so nodes and subscribers can be freed as their
    // threads finish.
    subscribers.clear();
    nodes.clear();
    bool stopped = waitForThreads(timeout);
    // Timers resume even if some threads are still busy.
    resumeTimers();
    if (!stopped)
        logFormat(OSTRAX_LOG_ERROR, "Framework", "shutdown: %d thread(s) still busy in a callback",
                  liveThreads());
    return stopped;
}

} // namespace ostrax::core
