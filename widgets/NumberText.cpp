/*
 * Converts between doubles and the text of number fields, and keeps a NumberField's remembered
 * number in step with what it shows. formatNumber prints six fixed fraction digits and trims them.
 * parseNumber tries the current locale, then C, and readNumberText picks sexagesimal or plain
 * reading by the format. setNumberText records the plain value and text it showed, and showsNumber
 * compares against them to skip an unchanged update.
 */
#include "NumberText.h"

#include "ItemValues.h"
#include "Sexagesimal.h"

#include <QLocale>

#include <cmath>

namespace widgets {

QString formatNumber(double value)
{
    QLocale locale;
    locale.setNumberOptions(locale.numberOptions() | QLocale::OmitGroupSeparator);
    QString text = locale.toString(value, 'f', 6);
    if (!std::isfinite(value))
        return text;
    const QString point = locale.decimalPoint();
    const qsizetype pointAt = text.indexOf(point);
    if (pointAt >= 0) {
        qsizetype end = text.size();
        const QString zero = locale.zeroDigit();
        // Zeros are cut from the right using the locale's zero and point strings: "12.500000"
        // becomes "12.5", and "3.000000" becomes "3." and then "3".
        while (end > pointAt + point.size() && QStringView(text).sliced(end - zero.size(), zero.size()) == zero)
            end -= zero.size();
        if (end == pointAt + point.size())
            end = pointAt;
        text.truncate(end);
    }
    // A tiny negative value rounds to "-0", which reads as a different number than it is.
    const QString negativeZero = locale.negativeSign() + locale.zeroDigit();
    // -0.0000001 prints as "-0.000000", trims to "-0" and comes back as "0".
    if (text == negativeZero)
        return locale.zeroDigit();
    return text;
}

std::optional<double> parseNumber(const QString &text)
{
    const QString trimmed = text.trimmed();
    // The formatter writes no grouping, so a group separator is a slip: in English
    // "1,5" would otherwise read as 15.
    for (QLocale locale : {QLocale(), QLocale::c()}) {
        // setNumberOptions replaces the options, so both locales reject grouping: "1,5" fails in
        // English and in C.
        locale.setNumberOptions(QLocale::RejectGroupSeparator);
        bool ok = false;
        const double value = locale.toDouble(trimmed, &ok);
        if (ok)
            return std::isfinite(value) ? std::optional(value) : std::nullopt;
    }
    return std::nullopt;
}

std::optional<double> readNumberText(const QString &text, const QString &format, QString *why)
{
    if (isSexagesimalFormat(format))
        return parseSexagesimal(text, why);
    const std::optional<double> value = parseNumber(text);
    if (!value && why)
        *why = text.trimmed().isEmpty() ? QStringLiteral("empty") : QStringLiteral("not a number");
    return value;
}

bool showsNumber(const QLineEdit *field, double value, const QString &format)
{
    // Sexagesimal text follows a setting read at every call: only a plain number counts.
    const auto *number = qobject_cast<const NumberField *>(field);
    // NaN never equals itself, so two NaNs count as the same. The text check notices edits the
    // user made since the last setNumberText.
    return number && number->m_plain && !isSexagesimalFormat(format)
           && (*number->m_plain == value || (std::isnan(value) && std::isnan(*number->m_plain)))
           && field->text() == number->m_plainText;
}

void setNumberText(QLineEdit *field, double value, const QString &format)
{
    if (!field || showsNumber(field, value, format))
        return;
    auto *number = qobject_cast<NumberField *>(field);
    const bool sexagesimal = isSexagesimalFormat(format);
    const QString text = sexagesimal ? formatSexagesimal(value, QStringLiteral(":"), QStringLiteral(":"))
                                     : formatNumber(value);
    if (number) {
        // Sexagesimal text clears the remembered number, so the next call always formats again.
        number->m_plain = sexagesimal ? std::nullopt : std::optional(value);
        number->m_plainText = text;
    }
    // QLineEdit::setText lays out, repaints and tells accessibility even for the same text.
    if (field->text() != text)
        field->setText(text);
}

bool hasNumberFormatter(const QLineEdit *field)
{
    const auto *number = qobject_cast<const NumberField *>(field);
    return number && number->m_plain;
}

std::optional<double> numberValueOf(const QLineEdit *field)
{
    // Plain reading only: a field showing "12:30:00" yields nothing.
    return field ? parseNumber(field->text()) : std::nullopt;
}

} // namespace widgets
