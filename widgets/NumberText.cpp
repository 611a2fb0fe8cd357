#include "NumberText.h"

#include "ItemValues.h"
#include "Sexagesimal.h"
#include "TextReading.h"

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

double parseNumber(const QString &text)
{
    bool ok = false;
    const double value = QLocale().toDouble(text.trimmed(), &ok);
    if (ok)
        return value;
    return textreading::leadingDouble(text);
}

void setNumberText(QLineEdit *field, double value, const QString &format)
{
    if (!field)
        return;
    if (isSexagesimalFormat(format)) {
        field->setProperty(kFormatterProperty, false);
        field->setText(formatSexagesimal(value, QStringLiteral(":"), QStringLiteral(":")));
        return;
    }
    field->setProperty(kFormatterProperty, true);
    field->setText(formatNumber(value));
}

bool hasNumberFormatter(const QLineEdit *field)
{
    return field && field->property(kFormatterProperty).toBool();
}

double numberValueOf(const QLineEdit *field)
{
    return field ? parseNumber(field->text()) : 0;
}

} // namespace widgets
