/*
 * Maps each log colour role to its platform colour name and to a colour to draw with, and picks a
 * role for a bus message from its words and property state.
 */
#include "LogColor.h"

#include <ostrax/ostrax.h>

#include <QGuiApplication>
#include <QPalette>

namespace {

struct SystemColor
{
    QColor light;
    QColor dark;
};

// Light and dark RGB values of each system colour; the two text roles give an invalid pair, since
// logColorValue reads those from the palette before it gets here.
SystemColor systemColor(LogColor color)
{
    switch (color) {
    case LogColor::SystemRed:
        return {QColor(255, 59, 48), QColor(255, 69, 58)};
    case LogColor::SystemOrange:
        return {QColor(255, 149, 0), QColor(255, 159, 10)};
    case LogColor::SystemGreen:
        return {QColor(40, 205, 65), QColor(50, 215, 75)};
    case LogColor::SystemBlue:
        return {QColor(0, 122, 255), QColor(10, 132, 255)};
    case LogColor::DisabledControlText:
    case LogColor::ControlText:
        break;
    }
    return {};
}

} // namespace

QString logColorName(LogColor color)
{
    switch (color) {
    case LogColor::SystemRed:
        return QStringLiteral("systemRedColor");
    case LogColor::SystemOrange:
        return QStringLiteral("systemOrangeColor");
    case LogColor::SystemGreen:
        return QStringLiteral("systemGreenColor");
    case LogColor::SystemBlue:
        return QStringLiteral("systemBlueColor");
    case LogColor::DisabledControlText:
        return QStringLiteral("disabledControlTextColor");
    case LogColor::ControlText:
        return QStringLiteral("controlTextColor");
    }
    return {};
}

QColor logColorValue(LogColor color)
{
    const QPalette palette = QGuiApplication::palette();
    switch (color) {
    case LogColor::DisabledControlText:
        return palette.color(QPalette::Disabled, QPalette::WindowText);
    case LogColor::ControlText:
        return palette.color(QPalette::Active, QPalette::WindowText);
    default:
        break;
    }
    // Lightness runs from 0 to 255, so a window of lightness 30 counts as dark and picks the dark
    // variant.
    const bool dark = palette.color(QPalette::Window).lightness() < 128;
    const SystemColor pair = systemColor(color);
    return dark ? pair.dark : pair.light;
}

MessageStyle messageStyle(const QString &message, std::optional<int> propertyState)
{
    const auto says = [&](QStringView word) { return message.contains(word, Qt::CaseInsensitive); };
    // The order of the checks settles mixed words: "warning: upload failed" contains "fail" and is
    // red, not orange, and an alert state makes even a plain message red.
    if (propertyState == OSTRAX_STATE_ALERT || says(u"error") || says(u"fail"))
        return {LogColor::SystemRed, true};
    if (propertyState == OSTRAX_STATE_BUSY || says(u"warning"))
        return {LogColor::SystemOrange, false};
    return {LogColor::SystemGreen, true};
}
