// How number items read as text in a property widget: sexagesimal text ("12:30:00.0")
// for formats ending in "m", otherwise a plain decimal number with up to six fraction
// digits, no grouping and at least one integer digit, in the current locale. A field
// showing a plain number carries a mark (the number formatter) that tells how to read
// its number value back. Main thread for the field functions; the others are pure.
#pragma once

#include <QString>

class QLineEdit;

namespace widgets {

// value with 0 to 6 fraction digits, trailing zeros and a bare decimal point dropped,
// no group separators ("12.5", "-3", "0.000001", "1234567").
QString formatNumber(double value);
// The number that text reads as in the current locale; when it does not read whole,
// the number it begins with (0 when none).
double parseNumber(const QString &text);

// Shows value in field by the format: sexagesimal text for a format ending in "m", else
// formatNumber with the field marked as carrying the number formatter.
void setNumberText(QLineEdit *field, double value, const QString &format);
bool hasNumberFormatter(const QLineEdit *field);
// The field's number value: parsed by the locale when it carries the formatter,
// otherwise read as plain text the same way.
double numberValueOf(const QLineEdit *field);

} // namespace widgets
