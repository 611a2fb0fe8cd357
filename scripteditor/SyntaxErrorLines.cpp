/*
 * Finds the line numbers that a syntax-error message names by cutting it into words and reading
 * the word after each "line".
 */
#include "SyntaxErrorLines.h"

#include <QRegularExpression>
#include <QStringList>

#include <limits>

namespace scripteditor {

std::vector<qint64> syntaxErrorLines(const QString &text)
{
    std::vector<qint64> lines;
    if (!text.contains(QLatin1String("SyntaxError")))
        return lines;
    static const QRegularExpression cuts(QStringLiteral("[():\\x20]"));
    static const QRegularExpression integer(QStringLiteral("\\A[+-]?[0-9]+\\z"));
    const QStringList parts = text.split(cuts, Qt::KeepEmptyParts);
    for (qsizetype i = 0; i + 1 < parts.size(); ++i) {
        if (parts.at(i) != u"line" || !integer.match(parts.at(i + 1)).hasMatch())
            continue;
        bool ok = false;
        const qint64 n = parts.at(i + 1).toLongLong(&ok, 10);
        if (!ok || n == std::numeric_limits<qint64>::min())
            continue;
        lines.push_back(n - 1);
    }
    return lines;
}

} // namespace scripteditor
