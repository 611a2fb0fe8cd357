// In-place updates of a client's records.
//
// The application reads these records on its main thread at any time, not only
// inside callbacks, so every field is written through LiveFields.h. A replaced buffer
// stays alive until the callback has returned: the application's callback hops to
// its main thread synchronously, so by then no main-thread read of the old buffer can
// still be running.
//
// One limit: a BLOB's value pointer and size are two words. A reader that loads
// them while an update is being applied, outside the callback's hop, could pair the
// old buffer with the new size. Read BLOB values inside the hop (or the handler it
// runs), as the application's BLOB copy does.
#include "ViewRecord.h"

#include "LiveFields.h"
#include "Text.h"

#include <algorithm>
#include <cstring>

namespace ostrax::core {

ViewRecord::ViewRecord(const Snapshot &snapshot) : m_record(materialize(snapshot))
{
    m_texts.resize(snapshot.items.size());
    m_blobs.resize(snapshot.items.size());
    for (size_t i = 0; i < snapshot.items.size(); ++i) {
        m_texts[i] = snapshot.items[i].text;
        m_blobs[i] = snapshot.items[i].blob;
    }
}

bool ViewRecord::hasItemSet(const Snapshot &snapshot) const
{
    const ostrax_property &record = *m_record;
    if (record.type != snapshot.type || size_t(record.count) != snapshot.items.size())
        return false;
    for (size_t i = 0; i < snapshot.items.size(); ++i) {
        if (fieldText(record.items[i].name) != snapshot.items[i].name())
            return false;
    }
    return true;
}

void ViewRecord::apply(const Snapshot &snapshot, bool definition,
                       std::vector<std::shared_ptr<const void>> &released)
{
    ostrax_property &record = *m_record;
    if (definition) {
        storeLiveText(record.group, snapshot.group);
        storeLiveText(record.label, snapshot.label);
        storeLiveText(record.hints, snapshot.hints);
        storeLive(record.perm, snapshot.perm);
        storeLive(record.rule, snapshot.rule);
    }
    storeLive(record.state, snapshot.state);
    storeLive(record.timeout, snapshot.timeout);
    storeLiveText(record.timestamp, snapshot.timestamp);

    size_t count = std::min(snapshot.items.size(), size_t(record.count));
    for (size_t i = 0; i < count; ++i) {
        const Item &from = snapshot.items[i];
        ostrax_item &to = record.items[i];
        if (definition) {
            storeLiveText(to.label, fieldText(from.record.label));
            storeLiveText(to.hints, fieldText(from.record.hints));
        }
        switch (snapshot.type) {
        case OSTRAX_TYPE_TEXT:
            if (from.text != m_texts[i]) {
                publishLive(to.text.value, from.text ? const_cast<char *>(from.text->c_str()) : nullptr);
                released.push_back(std::move(m_texts[i]));
                m_texts[i] = from.text;
            }
            break;
        case OSTRAX_TYPE_NUMBER:
            storeLiveText(to.number.format, fieldText(from.record.number.format));
            storeLive(to.number.min, from.record.number.min);
            storeLive(to.number.max, from.record.number.max);
            storeLive(to.number.step, from.record.number.step);
            storeLive(to.number.value, from.record.number.value);
            storeLive(to.number.target, from.record.number.target);
            break;
        case OSTRAX_TYPE_SWITCH:
            storeLive(to.sw.value, from.record.sw.value);
            break;
        case OSTRAX_TYPE_LIGHT:
            storeLive(to.light.value, from.record.light.value);
            break;
        case OSTRAX_TYPE_BLOB:
            storeLiveText(to.blob.format, fieldText(from.record.blob.format));
            storeLiveText(to.blob.url, fieldText(from.record.blob.url));
            // Only an update that brought a value replaces the one the client has.
            if (from.blob && from.blob != m_blobs[i]) {
                publishLive(to.blob.value, static_cast<void *>(const_cast<uint8_t *>(from.blob->data())));
                storeLive(to.blob.size, from.blob->size());
                released.push_back(std::move(m_blobs[i]));
                m_blobs[i] = from.blob;
            }
            break;
        case OSTRAX_TYPE_NONE:
            break;
        }
    }
}

} // namespace ostrax::core
