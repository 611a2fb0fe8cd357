// What the bus routes to clients: one define, update, delete or message, carrying an
// immutable snapshot. Events are cheap to copy (shared pointers and short strings).
#pragma once

#include "Snapshot.h"

#include <memory>
#include <string>

namespace ostrax::core {

enum class EventKind {
    Define,  // property: the full definition; BLOB items carry no value
    Update,  // property: the full new state; BLOB items carry a value only when this
             // update brought one (Item::blob non-NULL). Never write the others out.
    Delete,  // property: the deleted definition, or for a device-wide delete a
             // snapshot with an empty name and type OSTRAX_TYPE_NONE
    Message, // device and message only
    Attach,  // in-process clients only; sinks never see these two
    Detach,
};

struct Event
{
    EventKind kind = EventKind::Message;
    std::string device;   // full device name ("Mount @ rig" for mirrored devices)
    SnapshotPtr property; // NULL for Message, Attach and Detach
    std::string message;  // empty: none
    // The device record client callbacks receive: name, is_remote and version of the
    // device. Framework-made for every kind of device, so it stays valid for as long
    // as an event refers to it, even after the device itself went away.
    std::shared_ptr<ostrax_device> deviceRecord;
};

} // namespace ostrax::core
