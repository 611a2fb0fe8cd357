// tst_PropertyWidget: property widgets against the real framework. In-process test
// devices define properties; the model mirrors them; widgets are built, refreshed by a
// controller on the model's notifications, and send their changes back to the device.
// Geometry is checked as y-up frames in the content view; Qt's own geometry follows
// from them (YUpCanvas has its own tests). Each function runs in its own process.
#include "PropertyWidgetTestSupport.h"

#include "BLOBPreview.h"
#include "ElidedLabel.h"
#include "FieldBackground.h"
#include "FileOrDirectoryDialog.h"
#include "GraphView.h"
#include "ImageView.h"
#include "MapView.h"
#include "PropertyWidgetLayout.h"
#include "StatusIcon.h"
#include "TestDevice.h"
#include "ToolbarButton.h"

#include "Image.h"
#include "ImageDecoders.h"
#include "SettingsStore.h"

#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QToolButton>
#include <QtTest>

using widgets::HostKind;

using testsupport::TestDevice;

namespace {

// Generous: the first picture compiles the OpenCL stretch kernel, slow on a loaded two-core machine.
constexpr int kWait = 60000;

// Frames are y-up rectangles in the content view's own coordinates, read from the canvas rather
// than from Qt geometry. Expected rects therefore count y from the content view's bottom edge.
QRectF frameOf(PropertyWidget *widget, const QWidget *control)
{
    return widget->contentView()->childFrame(control);
}

// Only direct children of the content view are returned. Controls nested deeper, such as the chart
// inside its scroll area, are not found here.
template <class T>
QList<T *> controls(PropertyWidget *widget)
{
    return widget->contentView()->findChildren<T *>(Qt::FindDirectChildrenOnly);
}

// Titles of the plain push buttons (not switches), in the order they were added.
QStringList pushButtonTitles(PropertyWidget *widget)
{
    // ToolbarButton derives from QPushButton, so every switch is returned by controls<QPushButton>
    // as well. The qobject_cast drops those, leaving Set, Reset, the choosers and the graph
    // buttons in the order they were added.
    QStringList titles;
    for (QPushButton *button : controls<QPushButton>(widget)) {
        if (!qobject_cast<ToolbarButton *>(button))
            titles.append(button->text());
    }
    return titles;
}

// Returns the first plain button whose title matches exactly, or nullptr. Where two buttons share
// a title, as the two "..." choosers do, the one added first wins.
QPushButton *pushButton(PropertyWidget *widget, const QString &title)
{
    for (QPushButton *button : controls<QPushButton>(widget)) {
        if (button->text() == title && !qobject_cast<ToolbarButton *>(button))
            return button;
    }
    return nullptr;
}

// values maps item names to guarded pointers. The cast gives nullptr both for a name not in the
// map and for an item shown by another kind of control.
QLineEdit *lineEdit(PropertyWidget *widget, const QString &item)
{
    return qobject_cast<QLineEdit *>(widget->values.value(item).data());
}

// Types a file name into a save dialog, as the user would. (selectFile leaves the name
// field alone while it has the focus, which a dialog opened after another one has.)
void chooseFile(QFileDialog *dialog, const QString &path)
{
    // The directory is set first, then only the bare file name is typed into the non-native
    // dialog's own name field. selectFile with the full path is used only when that child cannot
    // be found.
    dialog->setDirectory(QFileInfo(path).path());
    if (auto *name = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit")))
        name->setText(QFileInfo(path).fileName());
    else
        dialog->selectFile(path);
}

// Replaces a field's text by typing, as the user does: focus, select all, type.
void typeInto(QLineEdit *field, const QString &text)
{
    // The click gives the field focus. Ctrl+A then selects everything, so the first typed key
    // replaces the old text rather than adding to it.
    QTest::mouseClick(field, Qt::LeftButton);
    QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
    // An empty text is typed as one Backspace over the selection, which leaves the field empty and
    // still counts as an edit.
    if (text.isEmpty())
        QTest::keyClick(field, Qt::Key_Backspace);
    // keyClicks passes Latin-1 only; "−" and "′" come as the key text a keyboard layout gives.
    for (QChar c : text) {
        // ASCII characters go through keyClick. Anything else, such as U+2212, is sent as a key
        // event with Qt::Key_unknown that carries the character as its text.
        if (c.unicode() < 0x80)
            QTest::keyClick(field, char(c.unicode()));
        else
            QTest::sendKeyEvent(QTest::Click, field, Qt::Key_unknown, QString(c), Qt::NoModifier);
    }
}

// A failed QCOMPARE here returns from this helper only; the failure is still recorded against the
// running test.
void setText(ostrax_item &item, const char *text)
{
    QCOMPARE(ostrax_set_text_value(&item, "%s", text), OSTRAX_OK);
}

// The properties of the geometry table, by case name.
ostrax_property *geometryProperty(TestDevice &device, const QString &kind)
{
    // The property is named after the kind string, so each data row defines its own property. The
    // words in the kind choose the record: "SCRIPT" and "DIR" select the special text sets, and
    // "read-only" or "writable" set the permission at the end.
    const QByteArray id = kind.toUtf8();
    ostrax_property *p = nullptr;
    if (kind.startsWith("text")) {
        const bool script = kind.contains("SCRIPT");
        const bool paths = kind.contains("DIR");
        // Two items for the script case (NAME and SCRIPT), three for the path and plain text
        // cases.
        p = device.text(id, "Main", script ? 2 : 3);
        if (script) {
            ostrax_init_text_item(&p->items[0], "NAME", "Name", "%s", "guide.js");
            ostrax_init_text_item(&p->items[1], "SCRIPT", "Script", "%s", "print(1)\nprint(2)");
        } else if (paths) {
            ostrax_init_text_item(&p->items[0], "DIR", "Directory", "%s", "/data/");
            ostrax_init_text_item(&p->items[1], "PATH", "Path", "%s", "/data/flat.fits");
            ostrax_init_text_item(&p->items[2], "PASSWORD", "Password", "%s", "secret");
        } else {
            ostrax_init_text_item(&p->items[0], "A", "First", "%s", "one");
            ostrax_init_text_item(&p->items[1], "B", "Second", "%s", "two");
            ostrax_init_text_item(&p->items[2], "C", "Third", "%s", "three");
        }
    } else if (kind.startsWith("number")) {
        p = device.number(id, "Main", 2);
        // RA uses the sexagesimal format "%010.6m", so 12.5 shows as "12:30:00.0". DEC uses
        // "%.2f", so −0.25 shows as "-0.25".
        ostrax_init_number_item(&p->items[0], "RA", "RA", "%010.6m", 0, 24, 0, 12.5);
        ostrax_init_number_item(&p->items[1], "DEC", "Dec", "%.2f", -90, 90, 0, -0.25);
    } else if (kind.startsWith("switch")) {
        // "switch long" makes four switches. Otherwise the count is the second word of the kind,
        // so "switch 3" gives three.
        const int n = kind.contains("long") ? 4 : kind.section(' ', 1, 1).toInt();
        p = device.switches(id, "Main", n, OSTRAX_RULE_ANY_OF_MANY);
        for (int i = 0; i < n; ++i) {
            const QByteArray itemName = "S" + QByteArray::number(i);
            // Long labels are 27 copies of one letter per switch ("aaa…", then "bbb…"); short
            // labels are "On 0", "On 1" and so on.
            const QByteArray label = kind.contains("long") ? QByteArray(27, char('a' + i)) : "On " + QByteArray::number(i);
            // Only the first switch starts on; the geometry test checks that it is checked and
            // still enabled.
            ostrax_init_switch_item(&p->items[i], itemName, label, i == 0);
        }
    } else if (kind.startsWith("lights")) {
        p = device.lights(id, "Main", 3);
        ostrax_init_light_item(&p->items[0], "L0", "Power", OSTRAX_STATE_OK);
        ostrax_init_light_item(&p->items[1], "L1", "Cooler", OSTRAX_STATE_BUSY);
        ostrax_init_light_item(&p->items[2], "L2", "Fan", OSTRAX_STATE_ALERT);
    } else if (kind.startsWith("BLOB")) {
        const int n = kind.contains("2") ? 2 : 1;
        p = device.blob(id, "Main", n);
        ostrax_init_blob_item(&p->items[0], "FILE", "File");
        if (n == 2)
            ostrax_init_blob_item(&p->items[1], "OTHER", "Other");
    } else if (kind.startsWith("AGENT_GUIDER_STATS")) {
        // The name is fixed rather than taken from the kind, and the items are named as in
        // driftGraphFollowsTheGuider. The test expects this property name to bring the graph block
        // and its buttons.
        p = device.number("AGENT_GUIDER_STATS", "Main", 8);
        const char *names[] = {"FRAME", "DRIFT_X", "DRIFT_Y", "DRIFT_RA", "DRIFT_DEC", "CORR_RA", "CORR_DEC", "DITHERING"};
        for (int i = 0; i < 8; ++i)
            ostrax_init_number_item(&p->items[i], names[i], names[i], "%.2f", -100, 100, 0, 0);
    } else if (kind.startsWith("MOUNT_EQUATORIAL_COORDINATES")) {
        p = device.number("MOUNT_EQUATORIAL_COORDINATES", "Main", 2);
        ostrax_init_number_item(&p->items[0], "RA", "RA", "%010.6m", 0, 24, 0, 5);
        ostrax_init_number_item(&p->items[1], "DEC", "Dec", "%010.6m", -90, 90, 0, 20);
    }
    // The permission is set after the items are filled. A kind naming neither word keeps whatever
    // permission the device helper gave the record.
    if (p && kind.contains("read-only"))
        p->perm = OSTRAX_PERM_RO;
    if (p && kind.contains("writable"))
        p->perm = OSTRAX_PERM_RW;
    return p;
}

} // namespace

// One test object serves every slot and data row, so state on m_bus carries over between them.
class tst_PropertyWidget : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void geometryOfEachKind_data();
    void geometryOfEachKind();
    void columnsFollowTheHoldingView_data();
    void columnsFollowTheHoldingView();
    void headerButtonsByHost_data();
    void headerButtonsByHost();
    void refreshKeepsEditedFields();
    void typingSurvivesUpdates();
    void setSendsTheFieldsAndTheAnswerComesBack();
    void setSendsNothingWhenATargetDoesNotRead_data();
    void setSendsNothingWhenATargetDoesNotRead();
    void pendingTargetFromOutside();
    void chartSkipsAPlaceThatIsNoPlace();
    void switchPressSendsOneSwitch();
    void lightsFollowTheirStates();
    void blobPreviewOnBuildAndRefresh();
    void cameraSimulatorFrameInThePreview_data();
    void cameraSimulatorFrameInThePreview();
    void guiderSimulatorFeedsTheGraph();
    void blobSaveWritesTheReceivedBytes();
    void blobSetSendsTheChosenFile_data();
    void blobSetSendsTheChosenFile();
    void pathChoosersFillTheField_data();
    void pathChoosersFillTheField();
    void pinUnpinAndCollapse();
    void driftGraphFollowsTheGuider();
    void graphModesLeaveTheOtherButtonsAlone();
    void graphShowsItsScale();
    void clearAndRebuild();

private:
    // Defines a record on a test device and returns the model's mirror of it.
    OSTRAX::PropertyPtr define(TestDevice &device, ostrax_property *record);
    // Loads one of our simulator library drivers into this process and connects it.
    void connectSimulator(const char *driver, const QString &device);
    // A built widget in the control-panel view, refreshed by the refresher.
    PropertyWidget *buildWidget(TestHost &host, const OSTRAX::PropertyPtr &property,
                                PropertyWidgetHost *dashboard = nullptr);
    // A read-only "AGENT_GUIDER_STATS" of the eight items the graph reads, all 0.
    ostrax_property *guiderStats(TestDevice &device);

    // The model, the refresher's counters (changed, defined, deleted) and its log messages build
    // up across tests. Tests therefore read a counter before acting and compare against that
    // value, never against zero.
    TestBus m_bus;
};

// Runs once before the first slot. Image representations are registered for the BLOB previews. The
// C locale gives decimal points. highPrecision gives sexagesimal texts their tenths, as in
// "12:30:00.0".
void tst_PropertyWidget::initTestCase()
{
    images::registerImageRepresentations();
    QLocale::setDefault(QLocale::c());
    platform::SettingsStore::instance().setValue("highPrecision", true);
    // Asks the bus for its model once before any device attaches.
    m_bus.model();
}

// Returns nullptr when the framework refuses the definition. Otherwise it waits until the model
// mirrors the property, found by device and property name, and returns the model's object rather
// than the raw record.
OSTRAX::PropertyPtr tst_PropertyWidget::define(TestDevice &device, ostrax_property *record)
{
    if (ostrax_define_property(device.device(), record, nullptr) != OSTRAX_OK)
        return nullptr;
    return m_bus.waitForProperty(QString::fromUtf8(device.name()), QString::fromUtf8(record->name));
}

PropertyWidget *tst_PropertyWidget::buildWidget(TestHost &host, const OSTRAX::PropertyPtr &property,
                                               PropertyWidgetHost *dashboard)
{
    // The widget is made under the refresher's name for the property, and its controls are built.
    // It is then registered with the refresher so model notifications refresh it, and only then
    // does the host lay it out.
    PropertyWidget *widget = host.make(m_bus.model(), WidgetRefresher::widgetName(property), dashboard);
    widget->buildControls(property);
    m_bus.refresher.widgets.push_back(widget);
    host.layoutWidgets();
    return widget;
}

void tst_PropertyWidget::geometryOfEachKind_data()
{
    // Frames are y-up in the 390-wide content view, so the first item has the larger y. For "text
    // read-only" the height is 115: A sits at y 55, B at 30 and C at 5, a row pitch of 25 above
    // the bottom margin.
    QTest::addColumn<QString>("kind");
    QTest::addColumn<double>("height");
    QTest::addColumn<QString>("firstItem");
    QTest::addColumn<QRectF>("firstFrame");
    QTest::addColumn<QString>("lastItem");
    QTest::addColumn<QRectF>("lastFrame");
    QTest::addColumn<int>("itemLabels");
    QTest::addColumn<QStringList>("buttons");

    // Titles in the order they are added: Reset, then Set.
    const QStringList setReset{"Reset", "Set"};
    QTest::newRow("text, read-only, 3 items") << "text read-only" << 115.0 << "A" << QRectF(180, 55, 205, 20) << "C"
                                              << QRectF(180, 5, 205, 20) << 3 << QStringList();
    QTest::newRow("text, writable, 3 items") << "text writable" << 145.0 << "A" << QRectF(180, 85, 205, 20) << "C"
                                             << QRectF(180, 35, 205, 20) << 3 << setReset;
    // The script editor spans nearly the full width (x 5, 379 wide) and is 195 tall. Only NAME
    // gets an item label, so the label count is 1.
    QTest::newRow("NAME and SCRIPT: the script field has no label")
        << "text SCRIPT writable" << 295.0 << "NAME" << QRectF(180, 235, 205, 20) << "SCRIPT"
        << QRectF(5, 35, 379, 195) << 1 << setReset;
    // Each path item gets a "..." chooser 25 wide at x 360, so those fields shrink to 175. The
    // choosers sit before and after Reset and Set in the list because of the order they are built.
    QTest::newRow("DIR, PATH and PASSWORD")
        << "text DIR writable" << 145.0 << "DIR" << QRectF(180, 85, 175, 20) << "PASSWORD"
        << QRectF(180, 35, 205, 20) << 3 << QStringList{"...", "Reset", "Set", "..."};
    // Read-only numbers move their value fields to x 285 and need no button row, so the height
    // drops from 120 to 90.
    QTest::newRow("number, read-only") << "number read-only" << 90.0 << "RA" << QRectF(285, 30, 100, 20) << "DEC"
                                       << QRectF(285, 5, 100, 20) << 2 << QStringList();
    QTest::newRow("number, writable") << "number writable" << 120.0 << "RA" << QRectF(180, 60, 100, 20) << "DEC"
                                      << QRectF(180, 35, 100, 20) << 2 << setReset;
    // One switch takes the full 380-point row. Three switches share it at a pitch of 127, 126 wide
    // each, so the third starts at 5 + 2 × 127 = 259.
    QTest::newRow("one switch: full width") << "switch 1" << 65.0 << "S0" << QRectF(5, 5, 380, 20) << "S0"
                                            << QRectF(5, 5, 380, 20) << 0 << QStringList();
    QTest::newRow("two short switches share a row") << "switch 2" << 65.0 << "S0" << QRectF(5, 5, 189, 20) << "S1"
                                                    << QRectF(196, 5, 189, 20) << 0 << QStringList();
    QTest::newRow("three short switches in one row") << "switch 3" << 65.0 << "S0" << QRectF(5, 5, 126, 20) << "S2"
                                                     << QRectF(259, 5, 126, 20) << 0 << QStringList();
    // Labels 27 characters long do not fit side by side, so the four switches stand in one column.
    // S0, the topmost, sits at 5 + 3 × 25 = 80, and the height grows to 140.
    QTest::newRow("four switches, 27-character labels: one column")
        << "switch long" << 140.0 << "S0" << QRectF(5, 80, 380, 20) << "S3" << QRectF(5, 5, 380, 20) << 0
        << QStringList();
    // Each light's 18-wide icon starts at x 2, and the third sits at 2 + 2 × 127 = 256. Lights
    // count three item labels but have no buttons.
    QTest::newRow("three lights in one row") << "lights" << 65.0 << "L0" << QRectF(2, 5, 18, 20) << "L2"
                                             << QRectF(256, 5, 18, 20) << 3 << QStringList();
    // The read-only BLOB is one 379 × 300 preview with a Save button. The file-name label is
    // counted apart from the item labels, so the label count is 0.
    QTest::newRow("BLOB, read-only") << "BLOB read-only" << 365.0 << "FILE" << QRectF(5, 25, 379, 300) << "FILE"
                                     << QRectF(5, 25, 379, 300) << 0 << QStringList{"Save"};
    // Both items report the same frame, 175 wide at x 180, with a "..." chooser on each side of
    // Reset and Set.
    QTest::newRow("BLOB, writable, 2 items: one shared row")
        << "BLOB 2 writable" << 95.0 << "FILE" << QRectF(180, 35, 175, 20) << "OTHER" << QRectF(180, 35, 175, 20)
        << 2 << QStringList{"...", "Reset", "Set", "..."};
    // Eight items at a pitch of 25, with DITHERING at 195 and FRAME at 195 + 7 × 25 = 370. The
    // 150-tall graph fills the space below them, above the row of zoom, mode and Reset buttons.
    QTest::newRow("guider statistics, read-only: the graph block")
        << "AGENT_GUIDER_STATS read-only" << 430.0 << "FRAME" << QRectF(285, 370, 100, 20) << "DITHERING"
        << QRectF(285, 195, 100, 20) << 8 << QStringList{"+", "-", "XY", "EQ", "Corr", "Reset"};
    // The writable mount gets room for the chart: the height is 440, against 410 for the read-only
    // mount, which has no chart.
    QTest::newRow("mount coordinates, writable: room for the chart")
        << "MOUNT_EQUATORIAL_COORDINATES writable" << 440.0 << "RA" << QRectF(180, 380, 100, 20) << "DEC"
        << QRectF(180, 355, 100, 20) << 2 << QStringList{"Reset", "Set", "+", "-", "Pos", "Sel"};
    QTest::newRow("mount coordinates, read-only")
        << "MOUNT_EQUATORIAL_COORDINATES read-only" << 410.0 << "RA" << QRectF(285, 350, 100, 20) << "DEC"
        << QRectF(285, 325, 100, 20) << 2 << QStringList();
}

void tst_PropertyWidget::geometryOfEachKind()
{
    QFETCH(QString, kind);
    QFETCH(double, height);
    QFETCH(QString, firstItem);
    QFETCH(QRectF, firstFrame);
    QFETCH(QString, lastItem);
    QFETCH(QRectF, lastFrame);
    QFETCH(int, itemLabels);
    QFETCH(QStringList, buttons);

    // The data tag names the device, so each row works on a device of its own and no row sees
    // another row's property.
    TestDevice device(QTest::currentDataTag());
    QVERIFY(device.attach());
    const OSTRAX::PropertyPtr property = define(device, geometryProperty(device, kind));
    QVERIFY(property);
    TestHost host(HostKind::ControlPanel);
    PropertyWidget *widget = buildWidget(host, property);

    QCOMPARE(widget->height, height);
    QCOMPARE(widget->width, WIDTH);
    QCOMPARE(widget->frameSizeF(), QSizeF(400, height));
    // The content view is 10 points narrower and 10 points lower than the widget's frame.
    QCOMPARE(widget->contentView()->frameSizeF(), QSizeF(390, height - 10));
    // The header sits at the top, whatever the kind.
    QCOMPARE(frameOf(widget, widget->stateIcon), QRectF(2, height - 34, 18, 20));
    QCOMPARE(frameOf(widget, widget->titleField), QRectF(20, height - 35, 320, 20));
    QCOMPARE(frameOf(widget, widget->button2), QRectF(347, height - 33, 18, 18));
    QCOMPARE(frameOf(widget, widget->button1), QRectF(367, height - 33, 18, 18));
    // The title joins the property's description and the device name with " @ ".
    QCOMPARE(widget->titleField->text(), property->description() + " @ " + device.name());
    QCOMPARE(widget->stateIcon->imageName(), QStringLiteral("NSStatusNone")); // idle

    // Checked on its own first, so a missing item fails here with a plain message before its frame
    // is looked up.
    QVERIFY(widget->values.value(firstItem));
    QCOMPARE(frameOf(widget, widget->values.value(firstItem)), firstFrame);
    QCOMPARE(frameOf(widget, widget->values.value(lastItem)), lastFrame);
    // Besides the item labels: the title, a read-only BLOB's file name, the graph's scale,
    // the chart's object name.
    QCOMPARE(controls<widgets::ElidedLabel>(widget).size() - 1 - (kind == "BLOB read-only")
                 - (widget->graphScaleLabel ? 1 : 0) - (kind == "MOUNT_EQUATORIAL_COORDINATES writable"),
             qsizetype(itemLabels));
    // Compared in full and in order, so a missing, extra or moved button fails here.
    QCOMPARE(pushButtonTitles(widget), buttons);
    // Qt geometry is the y-up frame turned over in the content view.
    QCOMPARE(widget->values.value(lastItem)->geometry(),
             widgets::YUpCanvas::toQt(lastFrame, widget->contentView()->height()));

    // Anything but read-only counts as writable, so a write-only property does too.
    const bool writable = property->property->perm != OSTRAX_PERM_RO;
    if (buttons.contains("Set")) {
        // Set ends at x 385, the content view's right margin, and Reset sits 5 points to its left.
        QCOMPARE(frameOf(widget, pushButton(widget, "Reset")), QRectF(280, 5, 50, 20));
        QCOMPARE(frameOf(widget, pushButton(widget, "Set")), QRectF(335, 5, 50, 20));
    }
    if (kind.startsWith("text")) {
        for (const QString &item : property->itemNames) {
            QWidget *field = widget->values.value(item);
            // Writable text fields get the text background, read-only ones a clear one. The test
            // expects this for every item, password included.
            QCOMPARE(widgets::fieldBackground(field), writable ? widgets::Bg::Text : widgets::Bg::Clear);
        }
    }
    if (kind == "text SCRIPT writable") {
        auto *script = qobject_cast<QPlainTextEdit *>(widget->values.value("SCRIPT").data());
        QVERIFY(script);
        QCOMPARE(script->toPlainText(), QStringLiteral("print(1)\nprint(2)"));
        QVERIFY(!widgets::isPendingEdit(script)); // the bus's text is no edit
    }
    if (kind == "text DIR writable") {
        QCOMPARE(widget->textField.data(), widget->values.value("PATH").data()); // the last path field built
        QCOMPARE(lineEdit(widget, "PASSWORD")->echoMode(), QLineEdit::Password);
        QCOMPARE(lineEdit(widget, "PASSWORD")->text(), QStringLiteral("secret"));
        const QList<QPushButton *> choosers = controls<QPushButton>(widget);
        // The first "..." is DIR's chooser, on the DIR row at y 85, and the last is PATH's, on the
        // PATH row at y 60.
        QCOMPARE(frameOf(widget, choosers.first()), QRectF(360, 85, 25, 20));
        QCOMPARE(frameOf(widget, choosers.last()), QRectF(360, 60, 25, 20));
    }
    if (kind.startsWith("number")) {
        // 12.5 hours shows as "12:30:00.0" because of the highPrecision setting from initTestCase.
        // −0.25 under "%.2f" shows as "-0.25".
        QCOMPARE(lineEdit(widget, "RA")->text(), QStringLiteral("12:30:00.0"));
        QCOMPARE(lineEdit(widget, "DEC")->text(), QStringLiteral("-0.25"));
        // Target fields exist only when the property can be written. A read-only number shows its
        // value fields alone.
        QCOMPARE(widget->targets.size(), writable ? 2 : 0);
        if (writable) {
            // A writable number puts its value at x 180 and its target at x 285 on the same row.
            // The target starts with the record's value and can be edited.
            QCOMPARE(frameOf(widget, widget->targets.value("RA")), QRectF(285, 60, 100, 20));
            QCOMPARE(widget->targets.value("DEC")->text(), QStringLiteral("-0.25"));
            QVERIFY(!widget->targets.value("DEC")->isReadOnly());
        }
        // The value field stays read-only even on a writable property; edits go into the target
        // field.
        QVERIFY(lineEdit(widget, "RA")->isReadOnly());
    }
    if (kind.startsWith("switch")) {
        const auto *first = qobject_cast<ToolbarButton *>(widget->values.value(firstItem).data());
        QVERIFY(first);
        // Switch buttons are tagged from 1, so the first item carries tag 1.
        QCOMPARE(first->tag(), 1);
        QVERIFY(first->isChecked());
        QVERIFY(first->isEnabled()); // any of many: an on switch stays enabled
        QCOMPARE(first->text(), property->items.value(firstItem)->description());
    }
    if (kind == "lights") {
        const auto *busy = qobject_cast<widgets::StatusIcon *>(widget->values.value("L1").data());
        QCOMPARE(busy->imageName(), QStringLiteral("NSStatusPartiallyAvailable"));
        const QList<widgets::ElidedLabel *> labels = controls<widgets::ElidedLabel>(widget);
        // Label 0 is the title, so label 1 belongs to the first light. It sits at x 25, past the
        // 18-wide icon, and shows the description without a colon.
        QCOMPARE(frameOf(widget, labels.at(1)), QRectF(25, 4, 100, 20));
        QCOMPARE(labels.at(1)->text(), QStringLiteral("Power")); // no colon
        QCOMPARE(frameOf(widget, labels.last()), QRectF(279, 4, 100, 20));
    }
    if (kind == "BLOB read-only") {
        QVERIFY(qobject_cast<widgets::ImageView *>(widget->values.value("FILE").data()));
        // The file-name label sits below the preview, at y 0 of the content view.
        QCOMPARE(frameOf(widget, widget->textField), QRectF(7, 0, 280, 20));
        QVERIFY(widget->button3);
        QVERIFY(!widget->button3->isEnabled()); // nothing received yet
        QCOMPARE(frameOf(widget, widget->button3), QRectF(335, 5, 50, 20));
    }
    if (kind.startsWith("AGENT_GUIDER_STATS")) {
        QVERIFY(widget->graphView);
        // The graph is 377 × 150 and sits just above the 35-point button row.
        QCOMPARE(frameOf(widget, widget->graphView), QRectF(7, 35, 377, 150));
        QCOMPARE(widget->graphView->mode(), GraphView::Mode::XY);
        QVERIFY(pushButton(widget, "XY")->isChecked());
        QVERIFY(!pushButton(widget, "EQ")->isChecked());
        QCOMPARE(frameOf(widget, pushButton(widget, "Corr")), QRectF(175, 5, 50, 20));
    } else {
        QVERIFY(!widget->graphView);
    }
    if (kind == "MOUNT_EQUATORIAL_COORDINATES writable") {
        QVERIFY(widget->mapView);
        // The object-name label sits above the button row, and the chart's scroll area fills the
        // 290 points above it.
        QCOMPARE(frameOf(widget, widget->entryNameLabel), QRectF(7, 27, 377, 20));
        QCOMPARE(widget->entryNameLabel->text(), QStringLiteral("No selection"));
        // The chart sits inside a viewport inside a scroll area, so the frame is read from its
        // grandparent.
        QCOMPARE(frameOf(widget, widget->mapView->parentWidget()->parentWidget()), QRectF(7, 55, 377, 290));
        // The chart keeps a 1024-point frame inside the 377-wide scroll area.
        QCOMPARE(widget->mapView->frameWidth(), 1024.0);
        QCOMPARE(frameOf(widget, pushButton(widget, "Sel")), QRectF(120, 5, 50, 20));
        QCOMPARE(frameOf(widget, widget->mapView->objectSearch), QRectF(175, 5, 100, 20));
        // The widget itself serves as the chart's delegate.
        QCOMPARE(widget->mapView->delegate, static_cast<MapViewDelegate *>(widget));
    } else {
        QVERIFY(!widget->mapView);
    }
}

void tst_PropertyWidget::columnsFollowTheHoldingView_data()
{
    // The height is rows × 25 + 40. Twenty long labels in two dashboard columns make 10 rows: 10 ×
    // 25 + 40 = 290. In one control-panel column they make 20 rows and 540.
    QTest::addColumn<int>("items");
    QTest::addColumn<int>("labelLength");
    QTest::addColumn<HostKind>("host");
    QTest::addColumn<double>("height");
    QTest::addColumn<QRectF>("secondFrame");
    // Items fill rows left to right. S1 shares S0's row in two columns, at x 196 and y 5 + 9 × 25
    // = 230, but drops to the next row in one column, at 5 + 18 × 25 = 455.
    QTest::newRow("20 long labels in the dashboard: two columns")
        << 20 << 27 << HostKind::Dashboard << 290.0 << QRectF(196, 230, 189, 20);
    QTest::newRow("20 long labels in the control panel: one column")
        << 20 << 27 << HostKind::ControlPanel << 540.0 << QRectF(5, 455, 380, 20);
    // Forty 14-character labels fit three columns in the control panel: 14 rows, 390 tall, with S1
    // at x 132. The dashboard allows only two columns: 20 rows and 540 tall.
    QTest::newRow("40 medium labels in the control panel: three columns")
        << 40 << 14 << HostKind::ControlPanel << 390.0 << QRectF(132, 330, 126, 20);
    QTest::newRow("40 medium labels in the dashboard: two columns")
        << 40 << 14 << HostKind::Dashboard << 540.0 << QRectF(196, 480, 189, 20);
}

void tst_PropertyWidget::columnsFollowTheHoldingView()
{
    QFETCH(int, items);
    QFETCH(int, labelLength);
    QFETCH(HostKind, host);
    QFETCH(double, height);
    QFETCH(QRectF, secondFrame);
    TestDevice device(QTest::currentDataTag());
    QVERIFY(device.attach());
    // All switches start off under any-of-many, so none of them is disabled.
    ostrax_property *record = device.switches("MANY", "Main", items, OSTRAX_RULE_ANY_OF_MANY);
    for (int i = 0; i < items; ++i) {
        const QByteArray itemName = "S" + QByteArray::number(i);
        // leftJustified pads with 'x' up to the wanted length: "S1" becomes "S1" followed by 25
        // 'x' for a length of 27.
        QByteArray label = itemName.leftJustified(labelLength, 'x');
        ostrax_init_switch_item(&record->items[i], itemName, label, false);
    }
    const OSTRAX::PropertyPtr property = define(device, record);
    QVERIFY(property);
    TestHost view(host);
    PropertyWidget *widget = buildWidget(view, property);
    QCOMPARE(widget->height, height);
    QCOMPARE(frameOf(widget, widget->values.value("S1")), secondFrame);
}

void tst_PropertyWidget::headerButtonsByHost_data()
{
    // showButtons is passed to the host, withDashboard decides whether a dashboard is handed over,
    // and the last three columns give the header buttons expected.
    QTest::addColumn<bool>("showButtons");
    QTest::addColumn<bool>("withDashboard");
    QTest::addColumn<QString>("image1");
    QTest::addColumn<QString>("image2");
    QTest::addColumn<bool>("button2Enabled");
    QTest::newRow("control panel: Pin") << true << true << "Pin" << "" << false;
    QTest::newRow("dashboard: disclosure and Unpin") << true << false << "" << "Unpin" << true;
    QTest::newRow("buttons not shown yet") << false << false << "" << "" << false;
}

void tst_PropertyWidget::headerButtonsByHost()
{
    QFETCH(bool, showButtons);
    QFETCH(bool, withDashboard);
    QFETCH(QString, image1);
    QFETCH(QString, image2);
    QFETCH(bool, button2Enabled);
    TestHost dashboard(HostKind::Dashboard);
    // With a dashboard to pin into, the host is a control panel. Without one, the host is itself a
    // dashboard.
    TestHost view(withDashboard ? HostKind::ControlPanel : HostKind::Dashboard, showButtons);
    // Made by name alone, without buildControls, like a widget for a property the model does not
    // hold.
    PropertyWidget *widget = view.make(m_bus.model(), "CONNECTION @ Absent", withDashboard ? &dashboard : nullptr);
    // A widget without property: the header alone, titled with its name.
    QCOMPARE(widget->height, HEIGHT);
    // Only the 35-point header is left, with its frames counted from the bottom of that short
    // frame.
    QCOMPARE(widget->frameSizeF(), QSizeF(400, 35));
    QCOMPARE(widget->titleField->text(), QStringLiteral("CONNECTION @ Absent"));
    QCOMPARE(frameOf(widget, widget->stateIcon), QRectF(2, 1, 18, 20));
    QCOMPARE(frameOf(widget, widget->titleField), QRectF(20, 0, 320, 20));
    QCOMPARE(frameOf(widget, widget->button1), QRectF(367, 2, 18, 18));
    QCOMPARE(frameOf(widget, widget->button2), QRectF(347, 2, 18, 18));
    QCOMPARE(widget->button1->property("imageName").toString(), image1);
    QCOMPARE(widget->button2->property("imageName").toString(), image2);
    // Pin is enabled only when the host shows its buttons and a dashboard exists to pin into.
    QCOMPARE(widget->button1->isEnabled(), showButtons && withDashboard);
    QCOMPARE(widget->button2->isEnabled(), button2Enabled);
    QCOMPARE(widget->button1->isChecked(), false);
    // The fill starts as grey at alpha 0.2. setFillAlpha changes only the alpha.
    QCOMPARE(widget->fillColor(), (widgets::RgbaF{0.5, 0.5, 0.5, 0.2}));
    widget->setFillAlpha(0.5);
    QCOMPARE(widget->fillColor(), (widgets::RgbaF{0.5, 0.5, 0.5, 0.5}));

    // Actions of a widget without property do nothing; unpin works on the header alone.
    widget->setAction();
    widget->resetAction();
    widget->saveAction();
    widget->pinAction();
    // Pinning a widget without a property adds nothing to the dashboard, and Save opens no dialog.
    QCOMPARE(dashboard.widgetList.size(), size_t(0));
    QVERIFY(!widget->findChild<QFileDialog *>());
}

void tst_PropertyWidget::refreshKeepsEditedFields()
{
    TestDevice device("Refresh Device");
    QVERIFY(device.attach());
    // Three text items and a two-item number property show, in one run, that value fields follow
    // an update while fields marked as edits keep the user's text.
    ostrax_property *text = device.text("NOTES", "Main", 3);
    ostrax_init_text_item(&text->items[0], "A", "A", "%s", "a0");
    ostrax_init_text_item(&text->items[1], "B", "B", "%s", "b0");
    ostrax_init_text_item(&text->items[2], "C", "C", "%s", "c0");
    ostrax_property *number = device.number("FOCUS", "Main", 2);
    ostrax_init_number_item(&number->items[0], "POS", "Position", "%.0f", 0, 1e5, 1, 100);
    ostrax_init_number_item(&number->items[1], "TEMP", "Temperature", "%.1f", -50, 50, 0, 10.5);
    const OSTRAX::PropertyPtr textProperty = define(device, text);
    const OSTRAX::PropertyPtr numberProperty = define(device, number);
    QVERIFY(textProperty && numberProperty);
    TestHost host;
    // Shown before building, so the typing below goes to widgets in a visible window.
    host.show();
    PropertyWidget *textWidget = buildWidget(host, textProperty);
    PropertyWidget *numberWidget = buildWidget(host, numberProperty);

    // The user types into B and into the position target.
    QLineEdit *b = lineEdit(textWidget, "B");
    // keyClicks types at the cursor, after the old text. The field becomes "b0!" and is marked as
    // the user's pending edit, while A stays unmarked.
    QTest::keyClicks(b, "!");
    QCOMPARE(b->text(), QStringLiteral("b0!"));
    QVERIFY(widgets::isPendingEdit(b));
    QVERIFY(!widgets::isPendingEdit(lineEdit(textWidget, "A")));
    QLineEdit *position = numberWidget->targets.value("POS");
    position->clear();
    // The target field is emptied and then typed into, so it holds "250" and is marked pending.
    QTest::keyClicks(position, "250");
    QVERIFY(widgets::isPendingEdit(position));
    // Typing into a value field of a number property is nobody's edit.
    numberWidget->controlTextDidChange(lineEdit(numberWidget, "POS"));
    QVERIFY(!widgets::isPendingEdit(lineEdit(numberWidget, "POS")));

    // waitForChanges waits until the widget's refresh count goes past the number passed. Reading
    // the counts before the updates is what lets the waits below tell a new refresh from an old
    // one.
    const int textChanges = m_bus.refresher.changed.value(textWidget->name);
    const int numberChanges = m_bus.refresher.changed.value(numberWidget->name);
    setText(text->items[0], "a1");
    setText(text->items[1], "b1");
    setText(text->items[2], "c1");
    // State OK shows as NSStatusAvailable after the refresh.
    text->state = OSTRAX_STATE_OK;
    number->items[0].number.value = 120;
    number->items[0].number.target = 120;
    // TEMP's value (11.25) and target (12) differ on purpose, to show which field takes which.
    number->items[1].number.value = 11.25;
    number->items[1].number.target = 12;
    QCOMPARE(ostrax_update_property(device.device(), text, nullptr), OSTRAX_OK);
    QCOMPARE(ostrax_update_property(device.device(), number, nullptr), OSTRAX_OK);
    QVERIFY(m_bus.waitForChanges(textWidget->name, textChanges));
    QVERIFY(m_bus.waitForChanges(numberWidget->name, numberChanges));

    QCOMPARE(textWidget->stateIcon->imageName(), QStringLiteral("NSStatusAvailable"));
    QCOMPARE(lineEdit(textWidget, "A")->text(), QStringLiteral("a1"));
    // B was edited, so the update leaves "b0!" in place while A and C take "a1" and "c1".
    QCOMPARE(b->text(), QStringLiteral("b0!"));
    QCOMPARE(lineEdit(textWidget, "C")->text(), QStringLiteral("c1"));
    QCOMPARE(lineEdit(numberWidget, "POS")->text(), QStringLiteral("120")); // the value follows
    QCOMPARE(position->text(), QStringLiteral("250"));                       // the target is kept
    QCOMPARE(lineEdit(numberWidget, "TEMP")->text(), QStringLiteral("11.25"));
    QCOMPARE(numberWidget->targets.value("TEMP")->text(), QStringLiteral("12")); // target, not value

    // Reset gives the fields back to the bus: values, not targets.
    textWidget->resetAction();
    numberWidget->resetAction();
    QCOMPARE(b->text(), QStringLiteral("b1"));
    QVERIFY(!widgets::isPendingEdit(b));
    QCOMPARE(position->text(), QStringLiteral("120"));
    QCOMPARE(numberWidget->targets.value("TEMP")->text(), QStringLiteral("11.25"));
    QVERIFY(!widgets::isPendingEdit(position));

    // B is no longer marked, so the next update reaches it. The wait uses textChanges + 1 because
    // one refresh has already counted since textChanges was read.
    setText(text->items[1], "b2");
    QCOMPARE(ostrax_update_property(device.device(), text, nullptr), OSTRAX_OK);
    QVERIFY(m_bus.waitForChanges(textWidget->name, textChanges + 1));
    QCOMPARE(b->text(), QStringLiteral("b2"));
}

void tst_PropertyWidget::typingSurvivesUpdates()
{
    // A mount that tracks updates its coordinates all the time; what the user types into
    // a target field must not be mixed with them.
    TestDevice device("Typing Mount");
    QVERIFY(device.attach());
    ostrax_property *record = device.number("EQUATORIAL_EOD_COORD", "Main", 2);
    ostrax_init_number_item(&record->items[0], "RA", "RA", "%010.6m", 0, 24, 0, 5);
    ostrax_init_number_item(&record->items[1], "DEC", "DEC", "%010.6m", -90, 90, 0, 20);
    ostrax_property *site = device.text("SITE", "Main", 1);
    ostrax_init_text_item(&site->items[0], "NAME", "Name", "%s", "home");
    const OSTRAX::PropertyPtr property = define(device, record);
    const OSTRAX::PropertyPtr siteProperty = define(device, site);
    QVERIFY(property && siteProperty);
    // The host is shown, and the test waits for it to become active, after both widgets are built,
    // so mouse clicks give real keyboard focus.
    TestHost host;
    PropertyWidget *widget = buildWidget(host, property);
    PropertyWidget *siteWidget = buildWidget(host, siteProperty);
    host.show();
    QVERIFY(QTest::qWaitForWindowActive(&host));
    int changes = m_bus.refresher.changed.value(widget->name);
    // Value and target are set alike, as a tracking mount sends them. changes++ hands the current
    // count to the wait and then raises it, so each call waits for one more refresh than the one
    // before.
    const auto track = [&](double ra, double dec) {
        record->items[0].number.value = record->items[0].number.target = ra;
        record->items[1].number.value = record->items[1].number.target = dec;
        QCOMPARE(ostrax_update_property(device.device(), record, nullptr), OSTRAX_OK);
        QVERIFY(m_bus.waitForChanges(widget->name, changes++));
    };

    // Click in, select all: the field is the user's from here on.
    QLineEdit *ra = widget->targets.value("RA");
    QTest::mouseClick(ra, Qt::LeftButton);
    QVERIFY(ra->hasFocus());
    QTest::keyClick(ra, Qt::Key_A, Qt::ControlModifier);
    // 5 hours shows as "5:00:00.0". Ctrl+A has selected all of it.
    QCOMPARE(ra->selectedText(), QStringLiteral("5:00:00.0"));
    // The bus moves to 5.5 while RA has the focus and a full selection. The target keeps its text
    // and its selection, while the value field moves to 5:30:00.0.
    track(5.5, 20);
    QCOMPARE(ra->text(), QStringLiteral("5:00:00.0"));
    QCOMPARE(ra->selectedText(), ra->text());
    QCOMPARE(lineEdit(widget, "RA")->text(), QStringLiteral("5:30:00.0")); // the value follows
    // The typed text replaces the selection. An update arriving between the two parts of the
    // typing does not mix into it: the field reads "6:00:00".
    QTest::keyClicks(ra, "6:00");
    track(5.6, 20);
    QTest::keyClicks(ra, ":00");
    QCOMPARE(ra->text(), QStringLiteral("6:00:00"));
    QTest::mouseClick(pushButton(widget, "Set"), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(device.changes().size(), size_t(1), kWait);
    // Items come in name order with numbers in the same order: DEC 20, the untouched target sent
    // as it stands, and RA 6, the typed "6:00:00".
    QCOMPARE(device.changes().at(0).items, (std::vector<std::string>{"DEC", "RA"}));
    QCOMPARE(device.changes().at(0).numbers, (std::vector<double>{20, 6}));

    // A field only visited keeps the bus's text while it has the focus, and shows the
    // bus's newest value once the user leaves it unedited.
    QLineEdit *dec = widget->targets.value("DEC");
    // DEC is focused but not edited.
    QTest::mouseClick(dec, Qt::LeftButton);
    QVERIFY(dec->hasFocus());
    // An update arrives while DEC has the focus. DEC keeps "20:00:00.0" and is not marked as an
    // edit.
    track(5.6, 21);
    QCOMPARE(dec->text(), QStringLiteral("20:00:00.0"));
    QVERIFY(!widgets::isPendingEdit(dec));
    // Once the focus moves to RA, the unedited DEC takes the bus's newest value, 21 degrees.
    QTest::mouseClick(ra, Qt::LeftButton);
    QCOMPARE(dec->text(), QStringLiteral("21:00:00.0"));
    // The field now focused was not edited either: it too holds until left.
    track(5.75, 21);
    // RA was not edited after the Set, so it holds the 5.6 shown when it took the focus, which is
    // 5:36:00.0. Once left, it shows 5.75, which is 5:45:00.0.
    QCOMPARE(ra->text(), QStringLiteral("5:36:00.0"));
    QTest::mouseClick(dec, Qt::LeftButton);
    QCOMPARE(ra->text(), QStringLiteral("5:45:00.0"));

    // The same for a text value field.
    QLineEdit *name = lineEdit(siteWidget, "NAME");
    // The text value field behaves alike: it keeps "home" while focused and shows "field" once the
    // focus leaves it.
    QTest::mouseClick(name, Qt::LeftButton);
    const int siteChanges = m_bus.refresher.changed.value(siteWidget->name);
    setText(site->items[0], "field");
    QCOMPARE(ostrax_update_property(device.device(), site, nullptr), OSTRAX_OK);
    QVERIFY(m_bus.waitForChanges(siteWidget->name, siteChanges));
    QCOMPARE(name->text(), QStringLiteral("home"));
    QTest::mouseClick(ra, Qt::LeftButton);
    QCOMPARE(name->text(), QStringLiteral("field"));
}

void tst_PropertyWidget::setSendsTheFieldsAndTheAnswerComesBack()
{
    TestDevice device("Set Device");
    QVERIFY(device.attach());
    ostrax_property *target = device.number("TARGET", "Main", 3);
    ostrax_init_number_item(&target->items[0], "RA", "RA", "%010.6m", 0, 24, 0, 1);
    ostrax_init_number_item(&target->items[1], "DEC", "Dec", "%010.6m", -90, 90, 0, -10.5);
    ostrax_init_number_item(&target->items[2], "EPOCH", "Epoch", "%.1f", 0, 3000, 0, 2000);
    ostrax_property *text = device.text("SITE", "Main", 3);
    ostrax_init_text_item(&text->items[0], "NAME", "Name", "%s", "home");
    ostrax_init_text_item(&text->items[1], "NOTE", "Note", "%s", "");
    ostrax_init_text_item(&text->items[2], "OWNER", "Owner", "%s", "me");
    const OSTRAX::PropertyPtr numberProperty = define(device, target);
    const OSTRAX::PropertyPtr textProperty = define(device, text);
    QVERIFY(numberProperty && textProperty);
    TestHost host;
    PropertyWidget *numbers = buildWidget(host, numberProperty);
    PropertyWidget *texts = buildWidget(host, textProperty);

    QLineEdit *ra = numbers->targets.value("RA");
    // setText does not emit textEdited. controlTextDidChange is called by hand to give the widget
    // the notice it gets when the user types, which marks the field as an edit.
    ra->setText("5:30:00");
    numbers->controlTextDidChange(ra);
    QLineEdit *epoch = numbers->targets.value("EPOCH");
    epoch->setText("2024.5");
    numbers->controlTextDidChange(epoch);
    // After the Set, RA shows the bus's value of 1 hour again and loses its mark, until the
    // device's answer arrives.
    pushButton(numbers, "Set")->click();
    // The fields show the values as they stand until the bus answers.
    QCOMPARE(ra->text(), QStringLiteral("1:00:00.0"));
    QVERIFY(!widgets::isPendingEdit(ra));
    QTRY_COMPARE_WITH_TIMEOUT(device.changes().size(), size_t(1), kWait);
    TestDevice::Change change = device.changes().at(0);
    QCOMPARE(change.property, std::string("TARGET"));
    QCOMPARE(change.items, (std::vector<std::string>{"DEC", "EPOCH", "RA"}));
    QCOMPARE(change.numbers, (std::vector<double>{-10.5, 2024.5, 5.5})); // unedited targets go too

    // NOTE is changed with setText and no edit notice, yet it is still sent. A text Set sends
    // every item's current text, in name order.
    lineEdit(texts, "NOTE")->setText("clear sky");
    pushButton(texts, "Set")->click();
    QTRY_COMPARE_WITH_TIMEOUT(device.changes().size(), size_t(2), kWait);
    change = device.changes().at(1);
    QCOMPARE(change.items, (std::vector<std::string>{"NAME", "NOTE", "OWNER"}));
    QCOMPARE(change.texts, (std::vector<std::string>{"home", "clear sky", "me"}));

    // The device's answer comes back as an ordinary update.
    const int changes = m_bus.refresher.changed.value(numbers->name);
    target->items[0].number.value = 5.5;
    target->items[0].number.target = 5.5;
    // The device answers with the new value and state BUSY. Busy shows as
    // NSStatusPartiallyAvailable, and both RA fields show 5:30:00.0.
    target->state = OSTRAX_STATE_BUSY;
    QCOMPARE(ostrax_update_property(device.device(), target, nullptr), OSTRAX_OK);
    QVERIFY(m_bus.waitForChanges(numbers->name, changes));
    QCOMPARE(lineEdit(numbers, "RA")->text(), QStringLiteral("5:30:00.0"));
    QCOMPARE(ra->text(), QStringLiteral("5:30:00.0"));
    QCOMPARE(numbers->stateIcon->imageName(), QStringLiteral("NSStatusPartiallyAvailable"));
}

void tst_PropertyWidget::setSendsNothingWhenATargetDoesNotRead_data()
{
    // Each row types an RA text and a DEC text. It then expects both readings to be sent, or
    // nothing to be sent and the unreadable fields to be named in the log.
    QTest::addColumn<QString>("ra");
    QTest::addColumn<QString>("dec");
    QTest::addColumn<QVariant>("sentRA"); // invalid: nothing sent
    QTest::addColumn<QVariant>("sentDEC");
    QTest::addColumn<QStringList>("refused");

    const QVariant none;
    // " 12:30:00" reads as 12.5 despite the leading blank. "12h 30m 36s" reads as 12 + 30/60 +
    // 36/3600 = 12.51.
    QTest::newRow("leading blank") << " 12:30:00" << "20:00:00" << QVariant(12.5) << QVariant(20.0) << QStringList();
    QTest::newRow("unicode minus") << "5:30" << QStringLiteral("\u221212:30:00") << QVariant(5.5) << QVariant(-12.5)
                                   << QStringList();
    QTest::newRow("unit marks") << "5h30m" << "12°30'" << QVariant(5.5) << QVariant(12.5) << QStringList();
    QTest::newRow("marks with blanks and seconds") << "12h 30m 36s" << "-0:30" << QVariant(12.51) << QVariant(-0.5)
                                                   << QStringList();
    QTest::newRow("text after the number") << "12:30:00x" << "20:00:00" << none << none << QStringList{"RA"};
    // Neither "abc" nor "12:60" reads, so both fields are refused. A single unreadable field is
    // enough to stop the whole Set.
    QTest::newRow("both unreadable") << "abc" << "12:60" << none << none << QStringList{"RA", "DEC"};
    QTest::newRow("emptied") << "" << "20" << none << none << QStringList{"RA"};
}

void tst_PropertyWidget::setSendsNothingWhenATargetDoesNotRead()
{
    QFETCH(QString, ra);
    QFETCH(QString, dec);
    QFETCH(QVariant, sentRA);
    QFETCH(QVariant, sentDEC);
    QFETCH(QStringList, refused);
    // The row's tag goes into the device name, giving each row its own device. The log lines are
    // checked against the "Mount " part of that name.
    TestDevice device(QByteArray("Mount ") + QTest::currentDataTag());
    QVERIFY(device.attach());
    ostrax_property *record = device.number("EQUATORIAL_EOD_COORD", "Main", 2);
    ostrax_init_number_item(&record->items[0], "RA", "RA", "%010.6m", 0, 24, 0, 1);
    ostrax_init_number_item(&record->items[1], "DEC", "DEC", "%010.6m", -90, 90, 0, -10.5);
    const OSTRAX::PropertyPtr property = define(device, record);
    QVERIFY(property);
    TestHost host;
    PropertyWidget *widget = buildWidget(host, property);
    host.show();
    QVERIFY(QTest::qWaitForWindowActive(&host));
    QLineEdit *raField = widget->targets.value("RA");
    QLineEdit *decField = widget->targets.value("DEC");
    // The text is typed as keystrokes, so the field's own edit handling marks it and checks it
    // while typing.
    typeInto(raField, ra);
    typeInto(decField, dec);
    // Marked while typing: red for what does not read, with the reason as tool tip.
    for (QLineEdit *field : {raField, decField}) {
        // targets.key looks the item name up from the field, which tells whether the row expects
        // this field to be refused.
        const bool bad = refused.contains(widget->targets.key(field));
        QCOMPARE(widgets::fieldBackground(field), bad ? widgets::Bg::Red : widgets::Bg::Orange);
        QCOMPARE(field->toolTip().isEmpty(), !bad);
    }
    // Log messages build up across tests on the shared bus. Only those added after this count
    // belong to this Set.
    const qsizetype logged = m_bus.refresher.messages.size();
    QTest::mouseClick(pushButton(widget, "Set"), Qt::LeftButton);

    if (sentRA.isValid()) {
        QTRY_COMPARE_WITH_TIMEOUT(device.changes().size(), size_t(1), kWait);
        const TestDevice::Change change = device.changes().at(0);
        QCOMPARE(change.items, (std::vector<std::string>{"DEC", "RA"}));
        // Name order puts DEC first in numbers and RA second. The tolerance of 1e-9 allows for
        // rounding in sums such as 12 + 30/60 + 36/3600.
        QVERIFY2(qAbs(change.numbers.at(0) - sentDEC.toDouble()) < 1e-9, qPrintable(QString::number(change.numbers.at(0))));
        QVERIFY2(qAbs(change.numbers.at(1) - sentRA.toDouble()) < 1e-9, qPrintable(QString::number(change.numbers.at(1))));
        QVERIFY(!widgets::isPendingEdit(raField) && !widgets::isPendingEdit(decField));
        return;
    }

    // Refused whole: the user's text stays, one red line per unreadable field says why.
    QCOMPARE(raField->text(), ra);
    QCOMPARE(decField->text(), dec);
    QVERIFY(widgets::isPendingEdit(raField) && widgets::isPendingEdit(decField));
    // One red line per refused field, RA before DEC. Each starts with the property and device,
    // then gives the item and its text in quotes with "does not read (".
    QTRY_COMPARE_WITH_TIMEOUT(m_bus.refresher.messages.size(), logged + refused.size(), kWait);
    for (qsizetype i = 0; i < refused.size(); ++i) {
        const auto &[text, color] = m_bus.refresher.messages.at(logged + i);
        QVERIFY2(text.startsWith(QStringLiteral("EQUATORIAL_EOD_COORD @ Mount ")), qPrintable(text));
        const QString field = refused.at(i) == "RA" ? ra : dec;
        QVERIFY2(text.contains(QStringLiteral("%1 \"%2\" does not read (").arg(refused.at(i), field)), qPrintable(text));
        QCOMPARE(color, LogColor::SystemRed);
    }
    // Nothing went out: the first change the device sees is the mended one.
    typeInto(raField, "3:15");
    typeInto(decField, "-45:30");
    QTest::mouseClick(pushButton(widget, "Set"), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(device.changes().size(), size_t(1), kWait);
    QCOMPARE(device.changes().at(0).numbers, (std::vector<double>{-45.5, 3.25}));
}

void tst_PropertyWidget::pendingTargetFromOutside()
{
    // How the sky chart hands a selection to the mount's targets: as the user's edit.
    TestDevice device("Chart Mount");
    QVERIFY(device.attach());
    ostrax_property *record = device.number("EQUATORIAL_EOD_COORD", "Main", 2);
    ostrax_init_number_item(&record->items[0], "RA", "RA", "%010.6m", 0, 24, 0, 1);
    ostrax_init_number_item(&record->items[1], "DEC", "DEC", "%010.6m", -90, 90, 0, 2);
    const OSTRAX::PropertyPtr property = define(device, record);
    QVERIFY(property);
    TestHost host;
    PropertyWidget *widget = buildWidget(host, property);
    // setPendingTarget returns true for an item that has a target field and marks that field
    // orange, as a typed edit would be. "ALT" has no such field and gets false.
    QVERIFY(widget->setPendingTarget("RA", "6:45:08.9"));
    QVERIFY(widget->setPendingTarget("DEC", "-16:42:58.0"));
    QVERIFY(!widget->setPendingTarget("ALT", "10"));
    QCOMPARE(widgets::fieldBackground(widget->targets.value("RA")), widgets::Bg::Orange);
    QCOMPARE(widgets::fieldBackground(widget->targets.value("DEC")), widgets::Bg::Orange);

    // An update does not undo the selection.
    const int changes = m_bus.refresher.changed.value(widget->name);
    // The update moves RA's value and target, but the pending text in RA's target field stays.
    record->items[0].number.value = record->items[0].number.target = 1.5;
    QCOMPARE(ostrax_update_property(device.device(), record, nullptr), OSTRAX_OK);
    QVERIFY(m_bus.waitForChanges(widget->name, changes));
    QCOMPARE(widget->targets.value("RA")->text(), QStringLiteral("6:45:08.9"));

    pushButton(widget, "Set")->click();
    QTRY_COMPARE_WITH_TIMEOUT(device.changes().size(), size_t(1), kWait);
    const std::vector<double> sent = device.changes().at(0).numbers;
    // In name order DEC comes first, −(16 + 42/60 + 58/3600) ≈ −16.7161, then RA, 6 + 45/60 +
    // 8.9/3600 ≈ 6.7525.
    QVERIFY(qAbs(sent.at(0) - -(16 + 42 / 60.0 + 58 / 3600.0)) < 1e-9);
    QVERIFY(qAbs(sent.at(1) - (6 + 45 / 60.0 + 8.9 / 3600.0)) < 1e-9);

    // The text after the number does not read, so the field turns red. setPendingTarget still
    // returns true because the DEC target exists.
    QVERIFY(widget->setPendingTarget("DEC", "-16:42:58.0 north"));
    QCOMPARE(widgets::fieldBackground(widget->targets.value("DEC")), widgets::Bg::Red);
}

void tst_PropertyWidget::chartSkipsAPlaceThatIsNoPlace()
{
    // A mount with a site and its own altitude and azimuth, standing still.
    TestDevice device("Unsure Mount");
    QVERIFY(device.attach());
    ostrax_property *site = device.number("GEOGRAPHIC_COORDINATES", "Site", 3);
    ostrax_init_number_item(&site->items[0], "LATITUDE", "Lat", "%.4f", -90, 90, 0, 48.14);
    ostrax_init_number_item(&site->items[1], "LONGITUDE", "Lon", "%.4f", 0, 360, 0, 11.58);
    ostrax_init_number_item(&site->items[2], "ELEVATION", "Elev", "%.1f", -200, 10000, 0, 520);
    ostrax_property *horizontal = device.number("MOUNT_HORIZONTAL_COORDINATES", "Main", 2);
    ostrax_init_number_item(&horizontal->items[0], "ALT", "Alt", "%010.6m", -90, 90, 0, 40);
    ostrax_init_number_item(&horizontal->items[1], "AZ", "Az", "%010.6m", 0, 360, 0, 120);
    ostrax_property *record = geometryProperty(device, "MOUNT_EQUATORIAL_COORDINATES writable");
    // The site and horizontal coordinates are defined before the equatorial property, so the chart
    // can find them once it is built.
    QVERIFY(define(device, site) && define(device, horizontal));
    const OSTRAX::PropertyPtr property = define(device, record);
    QVERIFY(property);
    TestHost host;
    host.show();
    PropertyWidget *widget = buildWidget(host, property);
    QVERIFY(widget->mapView);
    QPointer<MapView> chart = widget->mapView;
    // The baseline is taken only after the chart has a position, a centre and the site's latitude,
    // and after any recompute has finished, so later changes can be told apart.
    QTRY_VERIFY_WITH_TIMEOUT(chart->position() && chart->center() && chart->lastLatitude() == 48.14, kWait);
    QTRY_VERIFY_WITH_TIMEOUT(!chart->isRecomputing(), kWait);
    // The cast works because the chart sits in a viewport inside a scroll area; the scroll bar
    // values give where the view is.
    auto *area = qobject_cast<QScrollArea *>(chart->parentWidget()->parentWidget());
    QVERIFY(area);
    const MapEntryPtr centre = chart->center();
    const QPoint scrolled(area->horizontalScrollBar()->value(), area->verticalScrollBar()->value());

    // Moving, but to no place: nothing drawn for the mount, nothing followed, the site
    // not recomputed for, the targets left alone.
    const auto sendNowhere = [&](double ra, double alt, double az, double latitude) {
        // The site and horizontal coordinates are sent first, then the equatorial property with
        // state BUSY (a moving mount) and the new RA. The wait covers the widget's refresh only.
        site->items[0].number.value = latitude;
        horizontal->items[0].number.value = alt;
        horizontal->items[1].number.value = az;
        QCOMPARE(ostrax_update_property(device.device(), site, nullptr), OSTRAX_OK);
        QCOMPARE(ostrax_update_property(device.device(), horizontal, nullptr), OSTRAX_OK);
        const int changes = m_bus.refresher.changed.value(widget->name);
        record->state = OSTRAX_STATE_BUSY;
        record->items[0].number.value = ra;
        QCOMPARE(ostrax_update_property(device.device(), record, nullptr), OSTRAX_OK);
        QVERIFY(m_bus.waitForChanges(widget->name, changes));
    };
    const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
    using Place = std::tuple<double, double, double, double>; // RA, ALT, AZ, LATITUDE
    // Three places that are no place: all NaN; an infinite altitude with a finite site; and an
    // infinite azimuth with an infinite latitude.
    for (const auto &[ra, alt, az, latitude] : {Place{nan, nan, nan, nan}, Place{6, inf, 10, 48.14}, Place{6, 30, -inf, -inf}}) {
        sendNowhere(ra, alt, az, latitude);
        QVERIFY(!std::isfinite(chart->position()->alt) || !std::isfinite(chart->position()->az));
        QCOMPARE(chart->center(), centre);
        QCOMPARE(QPoint(area->horizontalScrollBar()->value(), area->verticalScrollBar()->value()), scrolled);
        // A non-finite latitude must not start a recompute at all. With a finite 48.14 a recompute
        // may run, and the next wait lets it finish.
        if (!std::isfinite(latitude))
            QVERIFY(!chart->isRecomputing());
        QCOMPARE(chart->lastLatitude(), 48.14);
        QTRY_VERIFY_WITH_TIMEOUT(!chart->isRecomputing(), kWait);
        // The targets keep their plain text background, so the chart has handed them nothing.
        QCOMPARE(widgets::fieldBackground(widget->targets.value("RA")), widgets::Bg::Text);
    }
    // A place again: the moving mount is followed.
    sendNowhere(7, 10, 280, 48.14);
    QCOMPARE(chart->position()->alt, 10.0);
    QCOMPARE(chart->center(), chart->position());
    QVERIFY(QPoint(area->horizontalScrollBar()->value(), area->verticalScrollBar()->value()) != scrolled);
}

void tst_PropertyWidget::switchPressSendsOneSwitch()
{
    TestDevice device("Switch Device");
    QVERIFY(device.attach());
    // One-of-many: the switch that is on is disabled, so it cannot be pressed off.
    ostrax_property *record = device.switches("MODE", "Main", 3, OSTRAX_RULE_ONE_OF_MANY);
    ostrax_init_switch_item(&record->items[0], "A", "Alpha", true);
    ostrax_init_switch_item(&record->items[1], "B", "Beta", false);
    ostrax_init_switch_item(&record->items[2], "C", "Gamma", false);
    const OSTRAX::PropertyPtr property = define(device, record);
    QVERIFY(property);
    TestHost host;
    host.show();
    PropertyWidget *widget = buildWidget(host, property);
    auto *alpha = qobject_cast<QAbstractButton *>(widget->values.value("A").data());
    auto *beta = qobject_cast<QAbstractButton *>(widget->values.value("B").data());
    QVERIFY(!alpha->isEnabled()); // on in a one-of-many property
    QVERIFY(beta->isEnabled());

    // The click checks Beta at once, and only B = on is sent, not the whole set.
    QTest::mouseClick(beta, Qt::LeftButton);
    QVERIFY(beta->isChecked());
    QTRY_COMPARE_WITH_TIMEOUT(device.changes().size(), size_t(1), kWait);
    const TestDevice::Change change = device.changes().at(0);
    QCOMPARE(change.items, std::vector<std::string>{"B"});
    QCOMPARE(change.switches, std::vector<bool>{true});

    const int changes = m_bus.refresher.changed.value(widget->name);
    // ostrax_set_switch on the one-of-many record turns B on. After the update the test expects A
    // off and enabled, and B on and disabled.
    ostrax_set_switch(record, &record->items[1], true);
    record->state = OSTRAX_STATE_OK;
    QCOMPARE(ostrax_update_property(device.device(), record, nullptr), OSTRAX_OK);
    QVERIFY(m_bus.waitForChanges(widget->name, changes));
    QVERIFY(!alpha->isChecked());
    QVERIFY(alpha->isEnabled());
    QVERIFY(beta->isChecked());
    QVERIFY(!beta->isEnabled());
    // The refresh itself sends nothing back to the device.
    QCOMPARE(device.changes().size(), size_t(1));
}

void tst_PropertyWidget::lightsFollowTheirStates()
{
    TestDevice device("Light Device");
    QVERIFY(device.attach());
    ostrax_property *record = device.lights("STATUS", "Main", 5);
    for (int i = 0; i < 5; ++i)
        ostrax_init_light_item(&record->items[i], QByteArray("L") + char('0' + i), "Light", OSTRAX_STATE_IDLE);
    const OSTRAX::PropertyPtr property = define(device, record);
    QVERIFY(property);
    TestHost host;
    PropertyWidget *widget = buildWidget(host, property);
    const int changes = m_bus.refresher.changed.value(widget->name);
    // States 0 to 3 are set on L0 to L3. L4 gets 4, outside the known states.
    for (int i = 0; i < 4; ++i)
        record->items[i].light.value = ostrax_property_state(i);
    record->items[4].light.value = ostrax_property_state(4); // no such state
    QCOMPARE(ostrax_update_property(device.device(), record, nullptr), OSTRAX_OK);
    QVERIFY(m_bus.waitForChanges(widget->name, changes));
    // Idle, OK, busy and alert map to None, Available, PartiallyAvailable and Unavailable, and the
    // unknown state shows as None.
    const QStringList expected{"NSStatusNone", "NSStatusAvailable", "NSStatusPartiallyAvailable",
                               "NSStatusUnavailable", "NSStatusNone"};
    for (int i = 0; i < 5; ++i) {
        auto *light = qobject_cast<widgets::StatusIcon *>(widget->values.value(QString("L%1").arg(i)).data());
        QVERIFY(light);
        QCOMPARE(light->imageName(), expected.at(i));
    }
}

void tst_PropertyWidget::blobPreviewOnBuildAndRefresh()
{
    TestDevice device("Preview Camera");
    QVERIFY(device.attach());
    ostrax_property *record = device.blob("CCD1", "Image", 1);
    ostrax_init_blob_item(&record->items[0], "CCD1", "Image");
    const OSTRAX::PropertyPtr property = define(device, record);
    QVERIFY(property);
    std::atomic<bool> enabled = false;
    // The enable request runs through runInBackground. Its completion only sets the atomic flag,
    // which the main thread then polls.
    runInBackground([&, property] { m_bus.model()->enableBLOB(property, true, [&] { enabled = true; }); });
    QTRY_VERIFY_WITH_TIMEOUT(enabled.load(), kWait);
    auto item = std::dynamic_pointer_cast<OSTRAX::BLOBItem>(property->items.value("CCD1"));
    QVERIFY(item);

    // The wait goes by the name WidgetRefresher gives the property, so it works before any widget
    // exists. The widget parameter is unused.
    const auto publish = [&](const QByteArray &frame, const char *url, ostrax_property_state state,
                             PropertyWidget *widget) {
        const int changes = m_bus.refresher.changed.value(WidgetRefresher::widgetName(property));
        QCOMPARE(ostrax_set_blob_value(&record->items[0], frame.constData(), uint64_t(frame.size()), ".fits"),
                 OSTRAX_OK);
        // strncpy pads with zeros, so an empty URL clears the whole field except its last byte.
        std::strncpy(record->items[0].blob.url, url, sizeof record->items[0].blob.url - 1);
        record->state = state;
        QCOMPARE(ostrax_update_property(device.device(), record, nullptr), OSTRAX_OK);
        QVERIFY(m_bus.waitForChanges(WidgetRefresher::widgetName(property), changes));
        Q_UNUSED(widget);
    };
    // A frame that arrived before the widget: the build road decodes it off the main
    // thread and names it after its URL (the bytes come with it; the URL names it).
    publish(makeStarField(64, 48), "http://127.0.0.1:9/frames/m31.fits", OSTRAX_STATE_OK, nullptr);
    TestHost host;
    PropertyWidget *widget = buildWidget(host, property);
    auto *view = qobject_cast<widgets::ImageView *>(widget->values.value("CCD1").data());
    QVERIFY(view);
    // Decoding is done off the main thread, so the test runs the event loop until the picture
    // arrives.
    QVERIFY(testsupport::processEventsUntil([&] { return view->hasImage(); }, kWait));
    QCOMPARE(view->image().size(), QSize(64, 48));
    auto *fileName = qobject_cast<widgets::ElidedLabel *>(widget->textField.data());
    // The name is the last part of the URL's path, "m31.fits".
    QCOMPARE(fileName->text(), QStringLiteral("m31.fits"));
    QVERIFY(widget->button3->isEnabled());
    std::shared_ptr<Image> first = item->cachedImage();
    QVERIFY(first);
    // A freshly decoded image starts with its black and white points at their automatic values.
    QCOMPARE(first->blackPoint(), first->autoBlackPoint());
    QCOMPARE(first->whitePoint(), first->autoWhitePoint());

    // Refreshes of the same value reuse the cached image and reset its points.
    first->setBlackPoint(first->autoWhitePoint() - 1);
    widget->refreshValues(property);
    widget->refreshValues(property);
    QCOMPARE(item->cachedImage(), first);
    // The cached object is kept, and its black point returns to the automatic one after the event
    // loop runs.
    QVERIFY(testsupport::processEventsUntil([&] { return first->blackPoint() == first->autoBlackPoint(); }, kWait));

    // A new frame with state OK: decoded off the main thread by the refresh, shown with
    // an empty name when it came inline without a URL.
    publish(makeStarField(32, 32, 7), "", OSTRAX_STATE_OK, widget);
    QVERIFY(testsupport::processEventsUntil([&] { return view->pictureSize() == QSize(32, 32); }, kWait));
    QVERIFY(item->cachedImage() && item->cachedImage() != first); // decoded by the refresh
    QCOMPARE(fileName->text(), QString());
    QVERIFY(widget->button3->isEnabled());

    // Busy or alert: the preview stays as it is.
    publish(makeStarField(16, 16, 9), "", OSTRAX_STATE_BUSY, widget);
    publish(makeStarField(16, 16, 9), "", OSTRAX_STATE_ALERT, widget);
    // Events run for a while to let any queued work land, and the preview still shows the 32 × 32
    // frame.
    EventJournal::spinNested(50);
    QCOMPARE(view->pictureSize(), QSize(32, 32));

    // Undecodable data: whatever the image makes of it, nothing breaks.
    publish(QByteArray("not an image at all"), "", OSTRAX_STATE_OK, widget);
    // The bytes are there even though no picture is, so Save stays enabled.
    QVERIFY(testsupport::processEventsUntil([&] { return !view->hasImage(); }, kWait));
    QVERIFY(widget->button3->isEnabled());

    // A widget going away while its preview is decoded is left alone by the show step.
    publish(makeStarField(64, 48, 3), "", OSTRAX_STATE_OK, widget);
    PropertyWidget *shortLived = buildWidget(host, property);
    delete shortLived;
    // Events run afterwards so the decode for the deleted widget finishes while the test is still
    // here.
    EventJournal::spinNested(100);

    // No data at all: the refresh empties the preview.
    ostrax_property *empty = device.blob("CCD2", "Image", 1);
    ostrax_init_blob_item(&empty->items[0], "CCD2", "Image");
    empty->state = OSTRAX_STATE_OK;
    const OSTRAX::PropertyPtr emptyProperty = define(device, empty);
    QVERIFY(emptyProperty);
    PropertyWidget *emptyWidget = buildWidget(host, emptyProperty);
    // Enabled by hand, so the test can see the refresh disable it when there is no data to save.
    emptyWidget->button3->setEnabled(true);
    emptyWidget->refreshValues(emptyProperty);
    QVERIFY(testsupport::processEventsUntil([&] { return !emptyWidget->button3->isEnabled(); }, kWait));
    QVERIFY(!qobject_cast<widgets::ImageView *>(emptyWidget->values.value("CCD2").data())->hasImage());

    // Jobs finishing out of order: an older one never replaces a newer picture (nor do
    // the jobs of the frames above that may still be on their way).
    auto newest = std::make_shared<Image>(makeStarField(24, 24, 5), QStringLiteral(".fits"));
    // takeTicket gives ascending numbers. The newer job is shown first, then the older one
    // finishes, and the 24 × 24 picture must stay.
    const quint64 older = view->takeTicket();
    const quint64 newer = view->takeTicket();
    showBLOBPreview(item, widget, view, refreshBLOBImage(newest, view->devicePixelSize()), newer);
    showBLOBPreview(item, widget, view, refreshBLOBImage(first, view->devicePixelSize()), older);
    EventJournal::spinNested(50);
    QCOMPARE(view->pictureSize(), QSize(24, 24));
}

void tst_PropertyWidget::connectSimulator(const char *driver, const QString &device)
{
    ostrax_driver_entry *entry = nullptr;
    // The simulator library is loaded into this process. The test then waits for its CONNECTION
    // property, switches CONNECTED on, and waits for the model to report the device connected.
    QCOMPARE(ostrax_load_driver(driver, true, &entry), OSTRAX_OK);
    const OSTRAX::PropertyPtr connection = m_bus.waitForProperty(device, "CONNECTION");
    QVERIFY(connection);
    m_bus.model()->changeDeviceSwitchItem(device, "CONNECTION", "CONNECTED", true);
    QVERIFY(testsupport::processEventsUntil([&] { return m_bus.model()->devices.value(device)->connected; }, kWait));
}

void tst_PropertyWidget::cameraSimulatorFrameInThePreview_data()
{
    QTest::addColumn<QString>("format");
    QTest::addColumn<QString>("mode");
    QTest::newRow("FITS, monochrome") << "FITS" << "MONO";
    QTest::newRow("RAW, Bayer") << "RAW" << "BAYER";
}

void tst_PropertyWidget::cameraSimulatorFrameInThePreview()
{
    QFETCH(QString, format);
    QFETCH(QString, mode);
    const QString camera = QStringLiteral("Camera Simulator");
    // The camera is connected only once in a process, and later rows reuse it. That is why an
    // earlier row's frame may already be cached.
    if (!m_bus.model()->devices.contains(camera))
        connectSimulator("ostrax_camera_simulator", camera);
    const OSTRAX::PropertyPtr image = m_bus.waitForProperty(camera, "CCD_IMAGE");
    QVERIFY(image);
    QCOMPARE(image->property->perm, OSTRAX_PERM_RO);
    std::atomic<bool> enabled = false;
    runInBackground([&, image] { m_bus.model()->enableBLOB(image, true, [&] { enabled = true; }); });
    QTRY_VERIFY_WITH_TIMEOUT(enabled.load(), kWait);
    TestHost host;
    PropertyWidget *widget = buildWidget(host, image);
    QCOMPARE(widget->height, 365.0);
    auto *view = qobject_cast<widgets::ImageView *>(widget->values.value("IMAGE").data());
    QVERIFY(view);

    // The format and mode are switched before the exposure, so the frame comes in the row's
    // format.
    m_bus.model()->changeDeviceSwitchItem(camera, "CCD_IMAGE_FORMAT", format, true);
    m_bus.model()->changeDeviceSwitchItem(camera, "CCD_MODE", mode, true);
    auto item = std::dynamic_pointer_cast<OSTRAX::BLOBItem>(image->items.value("IMAGE"));
    QVERIFY(item);
    const std::shared_ptr<Image> before = item->cachedImage(); // an earlier row's frame
    // A 0.2-second exposure makes the simulator send one frame.
    m_bus.model()->changeNumberItems(m_bus.waitForProperty(camera, "CCD_EXPOSURE"), {{"EXPOSURE", 0.2}});
    // The frame arrives with state OK; the refresh decodes it and shows its picture.
    std::shared_ptr<Image> shown;
    QVERIFY(testsupport::processEventsUntil(
        [&] {
            shown = item->cachedImage();
            // The wait ends only when a new image is cached and the view shows a picture of
            // exactly that image's size.
            return shown && shown != before && view->pictureSize() == QSize(int(shown->width()), int(shown->height()));
        },
        kWait));
    // Bayer mode must give a colour image; monochrome mode must not.
    QCOMPARE(shown->isColour(), mode == "BAYER");
    const QImage picture = view->image();
    QVERIFY(picture.width() > 100 && picture.height() > 100);
    QVERIFY(widget->button3->isEnabled());
    // A star field: not one flat grey.
    const QImage gray = picture.convertToFormat(QImage::Format_Grayscale8);
    int darkest = 255, brightest = 0;
    // Every second pixel in each direction is sampled. A spread above 100 grey levels rules out a
    // flat frame.
    for (int y = 0; y < gray.height(); y += 2) {
        for (int x = 0; x < gray.width(); x += 2) {
            darkest = std::min(darkest, qGray(gray.pixel(x, y)));
            brightest = std::max(brightest, qGray(gray.pixel(x, y)));
        }
    }
    QVERIFY2(brightest - darkest > 100, qPrintable(QString("%1..%2").arg(darkest).arg(brightest)));
}

void tst_PropertyWidget::guiderSimulatorFeedsTheGraph()
{
    const QString guider = QStringLiteral("Guider Agent Simulator");
    connectSimulator("ostrax_agent_guider_simulator", guider);
    const OSTRAX::PropertyPtr settings = m_bus.waitForProperty(guider, "AGENT_GUIDER_SETTINGS");
    QVERIFY(settings);
    // A short exposure and a dithering interval of 4 frames make dithering appear within the first
    // few frames of each run.
    m_bus.model()->changeNumberItems(settings, {{"EXPOSURE", 0.1}, {"DITHERING_INTERVAL", 4}});
    const OSTRAX::PropertyPtr stats = m_bus.waitForProperty(guider, "AGENT_GUIDER_STATS");
    QVERIFY(stats);
    TestHost dashboard(HostKind::Dashboard);
    PropertyWidget *widget = buildWidget(dashboard, stats);
    GraphView *graph = widget->graphView;
    QVERIFY(graph);
    const auto frame = [&] { return lineEdit(widget, "FRAME")->text().toInt(); };

    for (int run = 0; run < 2; ++run) {
        m_bus.model()->changeDeviceSwitchItem(guider, "AGENT_START_PROCESS", "GUIDING", true);
        // Guiding runs until the frame counter and the graph both reach 8.
        QVERIFY(testsupport::processEventsUntil([&] { return frame() >= 8 && graph->driftsXY().size() >= 8; }, kWait));
        m_bus.model()->changeDeviceSwitchItem(guider, "AGENT_START_PROCESS", "GUIDING", false);
        // After stopping, the test waits for the process switch to leave BUSY before checking, so
        // no late sample slips in.
        QVERIFY(testsupport::processEventsUntil([&] { return stats->device->properties.value("AGENT_START_PROCESS")->state()
                                                      != OSTRAX_STATE_BUSY; }, kWait));
        // Each run starts the history afresh at its first frame.
        QVERIFY2(graph->driftsXY().size() <= frame(),
                 qPrintable(QString("%1 samples, frame %2").arg(graph->driftsXY().size()).arg(frame())));
        // At least one sample must carry dithering, which the interval of 4 makes certain within 8
        // frames.
        QVERIFY(std::any_of(graph->ditherings().cbegin(), graph->ditherings().cend(), [](double d) { return d != 0; }));
        for (const QPointF &drift : graph->driftsXY())
            QVERIFY(std::isfinite(drift.x()) && std::fabs(drift.x()) < 20);
    }
}

void tst_PropertyWidget::blobSaveWritesTheReceivedBytes()
{
    TestDevice device("Save Camera");
    QVERIFY(device.attach());
    ostrax_property *record = device.blob("CCD1", "Image", 2);
    ostrax_init_blob_item(&record->items[0], "CCD1", "Image");
    ostrax_init_blob_item(&record->items[1], "CCD2", "Guide image");
    const OSTRAX::PropertyPtr property = define(device, record);
    QVERIFY(property);
    std::atomic<bool> enabled = false;
    runInBackground([&, property] {
        m_bus.model()->enableBLOB(property, true, [&] { enabled = true; });
    });
    QTRY_VERIFY_WITH_TIMEOUT(enabled.load(), kWait);

    // 70000 bytes following i × 7 truncated to a byte, long enough to show a file written in full.
    QByteArray first(70000, '\0');
    for (int i = 0; i < first.size(); ++i)
        first[i] = char(i * 7);
    // The explicit length keeps the embedded zero bytes, which a C-string constructor would stop
    // at.
    const QByteArray second("RAW1\0\0\xff\x01", 8);
    QCOMPARE(ostrax_set_blob_value(&record->items[0], first.constData(), uint64_t(first.size()), ".fits"), OSTRAX_OK);
    QCOMPARE(ostrax_set_blob_value(&record->items[1], second.constData(), uint64_t(second.size()), ".raw"), OSTRAX_OK);
    record->state = OSTRAX_STATE_BUSY; // the preview waits for OK; saving does not
    TestHost host;
    PropertyWidget *widget = buildWidget(host, property);
    const int changes = m_bus.refresher.changed.value(widget->name);
    QCOMPARE(ostrax_update_property(device.device(), record, nullptr), OSTRAX_OK);
    QVERIFY(m_bus.waitForChanges(widget->name, changes));
    // The previews started at build may still be fetching a value, holding the item's
    // lock while they wait for the main thread; an item read meanwhile gives only its
    // cache, empty for a new value, and Save skips it. Let them finish first.
    const auto fetched = [&](const char *itemName) {
        auto blob = std::dynamic_pointer_cast<OSTRAX::BLOBItem>(property->items.value(itemName));
        return blob && blob->blobData().has_value();
    };
    QVERIFY(testsupport::processEventsUntil([&] { return fetched("CCD1") && fetched("CCD2"); }, kWait));

    QTemporaryDir dir;
    // Finds the visible file dialog and checks that it saves, is non-native, has the wanted first
    // filter and is window-modal. Only then does it type the path and accept; otherwise it returns
    // false without touching the dialog.
    const auto acceptNextDialog = [&](const QString &path, const QString &expectedFilter) -> bool {
        QFileDialog *dialog = nullptr;
        testsupport::processEventsUntil(
            [&] {
                for (QFileDialog *d : widget->findChildren<QFileDialog *>()) {
                    if (d->isVisible())
                        dialog = d;
                }
                return dialog != nullptr;
            },
            kWait);
        if (!dialog || dialog->acceptMode() != QFileDialog::AcceptSave || !dialog->testOption(QFileDialog::DontUseNativeDialog)
            || dialog->nameFilters().value(0) != expectedFilter || dialog->windowModality() != Qt::WindowModal) {
            return false;
        }
        chooseFile(dialog, path);
        static_cast<QDialog *>(dialog)->accept();
        return true;
    };
    // One dialog per item, in order: CCD1 with a fits filter, then CCD2 with a raw filter.
    widget->saveAction();
    // One dialog at a time: the second opens when the first has closed.
    QCOMPARE(widget->findChildren<QFileDialog *>().size(), qsizetype(1));
    QVERIFY(acceptNextDialog(dir.filePath("first.fits"), "fits (*.fits)"));
    // "second" has no suffix, and the test expects "second.raw" on disk.
    QVERIFY(acceptNextDialog(dir.filePath("second"), "raw (*.raw)"));
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(dir.filePath("second.raw")), kWait);
    QFile firstFile(dir.filePath("first.fits"));
    QVERIFY(firstFile.open(QIODevice::ReadOnly));
    QCOMPARE(firstFile.readAll(), first);
    QFile secondFile(dir.filePath("second.raw")); // the type's suffix added
    QVERIFY(secondFile.open(QIODevice::ReadOnly));
    QCOMPARE(secondFile.readAll(), second);

    // Cancel writes nothing; the queue goes on to the next item.
    widget->saveAction();
    QFileDialog *cancelled = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT((cancelled = widget->findChild<QFileDialog *>()) && cancelled->isVisible(), kWait);
    chooseFile(cancelled, dir.filePath("never.fits"));
    cancelled->reject();
    QVERIFY(acceptNextDialog(dir.filePath("third.raw"), "raw (*.raw)"));
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(dir.filePath("third.raw")), kWait);
    QVERIFY(!QFile::exists(dir.filePath("never.fits")));

    // Not in a window: nothing is shown.
    TestHost other;
    auto *loose = new PropertyWidget(&other, m_bus.model(), widget->name, nullptr);
    loose->buildControls(property);
    loose->saveAction();
    QVERIFY(!loose->findChild<QFileDialog *>());
    delete loose;
}

void tst_PropertyWidget::blobSetSendsTheChosenFile_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("format");
    QTest::addColumn<bool>("sent");
    QTest::newRow("with an extension") << "night.2/m31.fits" << ".fits" << true;
    // The format comes from the file name only. The point in the folder "night.2" gives none, so
    // the format is empty.
    QTest::newRow("without one: a point in a folder name does not count") << "night.2/m31" << "" << true;
    QTest::newRow("a file that cannot be read: nothing is sent") << "night.2/missing.fits" << "" << false;
}

void tst_PropertyWidget::blobSetSendsTheChosenFile()
{
    QFETCH(QString, file);
    QFETCH(QString, format);
    QFETCH(bool, sent);
    QTemporaryDir dir;
    QVERIFY(QDir(dir.path()).mkpath("night.2"));
    // 34 bytes with embedded zeros, so the bytes sent must match byte for byte.
    const QByteArray bytes("SIMPLE  =                    T\0\x01\x02", 34);
    for (const char *name : {"night.2/m31.fits", "night.2/m31"}) {
        QFile out(dir.filePath(name));
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(bytes);
    }
    TestDevice device(QTest::currentDataTag());
    QVERIFY(device.attach());
    ostrax_property *record = device.blob("UPLOAD", "Main", 1);
    ostrax_init_blob_item(&record->items[0], "FILE", "File");
    // Write-only, so the item is an editable path field rather than a preview.
    record->perm = OSTRAX_PERM_WO;
    const OSTRAX::PropertyPtr property = define(device, record);
    QVERIFY(property);
    TestHost host;
    PropertyWidget *widget = buildWidget(host, property);
    QLineEdit *path = lineEdit(widget, "FILE");
    QCOMPARE(widget->textField.data(), path);
    path->setText(dir.filePath(file));
    // Orange marks the path as a pending edit, as typing it would.
    widgets::setFieldBackground(path, widgets::Bg::Orange);
    pushButton(widget, "Set")->click();
    QCOMPARE(path->text(), QString()); // Reset empties the path
    QVERIFY(!widgets::isPendingEdit(path));
    if (!sent) {
        // A request to another property shows that nothing went out before it.
        m_bus.model()->changeBLOBItems(property, {{"FILE", "marker"}}, {{"FILE", ".txt"}});
        QTRY_COMPARE_WITH_TIMEOUT(device.changes().size(), size_t(1), kWait);
        QCOMPARE(device.changes().at(0).blobs.at(0), std::string("marker"));
        return;
    }
    QTRY_COMPARE_WITH_TIMEOUT(device.changes().size(), size_t(1), kWait);
    const TestDevice::Change change = device.changes().at(0);
    QCOMPARE(change.items, std::vector<std::string>{"FILE"});
    QCOMPARE(QByteArray::fromStdString(change.blobs.at(0)), bytes);
    QCOMPARE(QString::fromStdString(change.formats.at(0)), format);
}

void tst_PropertyWidget::pathChoosersFillTheField_data()
{
    QTest::addColumn<QString>("item");
    QTest::addColumn<QString>("choice");
    QTest::addColumn<QString>("shown");
    // DIR shows the chosen directory with a trailing slash, while PATH shows a directory without
    // one.
    QTest::newRow("DIR: a directory, with a slash") << "DIR" << "Images" << "Images/";
    QTest::newRow("PATH: a file") << "PATH" << "Images/flat.fits" << "Images/flat.fits";
    QTest::newRow("PATH: a directory") << "PATH" << "Images" << "Images";
}

void tst_PropertyWidget::pathChoosersFillTheField()
{
    QFETCH(QString, item);
    QFETCH(QString, choice);
    QFETCH(QString, shown);
    QTemporaryDir dir;
    QVERIFY(QDir(dir.path()).mkpath("Images"));
    QFile flat(dir.filePath("Images/flat.fits"));
    QVERIFY(flat.open(QIODevice::WriteOnly));
    flat.close();
    TestDevice device(QTest::currentDataTag());
    QVERIFY(device.attach());
    ostrax_property *record = device.text("FILES", "Main", 1);
    ostrax_init_text_item(&record->items[0], item.toUtf8(), "Where", "%s", "/old");
    const OSTRAX::PropertyPtr property = define(device, record);
    QVERIFY(property);
    TestHost host;
    PropertyWidget *widget = buildWidget(host, property);
    pushButton(widget, "...")->click();
    auto *dialog = widget->findChild<widgets::FileOrDirectoryDialog *>();
    QVERIFY(dialog);
    QVERIFY(dialog->isVisible());
    QCOMPARE(dialog->labelText(QFileDialog::Accept),
             item == "DIR" ? QStringLiteral("Select directory") : QStringLiteral("Select file"));
    // The dialog is pointed at the folder holding the choice before selecting it.
    dialog->setDirectory(choice.contains('/') ? dir.filePath("Images") : dir.path());
    dialog->selectFile(dir.filePath(choice));
    dialog->accept();
    QLineEdit *field = lineEdit(widget, item);
    // The field gets the absolute path and is marked as the user's edit, so a refresh will not
    // overwrite it.
    QCOMPARE(field->text(), dir.path() + '/' + shown);
    QVERIFY(widgets::isPendingEdit(field));
}

void tst_PropertyWidget::pinUnpinAndCollapse()
{
    TestDevice device("Pin Device");
    QVERIFY(device.attach());
    ostrax_property *record = device.text("INFO", "Main", 2);
    ostrax_init_text_item(&record->items[0], "A", "A", "%s", "a");
    ostrax_init_text_item(&record->items[1], "B", "B", "%s", "b");
    const OSTRAX::PropertyPtr property = define(device, record);
    QVERIFY(property);
    TestHost dashboard(HostKind::Dashboard);
    TestHost panel(HostKind::ControlPanel);
    PropertyWidget *widget = buildWidget(panel, property, &dashboard);

    // In the control panel, button1 is Pin. Clicking it adds a copy to the dashboard and lays the
    // dashboard out once.
    widget->button1->click();
    QCOMPARE(dashboard.widgetList.size(), size_t(1));
    PropertyWidget *pinned = dashboard.widgetList.at(0);
    QCOMPARE(pinned->name, widget->name);
    QCOMPARE(pinned->property, property);
    // The copy is hosted by the dashboard and has no dashboard of its own.
    QCOMPARE(pinned->propertiesView, &dashboard);
    QCOMPARE(pinned->dashboardView, nullptr);
    QCOMPARE(pinned->parentWidget(), &dashboard);
    QCOMPARE(pinned->height, widget->height);
    QCOMPARE(dashboard.layouts, 1);
    widget->pinAction(); // twice: a second, independent copy
    QCOMPARE(dashboard.widgetList.size(), size_t(2));
    // A locked panel pins nothing.
    panel.locked = true;
    widget->pinAction();
    QCOMPARE(dashboard.widgetList.size(), size_t(2));

    // The dashboard copy collapses to its header and expands again.
    QVERIFY(pinned->button1->isChecked());
    const QList<QWidget *> rows = {pinned->values.value("A"), pinned->values.value("B"), pushButton(pinned, "Set")};
    // Collapsing leaves only the 35-point header but keeps height at 120, so expanding restores
    // the full frame. Two pins and this collapse make 3 layouts.
    pinned->button1->click();
    QCOMPARE(pinned->frameSizeF(), QSizeF(400, 35));
    QCOMPARE(pinned->height, 120.0);
    QCOMPARE(frameOf(pinned, pinned->stateIcon).y(), 1.0);
    QCOMPARE(frameOf(pinned, pinned->titleField).y(), 0.0);
    QCOMPARE(frameOf(pinned, pinned->button1).y(), 2.0);
    for (QWidget *row : rows)
        QVERIFY(row->isHidden());
    QVERIFY(!pinned->titleField->isHidden());
    QCOMPARE(dashboard.layouts, 3);
    pinned->button1->click();
    QCOMPARE(pinned->frameSizeF(), QSizeF(400, 120));
    // Expanded again, button1 returns to 120 − 33 = 87.
    QCOMPARE(frameOf(pinned, pinned->button1).y(), 87.0);
    for (QWidget *row : rows)
        QVERIFY(!row->isHidden());

    // Unpin takes the copy out, unless the dashboard is locked.
    dashboard.locked = true;
    // A locked dashboard ignores unpin.
    pinned->button2->click();
    QCOMPARE(dashboard.widgetList.size(), size_t(2));
    dashboard.locked = false;
    QPointer<PropertyWidget> gone = pinned;
    pinned->button2->click();
    QCOMPARE(dashboard.widgetList.size(), size_t(1));
    // The expand and the unpin add the fourth and fifth layouts.
    QCOMPARE(dashboard.layouts, 5);
    // The copy is deleted later, so the QPointer is polled until it clears.
    QTRY_VERIFY(!gone);
}

void tst_PropertyWidget::driftGraphFollowsTheGuider()
{
    TestDevice device("Guider Agent");
    QVERIFY(device.attach());
    ostrax_property *record = device.number("AGENT_GUIDER_STATS", "Main", 8);
    const char *names[] = {"FRAME", "DRIFT_X", "DRIFT_Y", "DRIFT_RA", "DRIFT_DEC", "CORR_RA", "CORR_DEC", "DITHERING"};
    for (int i = 0; i < 8; ++i)
        ostrax_init_number_item(&record->items[i], names[i], names[i], "%.2f", -1e6, 1e6, 0, 0);
    record->perm = OSTRAX_PERM_RO;
    const OSTRAX::PropertyPtr property = define(device, record);
    QVERIFY(property);
    TestHost dashboard(HostKind::Dashboard);
    PropertyWidget *widget = buildWidget(dashboard, property);
    GraphView *graph = widget->graphView;
    QVERIFY(graph);

    int changes = m_bus.refresher.changed.value(widget->name);
    // DRIFT_Y is −x, DRIFT_RA is 2x and DRIFT_DEC stays 0, so the drift pairs are (x, −x) in XY
    // and (2x, 0) in EQ.
    const auto publish = [&](int frame, double x, double dithering) {
        record->items[0].number.value = frame;
        record->items[1].number.value = x;
        record->items[2].number.value = -x;
        record->items[3].number.value = 2 * x;
        record->items[7].number.value = dithering;
        QCOMPARE(ostrax_update_property(device.device(), record, nullptr), OSTRAX_OK);
    };
    // One update at a time: a refresh reads the record as it is then, so updates that
    // pile up would show the newest values more than once.
    for (int frame = 2; frame <= 421; ++frame) {
        // Frames 2 to 421 give 420 samples. The first 19, frames 2 to 20, are dropped, so the
        // oldest kept is frame 21 with x = 0.21. Every 50th frame is marked as dithering.
        publish(frame, frame / 100.0, frame % 50 == 0);
        QVERIFY(m_bus.waitForChanges(widget->name, changes++));
    }
    QCOMPARE(graph->driftsXY().size(), GraphView::kHistoryLimit);
    QCOMPARE(graph->driftsXY().last(), QPointF(4.21, -4.21));
    QCOMPARE(graph->driftsEQ().last(), QPointF(8.42, 0));
    QCOMPARE(graph->driftsXY().first(), QPointF(0.21, -0.21)); // the oldest dropped

    // Frame 1 starts a new run: the history holds that frame alone.
    changes = m_bus.refresher.changed.value(widget->name);
    // A frame number of 1 clears the history before it is added.
    publish(1, 0.5, 0);
    QVERIFY(m_bus.waitForChanges(widget->name, changes));
    QCOMPARE(graph->driftsXY(), QList<QPointF>{QPointF(0.5, -0.5)});
    QCOMPARE(graph->ditherings(), QList<double>{0});

    // Zoom walks 25, 50, 100, 200, 400 and stops at both ends.
    QList<int> windows{graph->showCount()};
    pushButton(widget, "+")->click();
    windows.append(graph->showCount());
    pushButton(widget, "+")->click();
    windows.append(graph->showCount());
    for (int i = 0; i < 5; ++i) {
        pushButton(widget, "-")->click();
        windows.append(graph->showCount());
    }
    QCOMPARE(windows, (QList<int>{50, 25, 25, 50, 100, 200, 400, 400}));

    // The mode buttons act as one choice.
    pushButton(widget, "EQ")->click();
    QCOMPARE(graph->mode(), GraphView::Mode::EQ);
    QVERIFY(pushButton(widget, "EQ")->isChecked());
    QVERIFY(!pushButton(widget, "XY")->isChecked());
    QVERIFY(!pushButton(widget, "Corr")->isChecked());
    pushButton(widget, "Corr")->click();
    QCOMPARE(graph->mode(), GraphView::Mode::Corr);
    QVERIFY(!pushButton(widget, "EQ")->isChecked());

    // Reset empties the history and leaves the fields alone.
    pushButton(widget, "Reset")->click();
    // Reset clears all four lists together; the value fields keep their last texts.
    QVERIFY(graph->driftsXY().isEmpty() && graph->driftsEQ().isEmpty() && graph->corrections().isEmpty()
            && graph->ditherings().isEmpty());
    QCOMPARE(lineEdit(widget, "DRIFT_X")->text(), QStringLiteral("0.5"));

    // Without all eight items the graph is not fed.
    TestDevice partial("Partial Guider");
    QVERIFY(partial.attach());
    ostrax_property *few = partial.number("AGENT_GUIDER_STATS", "Main", 2);
    ostrax_init_number_item(&few->items[0], "FRAME", "FRAME", "%.0f", 0, 1e6, 0, 3);
    ostrax_init_number_item(&few->items[1], "DRIFT_X", "DRIFT_X", "%.2f", -1e6, 1e6, 0, 1);
    const OSTRAX::PropertyPtr fewProperty = define(partial, few);
    QVERIFY(fewProperty);
    PropertyWidget *fewWidget = buildWidget(dashboard, fewProperty);
    // Refreshed by hand. The graph block is built from the property's name alone, but with only
    // two items no sample reaches it.
    fewWidget->refreshValues(fewProperty);
    QVERIFY(fewWidget->graphView);
    QVERIFY(fewWidget->graphView->driftsXY().isEmpty());
}

ostrax_property *tst_PropertyWidget::guiderStats(TestDevice &device)
{
    // Eight items named like the drift graph's, all 0, with wide bounds so any published drift
    // fits.
    ostrax_property *record = device.number("AGENT_GUIDER_STATS", "Main", 8);
    const char *names[] = {"FRAME", "DRIFT_X", "DRIFT_Y", "DRIFT_RA", "DRIFT_DEC", "CORR_RA", "CORR_DEC", "DITHERING"};
    for (int i = 0; i < 8; ++i)
        ostrax_init_number_item(&record->items[i], names[i], names[i], "%.2f", -1e6, 1e6, 0, 0);
    record->perm = OSTRAX_PERM_RO;
    return record;
}

void tst_PropertyWidget::graphModesLeaveTheOtherButtonsAlone()
{
    TestDevice device("Mode Guider");
    QVERIFY(device.attach());
    const OSTRAX::PropertyPtr property = define(device, guiderStats(device));
    QVERIFY(property);
    TestHost dashboard(HostKind::Dashboard);
    PropertyWidget *widget = buildWidget(dashboard, property);
    dashboard.show();
    // The test waits for the window to be exposed, so mouse clicks reach the buttons.
    QVERIFY(QTest::qWaitForWindowExposed(&dashboard));
    QPushButton *xy = pushButton(widget, "XY");
    QPushButton *eq = pushButton(widget, "EQ");
    QPushButton *corr = pushButton(widget, "Corr");
    // button1 is the disclosure on the dashboard, and it starts checked.
    QVERIFY(widget->button1->isChecked()); // expanded

    QTest::mouseClick(eq, Qt::LeftButton);
    QCOMPARE(widget->graphView->mode(), GraphView::Mode::EQ);
    QVERIFY(eq->isChecked() && !xy->isChecked() && !corr->isChecked());
    QVERIFY(widget->button1->isChecked()); // the disclosure is no mode
    // Pressing the chosen mode again keeps it: the graph always shows one.
    QTest::mouseClick(eq, Qt::LeftButton);
    QVERIFY(eq->isChecked() && !xy->isChecked() && !corr->isChecked());
    QCOMPARE(widget->graphView->mode(), GraphView::Mode::EQ);

    // One click on the disclosure collapses, one more expands.
    QTest::mouseClick(widget->button1, Qt::LeftButton);
    // Collapsing keeps the graph's mode: after expanding again, EQ is still checked.
    QCOMPARE(widget->frameSizeF(), QSizeF(400, 35));
    QTest::mouseClick(widget->button1, Qt::LeftButton);
    QCOMPARE(widget->frameSizeF(), QSizeF(400, widget->height));
    QVERIFY(eq->isChecked());
}

void tst_PropertyWidget::graphShowsItsScale()
{
    TestDevice device("Scale Guider");
    QVERIFY(device.attach());
    ostrax_property *record = guiderStats(device);
    const OSTRAX::PropertyPtr property = define(device, record);
    QVERIFY(property);
    TestHost dashboard(HostKind::Dashboard);
    PropertyWidget *widget = buildWidget(dashboard, property);
    dashboard.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dashboard));
    QLabel *scale = widget->graphScaleLabel;
    QVERIFY(scale);
    QCOMPARE(widget->graphView->scaleField, scale);
    // The scale label sits at x 230, to the right of the Corr button.
    QCOMPARE(frameOf(widget, scale), QRectF(230, 5, 100, 20));
    QVERIFY(scale->isVisible());
    QCOMPARE(scale->text(), QString()); // no samples, no scale

    // Drift 0.42 px and 3.2 arc seconds: one scale per mode.
    const int changes = m_bus.refresher.changed.value(widget->name);
    // Frame 2, not 1, so the history is not restarted. DRIFT_X 0.42 gives a scale of 0.5 px;
    // DRIFT_RA −3.2 has magnitude 3.2 and gives 4.0 arc seconds.
    record->items[0].number.value = 2;
    record->items[1].number.value = 0.42;
    record->items[3].number.value = -3.2;
    QCOMPARE(ostrax_update_property(device.device(), record, nullptr), OSTRAX_OK);
    QVERIFY(m_bus.waitForChanges(widget->name, changes));
    // QTRY because the label is filled in when the graph draws, not when the update arrives.
    QTRY_COMPARE(scale->text(), QStringLiteral("0.5px"));
    QTest::mouseClick(pushButton(widget, "EQ"), Qt::LeftButton);
    QTRY_COMPARE(scale->text(), QStringLiteral("4.0\""));
}

void tst_PropertyWidget::clearAndRebuild()
{
    TestDevice device("Clear Device");
    QVERIFY(device.attach());
    // Two switches, On and Off, with only On set.
    ostrax_property *record = device.switches("POWER", "Main", 2);
    ostrax_init_switch_item(&record->items[0], "ON", "On", true);
    ostrax_init_switch_item(&record->items[1], "OFF", "Off", false);
    const OSTRAX::PropertyPtr property = define(device, record);
    QVERIFY(property);
    TestHost dashboard(HostKind::Dashboard);
    PropertyWidget *widget = buildWidget(dashboard, property);
    const QString title = widget->titleField->text();
    // Collapsed before the deletion, to show that a rebuild comes back expanded.
    widget->button1->click(); // collapsed first
    QPointer<QWidget> onButton = widget->values.value("ON");

    QCOMPARE(ostrax_delete_property(device.device(), record, nullptr), OSTRAX_OK);
    QTRY_COMPARE_WITH_TIMEOUT(m_bus.refresher.deleted.value(widget->name), 1, kWait);
    // After the delete, the widget keeps its title but drops its property and its controls, and
    // shows the idle icon with a disabled, unchecked disclosure.
    QVERIFY(!widget->property);
    QCOMPARE(widget->height, HEIGHT);
    QCOMPARE(widget->frameSizeF(), QSizeF(400, 35));
    QCOMPARE(widget->titleField->text(), title);
    QCOMPARE(widget->stateIcon->imageName(), QStringLiteral("NSStatusNone"));
    QVERIFY(!widget->button1->isChecked());
    QVERIFY(!widget->button1->isEnabled());
    QCOMPARE(frameOf(widget, widget->button1), QRectF(367, 2, 18, 18));
    // The four header controls: the state icon, the title and the two buttons.
    QCOMPARE(controls<QWidget>(widget).size(), qsizetype(4)); // the header alone
    // The item controls are deleted later, so the QPointer is polled.
    QTRY_VERIFY(!onButton);

    // Defined again: built again, expanded.
    QCOMPARE(ostrax_define_property(device.device(), record, nullptr), OSTRAX_OK);
    // A count of 2: the first definition and this one.
    QTRY_COMPARE_WITH_TIMEOUT(m_bus.refresher.defined.value(widget->name), 2, kWait);
    const OSTRAX::PropertyPtr again = m_bus.model()->devices.value("Clear Device")->properties.value("POWER");
    // Rebuilt by hand from the model's new property object, since the old one is gone.
    widget->buildControls(again);
    // Two short switches share one row, so the frame is 65 tall and expanded again.
    QCOMPARE(widget->frameSizeF(), QSizeF(400, 65));
    QVERIFY(widget->button1->isChecked());
    QVERIFY(widget->values.value("ON"));
    QVERIFY(!widget->values.value("ON")->isHidden());
}

QTEST_MAIN(tst_PropertyWidget)
#include "tst_PropertyWidget.moc"
