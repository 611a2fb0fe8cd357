// Elements of a remote server's stream as bus snapshots, and requests back as elements.
#include "Conversion.h"

#include "Text.h"
#include "Values.h"
#include "WireSnapshot.h"

namespace ostrax::remote {

namespace {

// Peers write "YYYY-MM-DDTHH:MM:SS", some with a fraction or a zone letter; records
// hold the plain form. Anything unreadable is left empty and the bus stamps it now.
std::string normalTimestamp(const std::string &text)
{
    // An empty timestamp stays empty without being parsed.
    if (text.empty())
        return {};
    std::optional<std::time_t> time = xml::parseTimestamp(text);
    // A readable time is rewritten in the plain form, dropping any fraction or zone letter. A
    // parse failure also yields "".
    return time ? xml::formatTimestamp(*time) : std::string();
}

// The device is the caller's full local name, not element.device, because the remote name would
// clash on the bus.
void fillHeader(core::Snapshot &snapshot, const xml::Element &element, const std::string &device)
{
    snapshot.device = device;
    snapshot.name = element.name;
    snapshot.type = element.type;
    snapshot.timestamp = normalTimestamp(element.timestamp);
}

// Only the name is set; update items carry no label.
core::Item namedItem(const xml::Item &from)
{
    core::Item item;
    core::copyField(item.record.name, from.name);
    return item;
}

} // namespace

std::shared_ptr<core::Snapshot> definitionOf(const xml::Element &element, const std::string &device)
{
    auto snapshot = std::make_shared<core::Snapshot>();
    fillHeader(*snapshot, element, device);
    snapshot->group = element.group;
    // An empty label falls back to the property name.
    snapshot->label = element.label.empty() ? element.name : element.label;
    snapshot->state = element.state.value_or(OSTRAX_STATE_IDLE);
    snapshot->perm = element.type == OSTRAX_TYPE_LIGHT ? OSTRAX_PERM_RO : element.perm;
    // A rule only has meaning for switches; every other type gets OSTRAX_RULE_NONE.
    snapshot->rule = element.type == OSTRAX_TYPE_SWITCH ? element.rule : OSTRAX_RULE_NONE;
    snapshot->timeout = element.timeout.value_or(0);
    snapshot->items.reserve(element.items.size());
    for (const xml::Item &from : element.items)
        snapshot->items.push_back(drivers::busItemOf(from, element.type, true));
    return snapshot;
}

// Unlike drivers::updateOf, this copies BLOB bytes instead of sharing them. It fills partly sent
// limits from canonical, and it reports a failed allocation through problem instead of throwing.
std::shared_ptr<core::Snapshot> updateOf(const xml::Element &element, const std::string &device,
                                         const core::Snapshot *canonical, std::string *problem)
{
    auto snapshot = std::make_shared<core::Snapshot>();
    fillHeader(*snapshot, element, device);
    snapshot->hasState = element.state.has_value();
    snapshot->state = element.state.value_or(OSTRAX_STATE_IDLE);
    snapshot->hasTimeout = element.timeout.has_value();
    snapshot->timeout = element.timeout.value_or(0);
    snapshot->items.reserve(element.items.size());
    for (const xml::Item &from : element.items) {
        core::Item item = namedItem(from);
        ostrax_item &record = item.record;
        switch (element.type) {
        case OSTRAX_TYPE_TEXT:
            item.text = std::make_shared<const std::string>(from.text);
            break;
        case OSTRAX_TYPE_NUMBER: {
            record.number.value = from.number;
            record.number.target = from.number;
            // Any one limit marks limits as present, unlike the drivers side, which needs all
            // three.
            item.hasLimits = from.min || from.max || from.step;
            if (!item.hasLimits)
                break;
            // A peer may send one limit alone; the others keep their defined values.
            const core::Item *known = canonical ? canonical->findItem(item.name()) : nullptr;
            // For example, if the definition holds min 0, max 100 and step 1 and the update sends
            // max 50, the result is min 0, max 50, step 1. Without canonical, or without that item
            // in it, a missing limit becomes 0.
            record.number.min = from.min.value_or(known ? known->record.number.min : 0);
            record.number.max = from.max.value_or(known ? known->record.number.max : 0);
            record.number.step = from.step.value_or(known ? known->record.number.step : 0);
            break;
        }
        case OSTRAX_TYPE_SWITCH:
            record.sw.value = from.on;
            break;
        case OSTRAX_TYPE_LIGHT:
            record.light.value = from.light;
            break;
        case OSTRAX_TYPE_BLOB:
            // An item without bytes (a state change only) leaves the client's last
            // frame in place.
            if (!from.blob || from.blobLength == 0)
                break;
            // The bytes are copied into a bus buffer, so the item no longer depends on the
            // decoder's buffer.
            item.blob = core::Buffer::copy(from.blob.get(), from.blobLength);
            if (!item.blob) {
                if (problem)
                    *problem = "item " + from.name + ": no memory for a BLOB of "
                               + std::to_string(from.blobLength) + " bytes";
                // continue skips the push, so the item is left out of the update. If several items
                // fail, *problem keeps only the last message.
                continue;
            }
            core::copyField(record.blob.format, from.format);
            record.blob.size = from.blobLength;
            break;
        case OSTRAX_TYPE_NONE:
            break;
        }
        snapshot->items.push_back(std::move(item));
    }
    return snapshot;
}

// The element names the remote device. Items go through wireItemOf as non-definitions, so they
// carry values but no labels or limits.
xml::Element requestOf(const core::SnapshotPtr &request, const std::string &remoteDevice)
{
    xml::Element element;
    element.kind = xml::ElementKind::NewVector;
    element.type = request->type;
    element.device = remoteDevice;
    element.name = request->name;
    element.timestamp = request->timestamp;
    element.items.reserve(request->items.size());
    // Shares ownership with the request, which holds the buffers.
    const std::shared_ptr<const void> owner = request;
    for (const core::Item &from : request->items) {
        xml::Item item = drivers::wireItemOf(from, request->type, false, owner);
        if (request->type == OSTRAX_TYPE_BLOB) // named even when no bytes go with it
            item.format = core::fieldText(from.record.blob.format);
        element.items.push_back(std::move(item));
    }
    return element;
}

} // namespace ostrax::remote
