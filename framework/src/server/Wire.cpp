// Events to elements and newXVector elements to requests.
#include "Wire.h"

#include "Base64.h"
#include "Text.h"

namespace ostrax::server {

namespace {

void fillItem(xml::Item &out, const core::Item &item, ostrax_property_type type, bool definition)
{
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
        // Updates carry the limits too: a device may change them with a value, and
        // a client that mirrors us must learn of it. Peers ignore what they do not use.
        out.min = record.number.min;
        out.max = record.number.max;
        out.step = record.number.step;
        break;
    case OSTRAX_TYPE_SWITCH:
        out.on = record.sw.value;
        break;
    case OSTRAX_TYPE_LIGHT:
        out.light = record.light.value;
        break;
    case OSTRAX_TYPE_BLOB:
        out.format.assign(core::fieldText(record.blob.format));
        if (!definition && item.blob) {
            // Shares ownership of the bus's buffer: the frame is not copied per client.
            out.blob = xml::BlobBytes(item.blob, item.blob->data());
            out.blobLength = item.blob->size();
        }
        break;
    case OSTRAX_TYPE_NONE:
        break;
    }
}

void fillVector(xml::Element &element, const core::Event &event, bool definition)
{
    const core::Snapshot &property = *event.property;
    element.kind = definition ? xml::ElementKind::DefVector : xml::ElementKind::SetVector;
    element.type = property.type;
    element.device.assign(event.device);
    element.name.assign(property.name);
    element.label.assign(property.label.empty() ? property.name : property.label);
    element.group.assign(property.group);
    element.state = property.state;
    element.perm = property.perm;
    element.rule = property.rule;
    element.timeout = property.timeout;
    element.timestamp.assign(property.timestamp);
    element.message.assign(event.message);
    size_t count = 0;
    for (const core::Item &item : property.items) {
        // An update names a BLOB only when it brings its bytes; writing the others
        // would tell the client those BLOBs are now empty.
        if (!definition && property.type == OSTRAX_TYPE_BLOB && !item.blob)
            continue;
        if (element.items.size() <= count)
            element.items.emplace_back();
        fillItem(element.items[count++], item, property.type, definition);
    }
    element.items.resize(count);
}

} // namespace

std::optional<xml::Element> elementOf(const core::Event &event)
{
    xml::Element element;
    if (!fillElement(event, element))
        return std::nullopt;
    return element;
}

bool fillElement(const core::Event &event, xml::Element &element)
{
    element.tag.clear();
    element.dropped.clear();
    switch (event.kind) {
    case core::EventKind::Define:
    case core::EventKind::Update:
        if (!event.property || event.property->type == OSTRAX_TYPE_NONE)
            return false;
        fillVector(element, event, event.kind == core::EventKind::Define);
        return true;
    case core::EventKind::Delete:
        element.kind = xml::ElementKind::DelProperty;
        element.device.assign(event.device);
        element.name.clear(); // empty: the whole device
        element.timestamp.clear();
        if (event.property) {
            element.name.assign(event.property->name);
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
    case core::EventKind::Attach:
    case core::EventKind::Detach:
        break;
    }
    return false;
}

std::shared_ptr<core::Snapshot> requestOf(const xml::Element &newVector)
{
    auto request = std::make_shared<core::Snapshot>();
    request->device = newVector.device;
    request->name = newVector.name;
    request->type = newVector.type;
    request->timestamp = newVector.timestamp;
    if (newVector.state)
        request->state = *newVector.state;
    request->items.reserve(newVector.items.size());
    for (const xml::Item &in : newVector.items) {
        core::Item item;
        core::copyField(item.record.name, in.name);
        core::copyField(item.record.label, in.name);
        switch (newVector.type) {
        case OSTRAX_TYPE_TEXT:
            item.text = std::make_shared<const std::string>(in.text);
            break;
        case OSTRAX_TYPE_NUMBER:
            item.record.number.value = in.number;
            item.record.number.target = in.number;
            break;
        case OSTRAX_TYPE_SWITCH:
            item.record.sw.value = in.on;
            break;
        case OSTRAX_TYPE_LIGHT:
            item.record.light.value = in.light;
            break;
        case OSTRAX_TYPE_BLOB:
            core::copyField(item.record.blob.format, in.format);
            if (in.blob || in.blobLength == 0) {
                // The parser's buffer belongs to the element; the bus keeps its own.
                item.blob = core::Buffer::copy(in.blob.get(), in.blobLength);
                if (!item.blob)
                    return nullptr;
                item.record.blob.size = in.blobLength;
            }
            break;
        case OSTRAX_TYPE_NONE:
            break;
        }
        request->items.push_back(std::move(item));
    }
    return request;
}

uint64_t estimatedBytes(const core::Event &event)
{
    // Tags, attributes and the line: a rough constant per element and per item.
    constexpr uint64_t kElementOverhead = 256;
    constexpr uint64_t kItemOverhead = 96;
    uint64_t bytes = kElementOverhead + event.message.size();
    if (!event.property)
        return bytes;
    for (const core::Item &item : event.property->items) {
        bytes += kItemOverhead;
        if (item.text)
            bytes += item.text->size();
        if (item.blob && event.kind == core::EventKind::Update)
            bytes += xml::base64Length(item.blob->size());
    }
    return bytes;
}

bool carriesBlob(const core::Event &event)
{
    return event.kind == core::EventKind::Update && event.property
           && event.property->type == OSTRAX_TYPE_BLOB && event.property->hasPayload();
}

} // namespace ostrax::server
