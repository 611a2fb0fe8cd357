/*
 * Forwards typed edits and focus changes to the optional closures; textEdited fires for typing,
 * never for setText.
 */
#include "Field.h"

Field::Field(QWidget *parent) : QLineEdit(parent)
{
    connect(this, &QLineEdit::textEdited, this, [this] {
        if (onChange)
            onChange();
    });
}

void Field::focusInEvent(QFocusEvent *event)
{
    if (onBecomeFirstResponder)
        onBecomeFirstResponder();
    QLineEdit::focusInEvent(event);
}

void Field::focusOutEvent(QFocusEvent *event)
{
    if (onResignFirstResponder)
        onResignFirstResponder();
    QLineEdit::focusOutEvent(event);
}
