// Throttling of refused changes and wrong tokens, shared by every connection of the
// local server. A client guessing the master token could otherwise try tens of
// thousands of values a second on one connection, and each refusal was an info line
// nobody saw. Here every peer address (the port left out, so reconnecting does not
// reset it) keeps a count over the last minute:
// - a refusal is logged at most once per address and minute, always shown, with the
//   number refused since the last line;
// - a wrong token costs a delay that grows with the address's recent failures, so
//   parallel connections from one host are slowed too;
// - a connection that presented wrong tokens kMaxFailures times is closed.
//
// Any thread: the connections' readers call it; one small lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace ostrax::server {

class AuthGuard
{
public:
    static constexpr int kMaxFailures = 3;
    static constexpr std::chrono::milliseconds kFailureDelayStep{250};
    static constexpr std::chrono::milliseconds kMaxFailureDelay{2000};
    static constexpr std::chrono::seconds kWindow{60};

    static AuthGuard &instance();

    // A change from peer ("host:port") refused. wrongToken: the connection presented
    // a token that does not grant it. what names the change for the log line. Returns
    // how long the connection waits before it reads on (zero without a wrong token).
    std::chrono::milliseconds refused(const std::string &peer, const std::string &what, bool wrongToken);

    // Tests: forget every address.
    void reset();

    // "[::1]:5000" → "[::1]", "127.0.0.1:5000" → "127.0.0.1".
    static std::string addressOf(const std::string &peer);

private:
    struct Record
    {
        std::chrono::steady_clock::time_point windowStart;
        std::chrono::steady_clock::time_point lastLogged;
        bool logged = false;
        uint64_t refusedSinceLog = 0;
        int failuresInWindow = 0;
    };

    std::mutex m_mutex;
    std::unordered_map<std::string, Record> m_records; // guarded by m_mutex
};

} // namespace ostrax::server
