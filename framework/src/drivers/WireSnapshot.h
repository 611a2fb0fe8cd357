// Wire elements (xml::Element) to bus snapshots (core::Snapshot) and back. Anything
// that hosts or mirrors INDI XML peers needs both directions: a driver's definitions
// and updates become snapshots for the bus, and the bus's events and requests become
// elements for the peer. Values only; no I/O, no bus calls.
#pragma once

#include "Element.h"
#include "Event.h"
#include "Snapshot.h"

#include <memory>

namespace ostrax::drivers {

// One wire item as a bus item of the given type. A `definition` takes limits and
// formats as they are, an update only what was sent. An update's BLOB value shares
// the decoder's buffer (throws std::bad_alloc when that fails); a definition has none.
core::Item busItemOf(const xml::Item &from, ostrax_property_type type, bool definition);

// One bus item as a wire item of the given type. A definition carries the label and a
// number's format and limits, other kinds the values only. BLOB bytes are shared, not
// copied: `blobOwner` keeps them alive, the item's own buffer when it is empty.
xml::Item wireItemOf(const core::Item &from, ostrax_property_type type, bool definition,
                     const std::shared_ptr<const void> &blobOwner = {});

// A defXVector as the full definition the bus keeps. INDI sources have no separate
// target, so a number's target is its value.
std::shared_ptr<core::Snapshot> definitionOf(const xml::Element &element);

// A setXVector as a partial update: only the items named, state and timeout only
// when given, number limits only when all three were given. BLOB values share the
// element's decoded bytes (throws std::bad_alloc when that fails).
std::shared_ptr<core::Snapshot> updateOf(const xml::Element &element);

// A newXVector as the bus's change request (the same shape as an update).
std::shared_ptr<core::Snapshot> requestOf(const xml::Element &element);

// A snapshot as a DefVector, SetVector or NewVector element. Updates and requests
// leave out BLOB items that carry no value in this snapshot. BLOB bytes are shared
// with the snapshot, not copied: keep the snapshot alive while the element is used.
xml::Element elementOf(xml::ElementKind kind, const core::Snapshot &snapshot, const std::string &message = {});

// A bus event as the element a peer subscribed to it should get: DefVector,
// SetVector, DelProperty or Message. false for Attach and Detach.
bool elementOfEvent(const core::Event &event, xml::Element &element);

} // namespace ostrax::drivers
