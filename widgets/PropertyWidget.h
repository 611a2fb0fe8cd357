// PropertyWidget: one bus property as a box of controls. A header line (state light,
// title, two small buttons) above one row per item, laid out by the property's type,
// permission and switch rule, with special forms for the guider's statistics (a drift
// graph), the mount's coordinates (a sky chart), BLOBs (an image preview or a file
// chooser) and the items "PASSWORD", "DIR", "PATH" and "SCRIPT".
//
// A widget is made with its header only, built once its property is known (its size,
// state and title at once, its rows when the view holding it gets to them), refreshed
// in place on every update (values are read live from the framework's records; fields
// being edited are left alone), emptied back to its header when the property goes and
// built again when it returns. Edits go back to the bus through the model's change
// senders; the bus answers with ordinary updates.
//
// Frames are y-up, in the content view, exactly as the layouts are written; the content
// view converts them. The view that holds the widget is reached only through
// PropertyWidgetHost.
//
// Lives on the main thread. The BLOB preview decodes off it (BLOBPreview.h).
#pragma once

#include "BoxWidget.h"
#include "GraphScale.h"
#include "MapViewDelegate.h"
#include "OSTRAX.h"
#include "PropertyWidgetLayout.h"

#include <QHash>
#include <QPointer>
#include <QString>

#include <array>
#include <deque>

class GraphView;
class MapView;
class PropertyWidgetHost;
class QAbstractButton;
class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;

namespace widgets {
class ElidedLabel;
class ImageView;
class StatusIcon;
} // namespace widgets

// The widget's width and the height of its header alone.
inline constexpr double WIDTH = 400.0;
inline constexpr double HEIGHT = 35.0;

class PropertyWidget : public widgets::BoxWidget, public MapViewDelegate
{
    Q_OBJECT
public:
    // propertiesView holds the widget; dashboardView is where Pin copies it (given to
    // control-panel widgets, none for dashboard widgets). The widget is not added to
    // either: its holder adds it.
    // parent, when given, is the view that will hold it: made inside it (and hidden until
    // the view places it), the widget never costs what a top-level window costs to make.
    PropertyWidget(PropertyWidgetHost *propertiesView, OSTRAX *ostrax, const QString &name,
                   PropertyWidgetHost *dashboardView, QWidget *parent = nullptr);
    ~PropertyWidget() override;

    // ---- fields: the names the views and controllers use ------------------------------
    // QWidget's width() and height() are hidden by these two on purpose: the views lay
    // widgets out by the size a widget built for itself, which a collapsed widget's frame
    // no longer shows. Use frameSizeF() for the frame.
    double width = WIDTH;   // never changes
    double height = HEIGHT; // the full height; HEIGHT with no property
    bool brk = false;       // a column break follows; kept by the views
    widgets::StatusIcon *stateIcon;
    widgets::ElidedLabel *titleField;
    QToolButton *button1; // Pin (control panel) or the collapse disclosure (dashboard)
    QToolButton *button2; // Unpin (dashboard)
    QPointer<QPushButton> button3; // Save of a read-only BLOB
    // The path field of a "DIR", "PATH" or writable BLOB item (a QLineEdit), or the file
    // name of a read-only BLOB (an ElidedLabel); the last such item built.
    QPointer<QWidget> textField;
    // The sky chart of a writable "MOUNT_EQUATORIAL_COORDINATES"; none for other kinds.
    QPointer<MapView> mapView;
    QPointer<GraphView> graphView; // the drift graph of "AGENT_GUIDER_STATS"
    QPointer<widgets::ElidedLabel> entryNameLabel; // the chart's selected object
    // The control showing each item's value: QLineEdit or QPlainTextEdit (text, number),
    // ToolbarButton (switch), StatusIcon (light), ImageView (read-only BLOB) or QLineEdit
    // (writable BLOB path). Entries stay after clearProperty; their controls are gone.
    QHash<QString, QPointer<QWidget>> values;
    QHash<QString, QPointer<QLineEdit>> targets; // writable numbers' target fields
    PropertyWidgetHost *propertiesView; // borrowed: the view outlives its widgets
    PropertyWidgetHost *dashboardView;  // borrowed; none on dashboard widgets
    OSTRAX *ostrax;
    QString name; // "<property> @ <device>": the widget's identity in the views
    // The property shown; none before buildControls and after clearProperty. Hides
    // QObject::property(const char *) on purpose, as the field the views read.
    OSTRAX::PropertyPtr property;

    // ---- operations --------------------------------------------------------------------
    // Replaces the fill's alpha; red, green and blue stay.
    virtual void setFillAlpha(double alpha);
    // Marks field as an edit in progress when it is a text item's value field or a
    // target field of this widget: orange, or red with the reason as its tool tip when a
    // number target's text does not read as a number of its item's format.
    virtual void flagPendingEdit(QWidget *field);
    // Puts text into the item's target field as an edit of the user's (marked as by
    // flagPendingEdit, sent by Set); the chart's selection fills the mount's RA and DEC
    // this way. False, and nothing changed, when the widget has no such target field.
    bool setPendingTarget(const QString &itemName, const QString &text);
    // Sends the switch button's state as the user now sees it.
    virtual void sendSwitch(QAbstractButton *button);
    // The drift graph's modes: drifts in pixels, in RA/Dec, corrections.
    virtual void graphModeXY();
    virtual void graphModeEQ();
    virtual void graphModeCorr();
    // The chart's picks: the object's name above the chart, its apparent place in the RA
    // and DEC target fields as an edit waiting for Set. None clears the name only.
    void selectedWithEntry(const MapEntryPtr &entry) override;
    void addHistoryWithEntry(const MapEntryPtr &entry) override;
    // Stores the property, sizes the widget by it and adds one row of controls per item.
    // It adds and never removes: call it on a new widget or after clearProperty.
    // takeProperty then buildRows.
    virtual void buildControls(const OSTRAX::PropertyPtr &property);
    // The first half of buildControls: stores the property, shows its state and title
    // and sizes the widget by it, so the view can lay it out where it will stay. The
    // rows wait for buildRows; a view with many widgets builds those on screen first.
    void takeProperty(const OSTRAX::PropertyPtr &property);
    // The second half: one row of controls per item, showing the values of this moment.
    // Does nothing unless takeProperty left rows to build.
    void buildRows();
    bool rowsPending() const { return m_rowsPending; }
    // A dashboard widget folded to its header by its disclosure.
    bool isCollapsed() const;
    // Writes the property's current state and values into the controls; fields being
    // edited keep the user's text. Feeds the drift graph and the BLOB preview.
    virtual void refreshValues(const OSTRAX::PropertyPtr &property);
    // Whether a refresh may wait until the widget is seen: values, lights and switches
    // show only their latest state, but the drift graph keeps every sample, the chart
    // follows the mount's moves and a BLOB preview starts decoding.
    bool refreshMayWait() const;
    // Back to the header alone, without property; the title keeps its text.
    virtual void clearProperty();
    // The title again from the property's label and its device's shown name, which a
    // server alias changes; a widget without property keeps its title.
    void showTitle();

    // The drift graph's scale ("2.0px": the value at the outer ring); none without graph.
    QPointer<QLabel> graphScaleLabel;

    // ---- actions, sent by the widget's own controls ------------------------------------
    void pinAction();
    void unpinAction();
    void collapseAction();
    void controlTextDidChange(QWidget *field);
    void setAction();
    void resetAction();
    void switchAction(QAbstractButton *sender);
    void saveAction();
    void folderAction();
    void pathAction();
    void zoomInAction();
    void zoomOutAction();
    void xyAction(QAbstractButton *sender);
    void eqAction(QAbstractButton *sender);
    void corrAction(QAbstractButton *sender);
    // The sky chart's "Pos" and "Sel": centre it on the mount or on the chosen object.
    void centerPositionAction();
    void centerSelectionAction();

protected:
    // Gives a field back to the bus when the user leaves it unedited.
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    struct BuildContext;
    BuildContext buildContext(const OSTRAX::Property &p) const;
    struct PendingSave
    {
        QByteArray data;
        QString type; // the extension without its point: "fits"
    };

    void moveHeader(double h);
    void buildTextItem(const BuildContext &context, const OSTRAX::ItemPtr &item, int r);
    void buildNumberItem(const BuildContext &context, const OSTRAX::ItemPtr &item, int r);
    void buildSwitchItem(const BuildContext &context, const OSTRAX::ItemPtr &item, int r);
    void buildLightItem(const BuildContext &context, const OSTRAX::ItemPtr &item, int r);
    void buildBLOBItem(const BuildContext &context, const OSTRAX::ItemPtr &item);
    void buildSetAndReset();
    // The sky chart's steps, all in PropertyWidgetChart.cpp.
    void buildChartBlock();
    void updateChartPosition(const OSTRAX::Property &p);
    void zoomChart(double step);
    void buildGraphBlock();
    void graphStep(const OSTRAX::Property &p);
    void refreshBLOB(const std::shared_ptr<OSTRAX::BLOBItem> &item, widgets::ImageView *view);

    // Places field (a new QLineEdit when none is given) in the content view.
    QLineEdit *addLineEdit(const QRectF &frame, QLineEdit *field = nullptr);
    QPushButton *addPushButton(const QString &title, const QRectF &frame, void (PropertyWidget::*action)());
    QPushButton *addOnOffButton(const QString &title, const QRectF &frame,
                                void (PropertyWidget::*action)(QAbstractButton *));
    void addLabel(const QString &text, const QRectF &frame);
    void setGraphMode(widgets::GraphMode mode);
    void selectGraphModeButton(QAbstractButton *sender);
    // Watches an editable field, so leaving it unedited shows the bus's value again.
    void watchEditableField(QWidget *field);
    // Writes the bus's value into the item's editable field (a text item's value field
    // or a number item's target) unless the user is editing it.
    void showBusValue(const OSTRAX::Property &p, const QString &itemName);
    void choosePath(bool directory);
    void openNextSave();
    bool isInWindow() const;
    widgets::HostKind superviewKind() const;

    bool m_rowsPending = false; // takeProperty ran, buildRows not yet
    // Saves asked for at once, shown one dialog after another; the front one is open.
    std::deque<PendingSave> m_pendingSaves;
    bool m_saveOpen = false;
    // "XY", "EQ", "Corr": the one choice among the widget's buttons.
    std::array<QPointer<QAbstractButton>, 3> m_graphModeButtons;
};
