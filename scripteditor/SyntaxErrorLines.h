// Where a log message puts a syntax error: the scripting agents report them as text
// containing "SyntaxError" and "line <n>" with n counted from 1 ("SyntaxError: missing )
// after argument list (line 12)"). Any thread; pure.
#pragma once

#include <QString>

#include <vector>

namespace scripteditor {

// The lines, counted from 0, of every "line <n>" in a text that contains
// "SyntaxError", in the order of the text. The text is cut at every "(", ")", ":" and
// blank (neighbouring cuts leave empty parts); a part "line" is followed by the number:
// an optional sign and decimal digits, nothing else, within the signed 64-bit range.
// Anything else after "line" is skipped, as is a 1 - 2^63 that has no line before it.
std::vector<qint64> syntaxErrorLines(const QString &text);

} // namespace scripteditor
