/*
 * Splits hint text at ";" and then at ":" into a key-value map, trimming only horizontal spaces so
 * that line breaks inside keys or values survive.
 */
#include "Hints.h"

#include <QStringView>

namespace {

// Blanks, tabs and the other horizontal spaces; line feeds and returns stay.
bool isHorizontalSpace(QChar c)
{
    // Tab is a control character, not a space separator, so it is tested on its own.
    return c == u'\t' || c.category() == QChar::Separator_Space;
}

QString trimmedHorizontally(QStringView text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isHorizontalSpace(text[begin]))
        ++begin;
    while (end > begin && isHorizontalSpace(text[end - 1]))
        --end;
    return text.sliced(begin, end - begin).toString();
}

} // namespace

Hints parseHints(const std::optional<QString> &text)
{
    if (!text)
        return std::nullopt;
    QMap<QString, QString> hints;
    for (QStringView piece : QStringView(*text).split(u';')) {
        const auto parts = piece.split(u':');
        // For "a: 1 ;b:2:3", the piece "a: 1 " gives key "a" and value "1", and "b:2:3" splits
        // into three parts and is skipped.
        if (parts.size() != 2)
            continue;
        hints.insert(trimmedHorizontally(parts[0]), trimmedHorizontally(parts[1]));
    }
    return hints;
}
