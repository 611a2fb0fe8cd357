// Values.h: the plain text forms of bus values as INDI XML writes them: states,
// permissions, rules, property types and BLOB modes; numbers (decimal and
// sexagesimal) and timestamps; UTF-8-safe cuts for the fixed-size record fields.
// Pure functions, usable from any thread; nothing here depends on the C locale.
#pragma once

#include <ostrax/ostrax.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace ostrax::xml {

// ---- enumerations <-> wire text. Parsing is exact and case-sensitive, as peers write them.
std::string_view stateText(ostrax_property_state state);          // "Idle" "Ok" "Busy" "Alert"
std::optional<ostrax_property_state> parseState(std::string_view text);
std::string_view permText(ostrax_property_perm perm);              // "ro" "rw" "wo"
std::optional<ostrax_property_perm> parsePerm(std::string_view text);
std::string_view ruleText(ostrax_switch_rule rule);                // "OneOfMany" "AtMostOne" "AnyOfMany"
std::optional<ostrax_switch_rule> parseRule(std::string_view text);
// "Text" "Number" "Switch" "Light" "BLOB": the middle of the tag names (defTextVector, oneBLOB).
std::string_view typeText(ostrax_property_type type);
std::optional<ostrax_property_type> parseType(std::string_view text);
std::string_view switchText(bool on);                              // "On" "Off"
std::optional<bool> parseSwitch(std::string_view text);
// "Never" "Also" "Only". OSTRAX_BLOB_URL has no wire form: it is written as "Also",
// because values are always served inline.
std::string_view blobModeText(ostrax_blob_mode mode);
std::optional<ostrax_blob_mode> parseBlobMode(std::string_view text);

// ---- numbers
// Appends the shortest text that reads back to exactly `value` ("12.5", "1e-07",
// "nan", "inf"). Never uses printf: the process may run under a comma-decimal
// LC_NUMERIC (Qt applications take the user's locale) and the wire needs a dot.
void appendNumber(std::string &out, double value);
std::string formatNumber(double value);
// Decimal ("12.5", "-1e3", "+4", "nan") or sexagesimal ("-12:30:36", "12 30",
// "5:30", "12:30:36.5"); surrounding white space is ignored. A sign applies to the
// whole value ("-0:30" is -0.5). Sexagesimal has at most three parts, only the
// last may carry a fraction, and the parts after the first carry no sign.
// Anything else gives nullopt.
std::optional<double> parseNumber(std::string_view text);
std::optional<double> parseSexagesimal(std::string_view text);
// Unsigned decimal integer, the whole text (after trimming); nullopt on overflow.
std::optional<uint64_t> parseUnsigned(std::string_view text);
// "1.7" -> 0x107, "2.0" -> 0x200: (major << 8) | minor; nullopt when malformed.
std::optional<uint32_t> parseVersion(std::string_view text);

// ---- timestamps "YYYY-MM-DDTHH:MM:SS", UTC, no zone, as the peers send them
std::string formatTimestamp(std::time_t utcSeconds);
std::string currentTimestamp();
// Also accepts a fraction of a second and a trailing "Z" (both ignored); checks
// the ranges of every field. Independent of TZ.
std::optional<std::time_t> parseTimestamp(std::string_view text);

// ---- text
std::string_view trimWhiteSpace(std::string_view text); // XML white space: space, tab, CR, LF
// The longest prefix of `text` of at most `maxBytes` bytes that does not end inside a
// UTF-8 sequence. A record field of N bytes holds at most N - 1 text bytes.
std::string_view cutUtf8(std::string_view text, size_t maxBytes);
// Copies `text` cut at a UTF-8 boundary into a NUL-terminated record field.
template <size_t N>
void copyToField(char (&field)[N], std::string_view text)
{
    const std::string_view cut = cutUtf8(text, N - 1);
    cut.copy(field, cut.size());
    field[cut.size()] = '\0';
}

} // namespace ostrax::xml
