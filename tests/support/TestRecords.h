// Framework property records built by hand, for tests of the model that need exact
// control over a record's bytes (invalid text, odd types, duplicate item names).
#pragma once

#include <ostrax/ostrax.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace testrecords {

struct FreeRecord
{
    void operator()(ostrax_property *record) const { std::free(record); }
};
using Record = std::unique_ptr<ostrax_property, FreeRecord>;

template <std::size_t N>
void put(char (&field)[N], const char *text)
{
    std::memset(field, 0, N);
    std::strncpy(field, text, N - 1);
}

// A zero-filled record with count items, named "item0", "item1", ...
inline Record makeRecord(const char *device, const char *name, const char *group, int32_t type, int32_t count,
                         const char *hints = "")
{
    const std::size_t items = count > 0 ? std::size_t(count) : 0;
    auto *record = static_cast<ostrax_property *>(std::calloc(1, sizeof(ostrax_property) + items * sizeof(ostrax_item)));
    put(record->device, device);
    put(record->name, name);
    put(record->group, group);
    put(record->label, name);
    put(record->hints, hints);
    record->type = ostrax_property_type(type);
    record->perm = OSTRAX_PERM_RW;
    record->count = count;
    for (std::size_t i = 0; i < items; ++i) {
        const std::string itemName = "item" + std::to_string(i);
        put(record->items[i].name, itemName.c_str());
        put(record->items[i].label, itemName.c_str());
    }
    return Record(record);
}

} // namespace testrecords
