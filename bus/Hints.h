// Hint texts of properties and items: "key:value" pairs separated by ";". Pure.
#pragma once

#include <QMap>
#include <QString>

#include <optional>

using Hints = std::optional<QMap<QString, QString>>;

// Absent text gives absent hints. Otherwise every piece between ";" that splits at ":"
// into exactly two parts counts, key and value trimmed of blanks and tabs (not of line
// breaks); a later key replaces an earlier one. Pieces without ":" or with more than
// one are skipped, so a value never holds ":".
Hints parseHints(const std::optional<QString> &text);
