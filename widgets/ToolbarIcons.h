// The pictures of the main window's toolbar buttons. Each comes from the icon theme when
// the theme has it (its symbolic form, which the toolbar button draws in the text or
// accent colour), else from our own drawing; none is a character of a font, which a
// machine may lack. A desktop without an icon theme of its own gets the Adwaita theme
// that the program's packages install. Main thread.
#pragma once

#include <QColor>
#include <QIcon>
#include <QString>

namespace widgets {

enum class ToolbarIcon { Lock, ColumnBreak, Trace, MoveUp, MoveDown, Remove, ControlPanel };

// The theme's icon, or the drawn one when the theme has none of that name.
QIcon toolbarIcon(ToolbarIcon icon);
// The theme name asked for ("changes-prevent-symbolic").
QString toolbarIconName(ToolbarIcon icon);
// Our own drawing, black on transparent, used when the theme has no such icon.
QIcon drawnToolbarIcon(ToolbarIcon icon);

// A colour button's picture: a round swatch filled with the colour. Not a template:
// the button shows it in its own colours.
QIcon swatchIcon(const QColor &colour);

// Makes the theme's icons findable: adds the system's icon folders to the search paths
// and, when the platform names no theme (or only the bare "hicolor"), chooses
// Adwaita. Idempotent; toolbarIcon calls it.
void useSystemIconTheme();

} // namespace widgets
