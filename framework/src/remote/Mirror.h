// Mirror: our side of one connection to a remote bus server (an INDI server or
// another instance of ours). Its devices appear on the local bus as
// "<device> @ <server>", with is_remote true and version 0x107; clients' change
// requests and BLOB modes go back to the server with the suffix taken off.
//
// DESIGN
// - Two threads per server, both started by start() and alive until stop():
//   * the reader parses the server's stream and publishes into the bus. When the
//     connection is lost it deletes every mirrored device, waits 5 s, reconnects
//     (3 s bound per attempt) and starts a new session, until stop();
//   * the writer sends what the session queued: getProperties at the start,
//     enableBLOB as the clients' union of BLOB modes changes, change requests.
//   Each session has a number; whatever was queued for an older session is dropped
//   rather than sent to the new one.
// - The bus calls changeRequested and blobModeChanged with its lock held: they only
//   queue, under m_mutex (taken after the bus mutex, never before it) and then the
//   PeerWriter's own lock.
// - m_deviceMutex serialises adding devices to the bus (reader) with removing them
//   (reader on loss, stop() on any thread). It is taken before the bus mutex. So once
//   stop() returns, no device of this server is on the bus nor can be added, and a
//   new connection to the same server can register the same names at once.
// - stop() never waits for a thread, a client or the network: it shuts the socket,
//   wakes both threads and queues the device-wide deletes.
#pragma once

#include "DeviceSource.h"
#include "Element.h"
#include "PeerWriter.h"
#include "Socket.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

namespace ostrax::remote {

class Mirror final : public core::DeviceSource, public std::enable_shared_from_this<Mirror>
{
public:
    // entry: host, port and name filled in; the mirror keeps it up to date
    // (connected) and never frees it.
    explicit Mirror(ostrax_server_entry *entry);
    ~Mirror() override;

    // Starts the threads on a connected socket. False when a thread cannot be made;
    // the mirror is then stopped.
    bool start(std::shared_ptr<Socket> socket);

    // For good: no more reconnects, the socket shut, the mirrored devices deleted.
    // Any thread; returns at once.
    void stop();

    ostrax_server_entry *entry() const { return m_entry; }

    void changeRequested(const core::SnapshotPtr &request, const ostrax_client &requester) override;
    void blobModeChanged(const std::string &device, const std::string &name, ostrax_blob_mode wanted) override;

private:
    enum class End { Lost, Stopped };

    struct Outgoing
    {
        uint64_t session = 0;
        std::string text;             // a complete element, or
        core::SnapshotPtr request;    // a change request to write as newXVector
        std::string remoteDevice;     // the request's device as the server names it
    };

    void readerMain(std::shared_ptr<Socket> socket);
    void writerMain();
    bool beginSession(const std::shared_ptr<Socket> &socket);
    End runSession(const std::shared_ptr<Socket> &socket, std::string &why);
    void endSession(const std::shared_ptr<Socket> &socket);
    bool waitBeforeRetry();
    void handle(const xml::Element &element);
    // The local name of a remote device; with create, registers it on the bus the
    // first time. Empty when it is not (or cannot be) mirrored.
    std::string localName(const std::string &remote, bool create);
    void removeDevices();
    bool stopping();
    // m_mutex held.
    void queueLocked(Outgoing &&outgoing, const wire::Cost &cost = {});

    ostrax_server_entry *const m_entry;
    const std::string m_name; // the server part of local device names
    const std::string m_host;
    const int m_port;
    const std::string m_component; // log lines: "<name>: ..."

    std::mutex m_deviceMutex;

    std::mutex m_mutex;
    // Everything below is guarded by m_mutex.
    std::condition_variable m_retryWake;
    bool m_stopping = false;
    int m_wakeFd = -1;                // eventfd, readable once stopping; the reader's
    std::shared_ptr<Socket> m_socket; // the live session's, NULL between sessions
    uint64_t m_session = 0;
    std::unordered_map<std::string, std::string> m_localNames;  // remote -> local
    std::unordered_map<std::string, std::string> m_remoteNames; // local -> remote
    std::set<std::string> m_refused;  // remote devices whose local name was taken

    // Its own lock, taken inside m_mutex or alone.
    wire::PeerWriter<Outgoing> m_writer;
};

} // namespace ostrax::remote
