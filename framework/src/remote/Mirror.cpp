// A mirror of one remote bus server: reader, writer, reconnection.
#include "Mirror.h"

#include "Bus.h"
#include "Conversion.h"
#include "DropPolicies.h"
#include "ElementNames.h"
#include "Locking.h"
#include "Log.h"
#include "PeerReader.h"
#include "Text.h"
#include "Threads.h"
#include "Token.h"
#include "Values.h"
#include "Writer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace ostrax::remote {

namespace {

using core::Bus;
using core::Guard;
using xml::ElementKind;

// Connection attempts on reconnection give up after this long.
constexpr std::chrono::seconds kConnectTimeout{3};
// The wait before each reconnection attempt; it also appears in the connection-lost log line.
constexpr std::chrono::seconds kRetryInterval{5};
// The receive buffer size, so one recv takes at most 64 KiB.
constexpr size_t kReadChunk = 64 * 1024;

// A number update that sends some limits but not all needs the definition's others.
bool hasPartialLimits(const xml::Element &element)
{
    // Only numbers have limits.
    if (element.type != OSTRAX_TYPE_NUMBER)
        return false;
    for (const xml::Item &item : element.items) {
        // The count of limits given per item. For example, min and max without step gives 2, which
        // counts as partial, so handle fetches the current definition. 0 or 3 needs no lookup.
        const int given = int(item.min.has_value()) + int(item.max.has_value()) + int(item.step.has_value());
        if (given != 0 && given != 3)
            return true;
    }
    return false;
}

std::string cutName(const std::string &text)
{
    // The name is cut to at most OSTRAX_NAME_SIZE - 1 bytes on a UTF-8 boundary. Two long remote
    // names can cut to the same local name, and localName checks for that.
    return text.substr(0, core::utf8PrefixLength(text, OSTRAX_NAME_SIZE - 1));
}

void setConnected(ostrax_server_entry *entry, bool connected)
{
    // A release store, so a thread reading the entry's flag with an acquire load sees the state
    // that led to it.
    __atomic_store_n(&entry->connected, connected, __ATOMIC_RELEASE);
}

} // namespace

// Name, host and port are copied out of the entry once; m_component is the name the log lines use.
Mirror::Mirror(ostrax_server_entry *entry)
    : m_entry(entry),
      m_name(core::fieldText(entry->name)),
      m_host(core::fieldText(entry->host)),
      m_port(entry->port),
      m_component(m_name),
      m_writer(wire::remoteServerDropPolicy)
{
}

Mirror::~Mirror()
{
    // The reader thread normally closes the descriptor and sets -1. This catches a mirror whose
    // reader never ran.
    if (m_wakeFd >= 0)
        ::close(m_wakeFd);
}

// Order matters: the eventfd must exist before beginSession, and the session must be begun before
// the threads start. Any failure stops the mirror and returns false.
bool Mirror::start(std::shared_ptr<Socket> socket)
{
    int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0) {
        // With no eventfd, stop still marks the mirror stopping and removes devices; m_wakeFd is
        // still -1, so nothing is written.
        stop();
        return false;
    }
    {
        Guard guard(m_mutex);
        m_wakeFd = wakeFd;
    }
    // Without a reader nobody else would close the wake descriptor.
    auto fail = [this] {
        stop();
        Guard guard(m_mutex);
        ::close(m_wakeFd);
        m_wakeFd = -1;
        return false;
    };
    // The first session begins before connect returns, so the caller finds the entry
    // connected and the getProperties queued.
    if (!beginSession(socket))
        return fail();
    // shared_from_this requires the mirror to be owned by a shared_ptr. Each thread holds `self`,
    // so the mirror outlives both threads.
    std::shared_ptr<Mirror> self = shared_from_this();
    if (!core::startThread("ostrax-remote-w", [self] { self->writerMain(); }))
        return fail();
    if (!core::startThread("ostrax-remote-r", [self, socket] { self->readerMain(socket); }))
        return fail();
    return true;
}

void Mirror::stop()
{
    std::shared_ptr<Socket> socket;
    {
        Guard guard(m_mutex);
        // stop runs at most once; later calls return at once.
        if (m_stopping)
            return;
        m_stopping = true;
        socket = m_socket;
        m_writer.close();
        setConnected(m_entry, false);
        if (m_wakeFd >= 0) {
            const uint64_t one = 1;
            // Writing 1 makes the eventfd readable. Nothing ever reads it back, so it stays
            // readable and every later poll on it returns at once. That wakes runSession, and
            // whatever waits on the descriptor in connectTcp.
            [[maybe_unused]] ssize_t written = ::write(m_wakeFd, &one, sizeof one);
        }
        // Ends a reader sleeping in waitBeforeRetry.
        m_retryWake.notify_all();
    }
    // The socket is shut down outside the lock, which ends a blocked recv or sendAll.
    if (socket)
        socket->shutdown();
    // removeDevices takes m_deviceMutex before m_mutex, so it must run with m_mutex released.
    removeDevices();
}

bool Mirror::stopping()
{
    Guard guard(m_mutex);
    return m_stopping;
}

// ---- reader --------------------------------------------------------------------------

void Mirror::readerMain(std::shared_ptr<Socket> socket)
{
    // start began the first socket's session, so the loop skips beginSession once; sockets from
    // reconnects are begun here.
    bool begun = true; // start() began the first session
    for (;;) {
        if (socket) {
            if (!begun && !beginSession(socket))
                break;
            begun = false;
            std::string why;
            const End end = runSession(socket, why);
            // endSession clears the shared socket and deletes the mirrored devices before the
            // socket is dropped, on both Stopped and Lost.
            endSession(socket);
            socket.reset();
            if (end == End::Stopped)
                break;
            core::logLine(OSTRAX_LOG_ERROR, m_component,
                          "connection lost (" + why + "), reconnecting every "
                              + std::to_string(kRetryInterval.count()) + " s");
        }
        // false once stopping. The first attempt comes one interval after a loss, and each failed
        // attempt waits again.
        if (!waitBeforeRetry())
            break;
        core::logFormat(OSTRAX_LOG_DEBUG, m_component.c_str(), "reconnecting to %s:%d", m_host.c_str(), m_port);
        // Only this thread closes the wake descriptor, so it may use it unlocked.
        Connected connected = connectTcp(m_host, m_port, kConnectTimeout, m_wakeFd);
        if (!connected.socket) {
            // An OSTRAX_FAILED result goes unlogged, and any other failure is logged at debug
            // level; either way the loop waits and tries again.
            if (connected.result != OSTRAX_FAILED)
                core::logLine(OSTRAX_LOG_DEBUG, m_component, "reconnection failed: " + connected.error);
            continue;
        }
        socket = std::move(connected.socket);
        core::logLine(OSTRAX_LOG_INFO, m_component, "reconnected");
    }
    // Closing under the lock while setting -1 keeps the destructor from closing it a second time.
    Guard guard(m_mutex);
    if (m_wakeFd >= 0)
        ::close(m_wakeFd);
    m_wakeFd = -1;
}

bool Mirror::beginSession(const std::shared_ptr<Socket> &socket)
{
    Guard guard(m_mutex);
    // A socket arriving after stop is shut down and never used.
    if (m_stopping) {
        socket->shutdown();
        return false;
    }
    // A new session number makes the writer skip anything still queued from an earlier session.
    ++m_session;
    m_socket = socket;
    m_writer.discard();
    setConnected(m_entry, true);
    xml::Element subscribe;
    subscribe.kind = ElementKind::GetProperties;
    subscribe.version = "1.7";
    // getProperties is the first item of every session.
    queueLocked(Outgoing{m_session, xml::elementText(subscribe), nullptr, {}});
    // BLOB modes are not re-sent here: the devices come back with the definitions,
    // and the bus announces the modes clients hold for them as each one is added.
    return true;
}

// Polls the socket and the wake descriptor without a timeout. Each element PeerReader decodes goes
// to handle on this reader thread.
Mirror::End Mirror::runSession(const std::shared_ptr<Socket> &socket, std::string &why)
{
    std::vector<char> buffer(kReadChunk);
    wire::PeerReader reader;
    const auto handleAll = [&](const xml::Element &element) {
        handle(element);
        return true;
    };
    const int fd = socket->fd();
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
        const int ready = ::poll(fds, 2, -1);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0) {
            why = std::strerror(errno);
            // An error that comes while stopping counts as Stopped, so it is not logged as a lost
            // connection.
            return stopping() ? End::Stopped : End::Lost;
        }
        // The wake descriptor is checked before recv, so a stop wins even when data is waiting.
        if (fds[1].revents)
            return End::Stopped;
        const ssize_t received = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (received < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            why = std::strerror(errno);
            return stopping() ? End::Stopped : End::Lost;
        }
        if (received == 0) {
            // The end of the stream is passed to the reader with the same handler before the
            // session is reported closed.
            reader.finish(handleAll);
            why = "closed by the server";
            return stopping() ? End::Stopped : End::Lost;
        }
        // Broken data ends the session as Lost even during a stop; why gives the byte count read
        // so far.
        if (reader.feed(std::string_view(buffer.data(), size_t(received)), handleAll) == wire::PeerReader::Step::Broken) {
            why = "unreadable data after " + std::to_string(reader.bytesTaken()) + " bytes: " + reader.error();
            return End::Lost;
        }
    }
}

void Mirror::endSession(const std::shared_ptr<Socket> &socket)
{
    {
        Guard guard(m_mutex);
        // m_socket is cleared only if it is still this session's socket.
        if (m_socket == socket)
            m_socket.reset();
        m_writer.discard();
        setConnected(m_entry, false);
    }
    socket->shutdown();
    // Clients see every mirrored device deleted on each disconnect; the devices come back with
    // their definitions after a reconnect.
    removeDevices();
}

bool Mirror::waitBeforeRetry()
{
    Guard guard(m_mutex);
    // The predicate is checked first, so a stop that came before the wait ends it at once. Returns
    // true only when the full interval passed without a stop.
    return !m_retryWake.wait_for(guard.native(), kRetryInterval, [&] { return m_stopping; });
}

void Mirror::removeDevices()
{
    // m_deviceMutex is held across both the collection and the removals, so localName cannot add a
    // device in between.
    Guard devices(m_deviceMutex);
    std::vector<std::string> names;
    {
        Guard guard(m_mutex);
        for (const auto &entry : m_remoteNames)
            names.push_back(entry.first);
        m_remoteNames.clear();
        m_localNames.clear();
        // Clearing m_refused lets a name refused in one session be tried again in the next.
        m_refused.clear();
    }
    // Ordered by local name, so clients see the deletes in a stable order.
    std::sort(names.begin(), names.end());
    for (const std::string &name : names)
        Bus::instance().removeDevice(*this, name);
}

// With create false, an unknown device gives an empty name. A refused remote name stays refused
// until removeDevices. For example, remote "CCD" on a mirror named "obs" becomes "CCD @ obs", cut
// if too long.
std::string Mirror::localName(const std::string &remote, bool create)
{
    {
        Guard guard(m_mutex);
        auto found = m_localNames.find(remote);
        if (found != m_localNames.end())
            return found->second;
        if (!create || m_refused.count(remote))
            return {};
    }
    const std::string local = cutName(remote + " @ " + m_name);
    ostrax_result result = OSTRAX_OK;
    {
        Guard devices(m_deviceMutex);
        {
            Guard guard(m_mutex);
            if (m_stopping)
                return {};
            if (m_remoteNames.count(local)) {
                result = OSTRAX_ALREADY_EXISTS; // two long names that cut to the same one
            } else {
                // Both maps are reserved before the bus is asked, still under m_deviceMutex, so
                // removeDevices cannot run in between.
                m_localNames.emplace(remote, local);
                m_remoteNames.emplace(local, remote);
            }
        }
        if (result == OSTRAX_OK) {
            result = Bus::instance().addDevice(shared_from_this(), local, core::DeviceKind::Remote, true,
                                               OSTRAX_VERSION_INDI);
        }
        // On failure, the mapping is undone only if it still points at this local name, and the
        // remote is marked refused so later elements are dropped quietly.
        if (result != OSTRAX_OK) {
            Guard guard(m_mutex);
            if (m_localNames.count(remote) && m_localNames[remote] == local) {
                m_localNames.erase(remote);
                m_remoteNames.erase(local);
            }
            m_refused.insert(remote);
        }
    }
    if (result != OSTRAX_OK) {
        // The same message is used whether the names collided after cutting or the bus refused the
        // name.
        core::logLine(OSTRAX_LOG_ERROR, m_component,
                      "device " + remote + " is not mirrored: the name " + local + " is taken");
        return {};
    }
    return local;
}

// Called on the reader thread for each decoded element. Defines and messages may create the local
// device; updates and deletes for unknown devices are ignored.
void Mirror::handle(const xml::Element &element)
{
    if (core::logEnabled(OSTRAX_LOG_TRAFFIC))
        core::logLine(OSTRAX_LOG_TRAFFIC, m_component, "<- " + xml::describeElement(element));
    for (const std::string &dropped : element.dropped)
        core::logLine(OSTRAX_LOG_INFO, m_component, xml::describeElement(element) + ": " + dropped);
    Bus &bus = Bus::instance();
    switch (element.kind) {
    case ElementKind::DefVector: {
        const std::string local = localName(element.device, true);
        if (local.empty())
            return;
        // Only OSTRAX_NO_RESOURCES is logged; any other result of define passes silently.
        if (bus.define(*this, wire::definitionFromElement(element, local, wire::kRemoteServerPolicy), element.message) == OSTRAX_NO_RESOURCES)
            core::logLine(OSTRAX_LOG_ERROR, m_component, local + ": too many properties, " + element.name + " ignored");
        return;
    }
    case ElementKind::SetVector: {
        const std::string local = localName(element.device, false);
        if (local.empty())
            return;
        // The current definition is fetched only when some item sent its limits in part.
        core::SnapshotPtr canonical = hasPartialLimits(element) ? bus.property(local, element.name) : nullptr;
        std::string problem;
        auto update = wire::updateFromElement(element, local, canonical.get(), wire::kRemoteServerPolicy, &problem);
        if (!problem.empty())
            core::logLine(OSTRAX_LOG_ERROR, m_component, local + "." + element.name + ": " + problem);
        // The update goes to the bus even when a problem was logged.
        bus.update(*this, std::move(update), element.message);
        return;
    }
    case ElementKind::DelProperty: {
        const std::string local = localName(element.device, false);
        if (!local.empty())
            bus.remove(*this, local, element.name, element.message);
        return;
    }
    case ElementKind::Message: {
        // A message with no device belongs to the server: it is logged and not put on the bus.
        if (element.device.empty()) {
            if (!element.message.empty())
                core::logLine(OSTRAX_LOG_INFO, m_component, element.message);
            return;
        }
        // create is true, so a message can bring a device onto the bus before any of its
        // definitions.
        const std::string local = localName(element.device, true);
        // INDI devices do not name themselves in their messages; without the name the
        // user could not tell which remote device spoke.
        if (!local.empty())
            bus.message(*this, local, local + ": " + element.message);
        return;
    }
    case ElementKind::PingRequest: {
        xml::Element reply;
        reply.kind = ElementKind::PingReply;
        reply.uid = element.uid;
        Guard guard(m_mutex);
        // The reply is queued only while a session is live, and it carries the current session
        // number.
        if (!m_stopping && m_socket)
            queueLocked(Outgoing{m_session, xml::elementText(reply), nullptr, {}});
        return;
    }
    case ElementKind::Rejected:
        // A rejected element whose reasons were already logged above is not logged again.
        if (element.dropped.empty())
            core::logLine(OSTRAX_LOG_INFO, m_component, "ignored " + element.tag);
        return;
    case ElementKind::NewVector:
    case ElementKind::GetProperties:
    case ElementKind::EnableBlob:
    case ElementKind::Authenticate:
    case ElementKind::PingReply:
    case ElementKind::Unknown:
        return; // a client's elements, or none of ours: nothing for a mirror to do
    }
}

// ---- writer --------------------------------------------------------------------------

void Mirror::queueLocked(Outgoing &&outgoing, const wire::Cost &cost)
{
    m_writer.push(std::move(outgoing), cost);
}

void Mirror::writerMain()
{
    // Tracks the token already sent, so the authenticate element goes out once per session and
    // again when the master token changes.
    uint64_t tokenSession = 0; // the session in which tokenSent went out
    uint64_t tokenSent = 0;
    std::shared_ptr<Socket> socket; // the socket of the item being written
    const auto write = [&](Outgoing &outgoing, const xml::PieceSink &sink) {
        {
            Guard guard(m_mutex);
            // Items from an earlier session, or queued before a stop, are dropped unsent. The
            // socket is taken under the lock, and send uses it after the lock is released.
            if (m_stopping || outgoing.session != m_session || !m_socket)
                return;
            socket = m_socket;
        }
        if (!outgoing.request) {
            if (core::logEnabled(OSTRAX_LOG_TRAFFIC)) {
                std::string_view line(outgoing.text);
                while (!line.empty() && line.back() == '\n')
                    line.remove_suffix(1);
                core::logLine(OSTRAX_LOG_TRAFFIC, m_component, "-> " + std::string(line));
            }
            sink(std::move(outgoing.text));
            return;
        }
        // A server of ours with a master token accepts changes only from clients that
        // present it; INDI servers pass the element on and ignore it.
        const uint64_t token = core::masterToken();
        // A token of 0 sends no authenticate element. For example, two requests in one session
        // with the same token send it only before the first.
        if (token != 0 && (tokenSession != outgoing.session || tokenSent != token)) {
            xml::Element authenticate;
            authenticate.kind = ElementKind::Authenticate;
            authenticate.token = token;
            tokenSession = outgoing.session;
            tokenSent = token;
            sink(xml::elementText(authenticate));
        }
        // A request becomes an element only when it is written, so the conversion runs on this
        // thread rather than the bus caller's.
        const xml::Element request =
            wire::elementFromRequest(*outgoing.request, outgoing.remoteDevice, wire::kRemoteServerPolicy);
        if (core::logEnabled(OSTRAX_LOG_TRAFFIC))
            core::logLine(OSTRAX_LOG_TRAFFIC, m_component, "-> " + xml::describeElement(request));
        xml::writeElement(request, sink);
    };
    const auto send = [&](std::string_view bytes) {
        if (socket->sendAll(bytes))
            return true;
        // No reconnection happens here; only the reader reconnects.
        socket->shutdown(); // the reader sees the connection end and starts over
        return false;
    };
    const auto report = [&](const wire::Drops &dropped) {
        // Only dropped change requests are counted in the report.
        core::logFormat(OSTRAX_LOG_ERROR, m_component.c_str(), "%llu change request(s) dropped: the server is not reading",
                        static_cast<unsigned long long>(dropped.of(wire::Traffic::Request)));
    };
    m_writer.run(write, send, report);
}

// Only requests for devices this mirror has mapped are queued, and only while a session is live;
// others return without a trace.
void Mirror::changeRequested(const core::SnapshotPtr &request, const ostrax_client &)
{
    Guard guard(m_mutex);
    if (m_stopping || !m_socket)
        return;
    auto remote = m_remoteNames.find(request->device);
    if (remote == m_remoteNames.end())
        return;
    // A byte estimate for the writer's cost: 512 plus one xml::Item per item plus text and BLOB
    // bytes. For example, one item with a 1000-byte BLOB costs 512 + sizeof(xml::Item) + 1000.
    uint64_t bytes = 512;
    for (const core::Item &item : request->items) {
        bytes += sizeof(xml::Item);
        if (item.text)
            bytes += item.text->size();
        if (item.blob)
            bytes += item.blob->size();
    }
    queueLocked(Outgoing{m_session, {}, request, remote->second}, wire::Cost{bytes, wire::Traffic::Request});
}

void Mirror::blobModeChanged(const std::string &device, const std::string &name, ostrax_blob_mode wanted)
{
    Guard guard(m_mutex);
    if (m_stopping || !m_socket)
        return;
    auto remote = m_remoteNames.find(device);
    if (remote == m_remoteNames.end())
        return;
    xml::Element enable;
    enable.kind = ElementKind::EnableBlob;
    enable.device = remote->second;
    enable.name = name;
    // Any mode other than OSTRAX_BLOB_NEVER is asked of the remote server as OSTRAX_BLOB_ALSO.
    enable.blobMode = wanted == OSTRAX_BLOB_NEVER ? OSTRAX_BLOB_NEVER : OSTRAX_BLOB_ALSO;
    queueLocked(Outgoing{m_session, xml::elementText(enable), nullptr, {}});
}

} // namespace ostrax::remote
