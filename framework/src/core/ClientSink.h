// ClientSink: a client of the bus that is not in-process, plugged into the bus. A
// TCP connection of the local server is a sink; so is a subprocess driver, which
// snoops on other devices. A sink receives events as snapshots and never through the
// C callbacks; it sends change requests to devices with itself as the requester.
//
// How a sink uses the bus (Bus.h):
//   auto sink = Bus::instance().attachSink(connection, {"127.0.0.1:51234", true});
//   bus.subscribe(sink, device, name);  // each getProperties: interest + enumeration
//   bus.setBlobMode(sink, device, name, mode); // each enableBLOB
//   bus.change(sink, request);          // each newXVector the token check allowed
//   bus.detachSink(sink);               // on close
// subscribe() posts the cached definitions of matching devices at once, then asks
// matching in-process devices to enumerate (their answers arrive as more Define
// events, only to this sink, and only when they differ from what it was sent).
//
// DESIGN, threads: post() runs while the bus holds its lock, on the thread that
// published the event (a device executor, a driver's reader, a background queue of
// the application). It must never block the core: append to the connection's own
// queue (drop or close on backlog) and return. No I/O, no calls into Bus, no logging
// inside post(); the writer thread does those. Events reach post() in the bus's
// order: for one property a define always precedes its updates, and updates arrive
// in the order they were published.
#pragma once

#include "Event.h"

#include <ostrax/ostrax.h>

#include <string>

namespace ostrax::core {

class ClientSink
{
public:
    virtual ~ClientSink() = default;

    // One event this sink is to send. Already filtered by the sink's interest, its
    // BLOB modes (NEVER: no BLOB updates; ONLY: nothing of that device or property
    // but BLOB updates and deletes) and, with localDevicesOnly, by device kind.
    virtual void post(const Event &event) = 0;
};

struct SinkOptions
{
    std::string name;              // the requester's name seen by devices, e.g. "ip:port"
    bool localDevicesOnly = true;  // never route mirrored remote devices to or from it
    uint32_t version = OSTRAX_VERSION_INDI; // the version its ostrax_client record carries
};

} // namespace ostrax::core
