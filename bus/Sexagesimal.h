// Angles and hours as sexagesimal text ("12:30:36.0") and back. Any thread.
#pragma once

#include <QString>

#include <optional>

// Degrees (or hours), minutes and seconds. Seconds carry one decimal while the setting
// "highPrecision" (fallback true, read at every call) holds, else they are rounded to
// whole seconds. Seconds that round to 60 carry into the minutes, and minutes into the
// degrees. Negative values begin with "-" (also "-0:30:00.0"); negative zero does not.
QString formatSexagesimal(double value, const QString &separator1, const QString &separator2);

// Degrees (or hours), minutes and seconds as people type them: "12:30:00", "-12 30",
// "12*30'00", "12h30m", "12h 30m 15.5s", "12°30′15″", "−0:30", "+5", "12.5". Blanks
// around the text and around separators are allowed; the sign (plus, hyphen-minus, the
// Unicode minus and the dashes that word processors and keyboards put in its place)
// comes first and applies to the whole value. Between the parts: ':', '*', '\'', blanks,
// or a unit mark in its own place: h d ° º after the first part, m ′ ’ after the second,
// s ″ " ” '' after the third. Only the last part may have a fraction, written with '.' or,
// where the current locale writes one, ','; minutes and seconds stay below 60.
// Anything else, a partly readable text included, gives no value, and why (when given)
// receives a short reason ("unexpected \"x\"", "minutes must be below 60"). Any thread.
std::optional<double> parseSexagesimal(const QString &text, QString *why = nullptr);

// Characters [start, end) counted in user-perceived characters; an end past the text
// counts as its length.
QString substringBetween(const QString &text, qsizetype start, qsizetype end);
