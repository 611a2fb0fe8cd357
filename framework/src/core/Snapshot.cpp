// Building, comparing and merging property snapshots.
#include "Snapshot.h"

#include "Text.h"

#include <cstring>
#include <ctime>

namespace ostrax::core {

std::shared_ptr<Buffer> Buffer::allocate(uint64_t size)
{
    // Sizes that do not fit in size_t are refused. Size 0 allocates 1 byte so that a successful
    // empty allocation is never confused with a null failure.
    if (size > SIZE_MAX - 1)
        return nullptr;
    auto *data = static_cast<uint8_t *>(std::malloc(size ? size_t(size) : 1));
    if (!data)
        return nullptr;
    // If creating the Buffer or its control block throws, the raw bytes are freed here and null is
    // returned.
    try {
        return std::shared_ptr<Buffer>(new Buffer(data, size));
    } catch (...) {
        std::free(data);
        return nullptr;
    }
}

std::shared_ptr<const Buffer> Buffer::copy(const void *data, uint64_t size)
{
    std::shared_ptr<Buffer> buffer = allocate(size);
    // On allocation failure this returns null. For size 0 nothing is copied and data may be null.
    if (buffer && size)
        std::memcpy(buffer->data(), data, size_t(size));
    return buffer;
}

std::shared_ptr<const Buffer> Buffer::share(std::shared_ptr<const void> owner, const void *data, uint64_t size)
{
    try {
        // A Buffer built here gets an owner, so its destructor will not free data. If allocation
        // fails, the owner is dropped with the argument.
        std::shared_ptr<Buffer> buffer(new Buffer(static_cast<uint8_t *>(const_cast<void *>(data)), size));
        buffer->m_owner = std::move(owner);
        return buffer;
    } catch (...) {
        return nullptr;
    }
}

Buffer::~Buffer()
{
    // Bytes from allocate have no owner and are freed here. Shared bytes are released only through
    // the owner reference.
    if (!m_owner)
        std::free(m_data);
}

void Buffer::truncate(uint64_t size)
{
    // A larger size is ignored, so m_size never exceeds the bytes actually held.
    if (size < m_size)
        m_size = size;
}

std::string_view Item::name() const
{
    return fieldText(record.name);
}

const Item *Snapshot::findItem(std::string_view itemName) const
{
    // Linear search that returns the first item with that name.
    for (const Item &item : items) {
        if (item.name() == itemName)
            return &item;
    }
    return nullptr;
}

bool Snapshot::hasPayload() const
{
    for (const Item &item : items) {
        if (item.blob)
            return true;
    }
    return false;
}

std::shared_ptr<Snapshot> snapshotOfRecord(const ostrax_property &record, std::string_view device,
                                           bool withBlobValues)
{
    auto snapshot = std::make_shared<Snapshot>();
    snapshot->device = device;
    snapshot->name = fieldText(record.name);
    snapshot->group = fieldText(record.group);
    snapshot->label = fieldText(record.label);
    snapshot->hints = fieldText(record.hints);
    snapshot->timestamp = fieldText(record.timestamp);
    snapshot->state = record.state;
    snapshot->type = record.type;
    snapshot->perm = record.perm;
    snapshot->rule = record.rule;
    snapshot->timeout = record.timeout;
    // A negative count is treated as zero items.
    int32_t count = record.count > 0 ? record.count : 0;
    snapshot->items.resize(size_t(count));
    for (int32_t i = 0; i < count; ++i) {
        const ostrax_item &from = record.items[i];
        Item &to = snapshot->items[size_t(i)];
        // The whole item is copied first, then the value pointers are cleared. This way no
        // snapshot refers to memory the device owns.
        to.record = from;
        // Re-terminate the fixed fields: a device may have filled them to the brim.
        copyField(to.record.name, fieldText(from.name));
        copyField(to.record.label, fieldText(from.label));
        copyField(to.record.hints, fieldText(from.hints));
        if (record.type == OSTRAX_TYPE_TEXT) {
            to.record.text.value = nullptr;
            if (from.text.value)
                to.text = std::make_shared<const std::string>(from.text.value);
        } else if (record.type == OSTRAX_TYPE_BLOB) {
            to.record.blob.value = nullptr;
            copyField(to.record.blob.format, fieldText(from.blob.format));
            copyField(to.record.blob.url, fieldText(from.blob.url));
            // A failed copy becomes bad_alloc rather than a silently missing value. Without BLOB
            // values, size is set to 0 so that it matches the absent buffer.
            if (withBlobValues && from.blob.value) {
                to.blob = Buffer::copy(from.blob.value, from.blob.size);
                if (!to.blob)
                    throw std::bad_alloc();
            } else {
                to.record.blob.size = 0;
            }
        } else if (record.type == OSTRAX_TYPE_NUMBER) {
            copyField(to.record.number.format, fieldText(from.number.format));
        }
    }
    return snapshot;
}

bool sameItemSet(const Snapshot &a, const Snapshot &b)
{
    if (a.type != b.type || a.items.size() != b.items.size())
        return false;
    // Order counts: items [A,B] and [B,A] are not the same set.
    for (size_t i = 0; i < a.items.size(); ++i) {
        if (a.items[i].name() != b.items[i].name())
            return false;
    }
    return true;
}

namespace {

bool sameBits(double a, double b)
{
    // This compares bit patterns, not values. Two NaNs with the same bits compare equal, while 0.0
    // and -0.0 differ.
    return std::memcmp(&a, &b, sizeof a) == 0;
}

bool sameItem(const Item &a, const Item &b, ostrax_property_type type)
{
    const ostrax_item &x = a.record;
    const ostrax_item &y = b.record;
    if (fieldText(x.name) != fieldText(y.name) || fieldText(x.label) != fieldText(y.label)
        || fieldText(x.hints) != fieldText(y.hints))
        return false;
    switch (type) {
    case OSTRAX_TYPE_TEXT:
        // A missing text and an empty text are different values.
        if (!a.text || !b.text)
            return !a.text && !b.text;
        return *a.text == *b.text;
    case OSTRAX_TYPE_NUMBER:
        return fieldText(x.number.format) == fieldText(y.number.format)
               && sameBits(x.number.min, y.number.min) && sameBits(x.number.max, y.number.max)
               && sameBits(x.number.step, y.number.step) && sameBits(x.number.value, y.number.value)
               && sameBits(x.number.target, y.number.target);
    case OSTRAX_TYPE_SWITCH:
        return x.sw.value == y.sw.value;
    case OSTRAX_TYPE_LIGHT:
        return x.light.value == y.light.value;
    case OSTRAX_TYPE_BLOB:
        // BLOB items compare only format and url; the bytes and size are not looked at.
        return fieldText(x.blob.format) == fieldText(y.blob.format)
               && fieldText(x.blob.url) == fieldText(y.blob.url);
    case OSTRAX_TYPE_NONE:
        return true;
    }
    return true;
}

} // namespace

bool sameContent(const Snapshot &a, const Snapshot &b)
{
    // The timestamp is deliberately left out. The type is checked inside sameItemSet.
    if (a.device != b.device || a.name != b.name || a.group != b.group || a.label != b.label
        || a.hints != b.hints || a.state != b.state || a.perm != b.perm || a.rule != b.rule
        || !sameBits(a.timeout, b.timeout) || !sameItemSet(a, b))
        return false;
    for (size_t i = 0; i < a.items.size(); ++i) {
        if (!sameItem(a.items[i], b.items[i], a.type))
            return false;
    }
    return true;
}

std::shared_ptr<Snapshot> mergeUpdate(const Snapshot &canonical, const Snapshot &partial)
{
    // A copy of canonical, so the shared original is never changed. Text strings stay shared
    // between the two.
    auto merged = std::make_shared<Snapshot>(canonical);
    if (partial.hasState)
        merged->state = partial.state;
    if (partial.hasTimeout)
        merged->timeout = partial.timeout;
    // The timestamp is always taken from partial, even when it is empty.
    merged->timestamp = partial.timestamp;
    // Blob values are cleared first, so any blob in the result comes from partial.
    for (Item &item : merged->items)
        item.blob.reset();
    for (const Item &from : partial.items) {
        Item *to = nullptr;
        for (Item &candidate : merged->items) {
            if (candidate.name() == from.name()) {
                to = &candidate;
                break;
            }
        }
        if (!to)
            continue;
        ostrax_item &record = to->record;
        switch (merged->type) {
        case OSTRAX_TYPE_TEXT:
            if (from.text)
                to->text = from.text;
            break;
        case OSTRAX_TYPE_NUMBER:
            // Value and target are always copied. The limits are copied only with hasLimits, and
            // the format only when partial gives a non-empty one.
            record.number.value = from.record.number.value;
            record.number.target = from.record.number.target;
            if (from.hasLimits) {
                record.number.min = from.record.number.min;
                record.number.max = from.record.number.max;
                record.number.step = from.record.number.step;
                if (from.record.number.format[0])
                    copyField(record.number.format, fieldText(from.record.number.format));
            }
            break;
        case OSTRAX_TYPE_SWITCH:
            record.sw.value = from.record.sw.value;
            break;
        case OSTRAX_TYPE_LIGHT:
            record.light.value = from.record.light.value;
            break;
        case OSTRAX_TYPE_BLOB:
            if (from.blob) {
                to->blob = from.blob;
                // The size comes from the buffer itself, so record.blob.size matches what the item
                // carries.
                record.blob.size = from.blob->size();
                copyField(record.blob.format, fieldText(from.record.blob.format));
                copyField(record.blob.url, fieldText(from.record.blob.url));
            }
            break;
        case OSTRAX_TYPE_NONE:
            break;
        }
    }
    return merged;
}

SnapshotPtr withoutPayloads(const SnapshotPtr &snapshot)
{
    // Without payloads the same pointer is returned and nothing is copied. The copy shares text
    // strings and drops only the blobs.
    if (!snapshot || !snapshot->hasPayload())
        return snapshot;
    auto stripped = std::make_shared<Snapshot>(*snapshot);
    for (Item &item : stripped->items)
        item.blob.reset();
    return stripped;
}

void writeHeader(ostrax_property &record, const Snapshot &snapshot)
{
    copyField(record.device, snapshot.device);
    copyField(record.name, snapshot.name);
    copyField(record.group, snapshot.group);
    copyField(record.label, snapshot.label);
    copyField(record.hints, snapshot.hints);
    copyField(record.timestamp, snapshot.timestamp);
    record.state = snapshot.state;
    record.type = snapshot.type;
    record.perm = snapshot.perm;
    record.rule = snapshot.rule;
    record.timeout = snapshot.timeout;
}

void writeItem(ostrax_item &record, const Item &item, ostrax_property_type type)
{
    record = item.record;
    if (type == OSTRAX_TYPE_TEXT) {
        // The const_cast exists only because the C struct has a non-const pointer; the pointed-to
        // value belongs to the snapshot.
        record.text.value = item.text ? const_cast<char *>(item.text->c_str()) : nullptr;
    } else if (type == OSTRAX_TYPE_BLOB) {
        record.blob.value = item.blob ? const_cast<uint8_t *>(item.blob->data()) : nullptr;
        record.blob.size = item.blob ? item.blob->size() : 0;
    }
}

RecordPtr materialize(const Snapshot &snapshot)
{
    size_t count = snapshot.items.size();
    size_t bytes = sizeof(ostrax_property) + count * sizeof(ostrax_item);
    // calloc zero-fills the fields that writeHeader does not set. The record is later freed with
    // free through FreeDeleter.
    RecordPtr record(static_cast<ostrax_property *>(std::calloc(1, bytes)));
    if (!record)
        throw std::bad_alloc();
    writeHeader(*record, snapshot);
    record->count = int32_t(count);
    for (size_t i = 0; i < count; ++i)
        writeItem(record->items[i], snapshot.items[i], snapshot.type);
    return record;
}

std::string timestampNow()
{
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    // gmtime_r is the POSIX reentrant form, so concurrent calls do not share a static tm.
    gmtime_r(&now, &utc);
    char text[OSTRAX_TIMESTAMP_SIZE];
    // The format gives 19 characters in UTC with no zone suffix.
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    return text;
}

} // namespace ostrax::core
