// Wire cost of events, for a connection's send queue.
#include "Wire.h"

#include "Base64.h"
#include "Snapshot.h"

namespace ostrax::server {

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
