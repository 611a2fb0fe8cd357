// The bus core: the registry of devices with the canonical state of every property,
// and the clients they are routed to. Devices are in-process (C records with
// callbacks, each with its own serial executor) or come from a DeviceSource
// (subprocess drivers, remote mirrors). Clients are in-process (C records with
// callbacks, each with its own delivery thread) or a ClientSink (TCP connections,
// snooping drivers).
//
// DESIGN
// - One mutex guards the registry and every client's interest and BLOB modes.
//   Publishing runs under it: it updates the canonical snapshot and appends the event
//   to each interested client's queue, then returns. That single order is the order
//   every client sees, so a define always precedes its updates and updates of one
//   property keep their order, whichever threads publish them.
// - Nothing outside the framework is called with the mutex held (R1): device and
//   client callbacks run on executors and delivery threads, the log handler after
//   unlocking. Only DeviceSource and ClientSink methods run under it, and they only
//   queue (see their headers).
// - Publishers never wait for clients (R2); no call waits for a delivery thread (R3).
//   detachDevice waits for the device's own executor, never for clients.
// - Re-definitions: an identical one (timestamps aside) goes to nobody; one with the
//   same item names goes out as a Define that in-process clients apply to the record
//   they hold (their update callback); one with a different item set goes out as a
//   Delete, then a Define. A define made while the device answers an enumeration for
//   one client (on its executor, inside enumerate_properties) goes only to that
//   client, unless the property is new or its item set changed: then all must know.
// - The bus is immortal: shutdown() empties it for tests, nothing destroys it.
#pragma once

#include "ClientSink.h"
#include "DeviceSource.h"
#include "Event.h"
#include "Subscriber.h"

#include <ostrax/ostrax.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ostrax::core {

class InProcessClient;
class SerialExecutor;
class Sink; // a plugged-in ClientSink as the bus holds it; opaque to its users

struct DeviceInfo
{
    DeviceKind kind;
    bool isRemote;
    uint32_t version;
    uint64_t accessToken; // in-process devices only; 0: open to every client
};

class Bus
{
public:
    static Bus &instance();

    // ---- in-process devices (the C API) ---------------------------------------
    // Registers the device and queues its attach callback on a new executor.
    // OSTRAX_INVALID_ARGUMENT: NULL or unnamed; OSTRAX_ALREADY_EXISTS: the record or its
    // name is attached already.
    ostrax_result attachDevice(ostrax_device *device);
    // Runs the detach callback on the device's executor (inline when called there),
    // sends the device-wide delete, unregisters it and stops the executor. Blocks
    // until that is done, so the caller may free the record afterwards.
    // OSTRAX_NOT_FOUND: unknown.
    ostrax_result detachDevice(ostrax_device *device);
    // Snapshot the record on the calling thread and publish it. OSTRAX_NOT_FOUND: the
    // device is not attached; OSTRAX_INVALID_ARGUMENT: bad record.
    ostrax_result defineFromDevice(ostrax_device *device, const ostrax_property *record, std::string message);
    ostrax_result updateFromDevice(ostrax_device *device, const ostrax_property *record, std::string message);
    // record NULL or with an empty name: every property of the device.
    ostrax_result deleteFromDevice(ostrax_device *device, const ostrax_property *record, std::string message);
    ostrax_result messageFromDevice(ostrax_device *device, std::string message);

    // Library drivers: while a recorder is installed on a thread (around a driver's
    // load), every device attached on that thread is appended to it, so removing the
    // driver can detach what it left attached. NULL uninstalls. Calling thread only.
    struct AttachedDevice
    {
        ostrax_device *device;
        std::string name;
    };
    static void recordAttachments(std::vector<AttachedDevice> *recorder);
    // True while this record is attached under this name.
    bool isAttached(const ostrax_device *device, const std::string &name) const;

    // ---- in-process clients (the C API) ---------------------------------------
    // Queues attach, then the cached definitions, then asks each in-process device
    // to enumerate for this client. Nothing is delivered before it returns.
    // OSTRAX_INVALID_ARGUMENT: NULL; OSTRAX_ALREADY_EXISTS: attached already;
    // OSTRAX_NO_RESOURCES: no delivery thread.
    ostrax_result attachClient(ostrax_client *client);
    // Queues the detach callback; never waits. Records stay readable for the grace
    // period. OSTRAX_NOT_FOUND: not attached.
    ostrax_result detachClient(ostrax_client *client);
    // What waits for an attached in-process client (InProcessClient::Backlog).
    // OSTRAX_NOT_FOUND: not attached.
    ostrax_result clientBacklog(const ostrax_client *client, uint64_t *queued, uint64_t *peak, uint64_t *merged);
    // Routes a change request (see change() below); the client need not be attached.
    ostrax_result changeFromClient(ostrax_client *client, std::shared_ptr<Snapshot> request);
    // OSTRAX_INVALID_ARGUMENT: client not attached or mode out of range;
    // OSTRAX_NOT_FOUND: unknown device or property.
    ostrax_result enableBlobFromClient(ostrax_client *client, const std::string &device,
                                       const std::string &name, ostrax_blob_mode mode);

    // ---- device sources (DeviceSource.h) --------------------------------------
    // Registers a device published by source. OSTRAX_INVALID_ARGUMENT: empty name;
    // OSTRAX_ALREADY_EXISTS: the name is taken.
    ostrax_result addDevice(std::shared_ptr<DeviceSource> source, const std::string &name,
                            DeviceKind kind, bool isRemote, uint32_t version = OSTRAX_VERSION_INDI);
    // Device-wide delete (when it had properties) with message, then unregisters it.
    // OSTRAX_NOT_FOUND: not this source's device.
    ostrax_result removeDevice(const DeviceSource &source, const std::string &name,
                               std::string message = {});
    // Full definition. BLOB values in it are ignored (definitions carry none).
    // OSTRAX_NOT_FOUND: not this source's device; OSTRAX_INVALID_ARGUMENT: no name or type.
    ostrax_result define(const DeviceSource &source, std::shared_ptr<Snapshot> property,
                         std::string message = {});
    // Partial or full update: the items named change; others keep their values.
    // Set Snapshot::hasState/hasTimeout false when the element did not carry them,
    // and Item::hasLimits false for a number given without min/max/step.
    // OSTRAX_NOT_FOUND: device not this source's, or property not defined;
    // OSTRAX_INVALID_ARGUMENT: type differs from the definition.
    ostrax_result update(const DeviceSource &source, std::shared_ptr<Snapshot> property,
                         std::string message = {});
    // name empty: every property of the device. OSTRAX_NOT_FOUND: unknown device or
    // property.
    ostrax_result remove(const DeviceSource &source, const std::string &device,
                         const std::string &name, std::string message = {});
    ostrax_result message(const DeviceSource &source, const std::string &device, std::string message);

    // ---- client sinks (ClientSink.h) ------------------------------------------
    // NULL only when memory is short. The handle keeps the sink registered until
    // detachSink; its framework-made ostrax_client record (is_remote true, the
    // options' name and version) is what devices see as the requester.
    std::shared_ptr<Sink> attachSink(std::shared_ptr<ClientSink> sink, SinkOptions options);
    void detachSink(const std::shared_ptr<Sink> &sink);
    static const ostrax_client &clientOf(const Sink &sink);
    // getProperties: adds the interest (empty device: all; empty name: the whole
    // device), posts the cached definitions it covers, then queues
    // enumerate_properties on matching in-process devices with this sink as client.
    void subscribe(const std::shared_ptr<Sink> &sink, const std::string &device, const std::string &name);
    // enableBLOB. An empty name sets the mode of the whole device and clears the
    // property-level ones. OSTRAX_INVALID_ARGUMENT: mode out of range.
    ostrax_result setBlobMode(const std::shared_ptr<Sink> &sink, const std::string &device,
                              const std::string &name, ostrax_blob_mode mode);
    // newXVector: request holds device, property name, type and the items asked for
    // (values as in DeviceSource::changeRequested). OSTRAX_OK once queued to the device;
    // OSTRAX_NOT_FOUND: unknown device (or a remote one for a local-only sink);
    // OSTRAX_INVALID_ARGUMENT: the type differs from the definition or the request is
    // malformed. The token check is the
    // caller's (see Token.h).
    ostrax_result change(const std::shared_ptr<Sink> &sink, std::shared_ptr<Snapshot> request);

    // ---- queries (any thread) -------------------------------------------------
    std::vector<std::string> deviceNames() const;
    std::optional<DeviceInfo> deviceInfo(const std::string &device) const;
    // The canonical definition with the latest values (no BLOB values); NULL if none.
    SnapshotPtr property(const std::string &device, const std::string &name) const;
    // All canonical properties of a device, in definition order.
    std::vector<SnapshotPtr> properties(const std::string &device) const;

    // ---- lifetime ---------------------------------------------------------------
    // Tests and tools only (ostrax_shutdown): detaches every in-process device and
    // client, forgets sinks and sources, and waits for the executors and delivery
    // threads, bounded by timeout. True when everything stopped in time.
    bool shutdown(std::chrono::milliseconds timeout);

private:
    struct Node;
    using NodePtr = std::shared_ptr<Node>;
    enum class Route { Broadcast, RequesterOnly };

    Bus() = default;

    ostrax_result routeChange(Subscriber &requester, std::shared_ptr<Snapshot> request, bool localOnly);
    ostrax_result publishDefineLocked(Node &node, SnapshotPtr snapshot, const std::string &message,
                                      const std::shared_ptr<Subscriber> &requester);
    ostrax_result publishUpdateLocked(Node &node, const Snapshot &partial, const std::string &message);
    ostrax_result publishDeleteLocked(Node &node, const std::string &name, const std::string &message);
    void publishMessageLocked(Node &node, const std::string &message);
    void broadcastLocked(const Node &node, const Event &event);
    void updateBlobAggregatesLocked(Node &node);
    void enumerate(const NodePtr &node, const std::shared_ptr<Subscriber> &requester,
                   const std::string &device, const std::string &name);
    void detachOnExecutor(const NodePtr &node);
    NodePtr nodeForRecordLocked(const ostrax_device *device) const;
    NodePtr sourceNodeLocked(const DeviceSource &source, const std::string &name) const;
    std::shared_ptr<Subscriber> subscriberForClientLocked(const ostrax_client *client) const;

    mutable std::mutex m_mutex;
    // Everything below is guarded by m_mutex.
    std::unordered_map<std::string, NodePtr> m_devices;
    std::unordered_map<const ostrax_device *, NodePtr> m_inProcess;
    std::vector<std::shared_ptr<Subscriber>> m_subscribers;
    uint64_t m_nextDeviceOrder = 0;
};

} // namespace ostrax::core
