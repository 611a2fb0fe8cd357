// DropPolicies.h: what each of the framework's INDI peers may cost us when it reads
// slower than we write, side by side. Each peer passes its own to its PeerWriter;
// they differ because the peers do: a client can be given up, a driver cannot (it is
// the device), and a remote server is reconnected anyway.
// Pure functions, any thread (called under the writer's lock).
#pragma once

#include "SendBudget.h"

#include <cstddef>
#include <cstdint>

namespace ostrax::wire {

// A client of the local server, counting the whole wire text of each item.
// - BLOB updates (Droppable) are dropped while more than kClientBlobBound bytes wait.
//   BLOB bytes waiting thus stay below the bound plus one frame.
// - The client is given up (Close) once more than kClientCloseBound bytes wait. A
//   frame counts at most kClientBlobBound towards this, so one large frame accepted
//   under the BLOB bound never by itself costs a healthy client its connection; a
//   client that stopped reading reaches the bound with the rest of the traffic,
//   which is never dropped.
constexpr uint64_t kClientBlobBound = 64ull << 20;
constexpr uint64_t kClientCloseBound = 256ull << 20;
Admission clientDropPolicy(const Waiting &waiting, const Cost &next);

// A driver's stdin, counting BLOB bytes only. Snooped traffic (Droppable) goes past
// kDriverSnoopBound bytes or kDriverMaxItems items, the frame itself included; change
// requests and our own elements (Request) past kDriverBound bytes or the same count,
// unless nothing else waits: a request alone always goes, whatever its size. A driver
// is never given up for not reading.
constexpr uint64_t kDriverSnoopBound = 64ull << 20;
constexpr uint64_t kDriverBound = 256ull << 20;
constexpr size_t kDriverMaxItems = 10000;
Admission driverDropPolicy(const Waiting &waiting, const Cost &next);

// A remote server we mirror. Change requests (Request) go past kRemoteServerBound
// bytes waiting, unless nothing else waits; its control elements (Kept) always go.
constexpr uint64_t kRemoteServerBound = 64ull << 20;
Admission remoteServerDropPolicy(const Waiting &waiting, const Cost &next);

} // namespace ostrax::wire
