// Immutable snapshots of properties: the unit the bus routes. A snapshot is built
// once (from a device's record, or by a source parsing the wire), never changed after
// it is published, and shared by every client that receives it. BLOB bytes live in a
// Buffer shared the same way, so one frame is never copied per client.
#pragma once

#include <ostrax/ostrax.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ostrax::core {

// Bytes of one BLOB value.
class Buffer
{
public:
    // Uninitialised bytes to fill before publishing; NULL when memory is short (a
    // 512 MiB frame must not end the process through an exception).
    static std::shared_ptr<Buffer> allocate(uint64_t size);
    static std::shared_ptr<const Buffer> copy(const void *data, uint64_t size);
    // Bytes that already live elsewhere (a decoder's buffer), shared instead of copied:
    // the buffer keeps owner alive and never frees data itself. NULL when memory is short.
    static std::shared_ptr<const Buffer> share(std::shared_ptr<const void> owner, const void *data, uint64_t size);

    ~Buffer();
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;

    uint8_t *data() { return m_data; }
    const uint8_t *data() const { return m_data; }
    uint64_t size() const { return m_size; }
    // Shortens the value (a decoder that got fewer bytes than announced); never grows.
    void truncate(uint64_t size);

private:
    Buffer(uint8_t *data, uint64_t size) : m_data(data), m_size(size) {}
    uint8_t *m_data;
    uint64_t m_size;
    std::shared_ptr<const void> m_owner; // set for shared bytes, which are not ours to free
};

// One item of a snapshot. `record` holds everything but the two value pointers:
// for a text item record.text.value and for a BLOB item record.blob.value are NULL,
// and the value lives in `text` or `blob` instead. record.blob.size is the size of
// `blob` when one is present.
struct Item
{
    ostrax_item record{};
    std::shared_ptr<const std::string> text; // text items; NULL: no value
    // BLOB items: the value this event carries. NULL: none, and a client keeps the
    // value it has. Canonical snapshots never hold one; defines never carry one.
    std::shared_ptr<const Buffer> blob;
    // Number items in a partial update: false when only the value was given, so
    // min, max, step and format stay as defined.
    bool hasLimits = true;

    std::string_view name() const;
};

struct Snapshot
{
    std::string device; // full device name
    std::string name;   // empty only in a device-wide delete
    std::string group;
    std::string label;
    std::string hints;
    std::string timestamp; // UTC "YYYY-MM-DDTHH:MM:SS"; the bus fills an empty one
    ostrax_property_state state = OSTRAX_STATE_IDLE;
    ostrax_property_type type = OSTRAX_TYPE_NONE;
    ostrax_property_perm perm = OSTRAX_PERM_RO;
    ostrax_switch_rule rule = OSTRAX_RULE_NONE;
    double timeout = 0;
    // In a partial update (Bus::update from a source): whether state and timeout
    // were given. Ignored everywhere else.
    bool hasState = true;
    bool hasTimeout = true;
    std::vector<Item> items;

    const Item *findItem(std::string_view itemName) const;
    bool hasPayload() const; // any BLOB value present
};

using SnapshotPtr = std::shared_ptr<const Snapshot>;

// A snapshot of a device's record, read on the calling thread. Text values are
// copied; BLOB values are copied into Buffers only when withBlobValues is set.
// device overrides the record's device field (the bus names devices, not records).
std::shared_ptr<Snapshot> snapshotOfRecord(const ostrax_property &record, std::string_view device,
                                           bool withBlobValues);

// Same names in the same order, and the same type: a re-definition can then update
// the records clients already hold.
bool sameItemSet(const Snapshot &a, const Snapshot &b);

// Everything a client can see alike, timestamps and BLOB values aside.
bool sameContent(const Snapshot &a, const Snapshot &b);

// canonical with partial's values applied to the items of the same names (unknown
// names are ignored), and partial's state, timeout and timestamp where given.
// BLOB values come only from partial.
std::shared_ptr<Snapshot> mergeUpdate(const Snapshot &canonical, const Snapshot &partial);

// The snapshot without BLOB values; the same pointer when it has none.
SnapshotPtr withoutPayloads(const SnapshotPtr &snapshot);

// Header fields and items copied into a record (fields cut at UTF-8 boundaries).
// Value pointers point into the snapshot, which must outlive the record's use.
void writeHeader(ostrax_property &record, const Snapshot &snapshot);
void writeItem(ostrax_item &record, const Item &item, ostrax_property_type type);

struct FreeDeleter
{
    void operator()(void *pointer) const { std::free(pointer); }
};
using RecordPtr = std::unique_ptr<ostrax_property, FreeDeleter>;

// A framework-owned record holding the snapshot (requests handed to devices, and the
// record of a device-wide delete). Values point into the snapshot.
RecordPtr materialize(const Snapshot &snapshot);

// Now, as "YYYY-MM-DDTHH:MM:SS" in UTC.
std::string timestampNow();

} // namespace ostrax::core
