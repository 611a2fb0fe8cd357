// Formatting of property traces.
#include "Trace.h"

#include "Log.h"
#include "Text.h"

#include <charconv>
#include <string>

namespace ostrax::core {

namespace {

// Long texts are cut in traces; a 1 MiB text value would drown the log.
constexpr size_t kTracedTextBytes = 200;

const char *stateName(ostrax_property_state state)
{
    switch (state) {
    case OSTRAX_STATE_OK: return "Ok";
    case OSTRAX_STATE_BUSY: return "Busy";
    case OSTRAX_STATE_ALERT: return "Alert";
    default: return "Idle";
    }
}

const char *typeName(ostrax_property_type type)
{
    switch (type) {
    case OSTRAX_TYPE_TEXT: return "text";
    case OSTRAX_TYPE_NUMBER: return "number";
    case OSTRAX_TYPE_SWITCH: return "switch";
    case OSTRAX_TYPE_LIGHT: return "light";
    case OSTRAX_TYPE_BLOB: return "BLOB";
    default: return "none";
    }
}

const char *permName(ostrax_property_perm perm)
{
    switch (perm) {
    case OSTRAX_PERM_RW: return "rw";
    case OSTRAX_PERM_WO: return "wo";
    default: return "ro";
    }
}

const char *ruleName(ostrax_switch_rule rule)
{
    switch (rule) {
    case OSTRAX_RULE_ONE_OF_MANY: return "OneOfMany";
    case OSTRAX_RULE_AT_MOST_ONE: return "AtMostOne";
    case OSTRAX_RULE_ANY_OF_MANY: return "AnyOfMany";
    default: return "none";
    }
}

// Independent of LC_NUMERIC, so traces read the same under any locale.
std::string number(double value)
{
    char text[32];
    auto [end, error] = std::to_chars(text, text + sizeof text, value);
    return error == std::errc() ? std::string(text, end) : std::string("?");
}

std::string quoted(std::string_view text)
{
    size_t keep = utf8PrefixLength(text, kTracedTextBytes);
    std::string result = "\"";
    result += text.substr(0, keep);
    result += keep < text.size() ? "...\"" : "\"";
    return result;
}

std::string itemLine(const ostrax_property &property, const ostrax_item &item, bool definition)
{
    std::string line = "  ";
    line += fieldText(item.name);
    if (definition) {
        line += " " + quoted(fieldText(item.label));
        if (item.hints[0])
            line += " hints " + quoted(fieldText(item.hints));
    }
    line += " = ";
    switch (property.type) {
    case OSTRAX_TYPE_TEXT:
        line += item.text.value ? quoted(item.text.value) : std::string("(none)");
        break;
    case OSTRAX_TYPE_NUMBER:
        line += number(item.number.value) + " target " + number(item.number.target);
        if (definition) {
            line += " format " + quoted(fieldText(item.number.format)) + " min " + number(item.number.min)
                    + " max " + number(item.number.max) + " step " + number(item.number.step);
        }
        break;
    case OSTRAX_TYPE_SWITCH:
        line += item.sw.value ? "On" : "Off";
        break;
    case OSTRAX_TYPE_LIGHT:
        line += stateName(item.light.value);
        break;
    case OSTRAX_TYPE_BLOB:
        line += item.blob.value ? std::to_string(item.blob.size) + " bytes" : std::string("(none)");
        line += " format " + quoted(fieldText(item.blob.format));
        if (item.blob.url[0])
            line += " url " + quoted(fieldText(item.blob.url));
        break;
    default:
        line += "?";
        break;
    }
    return line;
}

} // namespace

void traceProperty(const char *message, const ostrax_property *property, bool definition, bool items)
{
    if (!logEnabled(OSTRAX_LOG_TRACE))
        return;
    if (message)
        logLine(OSTRAX_LOG_TRACE, "Trace", message);
    if (!property)
        return;
    std::string head;
    head += fieldText(property->device);
    head += ".";
    head += fieldText(property->name);
    head += " ";
    head += typeName(property->type);
    head += " ";
    head += stateName(property->state);
    if (definition) {
        head += " group " + quoted(fieldText(property->group)) + " label " + quoted(fieldText(property->label));
        head += " perm ";
        head += permName(property->perm);
        if (property->type == OSTRAX_TYPE_SWITCH) {
            head += " rule ";
            head += ruleName(property->rule);
        }
        head += " timeout " + number(property->timeout);
        if (property->hints[0])
            head += " hints " + quoted(fieldText(property->hints));
    }
    if (property->timestamp[0]) {
        head += " at ";
        head += fieldText(property->timestamp);
    }
    head += ", " + std::to_string(property->count > 0 ? property->count : 0) + " items";
    logLine(OSTRAX_LOG_TRACE, "Trace", head);
    if (!items)
        return;
    for (int32_t i = 0; i < property->count; ++i)
        logLine(OSTRAX_LOG_TRACE, "Trace", itemLine(*property, property->items[i], definition));
}

} // namespace ostrax::core
