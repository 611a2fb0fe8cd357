// tst_ImageHistogram.cpp: the histogram pass: sampling, statistics, automatic display
// points and the picture. The sampling step is read once per process, so the cases with
// a stored step run in processes of their own (see CMakeLists).
#include "Defaults.h"
#include "Image.h"
#include "ImageTestSupport.h"
#include "SettingsStore.h"

#include <QGuiApplication>
#include <QtTest>

using testsupport::makeRaw;
using testsupport::makeTestRep;

namespace {

// Checks the histogram pass that an Image runs when it is built, using small RAW, XISF and
// test-representation blobs plus two fixtures. The helpers build pixel buffers in which only the
// cells sampled at the default step carry values. The Statistics struct bundles every number the
// pass reports, so one data row can state all of them. computesStatistics compares those numbers
// as one string, findsNothingToCount covers inputs that give no histogram and checks the fallback
// values, and drawsThePicture checks the drawn outline against the log-height formula. The two
// settings cases write histogramSample before any Image is built, because the step is read once
// per process.
QByteArray filled(qint64 samples, uchar value) { return QByteArray(samples, char(value)); }

// The count is in samples, not pixels: the 48-bit row passes 192, three samples for each pixel of
// its 8 × 8 image.
QByteArray filled16(qint64 samples, quint16 value)
{
    return testsupport::bytesOf(std::vector<quint16>(size_t(samples), value));
}

// An 8 × 8 gray image whose first 2 × 2 cell holds the four values (the only cell
// sampled with step 4); everything else is 0.
QByteArray firstCell(uchar p0, uchar p1, uchar p2, uchar p3)
{
    // Index 8 starts the second row because the image is 8 wide, so indices 0, 1, 8 and 9 form the
    // top-left 2 × 2 block.
    QByteArray pixels(64, '\0');
    pixels[0] = char(p0);
    pixels[1] = char(p1);
    pixels[8] = char(p2);
    pixels[9] = char(p3);
    return makeRaw("RAW1", 8, 8, pixels);
}

// An 8 × 8 image with a Bayer pattern: XISF carries it without any FITS header.
QByteArray firstCellBayer(uchar p0, uchar p1, uchar p2, uchar p3)
{
    QByteArray pixels(64, '\0');
    pixels[0] = char(p0);
    pixels[1] = char(p1);
    pixels[8] = char(p2);
    pixels[9] = char(p3);
    // The attachment location places the pixel block at byte 4096 with a length of 64, one byte
    // per pixel for the 8 × 8 UInt8 geometry.
    return testsupport::makeXisf(
        testsupport::xisfHeader("geometry=\"8:8:1\" sampleFormat=\"UInt8\" location=\"attachment:4096:64\"",
                                "<ColorFilterArray pattern=\"RGGB\" width=\"2\" height=\"2\"/>"),
        pixels);
}

// The fields follow the order in which computesStatistics reads them from Image, so each braced
// row lists min, max, average, the three quartiles, the automatic black and white points, and then
// the white point.
struct Statistics
{
    qint64 min, max, average, q1, median, q3, autoBlack, autoWhite, white;
};

} // namespace

// Registers Statistics with Qt's meta-type system so that QTest can hold it in a data column.
Q_DECLARE_METATYPE(Statistics)

class tst_ImageHistogram : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void computesStatistics_data();
    void computesStatistics();
    void findsNothingToCount_data();
    void findsNothingToCount();
    void drawsThePicture();
    void samplingStepFromSettings();
    void samplingStepBelowOneCountsAsOne();
};

void tst_ImageHistogram::initTestCase()
{
    images::registerImageRepresentations();
    testsupport::registerTestRep();
}

void tst_ImageHistogram::computesStatistics_data()
{
    QTest::addColumn<QByteArray>("blob");
    QTest::addColumn<Statistics>("expected");
    QTest::addColumn<bool>("colour");

    // One 2 × 2 cell of value 100 is sampled; the automatic points land at 98 and 102, and the
    // 8-bit white point is 255.
    QTest::newRow("8 x 8 gray, all 100: one cell, K = 4")
        << makeRaw("RAW1", 8, 8, filled(64, 100)) << Statistics{100, 100, 100, 100, 100, 100, 98, 102, 255}
        << false;
    // 40000 / 256 = 156.25 falls in bin 156, so the quartiles come back as 156 × 256 = 39936 while
    // min, max and average keep the exact 40000; the automatic points sit at bins 154 and 158.
    QTest::newRow("16 x 16 gray16, all 40000: bin 156")
        << makeRaw("RAW2", 16, 16, filled16(256, 40000))
        << Statistics{40000, 40000, 40000, 156 * 256, 156 * 256, 156 * 256, 39424, 40448, 65535} << false;
    // Near the bottom of the scale the automatic black point stays at 0 and the white point moves
    // out to 5; the next row mirrors this at the top, with 250 to 255.
    QTest::newRow("points 0 and 1 end as 0 and 5") << firstCell(0, 0, 1, 1)
                                                   << Statistics{0, 1, 0, 0, 0, 1, 0, 5, 255} << false;
    QTest::newRow("points 254 and 255 end as 250 and 255")
        << firstCell(254, 254, 255, 255) << Statistics{254, 255, 254, 254, 254, 255, 250, 255, 255} << false;
    // Three zeros and one 200 give an average of 200 / 4 = 50, while all three quartiles fall on
    // 0.
    QTest::newRow("without Bayer: every sample counts once") << firstCell(0, 0, 0, 200)
                                                             << Statistics{0, 200, 50, 0, 0, 0, 0, 200, 255} << false;
    // The cell's mean stands for its four sites, so the quartiles land on it.
    QTest::newRow("with Bayer: the cell mean counts four times")
        << firstCellBayer(0, 0, 0, 200) << Statistics{50, 50, 50, 50, 50, 50, 48, 52, 255} << false;
    // Every pixel is 10, 20, 30, so each sampled pixel counts as (10 + 20 + 30) / 3 = 20.
    QTest::newRow("RGB: every 16th pixel, (a + b + c) / 3")
        << makeRaw("RAW3", 8, 8, QByteArray("\x0a\x14\x1e", 3).repeated(64))
        << Statistics{20, 20, 20, 20, 20, 20, 18, 22, 255} << true;
    // 30000 / 256 ≈ 117.2 gives bin 117, so the automatic points are bins 115 and 119.
    QTest::newRow("48-bit RGB") << makeTestRep(48, false, 8, 8, filled16(192, 30000))
                                << Statistics{30000, 30000, 30000, 117 * 256, 117 * 256, 117 * 256, 115 * 256,
                                              119 * 256, 65535}
                                << true;
    QTest::newRow("32-bit, alpha last: the colour samples")
        << makeTestRep(32, false, 8, 8, QByteArray("\x0a\x14\x1e\xff", 4).repeated(64))
        << Statistics{20, 20, 20, 20, 20, 20, 18, 22, 255} << true;
    // The first three samples are averaged even when alpha comes first.
    QTest::newRow("32-bit, alpha first: the first three samples")
        << makeTestRep(32, true, 8, 8, QByteArray("\xff\x0a\x14\x1e", 4).repeated(64))
        << Statistics{95, 95, 95, 95, 95, 95, 93, 97, 255} << true;
    // Four samples per pixel make 256 in all; 512 is bin 2, so the automatic black point stops at
    // 0 and the white point is 4 × 256.
    QTest::newRow("64-bit") << makeTestRep(64, false, 8, 8, filled16(256, 512))
                            << Statistics{512, 512, 512, 512, 512, 512, 0, 4 * 256, 65535} << true;
    // Every value from 0 to 9 falls in bin 0, so the quartiles read 0 while min, max and average
    // keep their exact values.
    QTest::newRow("real 16-bit frame of the INDI CCD simulator")
        << testsupport::readFixture("fits/ccd-simulator.fits") << Statistics{0, 9, 4, 0, 0, 0, 0, 4 * 256, 65535}
        << false;
}

void tst_ImageHistogram::computesStatistics()
{
    QFETCH(QByteArray, blob);
    QFETCH(Statistics, expected);
    QFETCH(bool, colour);
    // Building the Image runs the histogram pass, which is why cachedHistogram is already
    // non-null.
    Image image(blob, QString());
    QVERIFY(!image.cachedHistogram().isNull());
    const Statistics actual{image.min(),    image.max(),          image.average(),        image.q1(),
                            image.median(), image.q3(),           image.autoBlackPoint(), image.autoWhitePoint(),
                            image.whitePoint()};
    // Comparing one formatted string instead of nine fields makes a failure print every value side
    // by side.
    const auto text = [](const Statistics &s) {
        return QStringLiteral("min %1 max %2 average %3 q1 %4 median %5 q3 %6 auto %7..%8 white %9")
            .arg(s.min).arg(s.max).arg(s.average).arg(s.q1).arg(s.median).arg(s.q3).arg(s.autoBlack)
            .arg(s.autoWhite).arg(s.white);
    };
    QCOMPARE(text(actual), text(expected));
    QCOMPARE(image.isColour(), colour);
    // The automatic points are only reported; the black point the stretch uses stays 0.
    QCOMPARE(image.blackPoint(), 0);
}

void tst_ImageHistogram::findsNothingToCount_data()
{
    QTest::addColumn<QByteArray>("blob");
    // Rows where no sample was counted expect a min of 65535 above a max of 0.
    QTest::addColumn<qint64>("min");
    QTest::addColumn<qint64>("max");
    QTest::addColumn<bool>("picture");

    QTest::newRow("all black") << makeRaw("RAW1", 8, 8, filled(64, 0)) << qint64(0) << qint64(0) << true;
    // The 3 × 3 image still reports min and max 7, yet with K at 0 no histogram is built.
    QTest::newRow("3 x 3: K is 0") << makeRaw("RAW1", 3, 3, filled(9, 7)) << qint64(7) << qint64(7) << true;
    QTest::newRow("one row") << makeRaw("RAW1", 64, 1, filled(64, 7)) << qint64(65535) << qint64(0) << true;
    QTest::newRow("1-bit bitmap") << testsupport::readFixture("other/checker_bilevel.png") << qint64(65535)
                                  << qint64(0) << true;
    // 4 × 4 pixels at 12 bits each take 16 × 12 / 8 = 24 bytes.
    QTest::newRow("12 bits per pixel") << makeTestRep(12, false, 4, 4, filled(24, 0x77)) << qint64(65535)
                                       << qint64(0) << true;
    QTest::newRow("undecodable") << QByteArray("nothing") << qint64(65535) << qint64(0) << false;
}

void tst_ImageHistogram::findsNothingToCount()
{
    QFETCH(QByteArray, blob);
    QFETCH(bool, picture);
    // The warning is expected before the constructor because the decoder emits it while the Image
    // is being built.
    if (!picture)
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^image: no decoder reads"));
    Image image(blob, QString());
    QVERIFY(image.histogram().isNull());
    QVERIFY(image.cachedHistogram().isNull());
    QTEST(image.min(), "min");
    QTEST(image.max(), "max");
    QCOMPARE(image.autoBlackPoint(), 0);
    // Without a histogram the points fall back to the 16-bit range even for 8-bit data, whereas an
    // 8-bit image with a histogram reports a white point of 255.
    QCOMPARE(image.autoWhitePoint(), 65535);
    QCOMPARE(image.whitePoint(), 65535);
    QCOMPARE(image.average(), 0);
    // Depths the stretch does not handle still give a picture of their size, all black.
    const QImage stretched = image.stretchedImage();
    QCOMPARE(stretched.isNull(), !picture);
    // RAW1 is 8-bit, which the stretch handles, so those pictures are not black and only the null
    // check applies to them.
    if (picture && blob.startsWith("RAW1") == false) {
        QCOMPARE(qint64(stretched.width()), image.width());
        for (int y = 0; y < stretched.height(); ++y)
            for (int x = 0; x < stretched.width(); ++x)
                QCOMPARE(stretched.pixel(x, y), qRgb(0, 0, 0));
    }
}

void tst_ImageHistogram::drawsThePicture()
{
    // The colour is set before the first histogram() call so that the picture is drawn in it.
    Image::setHistogramColor(QColor(10, 200, 30));
    Image image(firstCell(0, 0, 0, 200), QString()); // bins 0: 3 samples, 200: 1
    const QImage picture = image.histogram();
    QCOMPARE(picture.size(), QSize(256, 128));
    QCOMPARE(image.histogram().cacheKey(), picture.cacheKey()); // computed once
    // Heights: ln(count + 1) / f + 1 with f = (ln 4 + 1) / 127, y growing upward.
    const double f = (std::log(4.0) + 1.0) / 127.0;
    // Bin 0 holds 3 samples: ln 4 / f + 1 ≈ 73.8 + 1 truncates to 74. Bin 200 holds 1 sample: ln 2
    // / f + 1 ≈ 36.9 + 1 truncates to 37.
    const int tall = int(std::log(4.0) / f + 1.0);  // bin 0
    const int short_ = int(std::log(2.0) / f + 1.0); // bin 200
    // QImage rows grow downward, so a height h lies on row 127 − h; any nonzero alpha counts as
    // covered.
    const auto filledAt = [&picture](int x, int height) { return qAlpha(picture.pixel(x, 127 - height)) > 0; };
    // Each bin is a point of the outline, so a lone bin is a thin spike.
    QVERIFY(filledAt(0, tall - 2));
    QVERIFY(!filledAt(0, tall + 2));
    QVERIFY(filledAt(199, short_ - 2));
    QVERIFY(!filledAt(200, short_ + 2));
    // An empty bin gives ln(0 + 1) / f + 1 = 1, so three pixels up there is nothing.
    QVERIFY(!filledAt(100, 3)); // empty bins rise one point above the baseline
    // The bottom row lies below the one-point baseline, so it carries the colour set above.
    const QRgb inside = picture.pixel(10, 127);
    QCOMPARE(qRed(inside), 10);
    QCOMPARE(qGreen(inside), 200);
    QCOMPARE(qBlue(inside), 30);
}

void tst_ImageHistogram::samplingStepFromSettings()
{
    // Run in a process of its own: the step is read at the process's first pass.
    userDefaults().setValue(QStringLiteral("histogramSample"), 1);
    // Step 1 samples every cell: 16 samples in a 4 × 4 image, K = 16.
    QByteArray pixels(16, '\0');
    for (int i = 0; i < 16; ++i)
        pixels[i] = char(10 * (i + 1));
    Image image(makeRaw("RAW1", 4, 4, pixels), QString());
    // The values 10 to 160 in steps of 10 average (10 + 160) / 2 = 85, and with step 1 every pixel
    // is counted.
    QCOMPARE(image.average(), 85);
    QCOMPARE(image.min(), 10);
    QCOMPARE(image.max(), 160);
    // The setting changes after the first pass in this process, so the second image still uses
    // step 1 and gives the same average.
    userDefaults().setValue(QStringLiteral("histogramSample"), 2);
    Image again(makeRaw("RAW1", 4, 4, pixels), QString());
    QCOMPARE(again.average(), 85); // still step 1 until the next launch
}

void tst_ImageHistogram::samplingStepBelowOneCountsAsOne()
{
    userDefaults().setValue(QStringLiteral("histogramSample"), -3);
    Image image(makeRaw("RAW1", 2, 2, QByteArray("\x10\x20\x30\x40", 4)), QString());
    // −3 is taken as 1, so all four pixels count: (16 + 32 + 48 + 64) / 4 = 40, and a histogram
    // exists.
    QCOMPARE(image.average(), 40);
    QVERIFY(!image.cachedHistogram().isNull());
}

QTEST_MAIN(tst_ImageHistogram)
#include "tst_ImageHistogram.moc"
