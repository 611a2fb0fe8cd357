// Property records that devices own: allocation, the value buffers the framework
// makes for them, and the helpers devices use on them (sort, match, copy values,
// switch rules). Nothing here touches the bus; the records a client receives are
// made elsewhere (ViewRecord) and are never freed through these functions.
#pragma once

#include <ostrax/ostrax.h>

#include <string_view>

namespace ostrax::core {

// Most items one record may carry. Matches the wire limit, so any property the
// framework can receive can also be built by a device.
inline constexpr int32_t kMaxItems = 4096;

// A zero-filled record of count items that the caller owns until
// releaseCallerRecord. NULL when count is outside 0..kMaxItems or memory is short.
ostrax_property *newCallerRecord(ostrax_property_type type, int32_t count);

// Frees a record made by newCallerRecord together with the text and BLOB buffers the
// framework made for its items. False (and nothing freed) for any other pointer, a
// record already released included.
bool releaseCallerRecord(ostrax_property *property);

// Replaces an item's text value with a framework-made copy. The previous value is
// freed only when the framework made it; a pointer the device set itself is left
// alone. Returns OSTRAX_NO_RESOURCES when out of memory.
ostrax_result setItemText(ostrax_item *item, std::string_view text);
void clearItemText(ostrax_item *item);

// Replaces an item's BLOB value with a framework-made copy of size bytes (a 1-byte
// allocation for size 0, so that "has a value" stays distinguishable from NULL).
ostrax_result setItemBlob(ostrax_item *item, const void *data, uint64_t size, const char *format);
void clearItemBlob(ostrax_item *item);

// Frees the framework-made value an item holds under either kind; used before an
// item is initialised again.
void forgetItemValues(ostrax_item *item);

// Stable sort: by label in byte order (UTF-8 byte order is code-point order), ties
// by name; OSTRAX_SORT_BY_NAME sorts by name alone.
void sortItems(ostrax_property *property, ostrax_sort_order order);

// True when request is NULL; otherwise when the request's device and name are each
// empty or equal to the property's.
bool propertyMatches(const ostrax_property *property, const ostrax_property *request);

// Copies the values of request's items into the items of property with the same
// names; the types must agree. A switch turned on under a one-of-many or at-most-one
// rule turns the others off. Returns the number of items copied.
int32_t copyValues(ostrax_property *property, const ostrax_property *request, bool withState);

// Sets one switch, applying the one-of-many and at-most-one rules.
void setSwitch(ostrax_property *property, ostrax_item *item, bool value);

} // namespace ostrax::core
