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
