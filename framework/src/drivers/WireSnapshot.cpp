// Element <-> Snapshot conversion.
#include "WireSnapshot.h"

#include "Text.h"

namespace ostrax::drivers {

namespace {

// State and timeout are optional on the wire: the has-flags record whether the element carried
// them, and absent values fall back to OSTRAX_STATE_IDLE and 0 so the fields are never left unset.
void fillHeader(core::Snapshot &snapshot, const xml::Element &element)
{
    snapshot.device = element.device;
    snapshot.name = element.name;
    snapshot.group = element.group;
    snapshot.label = element.label;
    snapshot.timestamp = element.timestamp;
    snapshot.type = element.type;
    snapshot.perm = element.perm;
    snapshot.rule = element.rule;
    snapshot.hasState = element.state.has_value();
    snapshot.state = element.state.value_or(OSTRAX_STATE_IDLE);
    snapshot.hasTimeout = element.timeout.has_value();
    snapshot.timeout = element.timeout.value_or(0);
}

// The shared body of definitionOf, updateOf and requestOf: each wire item becomes a bus item
// through busItemOf in element order, and `definition` decides whether number limits are taken as
// they come. A BLOB share failure throws std::bad_alloc out of here, so no partial snapshot is
// returned.
std::shared_ptr<core::Snapshot> snapshotOf(const xml::Element &element, bool definition)
{
    auto snapshot = std::make_shared<core::Snapshot>();
    fillHeader(*snapshot, element);
    snapshot->items.reserve(element.items.size());
    for (const xml::Item &item : element.items)
        snapshot->items.push_back(busItemOf(item, element.type, definition));
    return snapshot;
}

} // namespace

std::shared_ptr<core::Snapshot> definitionOf(const xml::Element &element)
{
    auto snapshot = snapshotOf(element, true);
    // A definition is complete, so state and timeout count as given even when the element left
    // them out; they then hold the IDLE and 0 defaults set by fillHeader.
    snapshot->hasState = true;
    snapshot->hasTimeout = true;
    // Lights are made read-only whatever perm the element carried.
    if (snapshot->type == OSTRAX_TYPE_LIGHT)
        snapshot->perm = OSTRAX_PERM_RO;
    return snapshot;
}

std::shared_ptr<core::Snapshot> updateOf(const xml::Element &element)
{
    return snapshotOf(element, false);
}

// Built exactly like an update; only the caller's use of the result differs.
std::shared_ptr<core::Snapshot> requestOf(const xml::Element &element)
{
    return snapshotOf(element, false);
}

core::Item busItemOf(const xml::Item &from, ostrax_property_type type, bool definition)
{
    core::Item to;
    ostrax_item &record = to.record;
    core::copyField(record.name, from.name);
    // An empty label falls back to the name, so every bus item has a label.
    core::copyField(record.label, from.label.empty() ? from.name : from.label);
    switch (type) {
    case OSTRAX_TYPE_TEXT:
        to.text = std::make_shared<const std::string>(from.text);
        break;
    case OSTRAX_TYPE_NUMBER:
        core::copyField(record.number.format, from.format);
        record.number.value = from.number;
        record.number.target = from.number;
        // A definition always has limits, with absent ones read as 0. An update has them only when
        // min, max and step all came. For example, an update carrying max 10 alone gives hasLimits
        // false, while min 0, max 10 and step 0 are still written below.
        to.hasLimits = definition || (from.min && from.max && from.step);
        record.number.min = from.min.value_or(0);
        record.number.max = from.max.value_or(0);
        record.number.step = from.step.value_or(0);
        break;
    case OSTRAX_TYPE_SWITCH:
        record.sw.value = from.on;
        break;
    case OSTRAX_TYPE_LIGHT:
        record.light.value = from.light;
        break;
    case OSTRAX_TYPE_BLOB:
        core::copyField(record.blob.format, from.format);
        // Definitions never carry bytes. An update item with no decoded bytes keeps a null blob
        // and a size of 0.
        if (!definition && from.blob) {
            // The decoder's buffer becomes the bus's: a frame is not copied on its way in.
            to.blob = core::Buffer::share(from.blob, from.blob.get(), from.blobLength);
            // A null share result is turned into std::bad_alloc, which the header promises to
            // callers of updateOf and requestOf.
            if (!to.blob)
                throw std::bad_alloc();
            record.blob.size = from.blobLength;
        }
        break;
    case OSTRAX_TYPE_NONE:
        break;
    }
    return to;
}

// The reverse direction. blobOwner ties the bytes' lifetime to another object; remote::requestOf
// passes its request snapshot. When blobOwner is empty, the item's own buffer owns the bytes.
xml::Item wireItemOf(const core::Item &from, ostrax_property_type type, bool definition,
                     const std::shared_ptr<const void> &blobOwner)
{
    const ostrax_item &record = from.record;
    xml::Item item;
    item.name = std::string(core::fieldText(record.name));
    // Labels go out only with definitions; updates and requests carry names and values.
    if (definition)
        item.label = std::string(core::fieldText(record.label));
    switch (type) {
    case OSTRAX_TYPE_TEXT:
        // A text item with no string goes out with an empty text.
        if (from.text)
            item.text = *from.text;
        break;
    case OSTRAX_TYPE_NUMBER:
        item.number = record.number.value;
        if (definition) {
            item.format = std::string(core::fieldText(record.number.format));
            item.min = record.number.min;
            item.max = record.number.max;
            item.step = record.number.step;
        }
        break;
    case OSTRAX_TYPE_SWITCH:
        item.on = record.sw.value;
        break;
    case OSTRAX_TYPE_LIGHT:
        item.light = record.light.value;
        break;
    case OSTRAX_TYPE_BLOB:
        // A BLOB item without a buffer goes out with its name only, with no format and no length.
        if (from.blob) {
            item.format = std::string(core::fieldText(record.blob.format));
            // Shares the buffer: no copy of a frame per peer.
            if (blobOwner)
                item.blob = xml::BlobBytes(blobOwner, from.blob->data());
            else
                item.blob = xml::BlobBytes(from.blob, from.blob->data());
            item.blobLength = from.blob->size();
            item.blobSize = from.blob->size();
        }
        break;
    case OSTRAX_TYPE_NONE:
        break;
    }
    return item;
}

// The header depends on kind. DefVector gets the full definition header and SetVector gets state
// and timeout. Any other kind, such as NewVector, gets only type, device, name, message and
// timestamp. state and timeout are copied even when the snapshot's has-flags are false.
xml::Element elementOf(xml::ElementKind kind, const core::Snapshot &snapshot, const std::string &message)
{
    xml::Element element;
    element.kind = kind;
    element.type = snapshot.type;
    element.device = snapshot.device;
    element.name = snapshot.name;
    element.message = message;
    element.timestamp = snapshot.timestamp;
    if (kind == xml::ElementKind::DefVector) {
        element.label = snapshot.label;
        element.group = snapshot.group;
        element.perm = snapshot.perm;
        element.rule = snapshot.rule;
        element.state = snapshot.state;
        element.timeout = snapshot.timeout;
    } else if (kind == xml::ElementKind::SetVector) {
        element.state = snapshot.state;
        element.timeout = snapshot.timeout;
    }
    bool definition = kind == xml::ElementKind::DefVector;
    element.items.reserve(snapshot.items.size());
    for (const core::Item &from : snapshot.items) {
        // An update or request with several BLOB items therefore sends only those that carry bytes
        // in this snapshot.
        if (snapshot.type == OSTRAX_TYPE_BLOB && !definition && !from.blob)
            continue;
        element.items.push_back(wireItemOf(from, snapshot.type, definition));
    }
    return element;
}

// Define and Update dereference event.property, so those events must carry one. Delete allows a
// null property and sends an empty name, which INDI reads as the whole device.
bool elementOfEvent(const core::Event &event, xml::Element &element)
{
    switch (event.kind) {
    case core::EventKind::Define:
        element = elementOf(xml::ElementKind::DefVector, *event.property, event.message);
        return true;
    case core::EventKind::Update:
        element = elementOf(xml::ElementKind::SetVector, *event.property, event.message);
        return true;
    case core::EventKind::Delete:
        element = xml::Element();
        element.kind = xml::ElementKind::DelProperty;
        element.device = event.device;
        element.name = event.property ? event.property->name : std::string();
        element.message = event.message;
        // Delete and Message have no snapshot timestamp to copy, so they are stamped with the
        // current time.
        element.timestamp = core::timestampNow();
        return true;
    case core::EventKind::Message:
        element = xml::Element();
        element.kind = xml::ElementKind::Message;
        element.device = event.device;
        element.message = event.message;
        element.timestamp = core::timestampNow();
        return true;
    case core::EventKind::Attach:
    case core::EventKind::Detach:
        // Attach and Detach have no wire form: false tells the caller to send nothing, and the
        // element is left untouched.
        return false;
    }
    // Reached only for a kind value outside the enumerators.
    return false;
}

} // namespace ostrax::drivers
