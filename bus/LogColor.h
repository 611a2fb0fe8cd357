// The colours of logged lines, kept as named roles so the message log resolves them
// against the palette of the moment (light or dark), and the one rule that colours the
// bus's messages by severity.
#pragma once

#include <QColor>
#include <QString>

#include <optional>

enum class LogColor {
    SystemRed,           // errors; spoken
    SystemOrange,        // warnings, busy states, progress notes
    SystemGreen,         // success and plain device messages; spoken
    SystemBlue,          // start-up lines
    DisabledControlText, // the framework's own log lines
    ControlText,         // lines logged without a colour
};

// The platform colour name of the role ("systemRedColor", ...), for logs and tests.
QString logColorName(LogColor color);

// The colour to draw with. The system colours have a light and a dark variant, picked
// by the lightness of the application palette's window colour; the two text roles come
// from that palette. Main thread (it reads the application palette).
QColor logColorValue(LogColor color);

struct MessageStyle
{
    LogColor color;
    bool speak;
    bool operator==(const MessageStyle &) const = default;
};

// Severity of a bus message, by its words, tested without regard to case and in this
// order: "error" or "fail" is red and spoken, "warning" orange and silent, anything
// else green and spoken. With a property state, alert (3) counts as red and busy (2)
// as orange, checked together with the words of the same rank.
MessageStyle messageStyle(const QString &message, std::optional<int> propertyState = std::nullopt);
