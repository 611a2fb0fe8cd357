// PropertiesView: the view that holds property widgets and flows them in columns of
// 400 points, 5 apart, each column filled from the top edge down. It keeps the widgets
// in a list of its own (the view order; Qt's child order is no reorderable list),
// keeps a selection picked with the mouse, drags a widget to another place, locks the
// arrangement, breaks a column after a widget, traces the selected properties to the
// framework log, moves the selected widgets up or down, removes them and colours them.
//
// Frames are y-up, as every widget layout is written; the enclosing scroll area's
// viewport gives the room. Adding or removing a widget never lays the view out: the
// caller calls layoutWidgets afterwards, or setNeedsLayout when the change came from the
// bus. A widget added is shown once a layout has placed it.
//
// A device may define a thousand properties at once, and a widget with its rows costs
// about half a millisecond to make. So the bus's changes are laid out once per display
// frame (setNeedsLayout), and widgets given their property by takeProperty (sized, rows
// pending) get their rows in that frame when they are in sight of the scroll area's
// viewport, the others in later turns of the event loop in slices of a few
// milliseconds, so the window never stops answering for long. Main thread only.
//
// DashboardView (the main window's dashboard) adds selection, dragging and the
// workspace store; ControlPanelView (the control panel) is one column as tall as its
// widgets.
#pragma once

#include "YUpCanvas.h"
#include "BoxWidget.h"
#include "OSTRAX.h"
#include "PropertyWidgetHost.h"

#include <QElapsedTimer>
#include <QHash>
#include <QPointer>
#include <QPointF>
#include <QSet>

#include <optional>
#include <vector>

class PropertyWidget;
class QAbstractButton;
class QAbstractScrollArea;
class QTimer;

class PropertiesView : public widgets::YUpCanvas, public PropertyWidgetHost
{
    Q_OBJECT
public:
    static constexpr double MARGIN = 5.0;

    explicit PropertiesView(QWidget *parent = nullptr);
    ~PropertiesView() override;

    // ---- outlets: any may stay unset ----------------------------------------------------
    QPointer<QAbstractButton> lockButton;
    QPointer<QAbstractButton> breakButton;
    QPointer<QAbstractButton> infoButton;
    QPointer<QAbstractButton> upButton;
    QPointer<QAbstractButton> downButton;
    QPointer<QAbstractButton> deleteButton;
    QPointer<QAbstractButton> grayButton;
    QPointer<QAbstractButton> redButton;
    QPointer<QAbstractButton> greenButton;
    QPointer<QAbstractButton> blueButton;
    QPointer<QAbstractButton> yellowButton;
    QPointer<QAbstractButton> magentaButton;
    QPointer<QAbstractButton> cyanButton;

    // ---- state --------------------------------------------------------------------------
    QPointer<PropertyWidget> active;             // last clicked; the one a drag moves
    std::vector<QPointer<PropertyWidget>> selection; // in the order of selecting
    QPointer<PropertyWidget> above;              // during a drag: the drop goes before it
    std::optional<QPointF> dragging;             // during a drag: the pointer, y-up
    bool dragged = false;     // the dragged widget left its own slot
    bool saveWidgets = false; // layout writes the workspace store (dashboard)
    bool locked = false;
    bool showButtons = false; // header buttons of widgets built for this view work

    // ---- PropertyWidgetHost ---------------------------------------------------------------
    widgets::HostKind hostKind() const override { return widgets::HostKind::Other; }
    bool isLocked() const override { return locked; }
    bool isShowingButtons() const override { return showButtons; }
    void addWidget(PropertyWidget *widget) override;
    // Also drops the widget from the selection and from active: it is deleted later.
    void removeWidget(PropertyWidget *widget) override;
    // Sizes the view, places every widget, updates the tool buttons and the selection's
    // fill, and in the dashboard writes the workspace store.
    void layoutWidgets() override;
    // One layout in the next display frame, however many ask within it; widgets with
    // rows pending get them then (those in sight first) and in the turns after.
    void setNeedsLayout();
    // A layout asked for and not yet done, or rows still to build.
    bool isLayoutPending() const;
    // The widgets of the view in sight of the viewport (or, in a view outside a scroll
    // area, of the view) get their pending rows now; the rest wait for later turns.
    void buildRowsInSight();
    // Writes the property's state into its widget, now when the widget can be seen (or
    // the view is not shown at all), else once it comes into sight by a scroll, a resize
    // or a layout: a thousand updates a second to widgets nobody sees cost nothing. The
    // widget of a number property in sight shows at most five changes a second, the
    // newest at the latest a fifth of a second after it came.
    void refreshWidget(PropertyWidget *widget, const OSTRAX::PropertyPtr &property);

    // ---- the view order ----------------------------------------------------------------
    std::vector<PropertyWidget *> widgetList() const;
    qsizetype indexOf(const PropertyWidget *widget) const;
    // Puts widget (added or not) at index of the view order; index past the end appends.
    void insertWidget(PropertyWidget *widget, qsizetype index);
    // Every widget out of the view at once; active cleared.
    void removeAllWidgets();
    // The first widget in view order with that name, or none. A look-up table, not a
    // walk: every update of the bus asks it.
    PropertyWidget *widgetNamed(const QString &name) const;
    // widgetNamed for the property's widget name ("name @ device"), quicker for a widget
    // that holds the property: every update asks it.
    PropertyWidget *widgetShowing(const OSTRAX::PropertyPtr &property) const;
    // A property's widget name: "name @ device".
    static QString widgetNameOf(const OSTRAX::Property &property);
    // The last widget in view order, or none.
    PropertyWidget *lastWidget() const;

    // A widget's frame as the last layout or drag placed it (y-up); empty when none.
    QRectF childFrame(const QWidget *widget) const;
    // A widget's place in Qt coordinates of the view. Widgets sit in bands (plain
    // children of the view holding runs of neighbours), so their own geometry is their
    // band's.
    QRect widgetRect(const QWidget *widget) const;

    // The scroll area the view sits in (the viewport's parent), or none.
    QAbstractScrollArea *enclosingScrollArea() const;

    // Colour code of a fill: T(2r)*100 + T(2g)*10 + T(2b), T cutting toward zero.
    static qint64 colourCode(const widgets::RgbaF &fill);
    // The fill of a stored code, alpha 0.2.
    static widgets::RgbaF colourFromCode(qint64 code);

    // Main thread, once, after the outlets are set.
    virtual void awakeFromNib() {}

    // ---- actions --------------------------------------------------------------------------
    void lockAction();
    void selectAllAction();
    void breakAction();
    void infoAction();
    void upAction();
    void downAction();
    void deleteAction();
    void colourGrayAction();
    void colourRedAction();
    void colourGreenAction();
    void colourBlueAction();
    void colourYellowAction();
    void colourMagentaAction();
    void colourCyanAction();

    // The mouse in y-up view coordinates, as the handlers below see it; tests and the Qt
    // handlers both come through here. delta is the pointer's move, y growing downward.
    void mouseDownAt(const QPointF &point, bool shift);
    void mouseDraggedTo(const QPointF &point, const QPointF &delta);
    void mouseUpAt();

protected:
    bool isDashboard() const { return hostKind() == widgets::HostKind::Dashboard; }
    bool isControlPanel() const { return hostKind() == widgets::HostKind::ControlPanel; }

    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    bool event(QEvent *event) override;
    void moveEvent(QMoveEvent *event) override;
    void showEvent(QShowEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void frameTick();
    // The part of the view the viewport shows now, in Qt coordinates of the view.
    QRect sightRect() const;
    // Builds pending rows of the widgets meeting sight, then (othersToo) of any, until
    // budgetMs has passed; true while some remain.
    bool buildPendingRows(const QRect &sight, bool othersToo, qint64 budgetMs);
    bool isInSight(const PropertyWidget *widget, const QRect &sight) const;
    // Stale widgets now in sight are refreshed, and rows in sight wait no longer.
    void sightChanged();
    // Refreshes the widgets in sight whose property changed since the last frame and
    // whose turn has come.
    void refreshDue();
    // Writes the property into the widget now, and notes when.
    void showValues(PropertyWidget *widget, const OSTRAX::PropertyPtr &property);
    // How long until the widget may be shown again; 0 when it may be now.
    qint64 turnIn(const PropertyWidget *widget) const;
    // refreshDue in wait ms, unless it comes sooner already.
    void startRefreshTimer(qint64 wait);
    class RefreshClock;
    void colourAction(double red, double green, double blue);
    void place(PropertyWidget *widget, const QRectF &frame);
    // Puts every placed widget where its frame says, in a band of its neighbours.
    void applyBands();
    static void moveInto(QWidget *widget, QWidget *parent);
    bool isBand(const QWidget *widget) const;
    void resizeView(const QSizeF &size);
    void writeWorkspaceStore() const;
    void watchScrollArea();
    void prune();

    std::vector<QPointer<PropertyWidget>> m_widgets;
    QHash<const QWidget *, QRectF> m_frames;
    QSet<const QWidget *> m_unplaced; // added, hidden until a layout places them
    std::vector<QWidget *> m_bands; // the bands, children of the view
    QSet<const PropertyWidget *> m_stale; // refreshes held back while out of sight
    QSet<const PropertyWidget *> m_due;   // in sight, refreshed with the next frame
    QHash<const PropertyWidget *, qint64> m_shownAt; // when last refreshed, steady ms
    // The first widget of each name; made again from the list when marked out of date.
    mutable QHash<QString, QPointer<PropertyWidget>> m_byName;
    mutable bool m_byNameStale = false;
    mutable QHash<const void *, QPointer<PropertyWidget>> m_byProperty; // widgetShowing's
    QTimer *m_frameTimer;
    QElapsedTimer m_sinceLayout;
    QElapsedTimer m_sinceRefresh;
    bool m_needsLayout = false;
    QPointer<QWidget> m_watchedViewport;
    QPointF m_lastMouse; // Qt events carry no delta
    bool m_pressed = false;
};

// The dashboard area of the main window; the lock comes from the settings on waking.
class DashboardView : public PropertiesView
{
    Q_OBJECT
public:
    using PropertiesView::PropertiesView;
    widgets::HostKind hostKind() const override { return widgets::HostKind::Dashboard; }
    void awakeFromNib() override;
};

// The control panel's widget area: one column as tall as its widgets.
class ControlPanelView : public PropertiesView
{
    Q_OBJECT
public:
    using PropertiesView::PropertiesView;
    widgets::HostKind hostKind() const override { return widgets::HostKind::ControlPanel; }
};
