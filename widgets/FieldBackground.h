// The background of an editable field, which also marks an edit in progress: orange
// while the user's text waits for Set or Reset, red while it waits but cannot be read
// (Set sends nothing then), the text background otherwise, clear for read-only fields. The mark is kept as a property beside the palette, so asking
// whether an edit is pending never compares colours that styles may have changed.
// Main thread.
#pragma once

#include <QColor>

class QWidget;

namespace widgets {

enum class Bg { Text, Orange, Clear, Red };

// The pending-edit colour: red 1, green 0.5, blue 0.
QColor orangeColor();
// The colour of a pending edit that does not read: red 1, green 0.35, blue 0.35, light
// enough for dark text.
QColor invalidColor();

// Sets the field's base colour (QLineEdit, QPlainTextEdit and the like paint their
// background with it) and records which background it is.
void setFieldBackground(QWidget *field, Bg background);
// Bg::Text for a field whose background was never set.
Bg fieldBackground(const QWidget *field);
// Orange or red: the user's text, which refreshes leave alone.
bool isPendingEdit(const QWidget *field);

} // namespace widgets
