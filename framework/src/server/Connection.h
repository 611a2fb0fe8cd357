// One INDI client of the local server: a TCP connection plugged into the bus as a
// ClientSink. It reads the client's elements, subscribes it, sets its BLOB modes and
// routes its change requests (after the token check), and writes the bus's events to
// it in the bus's order.
//
// DESIGN, threads: two framework threads per connection, started once the client has
// sent its first byte (until then the server thread watches it alone).
// - The reader parses the socket with the codec and calls the bus (subscribe,
//   setBlobMode, change). It never holds the connection's lock while it does.
// - The writer drains the connection's queue and writes each element with blocking
//   sends, so a slow client holds up only its own writer.
// - post() runs on whatever thread publishes, under the bus lock: it only hands the
//   event to the PeerWriter, which counts it against the client's drop policy and
//   wakes the writer. When the policy says close, it shuts the socket down, a
//   non-blocking call that wakes both threads; it never logs or calls the bus.
// - close() may come from any thread (the server stopping, post(), the reader). The
//   socket is shut down at once and closed by whichever thread ends last, which then
//   reports the end to the server. Nothing ever waits for a connection's threads
//   except the server that waits for that report.
// - A close stops the reader at once, but for one that comes from the writer finding
//   the client gone (a reset: INDI's command-line clients send their request and exit
//   with our output unread, and the writer may meet the reset before the reader has
//   handled the request). The request arrived whole, so the reader handles what is
//   in the socket up to its end; the shutdown makes that end come, and a client that
//   is gone sends nothing more.
#pragma once

#include "ClientSink.h"
#include "Element.h"
#include "Event.h"
#include "PeerWriter.h"

#include <ostrax/ostrax.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace ostrax::core {
class Sink;
}

namespace ostrax::server {

class Connection final : public core::ClientSink, public std::enable_shared_from_this<Connection>
{
public:
    // Called once, on the connection's last thread, after its socket was closed.
    using FinishedHandler = std::function<void(const std::shared_ptr<Connection> &)>;

    // Takes ownership of an accepted socket and starts the two threads. NULL when
    // they cannot be started; the socket is closed then and the handler never runs.
    static std::shared_ptr<Connection> start(int fd, std::string peer, FinishedHandler finished);

    ~Connection() override;
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    // "127.0.0.1:51234": how the log and the devices name this client.
    const std::string &peer() const { return m_peer; }

    // Any thread, never blocks. The first reason given is the one logged, at
    // severity: OSTRAX_LOG_INFO for ordinary ends, OSTRAX_LOG_ERROR for clients
    // dropped for what they did (bad input, not reading), which also get a reset
    // instead of an orderly close.
    void close(const std::string &reason, ostrax_log_level severity = OSTRAX_LOG_INFO);

    // ClientSink: bus lock held.
    void post(const core::Event &event) override;

private:
    struct Outgoing
    {
        core::Event event;                     // from the bus
        std::shared_ptr<xml::Element> direct;  // or an answer of our own
    };

    Connection(int fd, std::string peer, FinishedHandler finished);

    void readLoop();
    void readElements(std::string &reason, ostrax_log_level &severity);
    void handle(const xml::Element &element);
    void requestChange(const xml::Element &element);
    void answer(xml::Element element);
    void writeLoop();
    bool sendAll(std::string_view bytes);
    void closeLocked(const std::string &reason, ostrax_log_level severity);
    // The writer's close for a client that is gone: the reader still handles what
    // the client sent before it went.
    void clientGone(const std::string &reason);
    // Reader thread: true once a close means its input is no longer handled.
    bool stopsReading() const;
    void threadDone();

    const std::string m_peer;
    const FinishedHandler m_finished;
    // Set before the threads start; dropped by the reader once detached.
    std::shared_ptr<core::Sink> m_sink;
    std::atomic<int> m_threadsLeft{2};
    std::atomic<bool> m_closing{false};
    std::atomic<bool> m_readToEnd{false}; // set only with the close, by clientGone
    uint64_t m_presentedToken = 0;      // reader thread only
    int m_wrongTokens = 0;              // reader thread only

    std::mutex m_mutex;
    // Guarded by m_mutex.
    int m_fd;                           // -1 once closed
    std::condition_variable m_closed;   // the reader's wait after a wrong token
    std::string m_reason;
    ostrax_log_level m_severity = OSTRAX_LOG_INFO;

    // Its own lock, taken inside m_mutex (closeLocked) and alone (post).
    wire::PeerWriter<Outgoing> m_writer;
};

} // namespace ostrax::server
