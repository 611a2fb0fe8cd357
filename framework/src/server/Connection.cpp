// A client connection of the local server.
#include "Connection.h"

#include "AuthGuard.h"
#include "Bus.h"
#include "Locking.h"
#include "Log.h"
#include "PeerReader.h"
#include "Threads.h"
#include "Token.h"
#include "Values.h"
#include "Conversion.h"
#include "DropPolicies.h"
#include "ElementNames.h"
#include "Wire.h"
#include "Writer.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace ostrax::server {

namespace {

constexpr std::string_view kComponent = "Server";
constexpr size_t kReadBytes = 64 * 1024;
// Output is gathered into writes of about this size; a lone small element goes out
// at once when nothing else waits.
constexpr size_t kWriteBytes = 64 * 1024;
// A client that takes no byte at all for this long while we have something for it
// has stopped reading (a hung program, a suspended laptop): it is dropped, whatever
// the amount waiting.
constexpr int kStallSeconds = 60;
// Neither thread recurses or keeps large buffers on its stack; thousands of clients
// with the default 8 MiB each would reserve tens of gigabytes of address space.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kThreadStackBytes = 2 << 20; // instrumented frames are several times larger
#else
constexpr size_t kThreadStackBytes = 512 << 10;
#endif

// The close of a client beyond wire::kClientCloseBound.
constexpr const char *kNotReading = "more than 256 MiB waiting: the client does not read";

// One traffic line: "<- 127.0.0.1:5000 newNumberVector Telescope.COORD".
void logTraffic(const char *direction, const std::string &peer, const xml::Element &element)
{
    if (!core::logEnabled(OSTRAX_LOG_TRAFFIC))
        return;
    core::logLine(OSTRAX_LOG_TRAFFIC, kComponent, std::string(direction) + ' ' + peer + ' ' + xml::describeElement(element));
}

std::string droppedText(const std::vector<std::string> &dropped)
{
    std::string text = dropped.front();
    if (dropped.size() > 1)
        text += " (and " + std::to_string(dropped.size() - 1) + " more)";
    return text;
}

} // namespace

Connection::Connection(int fd, std::string peer, FinishedHandler finished)
    : m_peer(std::move(peer)), m_finished(std::move(finished)), m_fd(fd), m_writer(wire::clientDropPolicy, kWriteBytes)
{
}

Connection::~Connection()
{
    // Only a connection whose threads never started still holds its socket here.
    if (m_fd >= 0)
        ::close(m_fd);
}

std::shared_ptr<Connection> Connection::start(int fd, std::string peer, FinishedHandler finished)
{
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    timeval stall{kStallSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &stall, sizeof stall);

    std::shared_ptr<Connection> connection(new Connection(fd, peer, std::move(finished)));
    connection->m_sink = core::Bus::instance().attachSink(connection, core::SinkOptions{peer, true});
    if (!connection->m_sink)
        return nullptr;
    if (!core::startThread("ostrax-srv-wr", [connection] { connection->writeLoop(); }, kThreadStackBytes)) {
        core::Bus::instance().detachSink(connection->m_sink);
        connection->m_sink.reset();
        return nullptr;
    }
    if (!core::startThread("ostrax-srv-rd", [connection] { connection->readLoop(); }, kThreadStackBytes)) {
        // The writer runs: end it, and stand in for the reader's own ending.
        connection->close("no thread to read the connection", OSTRAX_LOG_ERROR);
        core::Bus::instance().detachSink(connection->m_sink);
        connection->m_sink.reset();
        connection->threadDone();
    }
    return connection;
}

// ---- closing ------------------------------------------------------------------------

void Connection::close(const std::string &reason, ostrax_log_level severity)
{
    core::Guard guard(m_mutex);
    closeLocked(reason, severity);
}

void Connection::closeLocked(const std::string &reason, ostrax_log_level severity)
{
    if (m_closing.exchange(true))
        return;
    m_reason = reason;
    m_severity = severity;
    // Wakes a reader blocked in recv and a writer blocked in send; the descriptor
    // itself stays open (and cannot be reused) until both threads are done.
    if (m_fd >= 0)
        ::shutdown(m_fd, SHUT_RDWR);
    m_writer.close();
    m_closed.notify_all();
}

void Connection::clientGone(const std::string &reason)
{
    core::Guard guard(m_mutex);
    if (m_closing)
        return; // closed for another reason before: that one holds, reading included
    // Set before m_closing, so a reader that sees the close sees this too.
    m_readToEnd = true;
    closeLocked(reason, OSTRAX_LOG_INFO);
}

bool Connection::stopsReading() const
{
    return m_closing && !m_readToEnd;
}

void Connection::threadDone()
{
    if (m_threadsLeft.fetch_sub(1) != 1)
        return;
    std::string reason;
    ostrax_log_level severity;
    uint64_t dropped;
    {
        core::Guard guard(m_mutex);
        if (m_severity == OSTRAX_LOG_ERROR) {
            // A client dropped for what it did gets a reset: whatever is still
            // buffered for it is discarded at once instead of lingering in the
            // kernel for a peer that may never read it.
            linger abort{1, 0};
            ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        }
        ::close(m_fd);
        m_fd = -1;
        reason = m_reason;
        severity = m_severity;
    }
    dropped = m_writer.droppedTotal().of(wire::Traffic::Droppable);
    std::string line = m_peer + " disconnected: " + reason;
    if (dropped > 0)
        line += " (" + std::to_string(dropped) + " BLOB updates were dropped)";
    core::logLine(severity, kComponent, line);
    if (m_finished)
        m_finished(shared_from_this());
}

// ---- reading ------------------------------------------------------------------------

void Connection::readLoop()
{
    std::string reason;
    ostrax_log_level severity = OSTRAX_LOG_INFO;
    try {
        readElements(reason, severity);
    } catch (const std::exception &error) {
        // Out of memory, most likely: this client goes, the process stays.
        reason = std::string("failed to handle its input: ") + error.what();
        severity = OSTRAX_LOG_ERROR;
    }
    close(reason, severity); // no effect when something closed it before
    core::Bus::instance().detachSink(m_sink);
    m_sink.reset(); // the bus's Sink holds this connection: break the cycle
    threadDone();
}

void Connection::readElements(std::string &reason, ostrax_log_level &severity)
{
    wire::PeerReader reader;
    const auto handleUnlessStopped = [&](const xml::Element &element) {
        if (stopsReading())
            return false;
        handle(element);
        return true;
    };
    // Left uninitialised: only what input fills becomes resident, which matters with
    // thousands of quiet clients.
    std::unique_ptr<char[]> buffer(new char[kReadBytes]);
    while (!stopsReading()) {
        ssize_t got = ::recv(m_fd, buffer.get(), kReadBytes, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            reason = std::string("read failed: ") + std::strerror(errno);
            break;
        }
        if (got == 0) {
            if (reader.finish(handleUnlessStopped) == wire::PeerReader::Step::Broken) {
                reason = "input ended inside an element: " + reader.error();
                severity = OSTRAX_LOG_ERROR;
            } else {
                reason = "closed by the client";
            }
            break;
        }
        const wire::PeerReader::Step step = reader.feed(std::string_view(buffer.get(), size_t(got)), handleUnlessStopped);
        if (!stopsReading() && step == wire::PeerReader::Step::Broken) {
            reason = "malformed input: " + reader.error();
            severity = OSTRAX_LOG_ERROR;
            break;
        }
    }
}

void Connection::handle(const xml::Element &element)
{
    logTraffic("<-", m_peer, element);
    core::Bus &bus = core::Bus::instance();
    if (!element.dropped.empty() && element.kind != xml::ElementKind::Rejected) {
        // Over-limit or malformed content: a client that sends it is broken or
        // hostile, and whatever it meant cannot be carried out faithfully.
        close("refused input in " + xml::elementTag(element) + ": " + droppedText(element.dropped),
              OSTRAX_LOG_ERROR);
        return;
    }
    switch (element.kind) {
    case xml::ElementKind::GetProperties:
        // A property name means nothing without its device.
        bus.subscribe(m_sink, element.device, element.device.empty() ? std::string() : element.name);
        break;
    case xml::ElementKind::EnableBlob:
        if (bus.setBlobMode(m_sink, element.device, element.name, element.blobMode) != OSTRAX_OK)
            core::logLine(OSTRAX_LOG_DEBUG, kComponent, m_peer + ": enableBLOB without a device ignored");
        break;
    case xml::ElementKind::NewVector:
        requestChange(element);
        break;
    case xml::ElementKind::Authenticate:
        m_presentedToken = element.token;
        core::logLine(OSTRAX_LOG_INFO, kComponent, m_peer + " presented a token");
        break;
    case xml::ElementKind::PingRequest: {
        xml::Element reply;
        reply.kind = xml::ElementKind::PingReply;
        reply.uid = element.uid;
        answer(std::move(reply));
        break;
    }
    case xml::ElementKind::Rejected:
        core::logLine(OSTRAX_LOG_INFO, kComponent,
                      m_peer + ": ignored <" + element.tag + ">: " + droppedText(element.dropped));
        break;
    case xml::ElementKind::PingReply:
    case xml::ElementKind::Unknown:
    case xml::ElementKind::DefVector:
    case xml::ElementKind::SetVector:
    case xml::ElementKind::DelProperty:
    case xml::ElementKind::Message:
        break; // nothing a client of ours has to say; seen in the traffic log
    }
}

void Connection::requestChange(const xml::Element &element)
{
    core::Bus &bus = core::Bus::instance();
    std::optional<core::DeviceInfo> info = bus.deviceInfo(element.device);
    uint64_t deviceToken = info ? info->accessToken : 0;
    if (!core::tokenGrantsWrite(m_presentedToken, deviceToken)) {
        const bool wrongToken = m_presentedToken != 0;
        std::chrono::milliseconds delay =
            AuthGuard::instance().refused(m_peer, element.device + "." + element.name, wrongToken);
        if (wrongToken && ++m_wrongTokens >= AuthGuard::kMaxFailures) {
            close("closed after " + std::to_string(m_wrongTokens) + " changes with a wrong token", OSTRAX_LOG_ERROR);
            return;
        }
        if (delay.count() > 0) {
            // A guesser waits before its next try; closing the connection (the
            // server stopping) ends the wait at once.
            core::Guard guard(m_mutex);
            m_closed.wait_for(guard.native(), delay, [&] { return bool(m_closing); });
            if (m_closing)
                return;
        }
        xml::Element refusal;
        refusal.kind = xml::ElementKind::Message;
        refusal.device = element.device;
        refusal.timestamp = xml::currentTimestamp();
        refusal.message = "Change of " + element.name + " refused: this connection is read-only until it authenticates";
        answer(std::move(refusal));
        return;
    }
    std::shared_ptr<core::Snapshot> request = wire::requestFromElement(element, wire::kClientPolicy);
    if (!request) {
        close("no memory for the BLOB of " + element.device + "." + element.name, OSTRAX_LOG_ERROR);
        return;
    }
    ostrax_result result = bus.change(m_sink, std::move(request));
    if (result != OSTRAX_OK)
        core::logFormat(OSTRAX_LOG_DEBUG, kComponent, "%s: change of %s.%s not routed (%d)",
                        m_peer.c_str(), element.device.c_str(), element.name.c_str(), int(result));
}

void Connection::answer(xml::Element element)
{
    Outgoing outgoing{core::Event(), std::make_shared<xml::Element>(std::move(element))};
    if (m_writer.push(std::move(outgoing), wire::Cost{512, wire::Traffic::Kept}) == wire::Admission::Close)
        close(kNotReading, OSTRAX_LOG_ERROR);
}

// ---- writing ------------------------------------------------------------------------

void Connection::post(const core::Event &event)
{
    const wire::Cost cost{estimatedBytes(event), carriesBlob(event) ? wire::Traffic::Droppable : wire::Traffic::Kept};
    if (m_writer.push(Outgoing{event, nullptr}, cost) == wire::Admission::Close)
        close(kNotReading, OSTRAX_LOG_ERROR);
}

bool Connection::sendAll(std::string_view bytes)
{
    const char *data = bytes.data();
    size_t size = bytes.size();
    while (size > 0) {
        ssize_t sent = ::send(m_fd, data, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            close("the client took nothing for " + std::to_string(kStallSeconds) + " s", OSTRAX_LOG_ERROR);
            return false;
        }
        if (sent < 0) {
            clientGone(std::string("write failed: ") + std::strerror(errno));
            return false;
        }
        data += sent;
        size -= size_t(sent);
    }
    return true;
}

void Connection::writeLoop()
{
    xml::Element reused; // its strings keep their storage from one event to the next
    const xml::WriteOptions options{kWriteBytes, xml::BlobLengthAttribute::Len};
    const auto write = [&](Outgoing &next, const xml::PieceSink &sink) {
        const xml::Element *element = next.direct.get();
        try {
            if (!element) {
                if (!wire::elementFromEvent(next.event, reused, wire::kClientPolicy))
                    return;
                element = &reused;
            }
            logTraffic("->", m_peer, *element);
            xml::writeElement(*element, sink, options);
        } catch (const std::exception &error) {
            close(std::string("failed to write to it: ") + error.what(), OSTRAX_LOG_ERROR);
        }
        // The frame is the bus's; do not keep it alive until the next BLOB.
        for (xml::Item &item : reused.items)
            item.blob.reset();
    };
    // Every failed send has closed the connection, which ends the writer.
    const auto send = [&](std::string_view bytes) { return sendAll(bytes); };
    const auto report = [&](const wire::Drops &dropped) {
        core::logLine(OSTRAX_LOG_INFO, kComponent,
                      m_peer + ": " + std::to_string(dropped.of(wire::Traffic::Droppable))
                          + " BLOB updates dropped, the client fell behind");
    };
    m_writer.run(write, send, report);
    threadDone();
}

} // namespace ostrax::server
