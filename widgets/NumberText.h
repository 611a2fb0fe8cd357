// How number items read as text in a property widget: sexagesimal text ("12:30:00.0")
// for formats ending in "m", otherwise a plain decimal number with up to six fraction
// digits, no grouping and at least one integer digit, in the current locale. A field
// showing a plain number carries a mark (the number formatter) that tells how to read
// its number value back. Reading back is strict: a text that does not read whole is no
// number, so a slip of the keyboard is never sent to a device as some other value.
// Main thread for the field functions; the others are pure.
#pragma once

#include <QLineEdit>
#include <QString>

#include <optional>

namespace widgets {

// The field of a number item's value or target. It keeps the plain number it was last
// given: a device sends most of its numbers again unchanged, and each costs a
// comparison instead of a formatting.
class NumberField : public QLineEdit
{
    Q_OBJECT
public:
    using QLineEdit::QLineEdit;

private:
    friend void setNumberText(QLineEdit *field, double value, const QString &format);
    friend bool showsNumber(const QLineEdit *field, double value, const QString &format);
    friend bool hasNumberFormatter(const QLineEdit *field);
    // The plain number last shown, and its text; none while it shows sexagesimal text
    // (no number formatter then).
    std::optional<double> m_plain;
    QString m_plainText;
};

// value with 0 to 6 fraction digits, trailing zeros and a bare decimal point dropped,
// no group separators ("12.5", "-3", "0.000001", "1234567").
QString formatNumber(double value);
// The finite number that the whole text reads as (blanks around allowed, no grouping),
// in the current locale or else with a decimal point; nothing otherwise.
std::optional<double> parseNumber(const QString &text);
// What a target field's text reads as for an item of that format: sexagesimal text for a
// format ending in "m", a plain number otherwise. Nothing when it does not read whole;
// why (when given) then receives a short reason.
std::optional<double> readNumberText(const QString &text, const QString &format, QString *why = nullptr);

// Shows value in field by the format: sexagesimal text for a format ending in "m", else
// formatNumber with the field marked as carrying the number formatter (a NumberField
// only: a plain QLineEdit carries no mark).
void setNumberText(QLineEdit *field, double value, const QString &format);
// True when the field is a NumberField that shows this plain number as it was given:
// setNumberText would change nothing.
bool showsNumber(const QLineEdit *field, double value, const QString &format);
bool hasNumberFormatter(const QLineEdit *field);
// The field's number value: parseNumber of its text; nothing when it does not read.
std::optional<double> numberValueOf(const QLineEdit *field);

} // namespace widgets
