// In-place updates of a client's records.
//
// The application reads these records on its main thread at any time, not only
// inside callbacks. Scalars are therefore written with relaxed atomic stores (they
// are naturally aligned, so a reader never sees half a double), and value pointers
// with release stores after their target is complete. A replaced buffer stays alive
// until the callback has returned: the application's callback hops to its main
// thread synchronously, so by then no main-thread read of the old buffer can still
// be running.
#include "ViewRecord.h"

#include "Text.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace ostrax::core {

namespace {

template <class T> void store(T &field, T value)
{
    std::atomic_ref<T>(field).store(value, std::memory_order_relaxed);
}

template <class T> void publish(T *&field, T *value)
{
    std::atomic_ref<T *>(field).store(value, std::memory_order_release);
}

template <size_t N> void storeText(char (&field)[N], std::string_view text)
{
    if (fieldText(field) != text.substr(0, utf8PrefixLength(text, N - 1)))
        copyField(field, text);
}

} // namespace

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
        storeText(record.group, snapshot.group);
        storeText(record.label, snapshot.label);
        storeText(record.hints, snapshot.hints);
        store(record.perm, snapshot.perm);
        store(record.rule, snapshot.rule);
    }
    store(record.state, snapshot.state);
    store(record.timeout, snapshot.timeout);
    storeText(record.timestamp, snapshot.timestamp);

    size_t count = std::min(snapshot.items.size(), size_t(record.count));
    for (size_t i = 0; i < count; ++i) {
        const Item &from = snapshot.items[i];
        ostrax_item &to = record.items[i];
        if (definition) {
            storeText(to.label, fieldText(from.record.label));
            storeText(to.hints, fieldText(from.record.hints));
        }
        switch (snapshot.type) {
        case OSTRAX_TYPE_TEXT:
            if (from.text != m_texts[i]) {
                publish(to.text.value, from.text ? const_cast<char *>(from.text->c_str()) : nullptr);
                released.push_back(std::move(m_texts[i]));
                m_texts[i] = from.text;
            }
            break;
        case OSTRAX_TYPE_NUMBER:
            storeText(to.number.format, fieldText(from.record.number.format));
            store(to.number.min, from.record.number.min);
            store(to.number.max, from.record.number.max);
            store(to.number.step, from.record.number.step);
            store(to.number.value, from.record.number.value);
            store(to.number.target, from.record.number.target);
            break;
        case OSTRAX_TYPE_SWITCH:
            store(to.sw.value, from.record.sw.value);
            break;
        case OSTRAX_TYPE_LIGHT:
            store(to.light.value, from.record.light.value);
            break;
        case OSTRAX_TYPE_BLOB:
            storeText(to.blob.format, fieldText(from.record.blob.format));
            storeText(to.blob.url, fieldText(from.record.blob.url));
            // Only an update that brought a value replaces the one the client has.
            if (from.blob && from.blob != m_blobs[i]) {
                publish(to.blob.value, static_cast<void *>(const_cast<uint8_t *>(from.blob->data())));
                store(to.blob.size, from.blob->size());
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
