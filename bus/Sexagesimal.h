// Angles and hours as sexagesimal text ("12:30:36.0") and back. Any thread, except
// setSexagesimal, which touches a widget and belongs to the main thread.
#pragma once

#include <QString>

class QLineEdit;

// Degrees (or hours), minutes and seconds. Seconds carry one decimal while the setting
// "highPrecision" (fallback true, read at every call) holds, else they are rounded to
// whole seconds. Seconds that round to 60 carry into the minutes, and minutes into the
// degrees. Negative values begin with "-" (also "-0:30:00.0"); negative zero does not.
QString formatSexagesimal(double value, const QString &separator1, const QString &separator2);

// Parts split at ':', '*', '\'' or ' ': degrees, minutes, seconds, each read by its
// leading number (0 when missing). The result is negated when the text starts with '-'.
double parseSexagesimal(const QString &text);

// Main thread: shows value in field with ':' separators.
void setSexagesimal(QLineEdit *field, double value);

// Characters [start, end) counted in user-perceived characters; an end past the text
// counts as its length.
QString substringBetween(const QString &text, qsizetype start, qsizetype end);
