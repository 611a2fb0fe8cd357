/*
 * Scans the start of a text one character at a time, taking only ASCII digits, so the result does
 * not depend on the locale. leadingDouble gathers the accepted characters into a std::string and
 * converts them with from_chars. leadingInteger builds its value with an overflow check.
 * booleanReading looks only at the first character that counts.
 */
#include "TextReading.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

namespace textreading {

namespace {

bool isBlank(QChar c)
{
    return c.isSpace();
}

qsizetype skipBlanks(QStringView text)
{
    qsizetype i = 0;
    while (i < text.size() && isBlank(text[i]))
        ++i;
    return i;
}

bool isDigit(QChar c)
{
    return c >= u'0' && c <= u'9';
}

} // namespace

double leadingDouble(QStringView text)
{
    qsizetype i = skipBlanks(text);
    std::string number;
    // A plus sign is dropped because from_chars does not accept one.
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) {
        if (text[i] == u'-')
            number += '-';
        ++i;
    }
    bool digits = false;
    while (i < text.size() && isDigit(text[i])) {
        number += char(text[i++].unicode());
        digits = true;
    }
    if (i < text.size() && text[i] == u'.') {
        number += '.';
        ++i;
        while (i < text.size() && isDigit(text[i])) {
            number += char(text[i++].unicode());
            digits = true;
        }
    }
    // A lone sign or point, such as "-." or ".", has no digits and reads as 0.
    if (!digits)
        return 0.0;
    // An exponent counts only when digits follow it ("1e" reads as 1).
    if (i < text.size() && (text[i] == u'e' || text[i] == u'E')) {
        qsizetype j = i + 1;
        std::string exponent = "e";
        if (j < text.size() && (text[j] == u'+' || text[j] == u'-'))
            exponent += char(text[j++].unicode());
        if (j < text.size() && isDigit(text[j])) {
            while (j < text.size() && isDigit(text[j]))
                exponent += char(text[j++].unicode());
            number += exponent;
        }
    }
    double value = 0.0;
    const auto result = std::from_chars(number.data(), number.data() + number.size(), value);
    // "1e400" gives infinity and "1e-400" gives zero; the sign comes from the gathered text.
    if (result.ec == std::errc::result_out_of_range) {
        // from_chars leaves value untouched on overflow; strtod would give +-HUGE_VAL or 0.
        const bool negative = number.front() == '-';
        const bool tiny = number.find("e-") != std::string::npos;
        value = tiny ? (negative ? -0.0 : 0.0)
                     : (negative ? -std::numeric_limits<double>::infinity()
                                 : std::numeric_limits<double>::infinity());
    }
    return value;
}

qint64 leadingInteger(QStringView text)
{
    qsizetype i = skipBlanks(text);
    bool negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) {
        negative = text[i] == u'-';
        ++i;
    }
    constexpr qint64 max = std::numeric_limits<qint64>::max();
    qint64 value = 0;
    bool saturated = false;
    while (i < text.size() && isDigit(text[i])) {
        const int digit = text[i++].unicode() - u'0';
        // The check comes before the multiply. With value 922337203685477580 and digit 8, (max -
        // 8) / 10 is 922337203685477579, which is smaller, so the reading saturates. With digit 7
        // it reaches max exactly. Later digits are still consumed.
        if (!saturated && value > (max - digit) / 10)
            saturated = true;
        if (!saturated)
            value = value * 10 + digit;
    }
    if (saturated)
        return negative ? std::numeric_limits<qint64>::min() : max;
    return negative ? -value : value;
}

bool booleanReading(QStringView text)
{
    qsizetype i = skipBlanks(text);
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-'))
        ++i;
    // Leading zeros are skipped, so "007" is judged by its 7, and "000" runs to the end and gives
    // false.
    while (i < text.size() && text[i] == u'0')
        ++i;
    if (i >= text.size())
        return false;
    const QChar c = text[i];
    return c == u'Y' || c == u'y' || c == u'T' || c == u't' || (c >= u'1' && c <= u'9');
}

} // namespace textreading
