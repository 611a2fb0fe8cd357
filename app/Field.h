// Field: a text field that reports to closures instead of a delegate: a change the user
// typed (never one made by code), and the focus coming and going. A missing closure is
// skipped. The server table's cells are made of these. Main thread.
#pragma once

#include <QLineEdit>

#include <functional>

class Field : public QLineEdit
{
    Q_OBJECT
public:
    explicit Field(QWidget *parent = nullptr);

    std::function<void()> onChange;
    std::function<void()> onBecomeFirstResponder;
    std::function<void()> onResignFirstResponder;

protected:
    // The closures run first, then the field takes or gives up the focus as usual.
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
};
