// A synchronous read of a whole http or https resource, for BLOBs that a device
// publishes by URL. The transfer runs on one thread of its own ("url") with its own
// event loop, so the caller only waits: a caller on the main thread blocks the user
// interface but runs no nested event loop.
#pragma once

#include <QByteArray>
#include <QUrl>

#include <chrono>
#include <optional>

namespace urlfetch {

// Outer limits of one fetch: a BLOB is at most as large as the bus accepts one.
inline constexpr std::chrono::seconds kTimeout{60};
inline constexpr qint64 kMaxBytes = qint64(512) << 20;

// Any thread but the "url" thread. The bytes of the resource, or none when the URL is
// not http or https, the transfer fails, the server answers with an error status, the
// body grows beyond maxBytes, or the transfer takes longer than timeout. Redirects
// are followed, but never from https to http.
std::optional<QByteArray> fetch(const QUrl &url, std::chrono::milliseconds timeout = kTimeout,
                                qint64 maxBytes = kMaxBytes);

} // namespace urlfetch
