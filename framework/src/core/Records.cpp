// Device-owned property records and their helpers.
#include "Records.h"

#include "Locking.h"
#include "Text.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_set>
#include <vector>

namespace ostrax::core {

namespace {

// Which records and value buffers the framework made for devices. Looking a pointer
// up here never dereferences it, so a stray or foreign pointer is simply not ours.
struct Ownership
{
    // One mutex guards both sets, so a record and the value buffers of its items are looked up
    // under the same lock.
    std::mutex mutex;
    std::unordered_set<const ostrax_property *> records; // guarded by mutex
    std::unordered_set<const void *> values;             // guarded by mutex
};

Ownership &ownership()
{
    // It is never deleted, so the sets stay usable during static destruction. Initialising a
    // function-local static is thread-safe in C++11, so the first call from any thread creates it
    // exactly once.
    static Ownership *instance = new Ownership; // immortal: drivers may release at exit
    return *instance;
}

// Frees value when the framework made it; returns whether it did.
bool freeIfOurs(const void *value)
{
    // Null is never registered, so it is never freed here.
    if (!value)
        return false;
    Ownership &own = ownership();
    {
        // The pointer is erased before it is freed. Two threads freeing the same pointer therefore
        // cannot both free it: the second erase returns 0. The free itself runs after the lock is
        // released.
        Guard guard(own.mutex);
        if (own.values.erase(value) == 0)
            return false;
    }
    std::free(const_cast<void *>(value));
    return true;
}

// Registers value as framework-made and returns it, so the caller can store it in one expression.
// Null passes through without being registered. Inserting the same pointer twice leaves one entry.
void *adopt(void *value)
{
    if (!value)
        return nullptr;
    Ownership &own = ownership();
    Guard guard(own.mutex);
    own.values.insert(value);
    return value;
}

// strncmp stops at OSTRAX_NAME_SIZE bytes, so a name that fills the whole array with no terminator
// is still compared, and the read stays inside the array.
bool sameName(const char (&a)[OSTRAX_NAME_SIZE], const char (&b)[OSTRAX_NAME_SIZE])
{
    return std::strncmp(a, b, OSTRAX_NAME_SIZE) == 0;
}

bool isExclusive(ostrax_switch_rule rule)
{
    return rule == OSTRAX_RULE_ONE_OF_MANY || rule == OSTRAX_RULE_AT_MOST_ONE;
}

// Linear search that returns the first item with that name, so a duplicate name later in the array
// is never found.
ostrax_item *findItem(ostrax_property *property, const char (&name)[OSTRAX_NAME_SIZE])
{
    for (int32_t i = 0; i < property->count; ++i) {
        if (sameName(property->items[i].name, name))
            return &property->items[i];
    }
    return nullptr;
}

} // namespace

ostrax_property *newCallerRecord(ostrax_property_type type, int32_t count)
{
    // With count capped at kMaxItems, the byte count below cannot overflow. For example, count 3
    // gives sizeof(ostrax_property) + 3 * sizeof(ostrax_item).
    if (count < 0 || count > kMaxItems)
        return nullptr;
    size_t bytes = sizeof(ostrax_property) + size_t(count) * sizeof(ostrax_item);
    // calloc zero-fills the record, so every name starts empty and every value pointer starts
    // null.
    auto *property = static_cast<ostrax_property *>(std::calloc(1, bytes));
    if (!property)
        return nullptr;
    property->type = type;
    property->count = count;
    Ownership &own = ownership();
    Guard guard(own.mutex);
    own.records.insert(property);
    return property;
}

bool releaseCallerRecord(ostrax_property *property)
{
    if (!property)
        return false;
    Ownership &own = ownership();
    {
        Guard guard(own.mutex);
        // Erasing first makes a second release of the same record return false instead of freeing
        // twice.
        if (own.records.erase(property) == 0)
            return false;
    }
    // The type decides which value slot each item holds. Each pointer goes through freeIfOurs, so
    // buffers the device allocated itself stay untouched.
    for (int32_t i = 0; i < property->count; ++i) {
        ostrax_item &item = property->items[i];
        if (property->type == OSTRAX_TYPE_TEXT)
            freeIfOurs(item.text.value);
        else if (property->type == OSTRAX_TYPE_BLOB)
            freeIfOurs(item.blob.value);
    }
    std::free(property);
    return true;
}

ostrax_result setItemText(ostrax_item *item, std::string_view text)
{
    if (!item)
        return OSTRAX_INVALID_ARGUMENT;
    // The copy is made before the old value is freed. This keeps it correct even when text views
    // the item's current value. If malloc fails, the item is left unchanged.
    auto *copy = static_cast<char *>(std::malloc(text.size() + 1));
    if (!copy)
        return OSTRAX_NO_RESOURCES;
    std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    // The new value is stored before the old one is freed, so the item never points at freed
    // memory.
    char *old = item->text.value;
    item->text.value = static_cast<char *>(adopt(copy));
    freeIfOurs(old);
    return OSTRAX_OK;
}

void clearItemText(ostrax_item *item)
{
    if (!item)
        return;
    char *old = item->text.value;
    item->text.value = nullptr;
    freeIfOurs(old);
}

ostrax_result setItemBlob(ostrax_item *item, const void *data, uint64_t size, const char *format)
{
    if (!item || (!data && size > 0))
        return OSTRAX_INVALID_ARGUMENT;
    // Sizes that do not fit in size_t are refused, which matters where size_t is 32 bits.
    if (size > SIZE_MAX - 1)
        return OSTRAX_NO_RESOURCES;
    void *copy = std::malloc(size ? size_t(size) : 1);
    if (!copy)
        return OSTRAX_NO_RESOURCES;
    if (size)
        std::memcpy(copy, data, size_t(size));
    void *old = item->blob.value;
    item->blob.value = adopt(copy);
    item->blob.size = size;
    // A null format leaves the item's current format in place.
    if (format)
        copyField(item->blob.format, format);
    freeIfOurs(old);
    return OSTRAX_OK;
}

void clearItemBlob(ostrax_item *item)
{
    if (!item)
        return;
    void *old = item->blob.value;
    item->blob.value = nullptr;
    item->blob.size = 0;
    freeIfOurs(old);
}

void forgetItemValues(ostrax_item *item)
{
    if (!item)
        return;
    // The item's earlier kind is unknown; both union slots are looked up, and a
    // pointer the framework did not make is never freed.
    if (freeIfOurs(item->text.value))
        item->text.value = nullptr;
    if (freeIfOurs(item->blob.value))
        item->blob.value = nullptr;
}

void sortItems(ostrax_property *property, ostrax_sort_order order)
{
    if (!property || property->count < 2)
        return;
    // The items are copied into a vector, sorted there, then copied back with memcpy. stable_sort
    // keeps items with equal keys in their original order.
    std::vector<ostrax_item> items(property->items, property->items + property->count);
    auto byName = [](const ostrax_item &a, const ostrax_item &b) {
        return std::strncmp(a.name, b.name, OSTRAX_NAME_SIZE) < 0;
    };
    if (order == OSTRAX_SORT_BY_NAME) {
        std::stable_sort(items.begin(), items.end(), byName);
    } else {
        // strncmp compares bytes as unsigned char, which for UTF-8 is code-point order.
        std::stable_sort(items.begin(), items.end(), [&](const ostrax_item &a, const ostrax_item &b) {
            // Labels decide the order, and names break ties. For example, labels "b","a","a" with
            // names x,z,y sort to a/y, a/z, b/x.
            int label = std::strncmp(a.label, b.label, OSTRAX_NAME_SIZE);
            return label != 0 ? label < 0 : byName(a, b);
        });
    }
    std::memcpy(property->items, items.data(), items.size() * sizeof(ostrax_item));
}

bool propertyMatches(const ostrax_property *property, const ostrax_property *request)
{
    if (!request)
        return true;
    if (!property)
        return false;
    // An empty device or name in the request acts as a wildcard for that field.
    if (request->device[0] && !sameName(request->device, property->device))
        return false;
    if (request->name[0] && !sameName(request->name, property->name))
        return false;
    return true;
}

int32_t copyValues(ostrax_property *property, const ostrax_property *request, bool withState)
{
    // Mismatched types and OSTRAX_TYPE_NONE copy nothing and leave the state unchanged.
    if (!property || !request || request->type != property->type || property->type == OSTRAX_TYPE_NONE)
        return 0;
    int32_t copied = 0;
    for (int32_t i = 0; i < request->count; ++i) {
        const ostrax_item &from = request->items[i];
        ostrax_item *to = findItem(property, from.name);
        // Request items whose names the property does not have are skipped and not counted.
        if (!to)
            continue;
        switch (property->type) {
        case OSTRAX_TYPE_TEXT:
            // A null text in the request is stored as an empty string. If the copy fails, the item
            // is skipped and not counted.
            if (setItemText(to, from.text.value ? from.text.value : "") != OSTRAX_OK)
                continue;
            break;
        case OSTRAX_TYPE_NUMBER:
            to->number.value = from.number.value;
            to->number.target = from.number.value; // the value just asked for
            break;
        case OSTRAX_TYPE_SWITCH:
            // Items are applied in request order through setSwitch. Under one-of-many, a request
            // with A on and B on therefore ends with only B on.
            setSwitch(property, to, from.sw.value);
            break;
        case OSTRAX_TYPE_LIGHT:
            to->light.value = from.light.value;
            break;
        case OSTRAX_TYPE_BLOB:
            if (from.blob.value) {
                if (setItemBlob(to, from.blob.value, from.blob.size, from.blob.format) != OSTRAX_OK)
                    continue;
            } else {
                // A request BLOB item without a value clears the item's value but still takes the
                // request's format.
                clearItemBlob(to);
                copyField(to->blob.format, from.blob.format);
            }
            copyField(to->blob.url, from.blob.url);
            break;
        case OSTRAX_TYPE_NONE:
            break;
        }
        ++copied;
    }
    // The state is copied whenever withState is set, even when no item matched.
    if (withState)
        property->state = request->state;
    return copied;
}

void setSwitch(ostrax_property *property, ostrax_item *item, bool value)
{
    // The range check accepts only a pointer into this property's own items array.
    if (!property || property->type != OSTRAX_TYPE_SWITCH || !item || item < property->items
        || item >= property->items + property->count)
        return;
    // Only turning a switch on resets its siblings. Turning one off never turns another on, so
    // under one-of-many every switch can end up off.
    if (value && isExclusive(property->rule)) {
        for (int32_t i = 0; i < property->count; ++i)
            property->items[i].sw.value = false;
    }
    item->sw.value = value;
}

} // namespace ostrax::core
