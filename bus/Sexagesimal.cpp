#include "Sexagesimal.h"

#include "Defaults.h"

#include <QLocale>
#include <QTextBoundaryFinder>

#include <array>
#include <cmath>
#include <limits>

QString formatSexagesimal(double value, const QString &separator1, const QString &separator2)
{
    // Beyond 2^63 the degrees do not fit an integer; such values never come from a
    // device, so they print as a plain number instead of an overflowed one.
    if (!std::isfinite(value) || std::fabs(value) >= 9.2233720368547758e18)
        return QString::number(value);

    const double a = std::fabs(value);
    qint64 degrees = qint64(a);
    const double m = (a - std::floor(a)) * 60.0;
    int minutes = int(m);
    const double s = (m - std::floor(m)) * 60.0;
    const bool highPrecision = boolDefault(QStringLiteral("highPrecision"), true);

    QString seconds;
    if (highPrecision) {
        seconds = QString::asprintf("%04.1f", s);
        if (seconds.startsWith(QLatin1String("60"))) {
            seconds = QStringLiteral("00.0");
            ++minutes;
        }
    } else {
        long long whole = std::llround(s); // halves away from zero
        if (whole >= 60) {
            whole = 0;
            ++minutes;
        }
        seconds = QString::asprintf("%02lld", whole);
    }
    if (minutes >= 60) {
        minutes = 0;
        ++degrees;
    }
    return (value < 0 ? QStringLiteral("-") : QString())
           + QString::number(degrees) + separator1
           + QString::asprintf("%02d", minutes) + separator2 + seconds;
}

namespace {

// What may stand between two parts of a sexagesimal text, or after the last one.
enum class Mark {
    None,       // not a separator
    Separator,  // ':' or '*': something must follow
    Apostrophe, // between any two parts; after the second it also ends the text (12°30')
    Degrees,    // h d ° º: after the first part
    Minutes,    // m ′ ’: after the second part
    Seconds,    // s ″ " ” '': after the third part
};

struct MarkAt
{
    Mark mark = Mark::None;
    qsizetype length = 0;
};

MarkAt markAt(QStringView text, qsizetype i)
{
    switch (text[i].unicode()) {
    case u':':
    case u'*':
        return {Mark::Separator, 1};
    case u'\'':
        // Two apostrophes are how seconds are written without the double prime key.
        if (i + 1 < text.size() && text[i + 1] == u'\'')
            return {Mark::Seconds, 2};
        return {Mark::Apostrophe, 1};
    case u'h':
    case u'H':
    case u'd':
    case u'D':
    case u'\u00B0': // degree sign
    case u'\u00BA': // masculine ordinal, the degree sign of many keyboards
        return {Mark::Degrees, 1};
    case u'm':
    case u'M':
    case u'\u2032': // prime
    case u'\u2019': // the apostrophe as word processors curl it
        return {Mark::Minutes, 1};
    case u's':
    case u'S':
    case u'"':
    case u'\u2033': // double prime
    case u'\u201D': // the double quote as word processors curl it
        return {Mark::Seconds, 1};
    default:
        return {};
    }
}

// The part a unit mark must follow (0 first), or -1 for a mark allowed anywhere.
int partOfMark(Mark mark)
{
    switch (mark) {
    case Mark::Degrees:
        return 0;
    case Mark::Minutes:
        return 1;
    case Mark::Seconds:
        return 2;
    default:
        return -1;
    }
}

// A sign as typed: besides '+' and '-', the characters that keyboards, word processors
// and copied catalogue pages put in the minus's place.
std::optional<bool> signAt(QChar c) // true: negative
{
    switch (c.unicode()) {
    case u'+':
    case u'\uFF0B': // fullwidth plus
        return false;
    case u'-':
    case u'\u2212': // minus sign
    case u'\u2010': // hyphen
    case u'\u2011': // non-breaking hyphen
    case u'\u2012': // figure dash
    case u'\u2013': // en dash
    case u'\u2014': // em dash
    case u'\uFE63': // small hyphen-minus
    case u'\uFF0D': // fullwidth hyphen-minus
        return true;
    default:
        return std::nullopt;
    }
}

bool isDigit(QChar c)
{
    return c >= u'0' && c <= u'9';
}

qsizetype skipBlanks(QStringView text, qsizetype i)
{
    while (i < text.size() && text[i].isSpace())
        ++i;
    return i;
}

// The character at i for a message, a surrogate pair kept whole.
QString characterAt(QStringView text, qsizetype i)
{
    const qsizetype length = text[i].isHighSurrogate() && i + 1 < text.size() ? 2 : 1;
    return text.sliced(i, length).toString();
}

struct Number
{
    double value = 0;
    bool fraction = false;
    qsizetype end = 0;
};

// Digits with an optional decimal point and more digits, at least one digit in all; no
// sign, no exponent. Nothing when there is none at i.
std::optional<Number> numberAt(QStringView text, qsizetype i, bool commaIsDecimal)
{
    QByteArray digits;
    while (i < text.size() && isDigit(text[i]))
        digits += char(text[i++].unicode());
    Number number;
    if (i < text.size() && (text[i] == u'.' || (commaIsDecimal && text[i] == u','))) {
        digits += '.';
        ++i;
        number.fraction = true;
        while (i < text.size() && isDigit(text[i]))
            digits += char(text[i++].unicode());
    }
    if (digits.isEmpty() || digits == ".")
        return std::nullopt;
    bool ok = false;
    number.value = QLocale::c().toDouble(QLatin1StringView(digits), &ok);
    if (!ok)
        number.value = std::numeric_limits<double>::infinity(); // only too many digits fail
    number.end = i;
    return number;
}

std::optional<double> refuse(QString *why, const QString &reason)
{
    if (why)
        *why = reason;
    return std::nullopt;
}

} // namespace

std::optional<double> parseSexagesimal(const QString &text, QString *why)
{
    const QStringView view(text);
    const bool commaIsDecimal = QLocale().decimalPoint() == QLatin1String(",");
    const auto unexpected = [&](qsizetype i) {
        return refuse(why, QStringLiteral("unexpected \"%1\"").arg(characterAt(view, i)));
    };

    qsizetype i = skipBlanks(view, 0);
    if (i == view.size())
        return refuse(why, QStringLiteral("empty"));
    bool negative = false;
    if (const std::optional<bool> sign = signAt(view[i])) {
        negative = *sign;
        i = skipBlanks(view, i + 1);
    }

    std::array<double, 3> parts{};
    int count = 0;
    while (true) {
        if (i == view.size()) {
            if (count == 0)
                return refuse(why, QStringLiteral("no number"));
            return refuse(why, QStringLiteral("ends with a separator"));
        }
        const std::optional<Number> number = numberAt(view, i, commaIsDecimal);
        if (!number)
            return unexpected(i);
        if (!std::isfinite(number->value))
            return refuse(why, QStringLiteral("number too large"));
        if (count == 3)
            return refuse(why, QStringLiteral("more than three parts"));
        parts[size_t(count++)] = number->value;
        const qsizetype afterNumber = skipBlanks(view, number->end);
        if (afterNumber == view.size())
            break;
        const MarkAt mark = markAt(view, afterNumber);
        if (mark.mark == Mark::None) {
            // Blanks alone separate parts too ("12 30 00").
            if (afterNumber == number->end)
                return unexpected(afterNumber);
            i = afterNumber;
        } else {
            const int part = partOfMark(mark.mark);
            if (part >= 0 && part != count - 1)
                return refuse(why, QStringLiteral("\"%1\" out of place").arg(view.sliced(afterNumber, mark.length)));
            i = skipBlanks(view, afterNumber + mark.length);
            if (i == view.size()) {
                const bool endsText = part >= 0 || (mark.mark == Mark::Apostrophe && count == 2);
                if (!endsText)
                    return refuse(why, QStringLiteral("ends with a separator"));
                break;
            }
        }
        // Another part follows: "12.5:30" has no reading anyone agrees on.
        if (number->fraction)
            return refuse(why, QStringLiteral("only the last part may have a fraction"));
    }
    if (count >= 2 && parts[1] >= 60)
        return refuse(why, QStringLiteral("minutes must be below 60"));
    if (count == 3 && parts[2] >= 60)
        return refuse(why, QStringLiteral("seconds must be below 60"));
    const double result = parts[0] + parts[1] / 60.0 + parts[2] / 3600.0;
    return negative ? -result : result;
}

QString substringBetween(const QString &text, qsizetype start, qsizetype end)
{
    // Walk grapheme boundaries: the offset of the n-th user-perceived character.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype startOffset = -1;
    qsizetype endOffset = text.size();
    qsizetype index = 0;
    qsizetype offset = 0;
    while (true) {
        if (index == start)
            startOffset = offset;
        if (index == end) {
            endOffset = offset;
            break;
        }
        if (offset >= text.size())
            break;
        const qsizetype next = finder.toNextBoundary();
        if (next < 0)
            break;
        offset = next;
        ++index;
    }
    if (startOffset < 0 || startOffset > endOffset)
        return {};
    return text.mid(startOffset, endOffset - startOffset);
}
