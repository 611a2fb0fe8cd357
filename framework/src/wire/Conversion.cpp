// Elements to snapshots and events to elements, for every INDI peer alike; the
// differences between peers come in through the Policy.
#include "Conversion.h"

#include "Text.h"
#include "Values.h"

#include <algorithm>
#include <new>
#include <optional>

namespace ostrax::wire {

namespace {

// ---- element -> bus ------------------------------------------------------------

std::string incomingTimestamp(const std::string &text, const Policy &policy)
{
    // An empty timestamp passes through under either header policy. Under Normalised the text is
    // parsed and formatted again, and text that does not parse becomes an empty string rather than
    // the original.
    if (policy.header == IncomingHeader::AsSent || text.empty())
        return text;
    std::optional<std::time_t> time = xml::parseTimestamp(text);
    return time ? xml::formatTimestamp(*time) : std::string();
}

// The header shared by definitions, updates and requests. Label and timestamp are taken here as
// the policy says, and definitionFromElement overrides parts of it afterwards.
void fillHeader(core::Snapshot &snapshot, const xml::Element &element, const std::string &device,
                const Policy &policy)
{
    snapshot.device = device;
    snapshot.name = element.name;
    snapshot.group = element.group;
    snapshot.label = element.label;
    snapshot.timestamp = incomingTimestamp(element.timestamp, policy);
    snapshot.type = element.type;
    snapshot.perm = element.perm;
    snapshot.rule = element.rule;
    // hasState tells a state the element left out from one it sent. In both cases the state field
    // holds idle, so readers must check the flag.
    snapshot.hasState = element.state.has_value();
    snapshot.state = element.state.value_or(OSTRAX_STATE_IDLE);
    // Under ValuesOnly a timeout the peer sent is dropped entirely. For example, timeout="60" from
    // a client gives hasTimeout false and timeout 0.
    const bool timeoutRead = policy.extras != IncomingExtras::ValuesOnly;
    snapshot.hasTimeout = timeoutRead && element.timeout.has_value();
    snapshot.timeout = timeoutRead ? element.timeout.value_or(0) : 0;
}

// One item of a definition. The label falls back to the name, a number's target starts equal to
// its value, and any limit the element omits becomes 0.
core::Item definedItem(const xml::Item &from, ostrax_property_type type)
{
    core::Item to;
    ostrax_item &record = to.record;
    core::copyField(record.name, from.name);
    core::copyField(record.label, from.label.empty() ? from.name : from.label);
    switch (type) {
    case OSTRAX_TYPE_TEXT:
        to.text = std::make_shared<const std::string>(from.text);
        break;
    case OSTRAX_TYPE_NUMBER:
        core::copyField(record.number.format, from.format);
        record.number.value = from.number;
        record.number.target = from.number;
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
        core::copyField(record.blob.format, from.format); // a definition carries no bytes
        break;
    case OSTRAX_TYPE_NONE:
        break;
    }
    return to;
}

// Reads number limits for an update or request; the value and target are already set by the
// caller. Each policy decides both the limits and the hasLimits flag.
void readLimits(ostrax_item &record, core::Item &to, const xml::Item &from, const core::Snapshot *definition,
                IncomingExtras extras)
{
    switch (extras) {
    case IncomingExtras::ValuesOnly:
        to.hasLimits = false;
        break;
    // The format and all three limits are written even when some are missing, and absent ones
    // become 0. Only hasLimits says whether they count. With min and max sent but no step,
    // hasLimits is false and step is 0.
    case IncomingExtras::LimitsWhenAllThree:
        core::copyField(record.number.format, from.format);
        to.hasLimits = from.min && from.max && from.step;
        record.number.min = from.min.value_or(0);
        record.number.max = from.max.value_or(0);
        record.number.step = from.step.value_or(0);
        break;
    // Nothing is written when no limit came. Otherwise missing limits come from the definition's
    // item of the same name, or 0 without one. Example: max=10 sent alone against a definition of
    // 0/5/1 gives 0/10/1. The format is not read under this policy.
    case IncomingExtras::LimitsCompletedFromDefinition: {
        to.hasLimits = from.min || from.max || from.step;
        if (!to.hasLimits)
            break;
        const core::Item *known = definition ? definition->findItem(to.name()) : nullptr;
        record.number.min = from.min.value_or(known ? known->record.number.min : 0);
        record.number.max = from.max.value_or(known ? known->record.number.max : 0);
        record.number.step = from.step.value_or(known ? known->record.number.step : 0);
        break;
    }
    }
}

// Taken keeps the item, ItemLeftOut drops only this item, and ElementFailed drops the whole
// element.
enum class BlobOutcome { Taken, ItemLeftOut, ElementFailed };

// The format is copied before the bytes under Shared and CopiedWholeOrNothing. Under
// CopiedLeavingOutShort it is copied only once the bytes are in, so an item without bytes keeps
// neither.
BlobOutcome readBlob(core::Item &to, const xml::Item &from, IncomingBlobs blobs, std::string *problem)
{
    ostrax_item &record = to.record;
    switch (blobs) {
    // Shared has no outcome for a failed wrapper: it throws instead of returning ElementFailed.
    case IncomingBlobs::Shared:
        core::copyField(record.blob.format, from.format);
        if (from.blob) {
            to.blob = core::Buffer::share(from.blob, from.blob.get(), from.blobLength);
            if (!to.blob)
                throw std::bad_alloc();
            record.blob.size = from.blobLength;
        }
        return BlobOutcome::Taken;
    case IncomingBlobs::CopiedLeavingOutShort:
        // A null pointer or zero length keeps the item with no buffer and size unset.
        if (!from.blob || from.blobLength == 0)
            return BlobOutcome::Taken;
        to.blob = core::Buffer::copy(from.blob.get(), from.blobLength);
        if (!to.blob) {
            if (problem)
                *problem = "item " + from.name + ": no memory for a BLOB of " + std::to_string(from.blobLength)
                           + " bytes";
            return BlobOutcome::ItemLeftOut;
        }
        core::copyField(record.blob.format, from.format);
        record.blob.size = from.blobLength;
        return BlobOutcome::Taken;
    // A zero length produces an empty buffer, which is how an empty value is requested. A null
    // pointer with a non-zero length keeps the item without bytes.
    case IncomingBlobs::CopiedWholeOrNothing:
        core::copyField(record.blob.format, from.format);
        if (from.blob || from.blobLength == 0) {
            to.blob = core::Buffer::copy(from.blob.get(), from.blobLength);
            if (!to.blob)
                return BlobOutcome::ElementFailed;
            record.blob.size = from.blobLength;
        }
        return BlobOutcome::Taken;
    }
    // Reached only by a value outside the enumeration.
    return BlobOutcome::Taken;
}

// Updates and requests alike: only the items named, with the values they bring.
std::shared_ptr<core::Snapshot> partialFromElement(const xml::Element &element, const std::string &device,
                                                   const core::Snapshot *definition, const Policy &policy,
                                                   std::string *problem)
{
    // The continue for ItemLeftOut applies to the item loop, so that item never reaches the
    // push_back below. Each left-out item overwrites *problem, so with two failures only the last
    // is described. Returning null discards the items already built.
    auto snapshot = std::make_shared<core::Snapshot>();
    fillHeader(*snapshot, element, device, policy);
    snapshot->items.reserve(element.items.size());
    for (const xml::Item &from : element.items) {
        core::Item to;
        ostrax_item &record = to.record;
        core::copyField(record.name, from.name);
        core::copyField(record.label, from.label.empty() ? from.name : from.label);
        // Unlike definedItem, a number's format is read only through readLimits, and only under
        // LimitsWhenAllThree.
        switch (element.type) {
        case OSTRAX_TYPE_TEXT:
            to.text = std::make_shared<const std::string>(from.text);
            break;
        case OSTRAX_TYPE_NUMBER:
            record.number.value = from.number;
            record.number.target = from.number;
            readLimits(record, to, from, definition, policy.extras);
            break;
        case OSTRAX_TYPE_SWITCH:
            record.sw.value = from.on;
            break;
        case OSTRAX_TYPE_LIGHT:
            record.light.value = from.light;
            break;
        case OSTRAX_TYPE_BLOB:
            switch (readBlob(to, from, policy.blobs, problem)) {
            case BlobOutcome::Taken:
                break;
            case BlobOutcome::ItemLeftOut:
                continue;
            case BlobOutcome::ElementFailed:
                return nullptr;
            }
            break;
        case OSTRAX_TYPE_NONE:
            break;
        }
        snapshot->items.push_back(std::move(to));
    }
    return snapshot;
}

// ---- bus -> element ------------------------------------------------------------

// One item's value into a wire item the caller may reuse. Limits and BLOB bytes only
// when asked.
void fillWireItem(xml::Item &out, const core::Item &item, ostrax_property_type type, bool withLimits,
                  bool withBytes)
{
    // Every optional field is reset because out is reused from an earlier item or event. Without
    // this, a number could carry the limits, or a BLOB the bytes, of whatever item last used this
    // slot. The number, on and light fields are only overwritten for their own type.
    const ostrax_item &record = item.record;
    out.name.assign(item.name());
    out.label.assign(core::fieldText(record.label));
    out.format.clear();
    out.text.clear();
    out.min.reset();
    out.max.reset();
    out.step.reset();
    out.blob.reset();
    out.blobLength = 0;
    out.blobSize = 0;
    switch (type) {
    case OSTRAX_TYPE_TEXT:
        if (item.text)
            out.text.assign(*item.text);
        break;
    case OSTRAX_TYPE_NUMBER:
        out.format.assign(core::fieldText(record.number.format));
        out.number = record.number.value;
        if (withLimits) {
            out.min = record.number.min;
            out.max = record.number.max;
            out.step = record.number.step;
        }
        break;
    case OSTRAX_TYPE_SWITCH:
        out.on = record.sw.value;
        break;
    case OSTRAX_TYPE_LIGHT:
        out.light = record.light.value;
        break;
    case OSTRAX_TYPE_BLOB:
        out.format.assign(core::fieldText(record.blob.format));
        if (withBytes && item.blob) {
            // Shares ownership of the bus's buffer: a frame is not copied per peer.
            out.blob = xml::BlobBytes(item.blob, item.blob->data());
            out.blobLength = item.blob->size();
        }
        break;
    case OSTRAX_TYPE_NONE:
        break;
    }
}

// Wire items are reused by index. Slots are added only when the property has more items than
// before, and the resize trims leftovers: a 5-item element followed by a 3-item event ends with 3.
void fillVector(xml::Element &element, const core::Event &event, bool definition, const Policy &policy)
{
    const core::Snapshot &property = *event.property;
    element.kind = definition ? xml::ElementKind::DefVector : xml::ElementKind::SetVector;
    element.type = property.type;
    element.device.assign(event.device);
    element.name.assign(property.name);
    // Only with emptyLabelAsName is an empty label written as the name. Otherwise it goes out
    // empty.
    element.label.assign(property.label.empty() && policy.emptyLabelAsName ? property.name : property.label);
    element.group.assign(property.group);
    element.state = property.state;
    element.perm = property.perm;
    element.rule = property.rule;
    element.timeout = property.timeout;
    element.timestamp.assign(property.timestamp);
    element.message.assign(event.message);
    // Definitions always carry limits. Updates carry them only under limitsInUpdates. BLOB bytes
    // are passed for updates only, never for definitions.
    const bool withLimits = definition || policy.limitsInUpdates;
    size_t count = 0;
    for (const core::Item &item : property.items) {
        // An update names a BLOB only when it brings its bytes; writing the others
        // would tell the peer those BLOBs are now empty.
        if (!definition && property.type == OSTRAX_TYPE_BLOB && !item.blob)
            continue;
        if (element.items.size() <= count)
            element.items.emplace_back();
        fillWireItem(element.items[count++], item, property.type, withLimits, !definition);
    }
    element.items.resize(count);
}

} // namespace

// The definition overrides the header in several ways. State and timeout are marked present, so a
// definition without a state reads as idle. The timeout is read again whatever the extras policy,
// undoing ValuesOnly's zeroing.
std::shared_ptr<core::Snapshot> definitionFromElement(const xml::Element &element, const std::string &device,
                                                      const Policy &policy)
{
    auto snapshot = std::make_shared<core::Snapshot>();
    fillHeader(*snapshot, element, device, policy);
    if (policy.header == IncomingHeader::Normalised && snapshot->label.empty())
        snapshot->label = element.name;
    if (snapshot->type == OSTRAX_TYPE_LIGHT)
        snapshot->perm = OSTRAX_PERM_RO;
    // Only switch vectors keep a rule.
    if (snapshot->type != OSTRAX_TYPE_SWITCH)
        snapshot->rule = OSTRAX_RULE_NONE;
    snapshot->hasState = true;
    snapshot->hasTimeout = true;
    snapshot->timeout = element.timeout.value_or(0);
    snapshot->items.reserve(element.items.size());
    for (const xml::Item &from : element.items)
        snapshot->items.push_back(definedItem(from, element.type));
    return snapshot;
}

std::shared_ptr<core::Snapshot> updateFromElement(const xml::Element &element, const std::string &device,
                                                  const core::Snapshot *definition, const Policy &policy,
                                                  std::string *problem)
{
    // An update and a request differ only in where the device name and definition come from.
    return partialFromElement(element, device, definition, policy, problem);
}

std::shared_ptr<core::Snapshot> requestFromElement(const xml::Element &element, const Policy &policy)
{
    // No definition is passed, so under LimitsCompletedFromDefinition the limits a request omits
    // become 0. No problem text is collected either.
    return partialFromElement(element, element.device, nullptr, policy, nullptr);
}

bool elementFromEvent(const core::Event &event, xml::Element &element, const Policy &policy)
{
    // Cleared because the element is reused across events and these fields are not set here.
    element.tag.clear();
    element.dropped.clear();
    switch (event.kind) {
    case core::EventKind::Define:
    case core::EventKind::Update:
        // A Define or Update with no property, or with type NONE, produces nothing to write.
        if (!event.property || event.property->type == OSTRAX_TYPE_NONE)
            return false;
        fillVector(element, event, event.kind == core::EventKind::Define, policy);
        return true;
    case core::EventKind::Delete:
        element.kind = xml::ElementKind::DelProperty;
        element.device.assign(event.device);
        // Without a property the name stays empty and the delete is device-wide. The timestamp is
        // taken from the property only under deleteKeepsTimestamp. If it is still empty at that
        // point, the current time is used.
        element.name.clear(); // empty: the whole device
        element.timestamp.clear();
        if (event.property) {
            element.name.assign(event.property->name);
            if (policy.deleteKeepsTimestamp)
                element.timestamp.assign(event.property->timestamp);
        }
        if (element.timestamp.empty())
            element.timestamp = core::timestampNow();
        element.message.assign(event.message);
        return true;
    case core::EventKind::Message:
        element.kind = xml::ElementKind::Message;
        element.device.assign(event.device);
        element.timestamp = core::timestampNow();
        element.message.assign(event.message);
        return true;
    // Attach and Detach fall through to return false.
    case core::EventKind::Attach:
    case core::EventKind::Detach:
        break;
    }
    return false;
}

// A request gets a fresh element each call, with no limits. Its BLOB bytes are shared with the
// request's buffers.
xml::Element elementFromRequest(const core::Snapshot &request, const std::string &device, const Policy &policy)
{
    xml::Element element;
    element.kind = xml::ElementKind::NewVector;
    element.type = request.type;
    element.device = device;
    element.name = request.name;
    element.timestamp = request.timestamp;
    element.items.reserve(request.items.size());
    for (const core::Item &from : request.items) {
        // By default a BLOB item without bytes is omitted. Under requestsNameEmptyBlobs it is
        // written with its format and no bytes.
        if (request.type == OSTRAX_TYPE_BLOB && !from.blob && !policy.requestsNameEmptyBlobs)
            continue;
        xml::Item &item = element.items.emplace_back();
        fillWireItem(item, from, request.type, false, true);
        item.label.clear(); // a request names items, it does not label them
        // Besides labels, a request's numbers carry no format.
        if (request.type == OSTRAX_TYPE_NUMBER)
            item.format.clear();
    }
    return element;
}

// A negative count reserves nothing and the loop never runs, so the element has no items.
xml::Element elementFromRecord(xml::ElementKind kind, const ostrax_property &record)
{
    xml::Element element;
    element.kind = kind;
    element.type = record.type;
    element.device = record.device;
    element.name = record.name;
    element.label = record.label;
    element.group = record.group;
    element.state = record.state;
    element.perm = record.perm;
    element.rule = record.rule;
    element.timeout = record.timeout;
    element.timestamp = record.timestamp;
    element.items.reserve(size_t(std::max(record.count, 0)));
    for (int32_t i = 0; i < record.count; ++i) {
        const ostrax_item &from = record.items[i];
        xml::Item &item = element.items.emplace_back();
        item.name = from.name;
        item.label = from.label;
        switch (record.type) {
        case OSTRAX_TYPE_TEXT:
            // A null text becomes an empty string.
            item.text = from.text.value ? from.text.value : "";
            break;
        case OSTRAX_TYPE_NUMBER:
            item.format = from.number.format;
            item.number = from.number.value;
            // Limits are written only for DefVector. SetVector and NewVector carry the value
            // alone.
            if (kind == xml::ElementKind::DefVector) {
                item.min = from.number.min;
                item.max = from.number.max;
                item.step = from.number.step;
            }
            break;
        case OSTRAX_TYPE_SWITCH:
            item.on = from.sw.value;
            break;
        case OSTRAX_TYPE_LIGHT:
            item.light = from.light.value;
            break;
        case OSTRAX_TYPE_BLOB:
            item.format = from.blob.format;
            // A null pointer or zero size leaves an item with its format only and no bytes.
            if (from.blob.value && from.blob.size > 0) {
                // Aliasing constructor with no owner: a view of the record's buffer.
                item.blob = xml::BlobBytes(xml::BlobBytes(), static_cast<const unsigned char *>(from.blob.value));
                item.blobLength = from.blob.size;
            }
            break;
        case OSTRAX_TYPE_NONE:
            break;
        }
    }
    return element;
}

} // namespace ostrax::wire
