// Throttling of refused changes and wrong tokens (see AuthGuard.h).
#include "AuthGuard.h"

#include "Locking.h"
#include "Log.h"

#include <algorithm>

namespace ostrax::server {

namespace {

constexpr std::string_view kComponent = "Server";
// Addresses are forgotten a window after their last refusal; the map never holds
// more than this many, so a flood of spoofed-looking peers cannot grow it.
constexpr size_t kMaxRecords = 4096;

} // namespace

AuthGuard &AuthGuard::instance()
{
    static AuthGuard guard;
    return guard;
}

std::string AuthGuard::addressOf(const std::string &peer)
{
    size_t colon = peer.rfind(':');
    if (colon == std::string::npos || colon == 0)
        return peer;
    if (peer.front() == '[') {
        size_t close = peer.find(']');
        return close == std::string::npos ? peer : peer.substr(0, close + 1);
    }
    return peer.substr(0, colon);
}

std::chrono::milliseconds AuthGuard::refused(const std::string &peer, const std::string &what, bool wrongToken)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point now = Clock::now();
    const std::string address = addressOf(peer);
    std::string line;
    std::chrono::milliseconds delay{0};
    {
        core::Guard guard(m_mutex);
        if (m_records.size() >= kMaxRecords && !m_records.count(address)) {
            std::erase_if(m_records, [&](const auto &entry) { return now - entry.second.windowStart > kWindow; });
            if (m_records.size() >= kMaxRecords)
                m_records.clear();
        }
        Record &record = m_records[address];
        if (record.failuresInWindow == 0 || now - record.windowStart > kWindow) {
            record.windowStart = now;
            record.failuresInWindow = 0;
        }
        ++record.refusedSinceLog;
        if (wrongToken) {
            ++record.failuresInWindow;
            delay = std::min(kMaxFailureDelay, kFailureDelayStep * record.failuresInWindow);
        }
        if (!record.logged || now - record.lastLogged >= kWindow) {
            line = peer + ": change of " + what + " refused: "
                   + (wrongToken ? "the token presented is wrong" : "the connection has not presented the token");
            if (record.refusedSinceLog > 1)
                line += " (" + std::to_string(record.refusedSinceLog) + " changes refused from " + address
                        + " since the last line)";
            record.logged = true;
            record.lastLogged = now;
            record.refusedSinceLog = 0;
        }
    }
    // The framework has no level between error and info: refusals must be seen
    // whatever the log level, and the once-a-minute bound keeps them few.
    if (!line.empty())
        core::logLine(OSTRAX_LOG_ERROR, kComponent, line);
    return delay;
}

void AuthGuard::reset()
{
    core::Guard guard(m_mutex);
    m_records.clear();
}

} // namespace ostrax::server
