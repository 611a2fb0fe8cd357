// What a property widget needs of the view that holds it: whether the arrangement is
// locked, whether header buttons work, adding and removing widgets, and laying them
// out again. The property views (the dashboard's and the control panel's) implement it;
// a widget reaches them only through it, for pinning, unpinning, collapsing and the
// column rule. Main thread.
#pragma once

#include "PropertyWidgetLayout.h"

class PropertyWidget;
class QWidget;

class PropertyWidgetHost
{
public:
    virtual ~PropertyWidgetHost() = default;

    // The view's kind, for the column rule of switch and light widgets.
    virtual widgets::HostKind hostKind() const = 0;
    // The view's "locked" flag: pin and unpin do nothing while it is set.
    virtual bool isLocked() const = 0;
    // The view's "showButtons" flag, read when a widget is made for it.
    virtual bool isShowingButtons() const = 0;

    // Appends the widget as the view's last subview; the view owns it from now on.
    virtual void addWidget(PropertyWidget *widget) = 0;
    // Takes the widget out of the view (and out of its selection); the view deletes it
    // later, never before the caller's action has returned.
    virtual void removeWidget(PropertyWidget *widget) = 0;
    // Sizes the view and places every widget again.
    virtual void layoutWidgets() = 0;
};
