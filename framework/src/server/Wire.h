// What an event costs a connection on the wire: the figures its send queue is bounded
// by and the one kind of event it may drop. The element itself comes from the wire
// conversion (Conversion.h). Plain functions with no state, usable on any thread.
#pragma once

#include "Event.h"

#include <cstdint>

namespace ostrax::server {

// Wire bytes an event is expected to take; close enough to bound a queue by.
uint64_t estimatedBytes(const core::Event &event);

// Whether the event is an update carrying BLOB bytes: the only kind a connection
// may drop when its client falls behind.
bool carriesBlob(const core::Event &event);

} // namespace ostrax::server
