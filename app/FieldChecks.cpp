/*
 * Checks the text of the preference and server fields: each problem function returns an empty
 * string for usable text or else a message, checkField runs one of them on a field and marks or
 * unmarks it, and portNumber and tokenNumber convert accepted text. Marking tints the field and
 * puts the message in its tool tip, keeping the earlier tool tip in a dynamic property so that
 * unmarking restores it.
 */
#include "FieldChecks.h"

#include <QLineEdit>
#include <QPalette>
#include <QRegularExpression>

#include <algorithm>

namespace app {

namespace {

// Dynamic property names on the field: the mark flag, and the tool tip it had before its first
// mark.
const char *const kMarkProperty = "invalidText";
const char *const kToolTipProperty = "toolTipBeforeMark";

bool hasControlCharacter(const QString &text)
{
    // Tab and line feed are control characters, so they are refused wherever this is used.
    return std::any_of(text.begin(), text.end(), [](QChar c) { return c.category() == QChar::Other_Control; });
}

// A whole decimal number, blanks around it allowed; nullopt otherwise or on overflow.
std::optional<quint64> wholeNumber(const QString &text)
{
    const QString trimmed = text.trimmed();
    const auto isAsciiDigit = [](QChar c) { return c >= u'0' && c <= u'9'; };
    // Digits only: signs, a decimal point and non-ASCII digits are refused before the conversion.
    if (trimmed.isEmpty() || !std::all_of(trimmed.begin(), trimmed.end(), isAsciiDigit))
        return std::nullopt;
    bool ok = false;
    const quint64 value = trimmed.toULongLong(&ok);
    // A number too large for 64 bits, such as 18446744073709551616, fails here.
    if (!ok)
        return std::nullopt;
    return value;
}

} // namespace

QString serverPortProblem(const QString &text)
{
    const std::optional<quint64> port = wholeNumber(text);
    // "0" and "65536" fail; " 7624 " passes once its blanks are trimmed.
    if (!port || *port < 1 || *port > 65535)
        return QStringLiteral("The port is a whole number from 1 to 65535 (INDI servers listen on 7624).");
    return {};
}

QString hostProblem(const QString &text)
{
    if (text.trimmed().isEmpty())
        return QStringLiteral("Type the name or address of the computer that runs the server.");
    if (std::any_of(text.begin(), text.end(), [](QChar c) { return c.isSpace(); }) || hasControlCharacter(text))
        return QStringLiteral("A host name or address has no blanks.");
    if (text.contains(u'@') || text.contains(u'/'))
        return QStringLiteral("Type only the host's name or address, without \"@\" or \"/\".");
    // The framework keeps the host in 128 bytes with its terminating zero.
    if (text.toUtf8().size() > 127)
        return QStringLiteral("The host name is too long.");
    return {};
}

QString aliasProblem(const QString &text)
{
    // Empty means no alias and passes.
    if (text.isEmpty())
        return {};
    if (text.trimmed().isEmpty())
        return QStringLiteral("An alias of blanks only would show no name; leave the field empty for none.");
    if (text.contains(u'@'))
        return QStringLiteral("An alias cannot contain \"@\": device names use it before the server's name.");
    if (hasControlCharacter(text))
        return QStringLiteral("An alias cannot contain control characters.");
    return {};
}

QString localPortProblem(const QString &text)
{
    // Unlike the server port, empty and 0 pass here.
    if (text.trimmed().isEmpty())
        return {};
    const std::optional<quint64> port = wholeNumber(text);
    if (!port || *port > 65535)
        return QStringLiteral("The port is a whole number from 1 to 65535; 0 or empty uses the standard port 7624.");
    return {};
}

QString serviceNameProblem(const QString &text)
{
    // Bonjour names are at most 63 bytes long.
    if (text.toUtf8().size() > 63)
        return QStringLiteral("A Bonjour name has at most 63 bytes.");
    if (hasControlCharacter(text))
        return QStringLiteral("A Bonjour name cannot contain control characters.");
    return {};
}

QString serviceTypeProblem(const QString &text)
{
    if (text.isEmpty())
        return {};
    // After the underscore: one letter or digit, optionally followed by up to 13 letters, digits
    // or hyphens and a final letter or digit, so 1 to 15 characters that neither start nor end
    // with a hyphen; "_ostrax._tcp" matches, "_ab-._tcp" does not.
    static const QRegularExpression type(QStringLiteral("^_[A-Za-z0-9]([A-Za-z0-9-]{0,13}[A-Za-z0-9])?\\._(tcp|udp)$"));
    if (!type.match(text).hasMatch())
        return QStringLiteral("A Bonjour type reads like \"_ostrax._tcp\": an underscore, up to 15 letters, digits "
                              "or hyphens, then \"._tcp\" or \"._udp\".");
    return {};
}

QString tokenProblem(const QString &text)
{
    // Blanks only pass and convert to 0, no token.
    if (text.trimmed().isEmpty() || wholeNumber(text))
        return {};
    return QStringLiteral("The access token is a whole number from 0 to 18446744073709551615; 0 or empty means none.");
}

qint64 portNumber(const QString &text)
{
    // Text that wholeNumber refuses converts to 0.
    return qint64(wholeNumber(text).value_or(0));
}

quint64 tokenNumber(const QString &text)
{
    return wholeNumber(text).value_or(0);
}

void markField(QLineEdit *field, const QString &problem)
{
    if (!field)
        return;
    const bool wasMarked = isMarked(field);
    if (problem.isEmpty()) {
        // Returning here keeps the palette and tool tip of a field that was never marked.
        if (!wasMarked)
            return;
        field->setProperty(kMarkProperty, QVariant());
        // A default QPalette removes the tint.
        field->setPalette(QPalette());
        field->setToolTip(field->property(kToolTipProperty).toString());
        return;
    }
    // Saved only on the first mark, so marking twice does not keep the first message as the tool
    // tip to restore.
    if (!wasMarked)
        field->setProperty(kToolTipProperty, field->toolTip());
    field->setProperty(kMarkProperty, true);
    QPalette palette = field->palette();
    palette.setColor(QPalette::Base, QColor(255, 214, 214));
    palette.setColor(QPalette::Text, QColor(120, 0, 0));
    field->setPalette(palette);
    field->setToolTip(problem);
}

bool isMarked(const QWidget *field)
{
    return field && field->property(kMarkProperty).toBool();
}

bool checkField(QLineEdit *field, QString (*check)(const QString &))
{
    // A missing field counts as valid.
    if (!field)
        return true;
    const QString problem = check(field->text());
    markField(field, problem);
    return problem.isEmpty();
}

} // namespace app
