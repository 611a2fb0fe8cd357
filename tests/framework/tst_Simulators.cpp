// tst_Simulators.cpp: our simulator library drivers, loaded from the build tree's
// driver folder as the application loads them. What is checked is what the
// application's special widgets rely on: the mount's chart properties and how a slew
// moves them, the camera's frames (FITS read back with CFITSIO, the RAW layouts
// byte by byte, and pixel statistics that only a sky-like star field passes), the
// guider's statistics feeding the drift graph, and the port table's properties.
#include "LogCapture.h"
#include "RecordingClient.h"

#include <QtTest>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fitsio.h>

using namespace testsupport;

namespace {

// Device names the simulators define; every event predicate below matches on them, so they must
// agree exactly with what the drivers report.
const char *const kMount = "Mount Simulator";
const char *const kCamera = "Camera Simulator";
const char *const kGuider = "Guider Agent Simulator";

// True when the recorded event is the definition of that device's property; the shorthand used by
// the waitFor and count predicates.
bool defines(const Recorded &e, const char *device, const char *name)
{
    return e.is(EventKind::Define, device, name);
}

// Pixel statistics of one channel: every `step`-th sample starting at `first`, over
// rows `rowStep` apart starting at `firstRow` (a Bayer site is one of each).
struct Plane
{
    // Samples are stored row by row, so sample (x, y) is values[y * width + x]; for an interleaved
    // RAW frame width counts samples per row, not pixels.
    int width = 0, height = 0;
    std::vector<double> values;
};

// Takes the vector by value so nth_element can reorder a copy. For an even count it returns the
// upper of the two middle values: {4, 1, 3, 2} gives 3. The vector must not be empty.
double median(std::vector<double> values)
{
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

// Noise from the median absolute deviation: robust against the stars.
double noise(const std::vector<double> &values, double middle)
{
    // 1.4826 scales the median absolute deviation to a standard deviation for Gaussian noise. With
    // values {10, 11, 12, 50} and middle 12 the deviations are {2, 1, 0, 38}, their median is 2,
    // and the noise is about 2.97; the star at 50 barely moves it.
    std::vector<double> deviations(values.size());
    std::transform(values.begin(), values.end(), deviations.begin(), [&](double v) { return std::fabs(v - middle); });
    return 1.4826 * median(deviations);
}

// Local maxima clearly above the sky: the stars a frame shows.
int countStars(const Plane &plane, double threshold)
{
    // The outer ring of samples is skipped so every neighbour index stays inside the plane. A
    // sample counts when it reaches the threshold and no neighbour is strictly greater, so two
    // equal bright neighbours both count.
    int stars = 0;
    for (int y = 1; y + 1 < plane.height; ++y) {
        for (int x = 1; x + 1 < plane.width; ++x) {
            double v = plane.values[size_t(y) * size_t(plane.width) + size_t(x)];
            if (v < threshold)
                continue;
            bool peak = true;
            for (int dy = -1; dy <= 1 && peak; ++dy)
                for (int dx = -1; dx <= 1 && peak; ++dx)
                    if ((dx || dy) && plane.values[size_t(y + dy) * size_t(plane.width) + size_t(x + dx)] > v)
                        peak = false;
            stars += peak ? 1 : 0;
        }
    }
    return stars;
}

// One colour of a mosaic or interleaved frame as its own plane.
Plane subPlane(const Plane &full, int stepX, int stepY, int firstX, int firstY)
{
    // Width and height are truncated, while the loops run to the full edge. For the 1280 x 960
    // frames every step divides evenly: steps 2, 2 from (1, 1) give 640 x 480 values, the blue
    // sites of an RGGB mosaic. With steps 3, 1 on a 3840-sample interleaved row they give 1280 x
    // 960.
    Plane part;
    part.width = full.width / stepX;
    part.height = full.height / stepY;
    for (int y = firstY; y < full.height; y += stepY)
        for (int x = firstX; x < full.width; x += stepX)
            part.values.push_back(full.values[size_t(y) * size_t(full.width) + size_t(x)]);
    return part;
}

// Reads four bytes little-endian, highest byte first, shifting each lower one in: bytes 00 05 00
// 00 give 0x500, that is 1280. The caller checks that the bytes reach offset + 4.
uint32_t little32(const std::string &bytes, size_t offset)
{
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = value << 8 | uint8_t(bytes[offset + size_t(i)]);
    return value;
}

} // namespace

// QtTest runs the slots in declaration order, and later ones rely on earlier ones: the loaded
// drivers, the connected devices, the enabled BLOB and m_equatorial all carry over.
class tst_Simulators : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void loadsFromDriverFolder();
    void mountDefinesChartPropertiesWhenConnected();
    void mountSlewsTowardTarget();
    void mountSyncsAbortsAndRefuses();
    void mountSiteMovesHorizon();
    void portTableProperties();
    void cameraSendsFrames_data();
    void cameraSendsFrames();
    void guiderFeedsDriftGraph();
    void principalControlsInTheMainGroup_data();
    void principalControlsInTheMainGroup();
    void removingDriverDeletesDevice();

private:
    void load(const char *driver, const char *device);
    void connect(const char *device);
    void setSwitch(const char *device, const char *property, const char *item, bool value = true);
    void setNumbers(const char *device, const char *property, std::vector<const char *> items,
                    std::vector<double> values);
    Recorded waitFor(const std::function<bool(const Recorded &)> &match, size_t since, int timeoutMs = 30000);

    // Events accumulate for the whole run; mark() gives the index that waits pass as since, so
    // only events after a request are matched.
    RecordingClient m_client;
    // Keyed by driver library name; a reload overwrites its entry, so the last removal loop
    // removes the current one.
    std::map<std::string, ostrax_driver_entry *> m_entries;
    Recorded m_equatorial; // the mount's latest coordinates
};

// Detaches the client before the test case ends.
void tst_Simulators::cleanupTestCase()
{
    QVERIFY(m_client.detachAndWait());
}

void tst_Simulators::initTestCase()
{
    // Unset before ostrax_start so driver lookup uses the folder beside the executable.
    qunsetenv("OSTRAX_DRIVER_PATH"); // the folder beside the executable, as in the application
    // Log capture is installed before start, and one client is attached for all slots.
    LogCapture::install();
    QCOMPARE(ostrax_start(), OSTRAX_OK);
    QCOMPARE(ostrax_attach_client(m_client.client()), OSTRAX_OK);
}

// On timeout found is returned with kind Detach, so a caller that compares kind with Update or
// Delete fails rather than reading an empty match.
Recorded tst_Simulators::waitFor(const std::function<bool(const Recorded &)> &match, size_t since, int timeoutMs)
{
    Recorded found;
    if (!m_client.waitFor(match, timeoutMs, &found, since))
        found.kind = EventKind::Detach; // callers check what they expect
    return found;
}

void tst_Simulators::load(const char *driver, const char *device)
{
    // Marked before loading, so a CONNECTION definition from an earlier load of the same driver
    // cannot satisfy the wait.
    const size_t start = m_client.mark();
    ostrax_driver_entry *entry = nullptr;
    QCOMPARE(ostrax_load_driver(driver, true, &entry), OSTRAX_OK);
    m_entries[driver] = entry;
    QVERIFY(m_client.waitFor([&](const Recorded &e) { return defines(e, device, "CONNECTION"); }, 10000, nullptr, start));
}

void tst_Simulators::connect(const char *device)
{
    // Waits for a CONNECTION update in state OK after the request, then checks the switch pair is
    // CONNECTED on and DISCONNECTED off.
    const size_t start = m_client.mark();
    setSwitch(device, "CONNECTION", "CONNECTED");
    Recorded done = waitFor([&](const Recorded &e) {
        return e.is(EventKind::Update, device, "CONNECTION") && e.state == OSTRAX_STATE_OK;
    }, start);
    QCOMPARE(done.kind, EventKind::Update);
    QVERIFY(done.on("CONNECTED"));
    QVERIFY(!done.on("DISCONNECTED"));
}

// Changes one item of a switch; value false turns it off, which is how guiding is stopped.
void tst_Simulators::setSwitch(const char *device, const char *property, const char *item, bool value)
{
    const char *items[] = {item};
    const bool values[] = {value};
    QCOMPARE(ostrax_change_switch_property(m_client.client(), device, property, 1, items, values), OSTRAX_OK);
}

// The count comes from items, so values must be at least as long. The vectors live until the call
// returns, which keeps data() valid.
void tst_Simulators::setNumbers(const char *device, const char *property, std::vector<const char *> items,
                                std::vector<double> values)
{
    QCOMPARE(ostrax_change_number_property(m_client.client(), device, property, int32_t(items.size()), items.data(),
                                           values.data()),
             OSTRAX_OK);
}

void tst_Simulators::loadsFromDriverFolder()
{
    // Each name contains "simulator", so the application loads them at its first start.
    for (const char *driver : {"ostrax_mount_simulator", "ostrax_camera_simulator", "ostrax_agent_guider_simulator"}) {
        // The lookup path must end in the drivers folder with the library name and .so.
        QVERIFY(std::strstr(driver, "simulator"));
        char path[OSTRAX_PATH_SIZE];
        QCOMPARE(ostrax_find_driver_library(driver, path, sizeof path), OSTRAX_OK);
        QVERIFY2(QByteArray(path).endsWith(QByteArray("/lib/ostrax-dashboard/drivers/") + driver + ".so"), path);
    }
    load("ostrax_mount_simulator", kMount);
    load("ostrax_camera_simulator", kCamera);
    load("ostrax_agent_guider_simulator", kGuider);
    // The descriptor label differs in case from the device name.
    QCOMPARE(QByteArray(m_entries["ostrax_camera_simulator"]->descriptor->label), QByteArray("Camera simulator"));
}

void tst_Simulators::mountDefinesChartPropertiesWhenConnected()
{
    for (const char *name : {"INFO", "CONNECTION", "DEVICE_PORT", "DEVICE_PORTS", "CONFIG"})
        // Loading waited for CONNECTION only; the rest may still be on its way.
        QVERIFY2(m_client.waitFor([&](const Recorded &e) { return defines(e, kMount, name); }, 30000, nullptr, 0), name);
    // Before connecting, the chart property must not be defined at all.
    QCOMPARE(m_client.count([](const Recorded &e) { return defines(e, kMount, "MOUNT_EQUATORIAL_COORDINATES"); }),
             size_t(0));

    const size_t start = m_client.mark();
    connect(kMount);
    Recorded site = waitFor([](const Recorded &e) { return defines(e, kMount, "GEOGRAPHIC_COORDINATES"); }, start);
    QCOMPARE(site.type, OSTRAX_TYPE_NUMBER);
    QCOMPARE(site.items, (std::vector<std::string>{"LATITUDE", "LONGITUDE", "ELEVATION"}));
    Recorded equatorial =
        waitFor([](const Recorded &e) { return defines(e, kMount, "MOUNT_EQUATORIAL_COORDINATES"); }, start);
    QCOMPARE(equatorial.type, OSTRAX_TYPE_NUMBER);
    QCOMPARE(equatorial.perm, OSTRAX_PERM_RW); // writable: the widget builds its chart
    QCOMPARE(equatorial.items, (std::vector<std::string>{"RA", "DEC"}));
    QVERIFY(QByteArray::fromStdString(equatorial.format("RA")).endsWith('m')); // shown as sexagesimal
    QVERIFY(QByteArray::fromStdString(equatorial.format("DEC")).endsWith('m'));
    // At home the mount points at the pole, whose altitude is the latitude.
    QCOMPARE(equatorial.number("DEC"), 90.0);
    Recorded horizontal =
        waitFor([](const Recorded &e) { return defines(e, kMount, "MOUNT_HORIZONTAL_COORDINATES"); }, start);
    QCOMPARE(horizontal.items, (std::vector<std::string>{"ALT", "AZ"}));
    // Within 0.1 degree of the latitude, allowing for rounding in the horizontal conversion.
    QVERIFY2(std::fabs(horizontal.number("ALT") - site.number("LATITUDE")) < 0.1,
             qPrintable(QString::number(horizontal.number("ALT"))));
    // Kept so the next slot slews from the position this one saw.
    m_equatorial = equatorial;
}

void tst_Simulators::mountSlewsTowardTarget()
{
    // A target 2 degrees away in DEC and across RA 0h the short way.
    const double fromRA = m_equatorial.number("RA");
    // fmod keeps the target within [0, 24): from RA 0.02 the target is 23.97, reached by moving
    // 0.05 h west across 0h.
    const double targetRA = std::fmod(fromRA + 23.95, 24.0); // 0.05 h west, not 23.95 h east
    const double targetDec = 88;
    const size_t start = m_client.mark();
    setNumbers(kMount, "MOUNT_EQUATORIAL_COORDINATES", {"RA", "DEC"}, {targetRA, targetDec});
    Recorded arrived = waitFor([](const Recorded &e) {
        return e.is(EventKind::Update, kMount, "MOUNT_EQUATORIAL_COORDINATES") && e.state == OSTRAX_STATE_OK;
    }, start);
    QCOMPARE(arrived.kind, EventKind::Update);
    QCOMPARE(arrived.number("RA"), targetRA);
    QCOMPARE(arrived.number("DEC"), targetDec);
    QCOMPARE(arrived.message, std::string("Slew complete"));

    // Busy updates of the coordinates after the request are the intermediate slew positions.
    std::vector<Recorded> moving;
    const std::vector<Recorded> events = m_client.events();
    for (size_t i = start; i < events.size(); ++i) {
        const Recorded &e = events[i];
        if (e.is(EventKind::Update, kMount, "MOUNT_EQUATORIAL_COORDINATES") && e.state == OSTRAX_STATE_BUSY)
            moving.push_back(e);
    }
    QVERIFY2(moving.size() >= 3, "the slew takes several updates while busy");
    double lastDec = 90;
    for (const Recorded &e : moving) {
        QCOMPARE(e.target("RA"), targetRA); // the target field shows what was asked for
        QCOMPARE(e.target("DEC"), targetDec);
        // DEC must fall monotonically from 90 toward 88 and never overshoot it.
        QVERIFY(e.number("DEC") <= lastDec && e.number("DEC") >= targetDec);
        lastDec = e.number("DEC");
        // remainder maps the difference into [-12, 12], so crossing 0h does not look like a 24 h
        // jump: RA 23.99 from 0.02 gives -0.03, inside [-0.05, 0].
        double fromStart = std::remainder(e.number("RA") - fromRA, 24.0);
        QVERIFY2(fromStart <= 1e-9 && fromStart >= -0.05 - 1e-9, qPrintable(QString::number(fromStart)));
    }
    // The slew must also have produced a horizontal coordinates update.
    QVERIFY(waitFor([](const Recorded &e) { return e.is(EventKind::Update, kMount, "MOUNT_HORIZONTAL_COORDINATES"); },
                    start)
                .kind
            == EventKind::Update);
    m_equatorial = arrived;
}

void tst_Simulators::mountSyncsAbortsAndRefuses()
{
    size_t start = m_client.mark();
    // In SYNC mode new coordinates are taken as the current position without moving.
    setSwitch(kMount, "MOUNT_ON_COORDINATES_SET", "SYNC");
    setNumbers(kMount, "MOUNT_EQUATORIAL_COORDINATES", {"RA", "DEC"}, {5.5, 20});
    Recorded synced = waitFor([](const Recorded &e) {
        return e.is(EventKind::Update, kMount, "MOUNT_EQUATORIAL_COORDINATES") && e.message == "Synced";
    }, start);
    QCOMPARE(synced.state, OSTRAX_STATE_OK);
    QCOMPARE(synced.number("RA"), 5.5);
    QCOMPARE(synced.number("DEC"), 20.0);

    start = m_client.mark();
    setSwitch(kMount, "MOUNT_ON_COORDINATES_SET", "SLEW");
    setNumbers(kMount, "MOUNT_EQUATORIAL_COORDINATES", {"RA", "DEC"}, {5.5, -60}); // 20 s away
    // Waits for a busy update below 20 degrees so the abort lands mid-slew.
    QCOMPARE(waitFor([](const Recorded &e) {
                 return e.is(EventKind::Update, kMount, "MOUNT_EQUATORIAL_COORDINATES") && e.state == OSTRAX_STATE_BUSY
                        && e.number("DEC") < 20;
             }, start).kind,
             EventKind::Update);
    setSwitch(kMount, "MOUNT_ABORT_MOTION", "ABORT");
    // Waits for the first ALERT update since the SLEW mark; the busy updates before it do not
    // match.
    Recorded aborted = waitFor([](const Recorded &e) {
        return e.is(EventKind::Update, kMount, "MOUNT_EQUATORIAL_COORDINATES") && e.state == OSTRAX_STATE_ALERT;
    }, start);
    QCOMPARE(aborted.message, std::string("Slew aborted"));
    QVERIFY(aborted.number("DEC") > -60);
    // After the abort the target field is reset to where the mount stopped.
    QCOMPARE(aborted.target("DEC"), aborted.number("DEC"));

    start = m_client.mark();
    // DEC 95 is beyond the pole; the refusal leaves the position where the abort left it.
    setNumbers(kMount, "MOUNT_EQUATORIAL_COORDINATES", {"DEC"}, {95});
    Recorded refused = waitFor([](const Recorded &e) {
        return e.is(EventKind::Update, kMount, "MOUNT_EQUATORIAL_COORDINATES") && e.state == OSTRAX_STATE_ALERT;
    }, start);
    QCOMPARE(refused.message, std::string("Coordinates out of range"));
    QCOMPARE(refused.number("DEC"), aborted.number("DEC"));
}

void tst_Simulators::mountSiteMovesHorizon()
{
    size_t start = m_client.mark();
    setSwitch(kMount, "MOUNT_ON_COORDINATES_SET", "SYNC");
    // Synced to the south celestial pole, so the altitude must follow the latitude once the site
    // changes.
    setNumbers(kMount, "MOUNT_EQUATORIAL_COORDINATES", {"RA", "DEC"}, {0, -90});
    QCOMPARE(waitFor([](const Recorded &e) {
                 return e.is(EventKind::Update, kMount, "MOUNT_EQUATORIAL_COORDINATES") && e.message == "Synced";
             }, start).kind,
             EventKind::Update);
    start = m_client.mark();
    // Longitude 378.4 must come back normalised to 18.4.
    setNumbers(kMount, "GEOGRAPHIC_COORDINATES", {"LATITUDE", "LONGITUDE"}, {-33.9, 378.4});
    Recorded site = waitFor([](const Recorded &e) { return e.is(EventKind::Update, kMount, "GEOGRAPHIC_COORDINATES"); },
                            start);
    QCOMPARE(site.state, OSTRAX_STATE_OK);
    QCOMPARE(site.number("LATITUDE"), -33.9);
    QVERIFY(std::fabs(site.number("LONGITUDE") - 18.4) < 1e-9); // east positive, within (-180, 180]
    // The south celestial pole stands as high as the southern latitude is.
    Recorded horizontal = waitFor([](const Recorded &e) {
        return e.is(EventKind::Update, kMount, "MOUNT_HORIZONTAL_COORDINATES") && std::fabs(e.number("ALT") - 33.9) < 0.1;
    }, start);
    QCOMPARE(horizontal.kind, EventKind::Update);
}

void tst_Simulators::portTableProperties()
{
    for (const char *device : {kMount, kCamera}) {
        Recorded ports;
        // The short timeout expects these definitions to be recorded already from loading.
        QVERIFY(m_client.waitFor([&](const Recorded &e) { return defines(e, device, "DEVICE_PORTS"); }, 1000, &ports));
        // The port table offers every item but the first, which asks for a refresh.
        QCOMPARE(ports.items, (std::vector<std::string>{"REFRESH", "/dev/ttyUSB0", "/dev/ttyUSB1", "/dev/ttyACM0"}));
        // Writable, so the client can pick a port.
        QCOMPARE(ports.perm, OSTRAX_PERM_RW);
        Recorded port;
        QVERIFY(m_client.waitFor([&](const Recorded &e) { return defines(e, device, "DEVICE_PORT"); }, 1000, &port));
        QCOMPARE(port.type, OSTRAX_TYPE_TEXT);
        QCOMPARE(port.text("PORT"), std::string("/dev/ttyUSB0"));
    }
    size_t start = m_client.mark();
    setSwitch(kCamera, "DEVICE_PORTS", "REFRESH");
    // A refresh answers in state OK and turns REFRESH back off.
    Recorded refreshed = waitFor([](const Recorded &e) { return e.is(EventKind::Update, kCamera, "DEVICE_PORTS"); }, start);
    QCOMPARE(refreshed.state, OSTRAX_STATE_OK);
    QVERIFY(!refreshed.on("REFRESH"));

    start = m_client.mark();
    // Picking a port item updates the DEVICE_PORT text to that path.
    setSwitch(kCamera, "DEVICE_PORTS", "/dev/ttyUSB1");
    QCOMPARE(waitFor([](const Recorded &e) {
                 return e.is(EventKind::Update, kCamera, "DEVICE_PORT") && e.text("PORT") == "/dev/ttyUSB1";
             }, start).kind,
             EventKind::Update);

    // What the port table does on confirmation: the port, then CONFIG.SAVE.
    start = m_client.mark();
    const char *items[] = {"PORT"};
    const char *values[] = {"/dev/ttyACM0"};
    // The text is changed before SAVE so the saved configuration holds /dev/ttyACM0.
    QCOMPARE(ostrax_change_text_property(m_client.client(), kCamera, "DEVICE_PORT", 1, items, values), OSTRAX_OK);
    setSwitch(kCamera, "CONFIG", "SAVE");
    Recorded saved = waitFor([](const Recorded &e) { return e.is(EventKind::Update, kCamera, "CONFIG"); }, start);
    QCOMPARE(saved.message, std::string("Configuration saved"));
    QCOMPARE(saved.state, OSTRAX_STATE_OK);
    QVERIFY(!saved.on("SAVE"));

    start = m_client.mark();
    // DEFAULT restores /dev/ttyUSB0; the LOAD that follows restores /dev/ttyACM0, which shows SAVE
    // stored it.
    setSwitch(kCamera, "CONFIG", "DEFAULT");
    QCOMPARE(waitFor([](const Recorded &e) {
                 return e.is(EventKind::Update, kCamera, "DEVICE_PORT") && e.text("PORT") == "/dev/ttyUSB0";
             }, start).kind,
             EventKind::Update);
    start = m_client.mark();
    setSwitch(kCamera, "CONFIG", "LOAD");
    QCOMPARE(waitFor([](const Recorded &e) {
                 return e.is(EventKind::Update, kCamera, "DEVICE_PORT") && e.text("PORT") == "/dev/ttyACM0";
             }, start).kind,
             EventKind::Update);
}

void tst_Simulators::cameraSendsFrames_data()
{
    QTest::addColumn<QByteArray>("format");
    QTest::addColumn<QByteArray>("mode");
    QTest::addColumn<QByteArray>("signature"); // first bytes of the BLOB
    // Rows run in order on one connected camera, and each changes format and mode before its
    // exposure.
    QTest::newRow("FITS, monochrome") << QByteArray("FITS") << QByteArray("MONO") << QByteArray("SIMPLE  =");
    QTest::newRow("FITS, Bayer") << QByteArray("FITS") << QByteArray("BAYER") << QByteArray("SIMPLE  =");
    QTest::newRow("RAW 16 bit, monochrome") << QByteArray("RAW") << QByteArray("MONO") << QByteArray("RAW2");
    QTest::newRow("RAW 8 bit, monochrome") << QByteArray("RAW8") << QByteArray("MONO") << QByteArray("RAW1");
    QTest::newRow("RAW, colour") << QByteArray("RAW") << QByteArray("BAYER") << QByteArray("RAW3");
}

void tst_Simulators::cameraSendsFrames()
{
    QFETCH(QByteArray, format);
    QFETCH(QByteArray, mode);
    QFETCH(QByteArray, signature);
    // Only the first row connects the camera and enables its BLOB; later rows find CCD_IMAGE
    // already defined.
    if (!m_client.count([](const Recorded &e) { return defines(e, kCamera, "CCD_IMAGE"); })) {
        connect(kCamera);
        Recorded image;
        QVERIFY(m_client.waitFor([](const Recorded &e) { return defines(e, kCamera, "CCD_IMAGE"); }, 10000, &image));
        QCOMPARE(image.type, OSTRAX_TYPE_BLOB);
        QCOMPARE(image.perm, OSTRAX_PERM_RO); // read-only: the widget shows a preview
        QCOMPARE(ostrax_enable_blob(m_client.client(), image.record, OSTRAX_BLOB_URL), OSTRAX_OK);
    }
    setSwitch(kCamera, "CCD_IMAGE_FORMAT", format.constData());
    setSwitch(kCamera, "CCD_MODE", mode.constData());
    // Marked after format and mode are set, so their updates do not match the exposure waits.
    const size_t start = m_client.mark();
    const double exposure = 0.5;
    setNumbers(kCamera, "CCD_EXPOSURE", {"EXPOSURE"}, {exposure});
    // The first exposure update after the request must report busy.
    Recorded busy = waitFor([](const Recorded &e) { return e.is(EventKind::Update, kCamera, "CCD_EXPOSURE"); }, start);
    QCOMPARE(busy.state, OSTRAX_STATE_BUSY);
    Recorded frame = waitFor([](const Recorded &e) {
        return e.is(EventKind::Update, kCamera, "CCD_IMAGE") && e.state == OSTRAX_STATE_OK;
    }, start);
    QCOMPARE(frame.kind, EventKind::Update);
    const std::string bytes = frame.blob("IMAGE");
    QVERIFY(QByteArray::fromStdString(bytes).startsWith(signature));
    QCOMPARE(frame.format("IMAGE"), std::string(format == "FITS" ? ".fits" : ".raw"));
    // The exposure returns to OK once the frame is out.
    QCOMPARE(waitFor([](const Recorded &e) {
                 return e.is(EventKind::Update, kCamera, "CCD_EXPOSURE") && e.state == OSTRAX_STATE_OK;
             }, start).kind,
             EventKind::Update);

    Plane plane;
    int channels = 1;
    double saturation = 65535;
    if (format == "FITS") {
        fitsfile *fits = nullptr;
        int status = 0;
        size_t size = bytes.size();
        // CFITSIO reads the frame in place from the string's bytes; READONLY keeps it from writing
        // to them.
        void *memory = const_cast<char *>(bytes.data());
        QCOMPARE(fits_open_memfile(&fits, "frame.fits", READONLY, &memory, &size, 0, nullptr, &status), 0);
        int type = 0, axes = 0;
        long lengths[2] = {0, 0};
        fits_get_img_equivtype(fits, &type, &status);
        fits_get_img_dim(fits, &axes, &status);
        fits_get_img_size(fits, 2, lengths, &status);
        QCOMPARE(status, 0);
        QCOMPARE(type, USHORT_IMG); // BITPIX 16 with BZERO 32768
        QCOMPARE(axes, 2);
        QCOMPARE(lengths[0], 1280L);
        QCOMPARE(lengths[1], 960L);
        double exptime = 0;
        fits_read_key(fits, TDOUBLE, "EXPTIME", &exptime, nullptr, &status);
        QCOMPARE(exptime, exposure);
        char pattern[FLEN_VALUE] = "";
        int missing = 0;
        // A separate status receives the lookup result, so a missing key does not poison status
        // for the later calls.
        fits_read_key(fits, TSTRING, "BAYERPAT", pattern, nullptr, &missing);
        if (mode == "BAYER")
            QCOMPARE(QByteArray(pattern), QByteArray("RGGB"));
        else
            QCOMPARE(missing, KEY_NO_EXIST);
        // Reads every pixel as unsigned 16-bit, the equivalent type checked above.
        std::vector<uint16_t> pixels(size_t(lengths[0] * lengths[1]));
        fits_read_img(fits, TUSHORT, 1, long(pixels.size()), nullptr, pixels.data(), nullptr, &status);
        fits_close_file(fits, &status);
        QCOMPARE(status, 0);
        plane.width = int(lengths[0]);
        plane.height = int(lengths[1]);
        plane.values.assign(pixels.begin(), pixels.end());
    } else {
        // RAW frames carry a 12-byte header whose bytes 4 to 7 hold the width and 8 to 11 the
        // height. The sample bytes follow, so RAW2 is 12 + 1228800 * 2 = 2457612 bytes and RAW3 is
        // 12 + 1228800 * 3 = 3686412.
        QVERIFY(bytes.size() >= 12);
        plane.width = int(little32(bytes, 4));
        plane.height = int(little32(bytes, 8));
        QCOMPARE(plane.width, 1280);
        QCOMPARE(plane.height, 960);
        const int bytesPerSample = signature == "RAW2" ? 2 : 1;
        channels = signature == "RAW3" ? 3 : 1;
        QCOMPARE(bytes.size(), size_t(12 + plane.width * plane.height * bytesPerSample * channels));
        if (bytesPerSample == 1)
            saturation = 255;
        // 16-bit samples are little-endian, low byte first.
        for (size_t i = 12; i < bytes.size(); i += size_t(bytesPerSample)) {
            double value = uint8_t(bytes[i]);
            if (bytesPerSample == 2)
                value += 256.0 * uint8_t(bytes[i + 1]);
            plane.values.push_back(value);
        }
        // RGB samples are interleaved, so a row holds width * 3 values and subPlane with step 3
        // picks one colour.
        plane.width *= channels; // samples per row
    }

    // Looks like a sky: a dark, noisy background, stars standing well clear of it,
    // and nowhere near a frame of noise or a blank one.
    Plane green = channels == 3 ? subPlane(plane, 3, 1, 1, 0) : plane;
    const double sky = median(green.values);
    const double sigma = noise(green.values, sky);
    QVERIFY2(sky < 0.05 * saturation, qPrintable(QString::number(sky)));
    QVERIFY2(sigma > 0, "the background has noise");
    // The threshold is at least 3 above the sky: sky 200 with sigma 5 gives 250.
    const double threshold = sky + std::max(10 * sigma, 3.0);
    const int stars = countStars(green, threshold);
    // Fewer than 20 peaks suggests a blank frame, 3000 or more a frame of noise.
    QVERIFY2(stars >= 20 && stars < 3000, qPrintable(QString::number(stars)));
    const auto brightest = *std::max_element(green.values.begin(), green.values.end());
    // The brightest sample must clear the sky by 100 sigma, with sigma taken as at least 1.
    QVERIFY2(brightest > sky + 100 * std::max(sigma, 1.0), qPrintable(QString::number(brightest)));

    // Colour: the orange sky is brighter in red than in blue, on RGGB sites or in RGB.
    if (mode == "BAYER") {
        // RGGB puts red at (0, 0) and blue at (1, 1) of each 2 x 2 cell; RGB puts them at offsets
        // 0 and 2.
        Plane red = channels == 3 ? subPlane(plane, 3, 1, 0, 0) : subPlane(plane, 2, 2, 0, 0);
        Plane blue = channels == 3 ? subPlane(plane, 3, 1, 2, 0) : subPlane(plane, 2, 2, 1, 1);
        QVERIFY2(median(red.values) > median(blue.values), "red sites see more sky than blue ones");
    } else if (channels == 1) {
        // A mono frame must show no mosaic: the two diagonal sites agree to within max(1, sigma /
        // 4).
        Plane even = subPlane(plane, 2, 2, 0, 0), odd = subPlane(plane, 2, 2, 1, 1);
        QVERIFY(std::fabs(median(even.values) - median(odd.values)) <= std::max(1.0, sigma / 4));
    }
}

void tst_Simulators::guiderFeedsDriftGraph()
{
    connect(kGuider);
    size_t start = m_client.mark();
    // A dithering interval of 4 sets which frames are flagged in the check below.
    setNumbers(kGuider, "AGENT_GUIDER_SETTINGS", {"EXPOSURE", "DITHERING_INTERVAL"}, {0.1, 4});
    QCOMPARE(waitFor([](const Recorded &e) { return e.is(EventKind::Update, kGuider, "AGENT_GUIDER_SETTINGS"); }, start)
                 .kind,
             EventKind::Update);
    Recorded stats;
    QVERIFY(m_client.waitFor([](const Recorded &e) { return defines(e, kGuider, "AGENT_GUIDER_STATS"); }, 1000, &stats));
    for (const char *item : {"FRAME", "DRIFT_X", "DRIFT_Y", "DRIFT_RA", "DRIFT_DEC", "CORR_RA", "CORR_DEC", "DITHERING"})
        QVERIFY2(std::count(stats.items.begin(), stats.items.end(), item) == 1, item);
    QCOMPARE(stats.type, OSTRAX_TYPE_NUMBER);

    // Two runs show that the frame counter restarts with each run.
    for (int run = 0; run < 2; ++run) {
        start = m_client.mark();
        setSwitch(kGuider, "AGENT_START_PROCESS", "GUIDING");
        QCOMPARE(waitFor([](const Recorded &e) {
                     return e.is(EventKind::Update, kGuider, "AGENT_START_PROCESS") && e.state == OSTRAX_STATE_BUSY;
                 }, start).kind,
                 EventKind::Update);
        // Frames count from 1 in every run (the graph starts afresh at 1).
        Recorded eighth = waitFor([](const Recorded &e) {
            return e.is(EventKind::Update, kGuider, "AGENT_GUIDER_STATS") && e.number("FRAME") == 8;
        }, start);
        QCOMPARE(eighth.kind, EventKind::Update);
        std::vector<Recorded> frames;
        for (const Recorded &e : m_client.events()) {
            if (e.is(EventKind::Update, kGuider, "AGENT_GUIDER_STATS"))
                frames.push_back(e);
        }
        // Only the last eight stats updates are checked, those ending at frame 8 of this run.
        frames.erase(frames.begin(), frames.end() - 8);
        for (int i = 0; i < 8; ++i) {
            const Recorded &frame = frames[size_t(i)];
            QCOMPARE(frame.number("FRAME"), double(i + 1));
            for (const char *item : {"DRIFT_X", "DRIFT_Y", "DRIFT_RA", "DRIFT_DEC", "CORR_RA", "CORR_DEC"}) {
                double value = frame.number(item);
                QVERIFY2(std::isfinite(value) && std::fabs(value) < 20, item);
            }
            // Dithering every fourth frame, flagged while the star settles.
            QCOMPARE(frame.number("DITHERING") != 0, (i + 1) % 4 <= 2 && i + 1 >= 4);
        }
        start = m_client.mark();
        // Turning the switch off ends guiding, answered in state OK.
        setSwitch(kGuider, "AGENT_START_PROCESS", "GUIDING", false);
        QCOMPARE(waitFor([](const Recorded &e) {
                     return e.is(EventKind::Update, kGuider, "AGENT_START_PROCESS") && e.state == OSTRAX_STATE_OK;
                 }, start).kind,
                 EventKind::Update);
    }
}

void tst_Simulators::principalControlsInTheMainGroup_data()
{
    QTest::addColumn<QByteArray>("device");
    QTest::addColumn<QByteArray>("property");
    QTest::addColumn<QByteArray>("group");
    // A client opens a device on its "Main" group: it holds the connection while the
    // device is off, and the controls one works with once it is on.
    QTest::newRow("mount connection") << QByteArray(kMount) << QByteArray("CONNECTION") << QByteArray("Main");
    QTest::newRow("camera connection") << QByteArray(kCamera) << QByteArray("CONNECTION") << QByteArray("Main");
    QTest::newRow("guider connection") << QByteArray(kGuider) << QByteArray("CONNECTION") << QByteArray("Main");
    QTest::newRow("mount coordinates") << QByteArray(kMount) << QByteArray("MOUNT_EQUATORIAL_COORDINATES") << QByteArray("Main");
    QTest::newRow("mount abort") << QByteArray(kMount) << QByteArray("MOUNT_ABORT_MOTION") << QByteArray("Main");
    QTest::newRow("camera exposure") << QByteArray(kCamera) << QByteArray("CCD_EXPOSURE") << QByteArray("Main");
    QTest::newRow("camera image") << QByteArray(kCamera) << QByteArray("CCD_IMAGE") << QByteArray("Main");
    QTest::newRow("guider process") << QByteArray(kGuider) << QByteArray("AGENT_START_PROCESS") << QByteArray("Main");
    QTest::newRow("guider statistics") << QByteArray(kGuider) << QByteArray("AGENT_GUIDER_STATS") << QByteArray("Main");
    QTest::newRow("device info") << QByteArray(kMount) << QByteArray("INFO") << QByteArray("General");
    QTest::newRow("port") << QByteArray(kCamera) << QByteArray("DEVICE_PORT") << QByteArray("General");
}

void tst_Simulators::principalControlsInTheMainGroup()
{
    QFETCH(QByteArray, device);
    QFETCH(QByteArray, property);
    QFETCH(QByteArray, group);
    // Every device was loaded and connected by the functions before.
    Recorded defined;
    // since 0 searches the whole history, since every property was defined in an earlier slot.
    QVERIFY(m_client.waitFor([&](const Recorded &e) { return defines(e, device.constData(), property.constData()); },
                             1000, &defined, 0));
    QCOMPARE(QByteArray::fromStdString(defined.group), group);
}

void tst_Simulators::removingDriverDeletesDevice()
{
    const size_t start = m_client.mark();
    QCOMPARE(ostrax_remove_driver(m_entries["ostrax_mount_simulator"]), OSTRAX_OK);
    // A delete with an empty name removes the whole device, not one property.
    QCOMPARE(waitFor([](const Recorded &e) { return e.kind == EventKind::Delete && e.device == kMount && e.name.empty(); },
                     start)
                 .kind,
             EventKind::Delete);
    // Loaded again, it starts over: disconnected, without its chart properties.
    load("ostrax_mount_simulator", kMount);
    Recorded connection;
    // Searched from the mark, so only the reloaded driver's definition counts.
    QVERIFY(m_client.waitFor([](const Recorded &e) { return defines(e, kMount, "CONNECTION"); }, 1000, &connection, start));
    QVERIFY(connection.on("DISCONNECTED"));
    // Removes every entry, including the reloaded mount that load stored under the same key.
    for (const auto &entry : m_entries)
        QCOMPARE(ostrax_remove_driver(entry.second), OSTRAX_OK);
}

QTEST_APPLESS_MAIN(tst_Simulators)
#include "tst_Simulators.moc"
