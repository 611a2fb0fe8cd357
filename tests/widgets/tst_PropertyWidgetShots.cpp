// tst_PropertyWidgetShots: one property widget of each kind, built from a test device
// through the model, drawn offscreen into PNG files for a person to look at: one file
// per widget and a sheet of all of them. The files go to $OSTRAX_SCREENSHOT_DIR when it
// is set (tools/propwidget-screenshots.sh sets it), otherwise to a temporary folder.
// The checks are only that every widget draws at its own size with more than one
// colour; how the widgets look is for the eye.
#include "PropertyWidgetTestSupport.h"

#include "FieldBackground.h"
#include "ImageDecoders.h"
#include "ImageView.h"
#include "GraphView.h"
#include "TestDevice.h"

#include "SettingsStore.h"

#include <QLineEdit>
#include <QPainter>
#include <QTemporaryDir>
#include <QToolButton>
#include <QtTest>

#include <atomic>
#include <cmath>
#include <cstring>

using testsupport::TestDevice;

namespace {

// Pairs the base name of an output file with its widget. QPointer becomes null if the widget is
// destroyed, and the drawing loop checks for that before grabbing.
struct Shot
{
    QString file;
    QPointer<PropertyWidget> widget;
};

// Compares every third pixel in each direction with the top-left one and stops at the first that
// differs. A pixel that differs off that grid goes unseen.
bool hasSeveralColours(const QImage &image)
{
    const QRgb first = image.pixel(0, 0);
    for (int y = 0; y < image.height(); y += 3) {
        for (int x = 0; x < image.width(); x += 3) {
            if (image.pixel(x, y) != first)
                return true;
        }
    }
    return false;
}

} // namespace

class tst_PropertyWidgetShots : public QObject
{
    Q_OBJECT
private slots:
    void oneWidgetOfEachKind();

private:
    TestBus m_bus;
};

void tst_PropertyWidgetShots::oneWidgetOfEachKind()
{
    images::registerImageRepresentations();
    // The C locale keeps decimal separators and grouping the same on every machine that takes the
    // shots.
    QLocale::setDefault(QLocale::c());
    platform::SettingsStore::instance().setValue("highPrecision", true);
    m_bus.model();
    // The temporary folder lives until the test returns, so it can serve as the output folder
    // until then. A folder named by the environment is used instead and kept.
    QTemporaryDir temporary;
    QString folder = qEnvironmentVariable("OSTRAX_SCREENSHOT_DIR");
    if (folder.isEmpty())
        folder = temporary.path();
    QVERIFY(QDir().mkpath(folder));

    TestDevice device("Telescope Simulator");
    QVERIFY(device.attach());
    std::vector<ostrax_property *> records;
    // Records every property in creation order, so the definition loop below sends them in that
    // same order.
    const auto add = [&](ostrax_property *p) {
        records.push_back(p);
        return p;
    };

    ostrax_property *info = add(device.text("DRIVER_INFO", "General", 3));
    ostrax_init_text_item(&info->items[0], "DRIVER_NAME", "Name", "%s", "Telescope Simulator");
    ostrax_init_text_item(&info->items[1], "DRIVER_EXEC", "Executable", "%s", "/usr/lib/ostrax-dashboard/drivers/mount.so");
    ostrax_init_text_item(&info->items[2], "DRIVER_VERSION", "Version", "%s", "2.0");
    info->perm = OSTRAX_PERM_RO;
    info->state = OSTRAX_STATE_OK;

    ostrax_property *site = add(device.text("SITE_NAME", "Site", 2));
    ostrax_init_text_item(&site->items[0], "NAME", "Site name", "%s", "Backyard");
    ostrax_init_text_item(&site->items[1], "NOTE", "Note", "%s", "clear sky");

    ostrax_property *files = add(device.text("UPLOAD_SETTINGS", "Options", 3));
    ostrax_init_text_item(&files->items[0], "DIR", "Directory", "%s", "/home/observer/Pictures/");
    ostrax_init_text_item(&files->items[1], "PATH", "Flat frame", "%s", "/home/observer/Pictures/flat.fits");
    ostrax_init_text_item(&files->items[2], "PASSWORD", "Password", "%s", "secret");

    ostrax_property *script = add(device.text("AGENT_SCRIPT", "Scripts", 2));
    ostrax_init_text_item(&script->items[0], "NAME", "Name", "%s", "meridian-flip.js");
    ostrax_init_text_item(&script->items[1], "SCRIPT", "Script", "%s",
                          "// Park before the meridian\nif (hourAngle > 0.25) {\n  park();\n}\n");

    ostrax_property *coordinates = add(device.number("EQUATORIAL_EOD_COORD", "Main", 2));
    ostrax_init_number_item(&coordinates->items[0], "RA", "RA (hh:mm:ss)", "%010.6m", 0, 24, 0, 5.5881);
    ostrax_init_number_item(&coordinates->items[1], "DEC", "DEC (dd:mm:ss)", "%010.6m", -90, 90, 0, -5.3911);
    coordinates->state = OSTRAX_STATE_BUSY;

    ostrax_property *temperature = add(device.number("CCD_TEMPERATURE", "Main", 2));
    ostrax_init_number_item(&temperature->items[0], "TEMP", "Temperature", "%.2f", -50, 50, 0, -9.75);
    ostrax_init_number_item(&temperature->items[1], "POWER", "Cooler power", "%.0f", 0, 100, 0, 42);
    temperature->perm = OSTRAX_PERM_RO;
    temperature->state = OSTRAX_STATE_OK;

    ostrax_property *slew = add(device.switches("TELESCOPE_SLEW_RATE", "Motion", 4));
    const char *rates[] = {"Guide", "Centering", "Find", "Max"};
    for (int i = 0; i < 4; ++i)
        ostrax_init_switch_item(&slew->items[i], rates[i], rates[i], i == 1);
    slew->state = OSTRAX_STATE_OK;

    // Long labels under an at-most-one rule supply the long-label switch shot.
    ostrax_property *options = add(device.switches("CONFIG_PROCESS", "Options", 3, OSTRAX_RULE_AT_MOST_ONE));
    ostrax_init_switch_item(&options->items[0], "CONFIG_LOAD", "Load configuration from the last session", false);
    ostrax_init_switch_item(&options->items[1], "CONFIG_SAVE", "Save the configuration for the next session", true);
    ostrax_init_switch_item(&options->items[2], "CONFIG_DEFAULT", "Return to the factory default configuration",
                            false);

    ostrax_property *lights = add(device.lights("STATUS", "Main", 4));
    ostrax_init_light_item(&lights->items[0], "POWER", "Power", OSTRAX_STATE_OK);
    ostrax_init_light_item(&lights->items[1], "TRACKING", "Tracking", OSTRAX_STATE_BUSY);
    ostrax_init_light_item(&lights->items[2], "LIMIT", "Limit", OSTRAX_STATE_ALERT);
    ostrax_init_light_item(&lights->items[3], "PARKED", "Parked", OSTRAX_STATE_IDLE);

    ostrax_property *frame = add(device.blob("CCD1", "Image", 1));
    ostrax_init_blob_item(&frame->items[0], "CCD1", "Image");

    ostrax_property *upload = add(device.blob("UPLOAD_FILE", "Options", 1));
    ostrax_init_blob_item(&upload->items[0], "FILE", "Upload");
    upload->perm = OSTRAX_PERM_WO;

    // Eight read-only numbers under the guider stats name. Their widget keeps drift points, which
    // the guiding loop below fills.
    ostrax_property *stats = add(device.number("AGENT_GUIDER_STATS", "Guider", 8));
    const char *statNames[] = {"FRAME", "DRIFT_X", "DRIFT_Y", "DRIFT_RA", "DRIFT_DEC", "CORR_RA", "CORR_DEC", "DITHERING"};
    for (int i = 0; i < 8; ++i)
        ostrax_init_number_item(&stats->items[i], statNames[i], statNames[i], "%.3f", -1e6, 1e6, 0, 0);
    stats->perm = OSTRAX_PERM_RO;

    ostrax_property *mount = add(device.number("MOUNT_EQUATORIAL_COORDINATES", "Main", 2));
    ostrax_init_number_item(&mount->items[0], "RA", "RA", "%010.6m", 0, 24, 0, 0.7123);
    ostrax_init_number_item(&mount->items[1], "DEC", "Dec", "%010.6m", -90, 90, 0, 41.269);

    // Each definition has to succeed and reach the model before the next one is sent, so every
    // widget built below finds its property.
    for (ostrax_property *record : records) {
        QCOMPARE(ostrax_define_property(device.device(), record, nullptr), OSTRAX_OK);
        QVERIFY(m_bus.waitForProperty("Telescope Simulator", QString::fromUtf8(record->name)));
    }
    // A camera frame, there before the widget is built.
    const OSTRAX::PropertyPtr frameProperty = m_bus.model()->devices.value("Telescope Simulator")->properties.value("CCD1");
    // The flag is atomic because the test thread polls it while the background call, or its
    // callback, may set it from another thread.
    std::atomic<bool> enabled = false;
    runInBackground([&] { m_bus.model()->enableBLOB(frameProperty, true, [&] { enabled = true; }); });
    // QTRY_VERIFY_WITH_TIMEOUT keeps processing events for up to 10 seconds while it waits for the
    // callback.
    QTRY_VERIFY_WITH_TIMEOUT(enabled.load(), 10000);
    const QByteArray starField = makeStarField(758, 600, 5);
    // The frame is sent as FITS data only after BLOB delivery has been enabled for that property.
    QCOMPARE(ostrax_set_blob_value(&frame->items[0], starField.constData(), uint64_t(starField.size()), ".fits"),
             OSTRAX_OK);
    std::strcpy(frame->items[0].blob.url, "http://127.0.0.1:9/frames/M31_Light_0042.fits");
    frame->state = OSTRAX_STATE_OK;
    // The change count is read before the update, so the wait below is satisfied by this update's
    // change and not by an earlier one.
    const int frameChanges = m_bus.refresher.changed.value(WidgetRefresher::widgetName(frameProperty));
    QCOMPARE(ostrax_update_property(device.device(), frame, nullptr), OSTRAX_OK);
    QVERIFY(m_bus.waitForChanges(WidgetRefresher::widgetName(frameProperty), frameChanges));

    TestHost sheet(widgets::HostKind::Dashboard);
    sheet.setAutoFillBackground(true);
    sheet.show();
    std::vector<Shot> shots;
    // Looks the property up in the model, makes its widget on the sheet, builds the controls and
    // adds the widget to the refresher's list. The order of build calls sets the order of both the
    // files and the flow on the sheet.
    const auto build = [&](const QString &file, const char *propertyName) {
        const OSTRAX::PropertyPtr property =
            m_bus.model()->devices.value("Telescope Simulator")->properties.value(propertyName);
        PropertyWidget *widget = sheet.make(m_bus.model(), WidgetRefresher::widgetName(property));
        widget->buildControls(property);
        m_bus.refresher.widgets.push_back(widget);
        shots.push_back({file, widget});
        return widget;
    };
    build("01-text-read-only", "DRIVER_INFO");
    PropertyWidget *siteWidget = build("02-text-writable-edited", "SITE_NAME");
    auto *note = qobject_cast<QLineEdit *>(siteWidget->values.value("NOTE").data());
    note->setText("clear sky, some haze");
    siteWidget->controlTextDidChange(note); // the orange of an edit in progress
    build("03-text-dir-path-password", "UPLOAD_SETTINGS");
    build("04-text-script", "AGENT_SCRIPT");
    build("05-number-writable-sexagesimal", "EQUATORIAL_EOD_COORD");
    build("06-number-read-only", "CCD_TEMPERATURE");
    build("07-switches-one-of-many", "TELESCOPE_SLEW_RATE");
    build("08-switches-long-labels", "CONFIG_PROCESS");
    build("09-lights", "STATUS");
    PropertyWidget *frameWidget = build("10-blob-read-only", "CCD1");
    build("11-blob-writable", "UPLOAD_FILE");
    PropertyWidget *graphWidget = build("12-guider-drift-graph", "AGENT_GUIDER_STATS");
    build("13-mount-coordinates", "MOUNT_EQUATORIAL_COORDINATES");
    // DRIVER_INFO again, collapsed through its first button, so the header is drawn a second time
    // without its rows.
    PropertyWidget *collapsed = build("14-collapsed", "DRIVER_INFO");
    collapsed->button1->click();
    // The name points at a device that was never defined. The widget gets no buildControls call
    // and is not added to the refresher, so only its header is drawn.
    PropertyWidget *absent = sheet.make(m_bus.model(), "CONNECTION @ Absent Camera");
    shots.push_back({"15-header-only", absent});

    // A guiding run: a slow wobble with a dithering pause.
    int changes = m_bus.refresher.changed.value(graphWidget->name);
    // Sixty updates give sixty drift points. Item 0 carries the frame number, and the last item
    // flags dithering for frames 31 to 35.
    for (int i = 1; i <= 60; ++i) {
        const double x = 0.6 * std::sin(i / 5.0) + 0.1 * std::cos(i * 1.7);
        const double y = 0.4 * std::cos(i / 7.0);
        const double values[] = {double(i), x, y, 0.9 * x, 1.1 * y, -0.5 * x, -0.5 * y, (i > 30 && i < 36) ? 1.0 : 0.0};
        for (int k = 0; k < 8; ++k)
            stats->items[k].number.value = values[k];
        stats->state = OSTRAX_STATE_OK;
        QCOMPARE(ostrax_update_property(device.device(), stats, nullptr), OSTRAX_OK);
        // changes++ passes the count from before this update and then raises it, so each wait asks
        // for exactly one more change than the last.
        QVERIFY(m_bus.waitForChanges(graphWidget->name, changes++));
    }
    QCOMPARE(graphWidget->graphView->driftsXY().size(), qsizetype(60));
    auto *preview = qobject_cast<widgets::ImageView *>(frameWidget->values.value("CCD1").data());
    // The wait gives the preview up to a minute to hold an image, so its shot does not show an
    // empty view.
    QVERIFY(testsupport::processEventsUntil([&] { return preview->hasImage(); }, 60000));

    // Columns as the dashboard flows them: 5 apart, breaking before the bottom.
    const int columnHeight = 900;
    // x is the current column's left edge and y its next free top. Widgets are 400 wide with a
    // 5-point gap, so columns are 405 apart.
    int x = 5, y = 5, right = 0;
    for (const Shot &shot : shots) {
        const int h = int(shot.widget->frameSizeF().height());
        // Checking y > 5 means a fresh column always takes its first widget, even one taller than
        // 900. Example: at y = 700 a 300-high widget moves to the next column, since 1000 > 900.
        if (y + h > columnHeight && y > 5) {
            x += 405;
            y = 5;
        }
        shot.widget->move(x, y);
        y += h + 5;
        // right ends as the right edge of the last column used, and that edge sizes the sheet.
        right = x + 400;
    }
    sheet.resize(right + 5, columnHeight);
    // Lets the moves and the resize take effect before anything is grabbed.
    QCoreApplication::processEvents();

    for (const Shot &shot : shots) {
        QVERIFY(shot.widget);
        // Each shot is cut from the sheet at the widget's geometry, so it matches the widget's
        // place in sheet.png.
        const QImage image = sheet.grab(shot.widget->geometry()).toImage();
        // The grab is in device pixels. Dividing by the ratio compares its logical size with the
        // widget's frame size rounded to whole points.
        QCOMPARE(image.size() / image.devicePixelRatio(), shot.widget->frameSizeF().toSize());
        QVERIFY2(hasSeveralColours(image), qPrintable(shot.file));
        QVERIFY(image.save(QDir(folder).filePath(shot.file + ".png")));
    }
    QVERIFY(sheet.grab().save(QDir(folder).filePath("sheet.png")));
    qInfo("screenshots in %s", qPrintable(folder));
}

QTEST_MAIN(tst_PropertyWidgetShots)
#include "tst_PropertyWidgetShots.moc"
