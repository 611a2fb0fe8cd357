/*
 * Light only when the window is light and its text dark, split at lightness 128; anything else
 * counts as dark.
 */
#include "Appearance.h"

#include <QPalette>

namespace scripteditor {

Appearance appearanceOf(const QPalette &palette)
{
    const bool lightWindow = palette.color(QPalette::Window).lightness() >= 128;
    const bool darkText = palette.color(QPalette::WindowText).lightness() < 128;
    return lightWindow && darkText ? Appearance::Light : Appearance::Dark;
}

} // namespace scripteditor
