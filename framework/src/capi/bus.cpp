// Devices, clients and traffic: the C edge of the bus.
#include "Bus.h"
#include "Guarded.h"
#include "Records.h"
#include "Text.h"

#include <atomic>
#include <cstdarg>

using namespace ostrax;
using core::Bus;

namespace {

// Names reach the bus cut as record fields are, so a 200-byte name finds the device
// or property whose field holds its first 127 bytes.
std::string fieldName(const char *text)
{
    // The std::string built from this buffer stops at its first NUL, so it holds only what
    // copyField kept of the caller's name.
    char field[OSTRAX_NAME_SIZE];
    core::copyField(field, text);
    return field;
}

// A request carrying the names, before any values; NULL-free arguments checked.
std::shared_ptr<core::Snapshot> newRequest(const char *device, const char *property, ostrax_property_type type)
{
    // Only the names and type are set here. sendRequest adds the items afterwards and then moves
    // the whole request into the bus.
    auto request = std::make_shared<core::Snapshot>();
    request->device = fieldName(device);
    request->name = fieldName(property);
    request->type = type;
    return request;
}

// The count must lie between 0 and core::kMaxItems. With count 0, items and values may both be
// NULL. With count 3 and items NULL, the call is rejected as OSTRAX_INVALID_ARGUMENT.
bool validCall(const ostrax_client *client, const char *device, const char *property, int32_t count,
               const void *items, const void *values)
{
    if (!client || !device || !property || count < 0 || count > core::kMaxItems)
        return false;
    return count == 0 || (items && values);
}

// Stores the result in client->last_result when there is a client, and returns it unchanged, so a
// caller can wrap its return value in this call.
ostrax_result finish(ostrax_client *client, ostrax_result result)
{
    // Requests come from several background queues at once; the application never
    // reads this field, but concurrent writes must still be well defined.
    if (client)
        std::atomic_ref<ostrax_result>(client->last_result).store(result, std::memory_order_relaxed);
    return result;
}

// guarded turns an exception thrown by fill or by the bus into OSTRAX_FAILED or
// OSTRAX_NO_RESOURCES, and finish records that code too. When fill returns false, that slot is
// left out of the request.
template <class Fill>
ostrax_result sendRequest(const char *function, ostrax_client *client, const char *device, const char *property,
                          ostrax_property_type type, int32_t count, const char **items, const void *values,
                          Fill &&fill)
{
    ostrax_result result = capi::guarded(function, [&] {
        if (!validCall(client, device, property, count, items, values))
            return OSTRAX_INVALID_ARGUMENT;
        auto request = newRequest(device, property, type);
        // validCall has already run, so count is non-negative here and the size_t cast cannot
        // wrap. Skipped slots can leave fewer items than were reserved.
        request->items.reserve(size_t(count));
        for (int32_t i = 0; i < count; ++i) {
            // i indexes items and values alike, so values stay with their names across skipped
            // slots. Given items {"A", NULL, "C"}, the request holds A with values[0] and C with
            // values[2].
            if (!items[i])
                continue; // a NULL name skips its slot
            core::Item item;
            core::copyField(item.record.name, items[i]);
            if (!fill(item, i))
                continue;
            request->items.push_back(std::move(item));
        }
        // The request is moved into the bus, and changeFromClient's code becomes the call's
        // result.
        return Bus::instance().changeFromClient(client, std::move(request));
    });
    return finish(client, result);
}

// This reads the va_list, so each variadic function below calls it once, inside its lambda.
std::string message(const char *format, va_list args)
{
    return core::formatText(format, args);
}

} // namespace

extern "C" {

// The client pointer goes to the bus as given. guarded only turns exceptions into result codes.
// These calls do not update last_result.
OSTRAX_API ostrax_result ostrax_attach_client(ostrax_client *client)
{
    return capi::guarded("ostrax_attach_client", [&] { return Bus::instance().attachClient(client); });
}

OSTRAX_API ostrax_result ostrax_detach_client(ostrax_client *client)
{
    return capi::guarded("ostrax_detach_client", [&] { return Bus::instance().detachClient(client); });
}

OSTRAX_API ostrax_result ostrax_get_client_backlog(const ostrax_client *client, uint64_t *queued, uint64_t *peak,
                                                   uint64_t *merged)
{
    return capi::guarded("ostrax_get_client_backlog",
                         [&] { return Bus::instance().clientBacklog(client, queued, peak, merged); });
}

OSTRAX_API ostrax_result ostrax_attach_device(ostrax_device *device)
{
    return capi::guarded("ostrax_attach_device", [&] { return Bus::instance().attachDevice(device); });
}

OSTRAX_API ostrax_result ostrax_detach_device(ostrax_device *device)
{
    return capi::guarded("ostrax_detach_device", [&] { return Bus::instance().detachDevice(device); });
}

OSTRAX_API ostrax_result ostrax_define_property(ostrax_device *device, ostrax_property *property,
                                                const char *format, ...)
{
    // va_start comes before guarded and va_end after it. guarded is noexcept and always returns,
    // so va_end runs even when the body threw.
    va_list args;
    va_start(args, format);
    ostrax_result result = capi::guarded("ostrax_define_property", [&] {
        return Bus::instance().defineFromDevice(device, property, message(format, args));
    });
    va_end(args);
    return result;
}

OSTRAX_API ostrax_result ostrax_update_property(ostrax_device *device, ostrax_property *property,
                                                const char *format, ...)
{
    va_list args;
    va_start(args, format);
    ostrax_result result = capi::guarded("ostrax_update_property", [&] {
        return Bus::instance().updateFromDevice(device, property, message(format, args));
    });
    va_end(args);
    return result;
}

OSTRAX_API ostrax_result ostrax_delete_property(ostrax_device *device, ostrax_property *property,
                                                const char *format, ...)
{
    va_list args;
    va_start(args, format);
    ostrax_result result = capi::guarded("ostrax_delete_property", [&] {
        return Bus::instance().deleteFromDevice(device, property, message(format, args));
    });
    va_end(args);
    return result;
}

OSTRAX_API ostrax_result ostrax_send_message(ostrax_device *device, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    ostrax_result result = capi::guarded("ostrax_send_message", [&] {
        // format is checked before message is asked to format it.
        if (!format)
            return OSTRAX_INVALID_ARGUMENT;
        return Bus::instance().messageFromDevice(device, message(format, args));
    });
    va_end(args);
    return result;
}

OSTRAX_API ostrax_result ostrax_change_text_property(ostrax_client *client, const char *device,
                                                     const char *property, int32_t count, const char **items,
                                                     const char **values)
{
    return sendRequest("ostrax_change_text_property", client, device, property, OSTRAX_TYPE_TEXT, count, items,
                       values, [&](core::Item &item, int32_t i) {
                           // A NULL value is sent as an empty string. The text is held in a shared
                           // pointer to a const string.
                           item.text = std::make_shared<const std::string>(values[i] ? values[i] : "");
                           return true;
                       });
}

OSTRAX_API ostrax_result ostrax_change_number_property(ostrax_client *client, const char *device,
                                                       const char *property, int32_t count, const char **items,
                                                       const double *values)
{
    return sendRequest("ostrax_change_number_property", client, device, property, OSTRAX_TYPE_NUMBER, count,
                       items, values, [&](core::Item &item, int32_t i) {
                           // A number request sets value and target to the same caller value.
                           item.record.number.value = values[i];
                           item.record.number.target = values[i];
                           return true;
                       });
}

OSTRAX_API ostrax_result ostrax_change_switch_property(ostrax_client *client, const char *device,
                                                       const char *property, int32_t count, const char **items,
                                                       const bool *values)
{
    return sendRequest("ostrax_change_switch_property", client, device, property, OSTRAX_TYPE_SWITCH, count,
                       items, values, [&](core::Item &item, int32_t i) {
                           // Each slot's bool becomes the item's switch value.
                           item.record.sw.value = values[i];
                           return true;
                       });
}

OSTRAX_API ostrax_result ostrax_change_blob_property(ostrax_client *client, const char *device,
                                                     const char *property, int32_t count, const char **items,
                                                     void **values, const uint64_t *sizes, const char **formats,
                                                     const char **urls)
{
    // validCall does not look at sizes, but the fill reads sizes[i], so this check comes first.
    // The early return still goes through finish, so last_result is updated.
    if (count > 0 && !sizes)
        return finish(client, OSTRAX_INVALID_ARGUMENT);
    return sendRequest("ostrax_change_blob_property", client, device, property, OSTRAX_TYPE_BLOB, count, items,
                       values, [&](core::Item &item, int32_t i) {
                           // NULL data with size 0 is kept as an empty blob. NULL data with size
                           // 10 drops only that slot, and the request still goes out.
                           if (!values[i] && sizes[i] > 0)
                               return false; // an empty slot: no data for a size
                           item.blob = core::Buffer::copy(values[i], sizes[i]);
                           // A null buffer is treated as an allocation failure. The throw makes
                           // guarded return OSTRAX_NO_RESOURCES, which finish then records.
                           if (!item.blob)
                               throw std::bad_alloc();
                           item.record.blob.size = sizes[i];
                           // formats and urls are optional arrays. When either is absent, its
                           // field is given nullptr, the same as a NULL entry.
                           core::copyField(item.record.blob.format, formats ? formats[i] : nullptr);
                           core::copyField(item.record.blob.url, urls ? urls[i] : nullptr);
                           return true;
                       });
}

OSTRAX_API ostrax_result ostrax_enable_blob(ostrax_client *client, const ostrax_property *property,
                                            ostrax_blob_mode mode)
{
    return capi::guarded("ostrax_enable_blob", [&] {
        // rawValue reads the mode as raw bytes, so a value a C caller put outside the enum is
        // checked as a plain number. A negative int read as unsigned is large, so it fails this
        // test.
        if (!client || !property || capi::rawValue(mode) > OSTRAX_BLOB_ONLY)
            return OSTRAX_INVALID_ARGUMENT;
        // The property's device and name fields are copied into strings before they reach the bus.
        // This call does not go through finish, so last_result is left unchanged.
        return Bus::instance().enableBlobFromClient(client, std::string(core::fieldText(property->device)),
                                                    std::string(core::fieldText(property->name)), mode);
    });
}
}
