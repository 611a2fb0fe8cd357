#include "Sexagesimal.h"

#include "Defaults.h"
#include "TextReading.h"

#include <QLineEdit>
#include <QTextBoundaryFinder>

#include <cmath>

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

double parseSexagesimal(const QString &text)
{
    QList<QStringView> parts;
    qsizetype begin = 0;
    for (qsizetype i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == u':' || text[i] == u'*' || text[i] == u'\''
            || text[i] == u' ') {
            parts.append(QStringView(text).mid(begin, i - begin));
            begin = i + 1;
        }
    }
    const auto part = [&parts](int index) {
        return index < parts.size() ? textreading::leadingDouble(parts[index]) : 0.0;
    };
    const double d = part(0);
    const double m = part(1);
    const double s = part(2);
    const double result = (m / 60.0 + s / 3600.0) + std::fabs(d);
    return text.startsWith(u'-') ? -result : result;
}

void setSexagesimal(QLineEdit *field, double value)
{
    if (field)
        field->setText(formatSexagesimal(value, QStringLiteral(":"), QStringLiteral(":")));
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
