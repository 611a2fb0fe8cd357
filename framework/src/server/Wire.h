// The bus's events and requests as INDI XML elements: what a connection writes for
// each event it is sent, and the change request a client's newXVector becomes.
// Plain conversions with no state, usable on any thread.
#pragma once

#include "Element.h"
#include "Event.h"
#include "Snapshot.h"

#include <memory>
#include <optional>

namespace ostrax::server {

// The element written for an event: a definition (defXVector), an update
// (setXVector, BLOB items only where the update carries a value), a delete
// (delProperty, without a name when device-wide) or a message. BLOB bytes are
// shared with the event's snapshot, not copied, so keep the event alive while the
// element is written. Nothing for Attach and Detach, which never reach the wire.
std::optional<xml::Element> elementOf(const core::Event &event);
// The same into an element the caller keeps from one event to the next, so that its
// strings keep their storage (a connection's writer). False: nothing to write.
bool fillElement(const core::Event &event, xml::Element &element);

// The request a newXVector asks for: device, property, type and the items named,
// with their values. NULL when memory for a BLOB value is short.
std::shared_ptr<core::Snapshot> requestOf(const xml::Element &newVector);

// Wire bytes an event is expected to take; close enough to bound a queue by.
uint64_t estimatedBytes(const core::Event &event);

// Whether the event is an update carrying BLOB bytes: the only kind a connection
// may drop when its client falls behind.
bool carriesBlob(const core::Event &event);

} // namespace ostrax::server
