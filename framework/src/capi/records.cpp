// Property and item records for devices: init, sort, match, copy, set, release.
#include "Guarded.h"
#include "Records.h"
#include "Text.h"

#include <cstring>

using namespace ostrax;

namespace {

// Shared body of the five ostrax_init_*_property calls. It gets a record of the given type and
// item count from core::newCallerRecord, copies the four text fields with copyField, and sets
// state, perm and rule. It returns nullptr when no record was made, and the default given to
// guardedValue is also nullptr, so callers test one value for every failure.
ostrax_property *initProperty(ostrax_property_type type, const char *device, const char *name,
                              const char *group, const char *label, ostrax_property_state state,
                              ostrax_property_perm perm, ostrax_switch_rule rule, int32_t count)
{
    return capi::guardedValue<ostrax_property *>("ostrax_init_property", nullptr, [&] {
        ostrax_property *property = core::newCallerRecord(type, count);
        // Without a record there are no fields to fill, so the null result goes straight back.
        if (!property)
            return property;
        core::copyField(property->device, device);
        core::copyField(property->name, name);
        core::copyField(property->group, group);
        core::copyField(property->label, label);
        property->state = state;
        property->perm = perm;
        property->rule = rule;
        return property;
    });
}

// Clears an item for a fresh start, freeing any value the framework made for it.
void resetItem(ostrax_item *item, const char *name, const char *label)
{
    // This must run before the memset, which would otherwise wipe the pointers to framework-made
    // values and leave them unreleased.
    core::forgetItemValues(item);
    // Zeroing the whole item also resets every type-specific field, so each init_*_item call sets
    // only what its own type needs.
    std::memset(static_cast<void *>(item), 0, sizeof *item);
    core::copyField(item->name, name);
    core::copyField(item->label, label);
}

} // namespace

extern "C" {

OSTRAX_API ostrax_property *ostrax_init_text_property(const char *device, const char *name, const char *group,
                                                      const char *label, ostrax_property_state state,
                                                      ostrax_property_perm perm, int32_t count)
{
    return initProperty(OSTRAX_TYPE_TEXT, device, name, group, label, state, perm, OSTRAX_RULE_NONE, count);
}

OSTRAX_API ostrax_property *ostrax_init_number_property(const char *device, const char *name, const char *group,
                                                        const char *label, ostrax_property_state state,
                                                        ostrax_property_perm perm, int32_t count)
{
    return initProperty(OSTRAX_TYPE_NUMBER, device, name, group, label, state, perm, OSTRAX_RULE_NONE, count);
}

OSTRAX_API ostrax_property *ostrax_init_switch_property(const char *device, const char *name, const char *group,
                                                        const char *label, ostrax_property_state state,
                                                        ostrax_property_perm perm, ostrax_switch_rule rule,
                                                        int32_t count)
{
    return initProperty(OSTRAX_TYPE_SWITCH, device, name, group, label, state, perm, rule, count);
}

OSTRAX_API ostrax_property *ostrax_init_light_property(const char *device, const char *name, const char *group,
                                                       const char *label, ostrax_property_state state,
                                                       int32_t count)
{
    // Lights always get OSTRAX_PERM_RO, which is why this entry point takes no perm argument.
    return initProperty(OSTRAX_TYPE_LIGHT, device, name, group, label, state, OSTRAX_PERM_RO, OSTRAX_RULE_NONE,
                        count);
}

OSTRAX_API ostrax_property *ostrax_init_blob_property(const char *device, const char *name, const char *group,
                                                      const char *label, ostrax_property_state state,
                                                      ostrax_property_perm perm, int32_t count)
{
    return initProperty(OSTRAX_TYPE_BLOB, device, name, group, label, state, perm, OSTRAX_RULE_NONE, count);
}

// The value is a printf format, so callers pass "%s" and the text: a "%" in a user's
// text then survives unchanged.
OSTRAX_API void ostrax_init_text_item(ostrax_item *item, const char *name, const char *label, const char *format,
                                      ...)
{
    // A null item returns before va_start, so no va_list is ever opened for it.
    if (!item)
        return;
    va_list args;
    va_start(args, format);
    // A null format leaves the item reset with only its name and label. Otherwise the formatted
    // text is stored through setItemText; guarded receives that result and this void call drops
    // it.
    capi::guarded("ostrax_init_text_item", [&] {
        resetItem(item, name, label);
        if (!format)
            return OSTRAX_OK;
        return core::setItemText(item, core::formatText(format, args));
    });
    // va_end has to come after guarded returns, because the lambda reads args by reference.
    va_end(args);
}

OSTRAX_API void ostrax_init_number_item(ostrax_item *item, const char *name, const char *label,
                                        const char *format, double min, double max, double step, double value)
{
    if (!item)
        return;
    resetItem(item, name, label);
    // A null format goes to copyField as given, like name and label.
    core::copyField(item->number.format, format);
    item->number.min = min;
    item->number.max = max;
    item->number.step = step;
    item->number.value = value;
    // target starts equal to value, so a new number item has both set to the same figure.
    item->number.target = value;
}

OSTRAX_API void ostrax_init_switch_item(ostrax_item *item, const char *name, const char *label, bool value)
{
    if (!item)
        return;
    resetItem(item, name, label);
    item->sw.value = value;
}

OSTRAX_API void ostrax_init_light_item(ostrax_item *item, const char *name, const char *label,
                                       ostrax_property_state value)
{
    if (!item)
        return;
    resetItem(item, name, label);
    item->light.value = value;
}

OSTRAX_API void ostrax_init_blob_item(ostrax_item *item, const char *name, const char *label)
{
    if (!item)
        return;
    resetItem(item, name, label);
}

OSTRAX_API void ostrax_property_sort_items(ostrax_property *property, ostrax_sort_order order)
{
    capi::guarded("ostrax_property_sort_items", [&] {
        // Only a raw value equal to OSTRAX_SORT_BY_NAME sorts by name. Every other value, even one
        // outside the enum, falls back to label order.
        core::sortItems(property, capi::rawValue(order) == OSTRAX_SORT_BY_NAME ? OSTRAX_SORT_BY_NAME
                                                                               : OSTRAX_SORT_BY_LABEL);
        return OSTRAX_OK;
    });
}

OSTRAX_API bool ostrax_property_match(const ostrax_property *property, const ostrax_property *request)
{
    return core::propertyMatches(property, request);
}

OSTRAX_API int32_t ostrax_property_copy_values(ostrax_property *property, const ostrax_property *request,
                                               bool with_state)
{
    // Returns copyValues' result, or 0 when guardedValue falls back to its default.
    return capi::guardedValue<int32_t>("ostrax_property_copy_values", 0,
                                       [&] { return core::copyValues(property, request, with_state); });
}

OSTRAX_API void ostrax_set_switch(ostrax_property *property, ostrax_item *item, bool value)
{
    core::setSwitch(property, item, value);
}

OSTRAX_API ostrax_result ostrax_set_text_value(ostrax_item *item, const char *format, ...)
{
    // Only a null item is refused outright; a null format below means clear the text.
    if (!item)
        return OSTRAX_INVALID_ARGUMENT;
    va_list args;
    va_start(args, format);
    // The text is formatted from args and stored inside guarded, and its result is returned to the
    // caller.
    ostrax_result result = capi::guarded("ostrax_set_text_value", [&] {
        if (!format) {
            core::clearItemText(item);
            return OSTRAX_OK;
        }
        return core::setItemText(item, core::formatText(format, args));
    });
    // va_end comes after guarded for the same reason as in ostrax_init_text_item: the lambda used
    // args by reference.
    va_end(args);
    return result;
}

OSTRAX_API ostrax_result ostrax_set_blob_value(ostrax_item *item, const void *data, uint64_t size,
                                               const char *format)
{
    return capi::guarded("ostrax_set_blob_value", [&] {
        // Null data with size 0 on a non-null item clears the blob. A non-null format then
        // replaces the blob's format, and a null one leaves it as clearItemBlob set it. Every
        // other combination, including a null item, goes to setItemBlob.
        if (item && !data && size == 0) {
            core::clearItemBlob(item);
            if (format)
                core::copyField(item->blob.format, format);
            return OSTRAX_OK;
        }
        return core::setItemBlob(item, data, size, format);
    });
}

OSTRAX_API void ostrax_release_property(ostrax_property *property)
{
    // Null is accepted and ignored.
    if (!property)
        return;
    capi::guarded("ostrax_release_property", [&] {
        // When releaseCallerRecord returns false, the pointer is only logged as an error, so a
        // record made elsewhere is left for its owner.
        if (!core::releaseCallerRecord(property))
            core::logLine(OSTRAX_LOG_ERROR, "Framework",
                          "ostrax_release_property: not a record made by ostrax_init_*_property; left alone");
        return OSTRAX_OK;
    });
}

OSTRAX_API const char *ostrax_get_text_item_value(const ostrax_item *item)
{
    if (!item)
        return nullptr;
    // Pairs with the delivery thread's release store when it swaps the value.
    return __atomic_load_n(&item->text.value, __ATOMIC_ACQUIRE);
}
}
