// Formatting of property traces.
#include "Trace.h"

#include "LiveFields.h"
#include "Log.h"
#include "Text.h"

#include <charconv>
#include <string>
#include <vector>

namespace ostrax::core {

namespace {

// Long texts are cut in traces; a 1 MiB text value would drown the log.
constexpr size_t kTracedTextBytes = 200;

// Any value other than OK, BUSY and ALERT is printed as "Idle". The helpers below print "none" or
// "ro" for values they do not name.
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
    // 32 bytes hold the shortest round-trip form of any double. If to_chars fails, the trace shows
    // "?" and no partial digits.
    char text[32];
    auto [end, error] = std::to_chars(text, text + sizeof text, value);
    return error == std::errc() ? std::string(text, end) : std::string("?");
}

std::string quoted(std::string_view text)
{
    // For example, a 300-byte ASCII text keeps 200 bytes and ends in ...". The cut never splits a
    // UTF-8 sequence, so a cut label is still valid text.
    size_t keep = utf8PrefixLength(text, kTracedTextBytes);
    std::string result = "\"";
    result += text.substr(0, keep);
    result += keep < text.size() ? "...\"" : "\"";
    return result;
}

// The record may be one a client reads while its delivery thread updates it, so
// every field is read through LiveFields.h.
std::string itemLine(ostrax_property_type type, const ostrax_item &item, bool definition)
{
    // The item line is: two-space indent, the name, the label and hints when a definition is
    // traced, then " = " and the value.
    std::string line = "  ";
    line += loadLiveText(item.name);
    if (definition) {
        line += " " + quoted(loadLiveText(item.label));
        std::string hints = loadLiveText(item.hints);
        if (!hints.empty())
            line += " hints " + quoted(hints);
    }
    line += " = ";
    switch (type) {
    case OSTRAX_TYPE_TEXT: {
        // A NULL text value prints as (none), which keeps it apart from an empty string, which
        // prints as "".
        const char *value = acquireLive(item.text.value);
        line += value ? quoted(value) : std::string("(none)");
        break;
    }
    case OSTRAX_TYPE_NUMBER:
        // Value and target are always printed; format, min, max and step are printed only for
        // definitions.
        line += number(loadLive(item.number.value)) + " target " + number(loadLive(item.number.target));
        if (definition) {
            line += " format " + quoted(loadLiveText(item.number.format)) + " min "
                    + number(loadLive(item.number.min)) + " max " + number(loadLive(item.number.max)) + " step "
                    + number(loadLive(item.number.step));
        }
        break;
    case OSTRAX_TYPE_SWITCH:
        line += loadLive(item.sw.value) ? "On" : "Off";
        break;
    case OSTRAX_TYPE_LIGHT:
        line += stateName(loadLive(item.light.value));
        break;
    case OSTRAX_TYPE_BLOB: {
        // A BLOB's contents are never printed. The size is shown only when a value pointer is
        // present, followed by the format and any url.
        bool present = acquireLive(item.blob.value) != nullptr;
        line += present ? std::to_string(loadLive(item.blob.size)) + " bytes" : std::string("(none)");
        line += " format " + quoted(loadLiveText(item.blob.format));
        std::string url = loadLiveText(item.blob.url);
        if (!url.empty())
            line += " url " + quoted(url);
        break;
    }
    default:
        line += "?";
        break;
    }
    return line;
}

} // namespace

void traceProperty(const char *message, const ostrax_property *property, bool definition, bool items)
{
    // This returns before touching the record when tracing is off, so an untraced call reads
    // nothing.
    if (!logEnabled(OSTRAX_LOG_TRACE))
        return;
    if (message)
        logLine(OSTRAX_LOG_TRACE, "Trace", message);
    if (!property)
        return;
    // Type and count never change for the life of a record.
    ostrax_property_type type = property->type;
    // A negative count is treated as zero, so the item loop below never runs for it.
    int32_t count = property->count > 0 ? property->count : 0;
    std::string head = loadLiveText(property->device) + "." + loadLiveText(property->name) + " ";
    head += typeName(type);
    head += " ";
    head += stateName(loadLive(property->state));
    if (definition) {
        head += " group " + quoted(loadLiveText(property->group)) + " label "
                + quoted(loadLiveText(property->label));
        head += " perm ";
        head += permName(loadLive(property->perm));
        if (type == OSTRAX_TYPE_SWITCH) {
            head += " rule ";
            head += ruleName(loadLive(property->rule));
        }
        head += " timeout " + number(loadLive(property->timeout));
        std::string hints = loadLiveText(property->hints);
        if (!hints.empty())
            head += " hints " + quoted(hints);
    }
    // The timestamp is added unquoted and only when set, just before the item count.
    std::string timestamp = loadLiveText(property->timestamp);
    if (!timestamp.empty())
        head += " at " + timestamp;
    head += ", " + std::to_string(count) + " items";
    logLine(OSTRAX_LOG_TRACE, "Trace", head);
    if (!items)
        return;
    // Lines are built first and logged after: a slow handler must not stretch the
    // window in which the record is read.
    std::vector<std::string> lines;
    // Items are read from property->items at indexes 0 to count-1, and each line is built under
    // LiveFields reads.
    for (int32_t i = 0; i < count; ++i)
        lines.push_back(itemLine(type, property->items[i], definition));
    for (const std::string &line : lines)
        logLine(OSTRAX_LOG_TRACE, "Trace", line);
}

} // namespace ostrax::core
