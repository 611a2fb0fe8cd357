// Lenient readings of numbers and Booleans at the start of a text, the way the settings
// and the sexagesimal parser read them: leading white space skipped, the longest
// number at the start taken, 0 when there is none. Locale-independent.
#pragma once

#include <QStringView>

namespace textreading {

double leadingDouble(QStringView text);   // "  12.5abc" -> 12.5, "abc" -> 0, "12°" -> 12
qint64 leadingInteger(QStringView text);  // "42x" -> 42, "-7.9" -> -7; saturates at the limits
bool booleanReading(QStringView text);    // "YES", "true", "1", "  +007" -> true; "no", "0" -> false

} // namespace textreading
