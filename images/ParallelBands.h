// Splits row work of large images over a few short-lived threads. Plain std::thread on
// purpose: the callers often run on the shared pool already, and waiting there for more
// pool tasks could starve it.
#pragma once

#include <QtGlobal>

#include <functional>

namespace images {

// Threads worth using for `items` units of work: 1 for small images, else up to the
// machine's cores (at most 8).
int bandThreadCount(qint64 items);

// Calls work(first, end) for contiguous bands covering [0, count), on up to `threads`
// threads including the caller's, and returns when every band is done.
void parallelBands(qint64 count, int threads, const std::function<void(qint64, qint64)> &work);

} // namespace images
