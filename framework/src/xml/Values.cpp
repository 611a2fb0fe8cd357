// Values.cpp: wire text of enumerations, numbers and timestamps.
#include "Values.h"

#include <array>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>

namespace ostrax::xml {
namespace {

// Scans the table in order with an exact, case-sensitive comparison and returns the value of the
// first equal name; text that matches no name, including empty text, gives nullopt.
template <typename Enum, size_t N>
std::optional<Enum> lookUp(const std::array<std::pair<std::string_view, Enum>, N> &table,
                           std::string_view text)
{
    for (const auto &[name, value] : table) {
        if (name == text)
            return value;
    }
    return std::nullopt;
}

// Each table serves both directions: lookUp reads wire text to a value, and the matching *Text
// function scans the same rows from value back to text.
constexpr std::array<std::pair<std::string_view, ostrax_property_state>, 4> kStates{{
    {"Idle", OSTRAX_STATE_IDLE}, {"Ok", OSTRAX_STATE_OK},
    {"Busy", OSTRAX_STATE_BUSY}, {"Alert", OSTRAX_STATE_ALERT}}};
constexpr std::array<std::pair<std::string_view, ostrax_property_perm>, 3> kPerms{{
    {"ro", OSTRAX_PERM_RO}, {"rw", OSTRAX_PERM_RW}, {"wo", OSTRAX_PERM_WO}}};
constexpr std::array<std::pair<std::string_view, ostrax_switch_rule>, 3> kRules{{
    {"OneOfMany", OSTRAX_RULE_ONE_OF_MANY}, {"AtMostOne", OSTRAX_RULE_AT_MOST_ONE},
    {"AnyOfMany", OSTRAX_RULE_ANY_OF_MANY}}};
constexpr std::array<std::pair<std::string_view, ostrax_property_type>, 5> kTypes{{
    {"Text", OSTRAX_TYPE_TEXT}, {"Number", OSTRAX_TYPE_NUMBER}, {"Switch", OSTRAX_TYPE_SWITCH},
    {"Light", OSTRAX_TYPE_LIGHT}, {"BLOB", OSTRAX_TYPE_BLOB}}};
constexpr std::array<std::pair<std::string_view, ostrax_blob_mode>, 3> kBlobModes{{
    {"Never", OSTRAX_BLOB_NEVER}, {"Also", OSTRAX_BLOB_ALSO}, {"Only", OSTRAX_BLOB_ONLY}}};

bool isWhiteSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// from_chars reports underflow and overflow as errors where strtod gives 0 or inf;
// peers write such values with %g, so read them the way strtod does, in the C locale.
std::optional<double> readOutOfRange(std::string_view text)
{
    // The C numeric locale is made once, on the first call, and kept for the life of the process;
    // if it cannot be made, out-of-range text is refused instead of being read under the process
    // locale.
    static const locale_t cLocale = newlocale(LC_NUMERIC_MASK, "C", locale_t(nullptr));
    // Text longer than 64 bytes would not fit the stack buffer with its NUL, so it is refused.
    if (!cLocale || text.size() > 64)
        return std::nullopt;
    char buffer[65];
    // strtod_l needs a NUL-terminated string, which a string_view does not provide.
    text.copy(buffer, text.size());
    buffer[text.size()] = '\0';
    char *end = nullptr;
    const double value = strtod_l(buffer, &end, cLocale);
    // A partial read fails, as in parseDecimal; "1e400" reads whole to infinity and "1e-400" to 0,
    // where from_chars reported result_out_of_range.
    if (end != buffer + text.size())
        return std::nullopt;
    return value;
}

// Whole-text decimal in from_chars' general format, plus an optional leading '+'.
std::optional<double> parseDecimal(std::string_view text)
{
    // from_chars refuses a leading '+', so one is stripped here; a second sign after it ("+-3",
    // "++3") is refused, since from_chars would otherwise accept the '-'.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && (text.front() == '-' || text.front() == '+'))
            return std::nullopt;
    }
    if (text.empty())
        return std::nullopt;
    double value = 0;
    // from_chars ignores the locale and takes "nan", "inf" and exponents but no leading white
    // space, which parseNumber trims first.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end is checked before the error code: on out-of-range, from_chars still points past the
    // matched text, so "1e400x" fails here while "1e400" goes on to readOutOfRange.
    if (end != text.data() + text.size())
        return std::nullopt;
    if (error == std::errc::result_out_of_range)
        return readOutOfRange(text);
    if (error != std::errc())
        return std::nullopt;
    return value;
}

// Writes `value` in decimal, left-padded with zeros to `width` digits: 7 with width 2 gives "07",
// 987 with width 4 gives "0987"; a value with more digits than `width` is written in full.
void appendDigits(std::string &out, unsigned value, int width)
{
    char digits[16];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    for (int pad = width - int(end - digits); pad > 0; --pad)
        out += '0';
    out.append(digits, end);
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's days_from_civil).
int64_t daysFromCivil(int64_t year, unsigned month, unsigned day)
{
    // Counting years from March puts February, and so the leap day, at the end of the year;
    // January and February count as the year before.
    year -= month <= 2;
    // Floor division for negative years, so each era is a 400-year block of 146097 days.
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const unsigned yearOfEra = unsigned(year - era * 400);
    // (153 * m + 2) / 5 gives the days before month m of the March-based year, with March as m =
    // 0.
    const unsigned dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // Trace 1970-01-01: year 1969, era 4, yearOfEra 369, dayOfYear 306, dayOfEra 135080, and 4 *
    // 146097 + 135080 = 719468, so the epoch gives 0.
    return era * 146097 + int64_t(dayOfEra) - 719468;
}

unsigned daysInMonth(int year, unsigned month)
{
    // Month must be 1 to 12, as it indexes the table; parseTimestamp checks that before calling.
    // 1900 is not a leap year, 2000 is.
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

// Reads `count` digits at text[pos]; false when any is missing.
bool readFixedDigits(std::string_view text, size_t pos, size_t count, unsigned &value)
{
    // The bound is checked before any index, so a short text fails instead of reading past its
    // end; `value` is complete only when true is returned.
    if (pos + count > text.size())
        return false;
    value = 0;
    for (size_t i = pos; i < pos + count; ++i) {
        if (!isDigit(text[i]))
            return false;
        value = value * 10 + unsigned(text[i] - '0');
    }
    return true;
}

} // namespace

std::string_view stateText(ostrax_property_state state)
{
    for (const auto &[name, value] : kStates) {
        if (value == state)
            return name;
    }
    // A value missing from the table is written as "Idle", so the attribute always holds a word
    // parseState accepts.
    return "Idle";
}

std::optional<ostrax_property_state> parseState(std::string_view text)
{
    return lookUp(kStates, text);
}

std::string_view permText(ostrax_property_perm perm)
{
    for (const auto &[name, value] : kPerms) {
        if (value == perm)
            return name;
    }
    // An unlisted value is written as "ro".
    return "ro";
}

std::optional<ostrax_property_perm> parsePerm(std::string_view text)
{
    return lookUp(kPerms, text);
}

std::string_view ruleText(ostrax_switch_rule rule)
{
    for (const auto &[name, value] : kRules) {
        if (value == rule)
            return name;
    }
    // An unlisted value is written as "AnyOfMany".
    return "AnyOfMany";
}

std::optional<ostrax_switch_rule> parseRule(std::string_view text)
{
    return lookUp(kRules, text);
}

std::string_view typeText(ostrax_property_type type)
{
    for (const auto &[name, value] : kTypes) {
        if (value == type)
            return name;
    }
    // Types outside the table, OSTRAX_TYPE_NONE among them, give empty text; writeElement writes
    // nothing for vectors of that type.
    return {};
}

std::optional<ostrax_property_type> parseType(std::string_view text)
{
    return lookUp(kTypes, text);
}

std::string_view switchText(bool on)
{
    return on ? "On" : "Off";
}

std::optional<bool> parseSwitch(std::string_view text)
{
    if (text == "On")
        return true;
    if (text == "Off")
        return false;
    return std::nullopt;
}

std::string_view blobModeText(ostrax_blob_mode mode)
{
    switch (mode) {
    case OSTRAX_BLOB_NEVER: return "Never";
    case OSTRAX_BLOB_ONLY: return "Only";
    case OSTRAX_BLOB_ALSO:
    // URL shares the "Also" word, so parseBlobMode never gives OSTRAX_BLOB_URL back.
    case OSTRAX_BLOB_URL: return "Also";
    }
    // Reached only for a value outside the named enumerators.
    return "Never";
}

std::optional<ostrax_blob_mode> parseBlobMode(std::string_view text)
{
    return lookUp(kBlobModes, text);
}

void appendNumber(std::string &out, double value)
{
    char buffer[32]; // the longest shortest-form double is 24 characters
    // to_chars with no format gives the shortest round-trip text without reading the locale; 32
    // bytes leaves room, so result.ptr marks the whole text.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

std::string formatNumber(double value)
{
    std::string text;
    appendNumber(text, value);
    return text;
}

std::optional<double> parseNumber(std::string_view text)
{
    text = trimWhiteSpace(text);
    // Decimal is tried first: "12:30" fails there because from_chars stops at ':' and the end
    // check refuses it, and then reads as sexagesimal 12.5.
    if (const auto value = parseDecimal(text))
        return value;
    return parseSexagesimal(text);
}

std::optional<double> parseSexagesimal(std::string_view text)
{
    text = trimWhiteSpace(text);
    bool negative = false;
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    double parts[3] = {0, 0, 0};
    int count = 0;
    size_t pos = 0;
    bool fractionSeen = false;
    while (true) {
        // Checked at the top of each pass: a fourth part ("1:2:3:4") or any part after a
        // fractional one ("1.5:30") gives nullopt.
        if (count == 3 || fractionSeen)
            return std::nullopt; // too many parts, or a fraction before the last part
        const size_t start = pos;
        while (pos < text.size() && isDigit(text[pos]))
            ++pos;
        size_t digits = pos - start;
        // `digits` counts both sides of the point, so "5." and ".5" pass while a lone "." has no
        // digits and fails.
        if (pos < text.size() && text[pos] == '.') {
            fractionSeen = true;
            ++pos;
            const size_t fractionStart = pos;
            while (pos < text.size() && isDigit(text[pos]))
                ++pos;
            digits += pos - fractionStart;
        }
        if (digits == 0)
            return std::nullopt;
        // Only digits and at most one point were scanned, so no sign can reach from_chars here; a
        // sign after a separator ("12:-30") fails with zero digits.
        const auto [end, error] = std::from_chars(text.data() + start, text.data() + pos,
                                                  parts[count]);
        if (error != std::errc() || end != text.data() + pos)
            return std::nullopt;
        ++count;
        if (pos == text.size())
            break;
        // One colon, or a run of spaces and tabs, separates parts; "12::30" fails on the next pass
        // with no digits.
        if (text[pos] == ':') {
            ++pos;
        } else if (text[pos] == ' ' || text[pos] == '\t') {
            while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t'))
                ++pos;
        } else {
            return std::nullopt;
        }
        if (pos == text.size())
            return std::nullopt; // a separator needs a part after it
    }
    // Trace "-12:30:36": parts 12, 30 and 36 give 12 + 0.5 + 0.01 = 12.51, returned as -12.51.
    const double value = parts[0] + parts[1] / 60.0 + parts[2] / 3600.0;
    return negative ? -value : value;
}

std::optional<uint64_t> parseUnsigned(std::string_view text)
{
    text = trimWhiteSpace(text);
    if (text.empty())
        return std::nullopt;
    uint64_t value = 0;
    // Integer from_chars takes no sign, so "+5" and "-5" fail; a value above 2^64 - 1 reports
    // result_out_of_range and gives nullopt.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::optional<uint32_t> parseVersion(std::string_view text)
{
    text = trimWhiteSpace(text);
    const size_t dot = text.find('.');
    if (dot == std::string_view::npos)
        return std::nullopt;
    const auto major = parseUnsigned(text.substr(0, dot));
    const auto minor = parseUnsigned(text.substr(dot + 1));
    // The bounds keep major << 8 | minor within 32 bits and stop a minor above 255 from spilling
    // into the major; "2.10" gives 0x20A.
    if (!major || !minor || *major > 0xffffff || *minor > 0xff)
        return std::nullopt;
    return uint32_t(*major << 8 | *minor);
}

std::string formatTimestamp(std::time_t utcSeconds)
{
    std::tm fields{};
    // If gmtime_r fails, the epoch text is returned.
    if (!gmtime_r(&utcSeconds, &fields))
        return "1970-01-01T00:00:00";
    std::string text;
    text.reserve(20);
    // tm_year counts from 1900 and tm_mon from 0.
    appendDigits(text, unsigned(fields.tm_year + 1900), 4);
    text += '-';
    appendDigits(text, unsigned(fields.tm_mon + 1), 2);
    text += '-';
    appendDigits(text, unsigned(fields.tm_mday), 2);
    text += 'T';
    appendDigits(text, unsigned(fields.tm_hour), 2);
    text += ':';
    appendDigits(text, unsigned(fields.tm_min), 2);
    text += ':';
    appendDigits(text, unsigned(fields.tm_sec), 2);
    return text;
}

std::string currentTimestamp()
{
    return formatTimestamp(std::time(nullptr));
}

std::optional<std::time_t> parseTimestamp(std::string_view text)
{
    text = trimWhiteSpace(text);
    unsigned year, month, day, hour, minute, second;
    // The year is read before the size test because readFixedDigits checks its own bound; size >=
    // 19 then covers every fixed index up to 18.
    if (!readFixedDigits(text, 0, 4, year) || text.size() < 19 || text[4] != '-'
        || !readFixedDigits(text, 5, 2, month) || text[7] != '-'
        || !readFixedDigits(text, 8, 2, day) || text[10] != 'T'
        || !readFixedDigits(text, 11, 2, hour) || text[13] != ':'
        || !readFixedDigits(text, 14, 2, minute) || text[16] != ':'
        || !readFixedDigits(text, 17, 2, second))
        return std::nullopt;
    std::string_view rest = text.substr(19);
    // Fraction digits are skipped, not rounded: a seconds field of "59.9" still reads as 59.
    if (!rest.empty() && rest.front() == '.') {
        rest.remove_prefix(1);
        size_t digits = 0;
        while (digits < rest.size() && isDigit(rest[digits]))
            ++digits;
        if (digits == 0)
            return std::nullopt;
        rest.remove_prefix(digits);
    }
    // "Z" is accepted only as the very last character; any other zone text leaves `rest` non-empty
    // and fails.
    if (rest == "Z")
        rest = {};
    // Month is tested before daysInMonth, which indexes by month; second 60 is allowed and reads
    // as the first second of the next minute.
    if (!rest.empty() || month < 1 || month > 12 || day < 1
        || day > daysInMonth(int(year), month) || hour > 23 || minute > 59 || second > 60)
        return std::nullopt;
    const int64_t days = daysFromCivil(year, month, day);
    // Trace "1970-01-02T01:00:00": days 1, so 1 * 86400 + 1 * 3600 = 90000.
    return std::time_t(days * 86400 + hour * 3600 + minute * 60 + second);
}

std::string_view trimWhiteSpace(std::string_view text)
{
    size_t begin = 0;
    size_t end = text.size();
    // Text made only of white space gives an empty view.
    while (begin < end && isWhiteSpace(text[begin]))
        ++begin;
    while (end > begin && isWhiteSpace(text[end - 1]))
        --end;
    return text.substr(begin, end - begin);
}

std::string_view cutUtf8(std::string_view text, size_t maxBytes)
{
    if (text.size() <= maxBytes)
        return text;
    size_t cut = maxBytes;
    // The first byte left out is a continuation byte: its sequence began inside the
    // kept part, so leave the whole sequence out (at most 3 bytes back in UTF-8).
    for (int step = 0; step < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80;
         ++step)
        --cut;
    // For "a" followed by a two-byte sequence and maxBytes 2, text[2] is a continuation byte, so
    // cut falls to 1 and only "a" is kept.
    return text.substr(0, cut);
}

} // namespace ostrax::xml
