// The one conversion between the codec's elements (xml::Element) and the bus's
// snapshots and events, in both directions, for every INDI peer the framework talks
// to: clients of the local server, subprocess drivers and mirrored remote servers.
// What differs between those peers is not hidden in the functions but stated in a
// Policy the caller passes; the three policies below are the ones in use.
// Values only: no I/O, no bus calls, no state, so any thread may call these.
#pragma once

#include "Element.h"
#include "Event.h"
#include "Snapshot.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace ostrax::wire {

// Header fields of incoming definitions, updates and requests.
enum class IncomingHeader : uint8_t {
    AsSent,     // timestamp and label as the element has them
    // The timestamp read and written again as "YYYY-MM-DDTHH:MM:SS" (empty when
    // unreadable, so the bus stamps it) because peers add fractions and zone letters
    // our records do not hold; a definition's empty label becomes its name.
    Normalised,
};

// What an incoming update or request takes beyond the item values (and the state).
enum class IncomingExtras : uint8_t {
    // Only values: a client asks for values, and limits, formats or a timeout it
    // sends are not its to set.
    ValuesOnly,
    // The timeout when sent; number limits (and the format beside them) count only
    // when all three came, otherwise the defined ones stay.
    LimitsWhenAllThree,
    // The timeout when sent; any limit sent counts, and those left out are completed
    // from the current definition, since a peer may send one limit alone.
    LimitsCompletedFromDefinition,
};

// What becomes of the BLOB bytes an incoming element carries.
enum class IncomingBlobs : uint8_t {
    // The bus buffer shares the decoder's allocation, so a frame is not copied on its
    // way in. An item without bytes carries none. No memory even for the sharing
    // wrapper: std::bad_alloc.
    Shared,
    // Copied into a buffer of the bus's own. An item without bytes carries none (a
    // state change keeps the frame a client has). An item whose copy finds no memory
    // is left out, and the rest of the update stands.
    CopiedLeavingOutShort,
    // Copied into a buffer of the bus's own; an item sent without bytes asks for an
    // empty value. A copy that finds no memory fails the whole request.
    CopiedWholeOrNothing,
};

// Who is at the other end decides these. Each caller passes one explicitly.
struct Policy
{
    // ---- elements coming in (definitions, updates, requests) ----
    IncomingHeader header;
    IncomingExtras extras;
    IncomingBlobs blobs;
    // ---- elements going out (events, requests) ----
    // setNumberVector carries min, max and step with every value: a device may
    // change its limits with a value, and a client mirroring us must learn of it.
    bool limitsInUpdates;
    // A definition whose label is empty is written with its name as the label.
    bool emptyLabelAsName;
    // A delProperty is stamped with the deleted property's timestamp when it has
    // one, instead of now.
    bool deleteKeepsTimestamp;
    // A newBLOBVector names the BLOB items that bring no bytes (with their format),
    // instead of leaving them out.
    bool requestsNameEmptyBlobs;
};

// A TCP client of the local server: its newXVectors come in as requests, the bus's
// events go out to it.
inline constexpr Policy kClientPolicy{
    .header = IncomingHeader::AsSent,
    .extras = IncomingExtras::ValuesOnly,
    .blobs = IncomingBlobs::CopiedWholeOrNothing,
    .limitsInUpdates = true,
    .emptyLabelAsName = true,
    .deleteKeepsTimestamp = true,
    .requestsNameEmptyBlobs = false, // a client is never sent requests
};

// A driver running as a subprocess: its definitions, updates and requests come in;
// the events it snoops on and the requests for its devices go out. Its frames are
// the relay's bulk, hence shared rather than copied.
inline constexpr Policy kDriverPolicy{
    .header = IncomingHeader::AsSent,
    .extras = IncomingExtras::LimitsWhenAllThree,
    .blobs = IncomingBlobs::Shared,
    .limitsInUpdates = false,
    .emptyLabelAsName = false,
    .deleteKeepsTimestamp = false,
    .requestsNameEmptyBlobs = false,
};

// A remote server mirrored onto the local bus: its definitions and updates come in;
// the bus's requests for its devices go out.
inline constexpr Policy kRemoteServerPolicy{
    .header = IncomingHeader::Normalised,
    .extras = IncomingExtras::LimitsCompletedFromDefinition,
    .blobs = IncomingBlobs::CopiedLeavingOutShort,
    .limitsInUpdates = false, // a remote server is never sent events
    .emptyLabelAsName = false,
    .deleteKeepsTimestamp = false,
    .requestsNameEmptyBlobs = true,
};

// ---- element -> bus ----

// A defXVector as the full definition of `device` (the peer's name, or the full name
// a mirror gives it). INDI has no separate target, so a number's target is its value;
// lights are read-only whatever the element says; state and timeout are always set.
std::shared_ptr<core::Snapshot> definitionFromElement(const xml::Element &element, const std::string &device,
                                                      const Policy &policy);

// A setXVector as a partial update of `device`: only the items it names, state and
// timeout only when it carried them, limits as policy.extras says (`definition` is
// the current one, or NULL). An item left out for want of memory is described in
// *problem (may be NULL).
std::shared_ptr<core::Snapshot> updateFromElement(const xml::Element &element, const std::string &device,
                                                  const core::Snapshot *definition, const Policy &policy,
                                                  std::string *problem);

// A newXVector as the bus's change request for the device it names (the same shape
// as an update). NULL when policy.blobs fails the whole request for want of memory.
std::shared_ptr<core::Snapshot> requestFromElement(const xml::Element &element, const Policy &policy);

// ---- bus -> element ----

// The element a peer subscribed to the bus gets for an event: DefVector, SetVector
// (BLOB items only where the update brings bytes: naming the others would tell the
// peer those BLOBs are now empty), DelProperty (no name when device-wide) or
// Message. false for Attach and Detach, which never reach the wire. Fills an element
// the caller keeps from one event to the next, so its strings keep their storage.
// BLOB bytes are shared with the event's snapshot: keep the event alive while the
// element is written.
bool elementFromEvent(const core::Event &event, xml::Element &element, const Policy &policy);

// A change request from the bus as a newXVector for `device` (the name the peer
// knows it by). No limits, no labels. BLOB bytes are shared with the request's
// buffers, which the element keeps alive.
xml::Element elementFromRequest(const core::Snapshot &request, const std::string &device, const Policy &policy);

// A property record of the C interface as an element of `kind` (DefVector, SetVector
// or NewVector): number limits in definitions only. Texts are copied; BLOB values are
// NOT: each item's `blob` points at the record's buffer without owning it, so write
// the element before that buffer can change or be freed.
xml::Element elementFromRecord(xml::ElementKind kind, const ostrax_property &record);

} // namespace ostrax::wire
