#include "NumberText.h"

#include "ItemValues.h"
#include "Sexagesimal.h"

#include <QLineEdit>
#include <QLocale>
#include <QVariant>

#include <cmath>

namespace widgets {

namespace {

constexpr const char *kFormatterProperty = "numberFormatter";

} // namespace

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
        while (end > pointAt + point.size() && QStringView(text).sliced(end - zero.size(), zero.size()) == zero)
            end -= zero.size();
        if (end == pointAt + point.size())
            end = pointAt;
        text.truncate(end);
    }
    // A tiny negative value rounds to "-0", which reads as a different number than it is.
    const QString negativeZero = locale.negativeSign() + locale.zeroDigit();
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

void setNumberText(QLineEdit *field, double value, const QString &format)
{
    if (!field)
        return;
    const bool sexagesimal = isSexagesimalFormat(format);
    const QString text = sexagesimal ? formatSexagesimal(value, QStringLiteral(":"), QStringLiteral(":"))
                                     : formatNumber(value);
    // Most updates leave most fields as they were; QLineEdit::setText lays out, repaints
    // and tells accessibility even then.
    const QVariant formatter = field->property(kFormatterProperty);
    if (formatter.isValid() && formatter.toBool() == !sexagesimal && field->text() == text)
        return;
    field->setProperty(kFormatterProperty, !sexagesimal);
    field->setText(text);
}

bool hasNumberFormatter(const QLineEdit *field)
{
    return field && field->property(kFormatterProperty).toBool();
}

std::optional<double> numberValueOf(const QLineEdit *field)
{
    return field ? parseNumber(field->text()) : std::nullopt;
}

} // namespace widgets
