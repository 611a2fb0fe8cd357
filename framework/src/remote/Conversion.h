// Between the codec's elements and the bus's snapshots, for a mirror of a remote
// server: definitions and updates coming in, change requests going out. Pure
// functions; the device names are the caller's (full names in, remote names out).
#pragma once

#include "Element.h"
#include "Snapshot.h"

#include <memory>
#include <string>

namespace ostrax::remote {

// A defXVector as the full definition of device. Numbers get target = value (INDI
// has no target); lights are read-only whatever the element says.
std::shared_ptr<core::Snapshot> definitionOf(const xml::Element &element, const std::string &device);

// A setXVector as a partial update of device: only the items it names; state and
// timeout only when it carried them. Number limits sent in part are completed from
// canonical (the current definition; may be NULL). BLOB bytes are copied into a
// bus buffer; when memory for one is short the item is left out and *problem says so.
std::shared_ptr<core::Snapshot> updateOf(const xml::Element &element, const std::string &device,
                                         const core::Snapshot *canonical, std::string *problem);

// A change request from the bus as a newXVector for the remote device. BLOB items
// point into the request's buffers and keep the request alive while they are used.
xml::Element requestOf(const core::SnapshotPtr &request, const std::string &remoteDevice);

} // namespace ostrax::remote
