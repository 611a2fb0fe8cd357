// DeviceSource: a publisher of devices that are not in-process, plugged into the bus.
// A subprocess driver (its stdout parsed into snapshots) and a mirror of a remote
// server are sources. The bus keeps their properties' canonical state, routes their
// events to clients, and hands them the change requests and BLOB modes that clients
// send to their devices.
//
// How a source uses the bus (all Bus calls are thread-safe and never block on
// clients; call them from the source's own reader thread):
//   1. Bus::instance().addDevice(source, "CCD Simulator", DeviceKind::Subprocess,
//      false, OSTRAX_VERSION_INDI) for each device the first time it is seen (a
//      remote mirror passes the full "CCD Simulator @ rig" name and isRemote true).
//      The bus makes the ostrax_device record clients see: the name, is_remote and
//      the version given (0x107 for INDI XML peers, so the application treats the
//      device as "legacy").
//   2. define(), update(), remove(), message() as elements arrive (see Bus.h). An
//      update may be partial: only the items it names change (INDI setXVector).
//   3. removeDevice() when the device goes away (driver exit, connection lost): the
//      bus sends the device-wide delete to every client.
//
// DESIGN, threads: the bus calls the two methods below while it holds its lock, on
// whichever thread made the request (a background queue of the application, a
// connection reader, a device executor). An implementation must only queue the work
// for its own writer thread and return: no blocking, no I/O, no calls into Bus, and
// no logging (the log handler must never run under a framework lock; log from your
// own thread instead). The order of calls for one device is the order of the
// requests.
#pragma once

#include "Snapshot.h"

#include <ostrax/ostrax.h>

#include <string>

namespace ostrax::core {

class DeviceSource
{
public:
    virtual ~DeviceSource() = default;

    // A client asks one of this source's devices for a change: write it out as a
    // newXVector (a remote mirror strips its " @ server" suffix first). request
    // holds the full device name, the property name, its type, and only the items
    // asked for, with their values (text in Item::text, numbers in
    // record.number.value, switches in record.sw.value, BLOBs in Item::blob with
    // record.blob.format). Header fields the bus knows from the definition (group,
    // label, perm, rule) are filled in. requester is the asking client's record
    // (is_remote true for a TCP connection); valid during the call only.
    virtual void changeRequested(const SnapshotPtr &request, const ostrax_client &requester) = 0;

    // The union of all clients' BLOB modes for (device, name) changed; name is empty
    // for the device as a whole. wanted is OSTRAX_BLOB_ALSO when any client wants
    // values and OSTRAX_BLOB_NEVER otherwise. The device-wide call comes first. The
    // initial state of every key is NEVER and is not announced.
    virtual void blobModeChanged(const std::string &device, const std::string &name,
                                 ostrax_blob_mode wanted) = 0;
};

} // namespace ostrax::core
