// tst_Stretch.cpp: the processor stretch, which the OpenCL kernel must match: the map,
// saturation colour, colour layouts, debayering at edges and corners, and the picture's
// life with its image. This process has no OpenCL platform (see CMakeLists).
#include "Defaults.h"
#include "Image.h"
#include "ImageTestSupport.h"
#include "SettingsStore.h"
#include "Stretch.h"

#include <QtTest>

#include <random>

using testsupport::makeRaw;
using testsupport::makeTestRep;

namespace {

// The debayering rule written out plainly: neighbours inside the image, integer means.
QByteArray referenceDebayer(const std::vector<uint> &samples, int width, int height, int code, qint64 black,
                            qint64 white)
{
    // Tests the processor path of the stretch, which turns samples into an RGB888 picture. It
    // covers the per-sample map from the black and white points to 0..255, red for full-scale gray
    // samples, the colour layouts and debayering of one-sample mosaics. referenceDebayer spells
    // out the debayering rule with a bounds check at every neighbour. debayersLikeThePlainRule
    // compares stretchPixels against it byte for byte at one thread and at eight. The Image cases
    // set the points, call stretchedImage and read pixels back through the pixel and rgbBytes
    // helpers, and init clears the highlight setting before each case.
    QByteArray out(3 * width * height, '\0');
    const auto at = [&](int x, int y) { return samples[size_t(y * width + x)]; };
    const auto mean = [&](std::initializer_list<std::pair<int, int>> offsets, int x, int y) {
        uint sum = 0;
        int count = 0;
        for (auto [dx, dy] : offsets) {
            const int nx = x + dx, ny = y + dy;
            if (nx < 0 || ny < 0 || nx >= width || ny >= height)
                continue;
            sum += at(nx, ny);
            ++count;
        }
        // Neighbours outside the image are skipped, so each mean divides by the count actually
        // found: at a corner the orthogonal mean has 2 terms and shifts right by 1, and a 1 × 1
        // image finds none and gives 0.
        return count == 0 ? 0u : count == 3 ? sum / 3 : sum >> (count == 4 ? 2 : count == 2 ? 1 : 0);
    };
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const uint c = at(x, y);
            const uint orthogonal = mean({{-1, 0}, {1, 0}, {0, -1}, {0, 1}}, x, y);
            const uint diagonal = mean({{-1, -1}, {1, -1}, {-1, 1}, {1, 1}}, x, y);
            const uint across = mean({{-1, 0}, {1, 0}}, x, y);
            const uint along = mean({{0, -1}, {0, 1}}, x, y);
            uint rgb[3] = {c, c, c};
            // XOR with the site's parity turns the code into this site's colour: code 0 makes (0,
            // 0) a red site and 17 a blue site, while 16 and 1 make it a green site whose left and
            // right neighbours are red or blue.
            switch (code ^ ((x & 1) * 16 + (y & 1))) {
            // At a red site, green comes from the four orthogonal neighbours and blue from the
            // diagonals; case 17 swaps red and blue.
            case 0: rgb[1] = orthogonal; rgb[2] = diagonal; break;
            case 17: rgb[0] = diagonal; rgb[1] = orthogonal; break;
            // Green sites take their row's colour from left and right and the other colour from
            // above and below.
            case 16: rgb[0] = across; rgb[2] = along; break;
            case 1: rgb[0] = along; rgb[2] = across; break;
            }
            for (int k = 0; k < 3; ++k)
                out[3 * (y * width + x) + k] = char(images::mapSample(rgb[k], black, white));
        }
    }
    return out;
}

QByteArray rgbBytes(const QImage &picture)
{
    QByteArray out;
    for (int y = 0; y < picture.height(); ++y)
        out.append(reinterpret_cast<const char *>(picture.constScanLine(y)), 3 * picture.width());
    return out;
}

QList<int> pixel(const QImage &picture, int x, int y)
{
    // Returns red, green and blue as a list so that QCOMPARE prints all three on failure.
    const QRgb p = picture.pixel(x, y);
    return {qRed(p), qGreen(p), qBlue(p)};
}

} // namespace

class tst_Stretch : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void mapsLinearlyBetweenThePoints_data();
    void mapsLinearlyBetweenThePoints();
    void mapAgreesWithIntegerArithmetic();
    void showsSaturatedGrayInRed_data();
    void showsSaturatedGrayInRed();
    void debayersSmallMosaics();
    void debayersLikeThePlainRule_data();
    void debayersLikeThePlainRule();
    void mapsColourSamples_data();
    void mapsColourSamples();
    void reusesOneOutputBuffer();
    void pictureOutlivesItsImage();
    void givesNoPictureWithoutPixels();
};

void tst_Stretch::initTestCase()
{
    images::registerImageRepresentations();
    testsupport::registerTestRep();
    // The OpenCL ICD loader reads its vendor list from OCL_ICD_VENDORS; a missing path leaves no
    // platform, so stretchedImage must take the processor path.
    QVERIFY2(qEnvironmentVariable("OCL_ICD_VENDORS") == QLatin1String("/nonexistent"),
             "the processor path is tested without any OpenCL platform");
}

void tst_Stretch::init()
{
    // Removing the setting before every case makes the rows that set it start from the absent
    // state.
    userDefaults().remove(QStringLiteral("highlightOverexposure"));
}

void tst_Stretch::mapsLinearlyBetweenThePoints_data()
{
    QTest::addColumn<qint64>("black");
    QTest::addColumn<qint64>("white");
    QTest::addColumn<qint64>("sample");
    QTest::addColumn<int>("mapped");
    // With 100 and 356 the span is 256, so each sample step is one output level: 228 maps to 128
    // and 355 maps to 255.
    QTest::newRow("black point") << qint64(100) << qint64(356) << qint64(100) << 0;
    QTest::newRow("just below white") << qint64(100) << qint64(356) << qint64(355) << 255;
    QTest::newRow("beyond white") << qint64(100) << qint64(356) << qint64(400) << 255;
    QTest::newRow("below black") << qint64(100) << qint64(356) << qint64(99) << 0;
    QTest::newRow("halfway") << qint64(100) << qint64(356) << qint64(228) << 128;
    QTest::newRow("white at black: all black") << qint64(500) << qint64(500) << qint64(600) << 0;
    QTest::newRow("white below black: all black") << qint64(500) << qint64(100) << qint64(300) << 0;
    // −1 − (−256) = 255 over a span of 256 maps to 255.
    QTest::newRow("negative black point") << qint64(-256) << qint64(0) << qint64(-1) << 255;
    // (40000 − 39424) × 256 / 1024 = 144, using the automatic points from the 16-bit histogram
    // row.
    QTest::newRow("16-bit automatic points") << qint64(39424) << qint64(40448) << qint64(40000) << 144;
    // The span is nearly 2^64, more than qint64 arithmetic can hold; 65535 lies halfway and maps
    // to 128.
    QTest::newRow("extreme points") << qint64(std::numeric_limits<qint64>::min()) << qint64(std::numeric_limits<qint64>::max())
                                    << qint64(65535) << 128;
}

void tst_Stretch::mapsLinearlyBetweenThePoints()
{
    QFETCH(qint64, black);
    QFETCH(qint64, white);
    QFETCH(qint64, sample);
    QTEST(int(images::mapSample(sample, black, white)), "mapped");
}

void tst_Stretch::mapAgreesWithIntegerArithmetic()
{
    // The double form of the map equals an exact integer form over every 16-bit sample
    // for a spread of point pairs: no sample lands on the wrong side of a rounding edge.
    std::mt19937 random(7);
    std::uniform_int_distribution<int> point(0, 65535);
    for (int pair = 0; pair < 300; ++pair) {
        qint64 b = point(random), w = point(random);
        // Every third pair puts white only 1 to 7 above black, where the output level changes at
        // almost every sample.
        if (pair % 3 == 0)
            w = b + 1 + pair % 7;
        for (qint64 v = 0; v <= 65535; ++v) {
            // (v − b) × 256 stays below 2^24 here, so this integer form is exact; pairs with w ≤ b
            // expect 0 throughout.
            const int exact = v < b || w <= b ? 0 : int(std::min<qint64>(255, (v - b) * 256 / (w - b)));
            if (images::mapSample(v, b, w) != exact)
                QFAIL(qPrintable(QStringLiteral("b %1 w %2 v %3").arg(b).arg(w).arg(v)));
        }
    }
}

void tst_Stretch::showsSaturatedGrayInRed_data()
{
    QTest::addColumn<QByteArray>("blob");
    QTest::addColumn<QVariant>("highlight"); // invalid: setting absent
    QTest::addColumn<QList<int>>("saturated");

    // 0xff and 65535 are full scale for their depths, while 0x80 and 32768 are half.
    const QByteArray gray8 = makeRaw("RAW1", 2, 1, QByteArray("\xff\x80", 2));
    const QByteArray gray16 = makeRaw("RAW2", 2, 1, testsupport::bytesOf(std::vector<quint16>{65535, 32768}));
    QTest::newRow("8-bit, setting absent") << gray8 << QVariant() << QList<int>{255, 0, 0};
    QTest::newRow("8-bit, setting true") << gray8 << QVariant(true) << QList<int>{255, 0, 0};
    QTest::newRow("8-bit, setting false") << gray8 << QVariant(false) << QList<int>{255, 255, 255};
    QTest::newRow("16-bit, setting absent") << gray16 << QVariant() << QList<int>{255, 0, 0};
    QTest::newRow("16-bit, setting false") << gray16 << QVariant(false) << QList<int>{255, 255, 255};
}

void tst_Stretch::showsSaturatedGrayInRed()
{
    QFETCH(QByteArray, blob);
    QFETCH(QVariant, highlight);
    QFETCH(QList<int>, saturated);
    // A row with an invalid QVariant leaves the setting absent, because init removed it.
    if (highlight.isValid())
        userDefaults().setValue(QStringLiteral("highlightOverexposure"), highlight);
    Image image(blob, QString());
    image.setBlackPoint(0);
    // A white point one past full scale maps the half-scale sample to 128 × 256 / 256 = 128 for 8
    // bits and 32768 × 256 / 65536 = 128 for 16 bits.
    image.setWhitePoint(blob.startsWith("RAW1") ? 256 : 65536);
    const QImage picture = image.stretchedImage();
    QCOMPARE(picture.format(), QImage::Format_RGB888);
    // The full-scale sample shows red unless the setting is explicitly false; it then maps to
    // white like any other sample at the top.
    QCOMPARE(pixel(picture, 0, 0), saturated);
    QCOMPARE(pixel(picture, 1, 0), (QList<int>{128, 128, 128}));
    // With the white point at or below the black point everything else turns black,
    // while saturated pixels keep their colour.
    image.setWhitePoint(0);
    const QImage black = image.stretchedImage();
    QCOMPARE(pixel(black, 0, 0), saturated);
    QCOMPARE(pixel(black, 1, 0), (QList<int>{0, 0, 0}));
}

void tst_Stretch::debayersSmallMosaics()
{
    // RGGB: 200 at the red site, 100 at both greens, 50 at the blue site.
    Image rggb(testsupport::makeXisf(testsupport::xisfHeader("geometry=\"2:2:1\" sampleFormat=\"UInt8\" "
                                                             "location=\"attachment:4096:4\"",
                                                             "<ColorFilterArray pattern=\"RGGB\"/>"),
                                     QByteArray("\xc8\x64\x64\x32", 4)),
               QStringLiteral(".xisf"));
    // RGGB reports code 0, the code whose top-left site is red in referenceDebayer.
    QCOMPARE(rggb.debayer(), 0);
    rggb.setBlackPoint(0);
    // Black 0 and white 256 make the 8-bit map the identity, so each channel shows the sample
    // itself.
    rggb.setWhitePoint(256);
    QImage picture = rggb.stretchedImage();
    // In a 2 × 2 mosaic each site has exactly one neighbour of each other colour, so all four
    // pixels come out as 200, 100, 50.
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 2; ++x)
            QCOMPARE(pixel(picture, x, y), (QList<int>{200, 100, 50}));

    // BGGR, 50 at the top left and 200 at the bottom right: the red site takes green from
    // its left and upper neighbours and blue from its one diagonal neighbour.
    Image bggr(testsupport::makeXisf(testsupport::xisfHeader("geometry=\"2:2:1\" sampleFormat=\"UInt8\" "
                                                             "location=\"attachment:4096:4\"",
                                                             "<ColorFilterArray pattern=\"BGGR\"/>"),
                                     QByteArray("\x32\x64\x64\xc8", 4)),
               QStringLiteral(".xisf"));
    bggr.setBlackPoint(0);
    bggr.setWhitePoint(256);
    picture = bggr.stretchedImage();
    QCOMPARE(pixel(picture, 1, 1), (QList<int>{200, 100, 50}));
    QCOMPARE(pixel(picture, 0, 0), (QList<int>{200, 100, 50}));
    // A saturated site of a mosaic gets no saturation colour.
    Image bright(testsupport::makeXisf(testsupport::xisfHeader("geometry=\"2:2:1\" sampleFormat=\"UInt8\" "
                                                               "location=\"attachment:4096:4\"",
                                                               "<ColorFilterArray pattern=\"RGGB\"/>"),
                                       QByteArray("\xff\xff\xff\xff", 4)),
                 QStringLiteral(".xisf"));
    // No black point is set, so the default of 0 applies and 255 maps to 255 in every channel.
    bright.setWhitePoint(256);
    QCOMPARE(pixel(bright.stretchedImage(), 0, 0), (QList<int>{255, 255, 255}));
}

void tst_Stretch::debayersLikeThePlainRule_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::addColumn<int>("code");
    QTest::addColumn<bool>("wide");
    // The sizes run from 1 × 1 and single rows or columns, where sites lack neighbours on some
    // sides, up to 700 × 800, and each size is tried with all four codes at both depths.
    for (auto [w, h] : {std::pair{1, 1}, {1, 5}, {6, 1}, {2, 2}, {3, 3}, {7, 5}, {64, 33}, {700, 800}})
        for (int code : {0, 1, 16, 17})
            for (bool wide : {false, true})
                QTest::addRow("%dx%d code %d %s", w, h, code, wide ? "16-bit" : "8-bit") << w << h << code << wide;
}

void tst_Stretch::debayersLikeThePlainRule()
{
    QFETCH(int, width);
    QFETCH(int, height);
    QFETCH(int, code);
    QFETCH(bool, wide);
    // Seeding from size and code makes each row reproducible; the 8-bit and 16-bit rows of one
    // size share a seed but draw from different ranges.
    std::mt19937 random(uint(width * 131 + height * 7 + code));
    std::uniform_int_distribution<uint> value(0, wide ? 65535 : 255);
    std::vector<uint> samples(size_t(width * height));
    QByteArray pixels;
    for (uint &s : samples) {
        s = value(random);
        if (wide) {
            const quint16 v = quint16(s);
            // 16-bit samples are appended in host byte order, copied straight from the quint16.
            pixels.append(reinterpret_cast<const char *>(&v), 2);
        } else {
            pixels.append(char(s));
        }
    }
    const qint64 black = wide ? 3000 : 12, white = wide ? 60000 : 240;
    images::StretchInput input;
    input.pixels = reinterpret_cast<const uchar *>(pixels.constData());
    input.width = width;
    input.height = height;
    input.bitsPerPixel = wide ? 16 : 8;
    input.blackPoint = black;
    input.whitePoint = white;
    input.debayer = code;
    const QByteArray expected = referenceDebayer(samples, width, height, code, black, white);
    for (int threads : {1, 8}) {
        // The buffer is prefilled with 0x55 so that any byte stretchPixels leaves unwritten shows
        // up as a difference.
        QByteArray out(3 * width * height, '\x55');
        images::stretchPixels(input, reinterpret_cast<uchar *>(out.data()), threads);
        QCOMPARE(out, expected);
    }
}

void tst_Stretch::mapsColourSamples_data()
{
    QTest::addColumn<QByteArray>("blob");
    QTest::addColumn<QList<int>>("expected"); // pixel 0 and pixel 1, with b = 10, w = 138

    // With b = 10 and w = 138 the span is 128, so each sample step is two levels: 10 → 0, 74 →
    // 128, 138 → 256 capped at 255, 42 → 64, and 0, below black, → 0.
    QTest::newRow("24-bit") << makeRaw("RAW3", 2, 1, QByteArray("\x0a\x4a\x8a\x00\xff\x2a", 6))
                            << QList<int>{0, 128, 255, 0, 255, 64};
    QTest::newRow("32-bit, alpha last") << makeTestRep(32, false, 2, 1, QByteArray("\x0a\x4a\x8a\x11\x00\xff\x2a\x22", 8))
                                        << QList<int>{0, 128, 255, 0, 255, 64};
    // The colour samples start after the alpha sample.
    QTest::newRow("32-bit, alpha first") << makeTestRep(32, true, 2, 1, QByteArray("\x11\x0a\x4a\x8a\x22\x00\xff\x2a", 8))
                                         << QList<int>{0, 128, 255, 0, 255, 64};
    // The 16-bit rows use the same numbers as the 8-bit rows, since the map works on sample values
    // whatever the depth.
    QTest::newRow("48-bit") << makeTestRep(48, false, 2, 1,
                                           testsupport::bytesOf(std::vector<quint16>{10, 74, 138, 0, 65535, 42}))
                            << QList<int>{0, 128, 255, 0, 255, 64};
    // Alpha samples 1 and 2 are skipped in both orders, just as 0x11 and 0x22 are in the 32-bit
    // rows.
    QTest::newRow("64-bit, alpha first")
        << makeTestRep(64, true, 2, 1, testsupport::bytesOf(std::vector<quint16>{1, 10, 74, 138, 2, 0, 65535, 42}))
        << QList<int>{0, 128, 255, 0, 255, 64};
    QTest::newRow("64-bit, alpha last")
        << makeTestRep(64, false, 2, 1, testsupport::bytesOf(std::vector<quint16>{10, 74, 138, 1, 0, 65535, 42, 2}))
        << QList<int>{0, 128, 255, 0, 255, 64};
}

void tst_Stretch::mapsColourSamples()
{
    QFETCH(QByteArray, blob);
    QFETCH(QList<int>, expected);
    Image image(blob, QString());
    image.setBlackPoint(10);
    image.setWhitePoint(138);
    const QImage picture = image.stretchedImage();
    QCOMPARE(pixel(picture, 0, 0) + pixel(picture, 1, 0), expected);
}

void tst_Stretch::reusesOneOutputBuffer()
{
    Image image(makeRaw("RAW1", 4, 2, QByteArray("\x00\x20\x40\x60\x80\xa0\xc0\xe0", 8)), QString());
    image.setBlackPoint(0);
    image.setWhitePoint(256);
    const QImage first = image.stretchedImage();
    QVERIFY(!first.isNull());
    // The second call returns the cached picture without stretching again.
    QCOMPARE(image.stretchedImage().constBits(), first.constBits()); // cached
    const QByteArray before = rgbBytes(first);
    image.setBlackPoint(0x60);
    // Moving the black point drops the cached picture.
    QVERIFY(image.cached().isNull());
    const QImage second = image.stretchedImage();
    // The new stretch is written into the same buffer as the first.
    QCOMPARE(second.constBits(), first.constBits());
    // The earlier picture shows the new stretch: its pixels are the same bytes.
    QVERIFY(rgbBytes(first) != before);
    QCOMPARE(rgbBytes(first), rgbBytes(second));
    // 0x40 lies below the new black point of 0x60, so it maps to 0.
    QCOMPARE(pixel(second, 2, 0), (QList<int>{0, 0, 0}));
}

void tst_Stretch::pictureOutlivesItsImage()
{
    QImage picture;
    {
        Image image(makeRaw("RAW1", 2, 1, QByteArray("\x10\x90", 2)), QString());
        // Only the white point is set; with the default black of 0 and white at 256, 0x90 maps to
        // itself.
        image.setWhitePoint(256);
        picture = image.stretchedImage();
    }
    // The picture still owns the output bytes (a bug in the caller, but not a crash).
    QCOMPARE(pixel(picture, 1, 0), (QList<int>{0x90, 0x90, 0x90}));
}

void tst_Stretch::givesNoPictureWithoutPixels()
{
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^image: no decoder reads"));
    Image nothing(QByteArray("not an image"), QString());
    QVERIFY(nothing.stretchedImage().isNull());
    // A 1-bit bitmap: a black picture of its size.
    Image bilevel(testsupport::readFixture("other/checker_bilevel.png"), QStringLiteral(".png"));
    QCOMPARE(bilevel.bitsPerPixel(), 1);
    const QImage picture = bilevel.stretchedImage();
    QCOMPARE(picture.size(), QSize(10, 10));
    // 10 × 10 pixels × 3 bytes gives 300 zero bytes, an all-black RGB picture.
    QCOMPARE(rgbBytes(picture), QByteArray(300, '\0'));
}

QTEST_MAIN(tst_Stretch)
#include "tst_Stretch.moc"
