// The appearance the code editor picks its colour theme for. Qt 6.4 has no colour
// scheme of its own, so it is read from the palette: only a dark window text on a light
// window counts as light, every other pairing (dark, or high contrast) as dark.
#pragma once

class QPalette;

namespace scripteditor {

enum class Appearance { Light, Dark };

Appearance appearanceOf(const QPalette &palette);

} // namespace scripteditor
