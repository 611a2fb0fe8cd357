// tst_Image.cpp: the Image model: gzip, decoding by format, FITS and XISF metadata,
// Bayer detection, FITS extensions, camera raw, and bad input of every kind.
#include "Defaults.h"
#include "GzipData.h"
#include "Image.h"
#include "ImageDecoders.h"
#include "ImageTestSupport.h"
#include "RawImageRep.h"
#include "SettingsStore.h"

#include <QtTest>

#include <thread>

using testsupport::makeFits;
using testsupport::readFixture;
using testsupport::writeImage;

namespace {

// Tests Image decoding across FITS, XISF, camera raw, JPEG, PNG and gzip-wrapped data. It covers
// inflation, Bayer code detection from headers, debayering, extension HDUs, EXIF properties, how
// problems are reported, and the memory limit for one image. The helpers write FITS frames through
// CFITSIO, where ffprec appends a header card exactly as given. They also build XISF files and
// mosaics of one known colour scene, and read peak resident memory from /proc. init clears the
// autodebayer and imageMemoryLimit settings before each case, so a value one row sets does not
// leak into the next. The Bayer codes checked throughout are 0 for RGGB, 1 for GBRG, 16 for GRBG,
// 17 for BGGR and 255 for none.
QByteArray gzip(const QByteArray &data) { return testsupport::gzipMember(data, 6); }

using testsupport::gzipBomb;

// A FITS header block with the cards given and END.
QByteArray fitsHeader(const QList<QByteArray> &cards)
{
    // A FITS header block is 2880 bytes padded with spaces. Each card goes into its own 80-byte
    // slot, and replace() with the card's own length overwrites in place, so the block keeps its
    // size.
    QByteArray header(2880, ' ');
    qsizetype at = 0;
    for (const QByteArray &card : cards + QList<QByteArray>{"END"}) {
        header.replace(at, card.size(), card);
        at += 80;
    }
    return header;
}

// The process's peak resident memory, after which peakResident() starts again from now.
qint64 peakResident()
{
    // This works only where /proc exists; elsewhere it returns -1.
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong() << 10;
    return -1;
}

void resetPeakResident()
{
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    // On Linux, writing 5 to clear_refs resets VmHWM to the current resident size, so the next
    // reading measures only the growth that follows.
    if (clear.open(QIODevice::WriteOnly))
        clear.write("5");
}

// A 4 × 4 16-bit image whose header gets the cards given verbatim.
QByteArray fitsWithCards(const QStringList &cards)
{
    // Sixteen samples of 1000 fill the 4 × 4 frame; only the header cards vary.
    const std::vector<quint16> pixels(16, 1000);
    return makeFits([&](fitsfile *f, int *status) {
        writeImage(f, USHORT_IMG, {4, 4}, TUSHORT, pixels.data(), status);
        for (const QString &card : cards)
            ffprec(f, card.toLatin1().constData(), status);
    });
}

QByteArray xisfWithPattern(const QByteArray &pattern)
{
    // A 2 × 2 UInt8 image whose four bytes are attached at offset 4096, with the given pattern as
    // its ColorFilterArray.
    return testsupport::makeXisf(
        testsupport::xisfHeader("geometry=\"2:2:1\" sampleFormat=\"UInt8\" location=\"attachment:4096:4\"",
                                "<ColorFilterArray pattern=\"" + pattern + "\" width=\"2\" height=\"2\"/>"),
        QByteArray("\x10\x20\x30\x40", 4));
}

// The sample a uniform scene of red 200, green 100 and blue 50 leaves at pixel (x, y) of
// a mosaic whose stored pixels follow the Bayer code.
uchar mosaicSample(qint64 code, int x, int y)
{
    // Bit 4 of the code flips with column parity and bit 0 with row parity. After the XOR, 0 means
    // a red site, 17 a blue one, and 16 or 1 a green one. For RGGB (code 0), (0, 0) gives 0, which
    // is red, and (1, 1) gives 17, which is blue. For GRBG (code 16), (1, 0) gives 16 ^ 16 = 0,
    // which is red.
    switch (code ^ (((x & 1) << 4) | (y & 1))) {
    case 0:
        return 200;
    case 17:
        return 50;
    default:
        return 100;
    }
}

QByteArray mosaicPixels(qint64 code, int width, int height)
{
    QByteArray pixels;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            pixels.append(char(mosaicSample(code, x, y)));
    return pixels;
}

// An 8-bit FITS frame of that scene under the stored pattern, with the header cards given.
QByteArray bayerFits(qint64 storedCode, const QStringList &cards, int width = 8, int height = 6)
{
    // One byte per pixel, row after row, so the width and height fix the attachment size used
    // below.
    const QByteArray pixels = mosaicPixels(storedCode, width, height);
    return makeFits([&](fitsfile *f, int *status) {
        writeImage(f, BYTE_IMG, {width, height}, TBYTE, pixels.constData(), status);
        for (const QString &card : cards)
            ffprec(f, card.toLatin1().constData(), status);
    });
}

// The same as an 8-bit XISF file with the Image element's children given.
QByteArray bayerXisf(qint64 storedCode, const QByteArray &children, int width = 8, int height = 6)
{
    const QByteArray pixels = mosaicPixels(storedCode, width, height);
    return testsupport::makeXisf(
        testsupport::xisfHeader(QStringLiteral("geometry=\"%1:%2:1\" sampleFormat=\"UInt8\" location=\"attachment:4096:%3\"")
                                    .arg(width)
                                    .arg(height)
                                    .arg(pixels.size())
                                    .toLatin1(),
                                children),
        pixels);
}

// The colour whose channel is clearly the largest at (x, y) of a 48-bit RGB bitmap:
// 'R', 'G', 'B', or '?' when none stands out.
char dominantColour(const images::BitmapImageRep &rep, int x, int y)
{
    // A pixel is three 16-bit channels, 6 bytes; rows are found through bytesPerRow, so any row
    // padding is skipped.
    const uchar *pixel = rep.bitmapData() + y * rep.bytesPerRow() + x * 6;
    const int r = testsupport::sampleAt<quint16>(pixel, 0);
    const int g = testsupport::sampleAt<quint16>(pixel, 1);
    const int b = testsupport::sampleAt<quint16>(pixel, 2);
    // A channel stands out only when it is more than twice each of the other two.
    if (r > 2 * g && r > 2 * b)
        return 'R';
    if (g > 2 * r && g > 2 * b)
        return 'G';
    if (b > 2 * r && b > 2 * g)
        return 'B';
    return '?';
}

// The camera raw fixture with every pixel of the mosaic set to one value.
QByteArray flatCameraRaw(quint16 value)
{
    QByteArray raw = readFixture("raw/cfa-rggb.nef");
    const int pixelsStart = 8; // the generator writes the mosaic right after the TIFF header
    // Each of the 64 × 48 samples is written as two bytes, low byte first.
    for (int i = 0; i < 64 * 48; ++i) {
        raw[pixelsStart + 2 * i] = char(value & 0xFF);
        raw[pixelsStart + 2 * i + 1] = char(value >> 8);
    }
    return raw;
}

} // namespace

class tst_Image : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void inflatesGzip_data();
    void inflatesGzip();
    void keepsBadGzipAsReceived_data();
    void keepsBadGzipAsReceived();
    void detectsFitsBayerPattern_data();
    void detectsFitsBayerPattern();
    void detectsXisfBayerPattern_data();
    void detectsXisfBayerPattern();
    void appliesBayerOffsetsAndRowOrder_data();
    void appliesBayerOffsetsAndRowOrder();
    void debayersFramesOfKnownColour_data();
    void debayersFramesOfKnownColour();
    void debayersAFrameWrittenBottomUp();
    void developsCameraRawAfterItsMaskedColumns_data();
    void developsCameraRawAfterItsMaskedColumns();
    void makesExtensionImages();
    void extensionsOfARealFile();
    void decodesCameraRawByFormat_data();
    void decodesCameraRawByFormat();
    void decodesSimultaneousCameraRawOnTheirOwn();
    void takesExifProperties();
    void badInputGivesNoImage_data();
    void badInputGivesNoImage();
    void refusesGzipBombsEarly_data();
    void refusesGzipBombsEarly();
    void inflatesOnlyTheFileInsideTheStream();
    void holdsDecodingToTheMemoryLimit();
    void countsScratchOnlyForConvertedSamples_data();
    void countsScratchOnlyForConvertedSamples();
};

void tst_Image::initTestCase()
{
    images::registerImageRepresentations();
}

void tst_Image::init()
{
    userDefaults().remove(QStringLiteral("autodebayer"));
    userDefaults().remove(QStringLiteral("imageMemoryLimit"));
}

void tst_Image::inflatesGzip_data()
{
    QTest::addColumn<QByteArray>("blob");
    QTest::addColumn<qint64>("width");
    QTest::addColumn<qint64>("height");
    QTest::addColumn<int>("extensions");

    // The DSS plate holds one table extension after its image.
    QTest::newRow("DSS plate with a table") << readFixture("fits/dss.14.29.56-62.41.05.fits.gz") << qint64(100)
                                            << qint64(100) << 1;
    QTest::newRow("BITPIX 64") << readFixture("fits/gzip_test.fits.gz") << qint64(32) << qint64(32) << 0;
    QTest::newRow("gzip of an XISF file") << gzip(readFixture("xisf/gray16-rggb.xisf")) << qint64(16) << qint64(12)
                                          << 0;
    // The split at 5760 bytes (two FITS blocks) gives two gzip members back to back, and both must
    // be inflated into one file.
    QTest::newRow("two gzip members") << gzip(readFixture("fits/ccd-simulator.fits").left(5760))
                                                 + gzip(readFixture("fits/ccd-simulator.fits").mid(5760))
                                      << qint64(96) << qint64(64) << 0;
}

void tst_Image::inflatesGzip()
{
    QFETCH(QByteArray, blob);
    QFETCH(int, extensions);
    Image image(blob, QStringLiteral(".fits.gz"));
    // The inflated data must be larger than the input and must no longer start with the gzip magic
    // bytes 1f 8b.
    QVERIFY(image.data().size() > blob.size());
    QVERIFY(!image.data().startsWith("\x1f\x8b"));
    QVERIFY(image.original());
    QTEST(image.width(), "width");
    QTEST(image.height(), "height");
    QCOMPARE(image.size(), image.width() * image.height());
    QCOMPARE(int(image.extensions().size()), extensions);
    QVERIFY(!image.histogram().isNull());
    if (extensions) {
        const Image &table = *image.extensions().front();
        QCOMPARE(table.name(), QStringLiteral("'Photometric CALTABLE'"));
        QVERIFY(table.tabledata());
        QCOMPARE(table.tabledata()->size(), 16); // the names, then 15 rows
        // An extension shares its parent's whole data and keeps the format the file was opened
        // with.
        QCOMPARE(table.data(), image.data());
        QCOMPARE(table.format(), QStringLiteral(".fits.gz"));
    }
}

void tst_Image::keepsBadGzipAsReceived_data()
{
    QTest::addColumn<QByteArray>("blob");
    const QByteArray packed = readFixture("fits/dss.14.29.56-62.41.05.fits.gz");
    QTest::newRow("truncated") << packed.left(packed.size() / 2);
    QTest::newRow("magic bytes only") << QByteArray("\x1f\x8b", 2);
    QByteArray corrupt = packed;
    // Overwriting bytes 100 to 199 keeps the gzip header intact but breaks the deflate stream.
    for (int i = 100; i < 200; ++i)
        corrupt[i] = char(i);
    QTest::newRow("corrupt stream") << corrupt;
    // The gzip magic bytes are followed by plain text, not a deflate stream.
    QTest::newRow("not deflate at all") << QByteArray("\x1f\x8bSIMPLE  =                    T");
}

void tst_Image::keepsBadGzipAsReceived()
{
    QFETCH(QByteArray, blob);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^gzip: .* kept as received"));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^image: no decoder reads"));
    const Image image(blob, QStringLiteral(".fits"));
    // A gzip failure keeps the bytes unchanged, and no decoder can then read them.
    QCOMPARE(image.data(), blob);
    QVERIFY(!image.original());
    QCOMPARE(image.width(), 0);
}

void tst_Image::detectsFitsBayerPattern_data()
{
    QTest::addColumn<QStringList>("cards");
    QTest::addColumn<bool>("autodebayer");
    QTest::addColumn<qint64>("code");

    // Each row gives the cards written, the autodebayer setting and the expected code.
    QTest::newRow("'GRBG'") << QStringList{"BAYERPAT= 'GRBG'"} << true << qint64(16);
    QTest::newRow("'GRBG' with autodebayer off") << QStringList{"BAYERPAT= 'GRBG'"} << false << qint64(255);
    QTest::newRow("'RGGB    ' padded, as CFITSIO writes it") << QStringList{"BAYERPAT= 'RGGB    '"} << true
                                                             << qint64(0);
    QTest::newRow("'GBRG' padded") << QStringList{"BAYERPAT= 'GBRG    '          / Bayer color pattern"} << true
                                   << qint64(1);
    QTest::newRow("'BGGR'") << QStringList{"BAYERPAT= 'BGGR'"} << true << qint64(17);
    // Only trailing blanks are ignored in the value, so a leading blank makes the pattern unknown.
    QTest::newRow("leading blank is significant") << QStringList{"BAYERPAT= ' RGGB'"} << true << qint64(255);
    QTest::newRow("lower case") << QStringList{"BAYERPAT= 'rggb'"} << true << qint64(255);
    QTest::newRow("unquoted RGGB") << QStringList{"BAYERPAT= RGGB"} << true << qint64(255);
    QTest::newRow("later card overrides") << QStringList{"BAYERPAT= 'RGGB'", "BAYERPAT= 'BGGR'"} << true
                                          << qint64(17);
    // An unrecognised value is ignored and the code from the earlier card stays.
    QTest::newRow("unknown value changes nothing") << QStringList{"BAYERPAT= 'GRBG'", "BAYERPAT= 'CYYM'"} << true
                                                   << qint64(16);
    QTest::newRow("no card") << QStringList{} << true << qint64(255);
}

void tst_Image::detectsFitsBayerPattern()
{
    QFETCH(QStringList, cards);
    QFETCH(bool, autodebayer);
    QFETCH(qint64, code);
    // With autodebayer off, a valid pattern still gives 255.
    userDefaults().setValue(QStringLiteral("autodebayer"), autodebayer);
    const Image image(fitsWithCards(cards), QStringLiteral(".fits"));
    QVERIFY(image.metadata());
    // The first metadata row holds the column names, not a card.
    QCOMPARE(image.metadata()->front(), (QStringList{"key", "value", "comment"}));
    QCOMPARE(image.debayer(), code);
    QCOMPARE(image.hasBayerpat(), code != 255);
}

void tst_Image::detectsXisfBayerPattern_data()
{
    QTest::addColumn<QByteArray>("blob");
    QTest::addColumn<bool>("autodebayer");
    QTest::addColumn<qint64>("code");

    QTest::newRow("BGGR") << xisfWithPattern("BGGR") << true << qint64(17);
    QTest::newRow("GRBG") << xisfWithPattern("GRBG") << true << qint64(16);
    // XISF patterns are taken as written, so FITS-style quotes make the pattern unknown.
    QTest::newRow("quoted, as FITS would write it") << xisfWithPattern("'RGGB'") << true << qint64(255);
    QTest::newRow("autodebayer off") << xisfWithPattern("BGGR") << false << qint64(255);
    QTest::newRow("generated fixture, RGGB") << readFixture("xisf/gray16-rggb.xisf") << true << qint64(0);
    // Every row is opened with the .xisf format, so these FITS fixtures must still be recognised
    // from their contents.
    QTest::newRow("INDI CCD simulator FITS, 'RGGB    '") << readFixture("fits/ccd-simulator-bayer.fits") << true
                                                       << qint64(0);
    QTest::newRow("INDI CCD simulator FITS without mosaic") << readFixture("fits/ccd-simulator.fits") << true
                                                           << qint64(255);
}

void tst_Image::detectsXisfBayerPattern()
{
    QFETCH(QByteArray, blob);
    QFETCH(bool, autodebayer);
    QFETCH(qint64, code);
    userDefaults().setValue(QStringLiteral("autodebayer"), autodebayer);
    const Image image(blob, QStringLiteral(".xisf"));
    QVERIFY(image.originalImageRep());
    QCOMPARE(image.debayer(), code);
    QCOMPARE(image.hasBayerpat(), code != 255);
}

void tst_Image::appliesBayerOffsetsAndRowOrder_data()
{
    QTest::addColumn<QStringList>("cards");
    QTest::addColumn<int>("height");
    QTest::addColumn<qint64>("code");
    QTest::addColumn<QString>("warning");

    // An odd XBAYROFF flips bit 4 and an odd YBAYROFF flips bit 0. So GRBG (16) ^ 16 = 0 (RGGB),
    // RGGB (0) ^ 1 = 1 (GBRG), and BGGR (17) ^ 16 = 1 (GBRG, the row with the offset 3).
    QTest::newRow("GRBG from the second column is RGGB")
        << QStringList{"BAYERPAT= 'GRBG'", "XBAYROFF=                    1"} << 4 << qint64(0) << QString();
    QTest::newRow("RGGB from the second row is GBRG")
        << QStringList{"BAYERPAT= 'RGGB'", "YBAYROFF=                    1"} << 4 << qint64(1) << QString();
    QTest::newRow("RGGB from the second column and row is BGGR")
        << QStringList{"BAYERPAT= 'RGGB'", "XBAYROFF=                    1", "YBAYROFF=                    1"} << 4
        << qint64(17) << QString();
    QTest::newRow("BGGR from an odd column (3) is GBRG")
        << QStringList{"BAYERPAT= 'BGGR'", "XBAYROFF=                    3"} << 4 << qint64(1) << QString();
    // Only the parity of an offset matters, so 2 and -4 leave GRBG at 16.
    QTest::newRow("even offsets change nothing")
        << QStringList{"BAYERPAT= 'GRBG'", "XBAYROFF=                    2", "YBAYROFF=                   -4"} << 4
        << qint64(16) << QString();
    QTest::newRow("negative odd offset") << QStringList{"BAYERPAT= 'GRBG'", "XBAYROFF=                   -1"} << 4
                                         << qint64(0) << QString();
    // The offset is applied even when its card comes before BAYERPAT.
    QTest::newRow("offsets before the pattern") << QStringList{"XBAYROFF=                    1", "BAYERPAT= 'GRBG'"}
                                                << 4 << qint64(0) << QString();
    QTest::newRow("offset written as a real") << QStringList{"BAYERPAT= 'GRBG'", "XBAYROFF= 1.000000E+00"} << 4
                                              << qint64(0) << QString();
    QTest::newRow("offset written as a string") << QStringList{"BAYERPAT= 'GRBG'", "XBAYROFF= '1       '"} << 4
                                                << qint64(0) << QString();
    // An offset that is not a whole number is logged and ignored, so the code stays at 16.
    QTest::newRow("offset that is not a whole number")
        << QStringList{"BAYERPAT= 'GRBG'", "XBAYROFF=                  0.5"} << 4 << qint64(16)
        << "^FITS: XBAYROFF = 0.5 is not a whole number";
    QTest::newRow("offset that is no number") << QStringList{"BAYERPAT= 'GRBG'", "YBAYROFF= 'one'"} << 4
                                              << qint64(16) << "^FITS: YBAYROFF = 'one' is not a whole number";
    // Bottom-up rows with an even height flip the row parity (0 becomes 1). With an odd height the
    // last row has the first row's parity, so nothing flips. An odd YBAYROFF together with
    // bottom-up rows flips twice, back to 0.
    QTest::newRow("bottom-up rows, even height: the last row is read first")
        << QStringList{"BAYERPAT= 'RGGB    '", "ROWORDER= 'BOTTOM-UP'"} << 4 << qint64(1) << QString();
    QTest::newRow("bottom-up rows, odd height") << QStringList{"BAYERPAT= 'RGGB'", "ROWORDER= 'BOTTOM-UP'"} << 3
                                                << qint64(0) << QString();
    QTest::newRow("bottom-up rows from the second sensor row")
        << QStringList{"BAYERPAT= 'RGGB'", "ROWORDER= 'BOTTOM-UP'", "YBAYROFF=                    1"} << 4
        << qint64(0) << QString();
    QTest::newRow("top-down rows, as cameras write them")
        << QStringList{"BAYERPAT= 'GBRG'", "ROWORDER= 'TOP-DOWN'", "XBAYROFF= 0", "YBAYROFF= 0"} << 4 << qint64(1)
        << QString();
    // An unknown ROWORDER is logged and the rows are treated as top down.
    QTest::newRow("unknown row order is read top down")
        << QStringList{"BAYERPAT= 'GBRG'", "ROWORDER= 'SIDEWAYS'"} << 4 << qint64(1)
        << "^FITS: ROWORDER = 'SIDEWAYS' is neither";
    // Offsets and row order give no code without a pattern.
    QTest::newRow("offsets without a pattern") << QStringList{"XBAYROFF= 1", "ROWORDER= 'BOTTOM-UP'"} << 4
                                               << qint64(255) << QString();
}

void tst_Image::appliesBayerOffsetsAndRowOrder()
{
    QFETCH(QStringList, cards);
    QFETCH(int, height);
    QFETCH(qint64, code);
    QFETCH(QString, warning);
    if (!warning.isEmpty())
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(warning));
    // The frame is four samples wide and as high as the row asks, because row parity depends on
    // the height.
    const std::vector<quint16> pixels(size_t(4 * height), 1000);
    const Image image(makeFits([&](fitsfile *f, int *status) {
                          writeImage(f, USHORT_IMG, {4, height}, TUSHORT, pixels.data(), status);
                          for (const QString &card : cards)
                              ffprec(f, card.toLatin1().constData(), status);
                      }),
                      QStringLiteral(".fits"));
    QCOMPARE(image.height(), height);
    QCOMPARE(image.debayer(), code);
    QCOMPARE(image.hasBayerpat(), code != 255);
    // The header rows stay as the file has them.
    QVERIFY(image.metadata()->size() > cards.size());
}

void tst_Image::debayersFramesOfKnownColour_data()
{
    QTest::addColumn<QByteArray>("blob");
    QTest::addColumn<QString>("format");

    // Every frame holds the same scene (red 200, green 100, blue 50), stored under the
    // pattern named first and described by the header that follows.
    QTest::newRow("RGGB, plain") << bayerFits(0, {"BAYERPAT= 'RGGB'"}) << ".fits";
    QTest::newRow("RGGB, GRBG sensor from its second column")
        << bayerFits(0, {"BAYERPAT= 'GRBG'", "XBAYROFF=                    1"}) << ".fits";
    QTest::newRow("RGGB, GBRG sensor from its second row")
        << bayerFits(0, {"BAYERPAT= 'GBRG'", "YBAYROFF=                    1"}) << ".fits";
    QTest::newRow("RGGB, BGGR sensor from its second column and row")
        << bayerFits(0, {"BAYERPAT= 'BGGR'", "XBAYROFF=                    1", "YBAYROFF=                    1"})
        << ".fits";
    QTest::newRow("BGGR, GRBG sensor from its second row")
        << bayerFits(17, {"BAYERPAT= 'GRBG'", "YBAYROFF=                    1"}) << ".fits";
    // The scene is stored as GBRG (1), which is what an RGGB sensor read bottom up with an even
    // height of 6 gives, 0 ^ 1.
    QTest::newRow("GBRG, RGGB sensor stored bottom up")
        << bayerFits(1, {"BAYERPAT= 'RGGB    '", "ROWORDER= 'BOTTOM-UP'"}) << ".fits";
    // BGGR (17) read bottom up with an even height gives GRBG (16), so the stored pattern is 16.
    QTest::newRow("GRBG, BGGR sensor stored bottom up")
        << bayerFits(16, {"BAYERPAT= 'BGGR'", "ROWORDER= 'BOTTOM-UP'"}) << ".fits";
    // With an odd height of 5, bottom-up rows keep RGGB.
    QTest::newRow("RGGB, RGGB sensor stored bottom up with an odd height")
        << bayerFits(0, {"BAYERPAT= 'RGGB'", "ROWORDER= 'BOTTOM-UP'"}, 8, 5) << ".fits";
    QTest::newRow("GRBG, top-down with even offsets")
        << bayerFits(16, {"BAYERPAT= 'GRBG'", "ROWORDER= 'TOP-DOWN'", "XBAYROFF= 2", "YBAYROFF= 0"}) << ".fits";
    // XISF's colour filter array describes the stored pixels; FITS keywords copied into
    // the file do not move it.
    QTest::newRow("XISF GRBG") << bayerXisf(16, "<ColorFilterArray pattern=\"GRBG\" width=\"2\" height=\"2\"/>")
                               << ".xisf";
    // FITS offsets and row order copied into XISF are ignored, so the code stays GRBG (16).
    QTest::newRow("XISF GRBG with copied FITS offsets")
        << bayerXisf(16, "<FITSKeyword name=\"XBAYROFF\" value=\"1\" comment=\"\"/>"
                         "<FITSKeyword name=\"ROWORDER\" value=\"'BOTTOM-UP'\" comment=\"\"/>"
                         "<ColorFilterArray pattern=\"GRBG\" width=\"2\" height=\"2\"/>")
        << ".xisf";
}

void tst_Image::debayersFramesOfKnownColour()
{
    QFETCH(QByteArray, blob);
    QFETCH(QString, format);
    Image image(blob, format);
    QVERIFY(image.hasBayerpat());
    image.setBlackPoint(0);
    image.setWhitePoint(256); // the map is then the identity
    const QImage picture = image.stretchedImage();
    // The picture has one pixel for each sample of the mosaic.
    QCOMPARE(picture.size(), QSize(int(image.width()), int(image.height())));
    // Every pixel must come out as the scene colour; a wrong code would put red, green and blue on
    // the wrong sites.
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x)
            QCOMPARE(picture.pixel(x, y), qRgb(200, 100, 50));
}

void tst_Image::debayersAFrameWrittenBottomUp()
{
    // The camera raw fixture's mosaic as a third-party program stores it in FITS: rows
    // bottom up, BAYERPAT as the sensor reads top down. Shown as stored, the scene is
    // upside down: red on the left and blue on the right, a green band in the middle.
    Image image(readFixture("fits/cfa-bottom-up.fits"), QStringLiteral(".fits"));
    QCOMPARE(image.width(), 64);
    QCOMPARE(image.height(), 48);
    QCOMPARE(image.debayer(), 1); // GBRG: the stored first row is the sensor's last
    image.setBlackPoint(0);
    image.setWhitePoint(65536);
    const QImage picture = image.stretchedImage();
    // The lambda uses the same rule as dominantColour, more than twice each other channel, but on
    // 8-bit picture pixels.
    const auto dominant = [&picture](int x, int y) {
        const QRgb pixel = picture.pixel(x, y);
        const int r = qRed(pixel), g = qGreen(pixel), b = qBlue(pixel);
        return r > 2 * g && r > 2 * b ? 'R' : g > 2 * r && g > 2 * b ? 'G' : b > 2 * r && b > 2 * g ? 'B' : '?';
    };
    // Each red column is checked against its mirror image at 63 - x, which must be blue.
    for (int y : {2, 9, 40, 45}) {
        for (int x : {3, 10, 20}) {
            QCOMPARE(dominant(x, y), 'R');
            QCOMPARE(dominant(63 - x, y), 'B');
        }
    }
    // Row 18 lies in the green band across the middle.
    for (int x : {3, 20, 40, 60})
        QCOMPARE(dominant(x, 18), 'G');
}

void tst_Image::developsCameraRawAfterItsMaskedColumns_data()
{
    QTest::addColumn<QString>("fixture");
    QTest::newRow("RGGB") << "raw/cfa-rggb.nef";
    // The pattern starts at the first active pixel: LibRaw must not shift it by the
    // masked column.
    QTest::newRow("GRBG behind a masked column") << "raw/cfa-grbg-active-area.nef";
}

void tst_Image::developsCameraRawAfterItsMaskedColumns()
{
    QFETCH(QString, fixture);
    const Image image(readFixture(fixture), QStringLiteral(".nef"));
    QVERIFY(image.originalImageRep());
    // LibRaw drops one column of an active area that starts at an odd column (63 of 64).
    QVERIFY2(image.width() == 64 || image.width() == 63, qPrintable(QString::number(image.width())));
    QCOMPARE(image.height(), 48);
    QCOMPARE(image.bitsPerPixel(), 48);
    const images::BitmapImageRep &rep = *image.originalImageRep();
    // The sample points are kept away from the right edge, so they stay inside a width of 63.
    for (int y : {4, 10, 40}) {
        for (int x : {4, 12, 20}) {
            QCOMPARE(dominantColour(rep, x, y), 'R');
            QCOMPARE(dominantColour(rep, 63 - x, y), 'B');
        }
    }
    for (int x : {4, 20, 44, 60})
        QCOMPARE(dominantColour(rep, x, 26), 'G');
}

void tst_Image::makesExtensionImages()
{
    const std::vector<quint16> pixels = {100, 200, 300, 400, 500, 600, 700, 800};
    const QByteArray data = makeFits([&](fitsfile *f, int *status) {
        writeImage(f, SHORT_IMG, {}, TSHORT, nullptr, status);
        writeImage(f, USHORT_IMG, {4, 2}, TUSHORT, pixels.data(), status);
        ffprec(f, "EXTNAME = 'SCI'", status);
        // The table has one row and one column named X of form J (32-bit integer), holding the
        // value 5.
        char *types[] = {const_cast<char *>("X")};
        char *forms[] = {const_cast<char *>("J")};
        ffcrtb(f, BINARY_TBL, 1, 1, types, forms, nullptr, "TABLE", status);
        const int value = 5;
        ffpcl(f, TINT, 1, 1, 1, 1, const_cast<int *>(&value), status);
    });
    // The format comes back in lower case.
    Image image(data, QStringLiteral(".FITS"));
    QCOMPARE(image.format(), QStringLiteral(".fits"));
    QCOMPARE(image.width(), 4);
    QCOMPARE(image.height(), 2);
    QCOMPARE(image.bitsPerPixel(), 16);
    QVERIFY(image.metadata()->contains(QStringList{"EXTNAME", "'SCI'", ""}));
    QVERIFY(!image.name()); // only extension images carry a name
    QVERIFY(!image.properties());
    QCOMPARE(image.extensions().size(), size_t(2));

    // The image shows the first HDU with pixels (SCI). The extensions list the empty primary HDU
    // (NAXIS 0) and the table, in file order.
    Image &primary = *image.extensions()[0];
    QVERIFY(!primary.originalImageRep());
    QCOMPARE(primary.width(), 0);
    QCOMPARE(primary.autoWhitePoint(), 0);
    QVERIFY(!primary.tabledata());
    QVERIFY(primary.metadata()->contains(QStringList{"NAXIS", "0", "number of data axes"}));
    QVERIFY(primary.histogram().isNull());
    QVERIFY(primary.cachedHistogram().isNull());

    Image &table = *image.extensions()[1];
    QCOMPARE(table.name(), QStringLiteral("'TABLE   '"));
    // The table text holds the column names row, then the one data row.
    QCOMPARE(*table.tabledata(), (images::TextTable{{"X"}, {"          5"}}));
    QCOMPARE(table.width(), 0);
    QCOMPARE(table.size(), 0);
    QCOMPARE(table.autoWhitePoint(), 0);
    QVERIFY(table.stretchedImage().isNull());
    QCOMPARE(table.data(), image.data());
}

void tst_Image::extensionsOfARealFile()
{
    Image image(readFixture("fits/o4sp040b0_raw.fits"), QStringLiteral(".fits"));
    QCOMPARE(image.width(), 62);
    QCOMPARE(image.height(), 44);
    QCOMPARE(image.extensions().size(), size_t(6));
    // The second science image keeps its pixels, but an extension shows none.
    Image &second = *image.extensions()[3];
    QCOMPARE(second.name(), QStringLiteral("'SCI     '"));
    QVERIFY(second.originalImageRep());
    QCOMPARE(second.width(), 0);
    // An extension with pixels still gets an automatic white point of 65535, while HDUs without
    // pixels get 0.
    QCOMPARE(second.autoWhitePoint(), 65535);
    QVERIFY(second.histogram().isNull());
    QVERIFY(second.stretchedImage().isNull());
    // Only index 3 of the six extensions holds pixels.
    for (size_t i : {size_t(0), size_t(1), size_t(2), size_t(4), size_t(5)})
        QVERIFY(!image.extensions()[i]->originalImageRep());
}

void tst_Image::decodesCameraRawByFormat_data()
{
    QTest::addColumn<QString>("format");
    QTest::addColumn<bool>("decoded");
    QTest::newRow(".nef") << ".nef" << true;
    QTest::newRow(".NEF in capitals") << ".NEF" << true;
    QTest::newRow(".arw") << ".arw" << true;
    QTest::newRow(".dng is left to Qt, which fails") << ".dng" << false;
}

void tst_Image::decodesCameraRawByFormat()
{
    QFETCH(QString, format);
    QFETCH(bool, decoded);
    if (!decoded)
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^image: no decoder reads"));
    const Image image(readFixture("raw/cfa-rggb.nef"), format);
    // The format is stored in lower case, whether or not the file is decoded.
    QCOMPARE(image.format(), format.toLower());
    QCOMPARE(bool(image.original()), decoded);
    if (!decoded)
        return;
    QCOMPARE(image.width(), 64);
    QCOMPARE(image.height(), 48);
    QCOMPARE(image.bitsPerPixel(), 48);
    QVERIFY(image.isColour());
    QVERIFY(!image.metadata());
    // Camera raw comes back developed as 48-bit colour with no FITS header, so no Bayer code
    // applies.
    QCOMPARE(image.debayer(), 255);
    QVERIFY(image.properties());
    QCOMPARE(image.properties()->value("Exif.Photo.ISOSpeedRatings").toLongLong(), 800);
    // The temporary file is gone once the image is decoded.
    QCOMPARE(QDir::temp().entryList({QStringLiteral("ostrax-*")}, QDir::Files), QStringList());
}

void tst_Image::decodesSimultaneousCameraRawOnTheirOwn()
{
    // The flat frame decodes to different pixels from the fixture, so a mixed-up result between
    // threads would show.
    const QByteArray dark = flatCameraRaw(2000);
    const QByteArray bright = readFixture("raw/cfa-rggb.nef");
    const Image darkAlone(dark, QStringLiteral(".nef"));
    const Image brightAlone(bright, QStringLiteral(".nef"));
    const auto pixels = [](const Image &image) {
        const auto &rep = image.originalImageRep();
        return rep ? QByteArray(reinterpret_cast<const char *>(rep->bitmapData()), rep->bytesPerRow() * rep->pixelsHigh())
                   : QByteArray();
    };
    QVERIFY(pixels(darkAlone) != pixels(brightAlone));
    // Four rounds of eight threads alternate the two files. Each result must match its
    // single-threaded decode, so no decoder state may pass between images.
    for (int round = 0; round < 4; ++round) {
        std::vector<std::unique_ptr<Image>> images(8);
        std::vector<std::thread> threads;
        for (size_t i = 0; i < images.size(); ++i)
            threads.emplace_back([&, i] { images[i] = std::make_unique<Image>(i % 2 ? bright : dark, ".nef"); });
        for (std::thread &thread : threads)
            thread.join();
        for (size_t i = 0; i < images.size(); ++i)
            QCOMPARE(pixels(*images[i]), pixels(i % 2 ? brightAlone : darkAlone));
    }
}

void tst_Image::takesExifProperties()
{
    // EXIF properties are read for the JPEG; the PNG and the FITS file have none.
    const Image jpeg(readFixture("other/nikon-d2h-exif.jpg"), QStringLiteral(".jpg"));
    QVERIFY(jpeg.properties());
    QCOMPARE(jpeg.properties()->value("Exif.Image.Model").toString(), QStringLiteral("NIKON D2H"));
    QCOMPARE(jpeg.bitsPerPixel(), 24);
    const Image png(readFixture("other/python.png"), QStringLiteral(".png"));
    QVERIFY(!png.properties());
    const Image fits(readFixture("fits/ccd-simulator.fits"), QStringLiteral(".fits"));
    QVERIFY(!fits.properties());
}

void tst_Image::badInputGivesNoImage_data()
{
    QTest::addColumn<QByteArray>("blob");
    QTest::addColumn<QString>("format");
    QTest::addColumn<QString>("reason");

    const QByteArray fits = readFixture("fits/ccd-simulator.fits");
    QByteArray absurdFits = fits;
    // Only the width card changes, so the header promises far more pixels than the file holds.
    absurdFits.replace("NAXIS1  =                   96", "NAXIS1  =            999999999");
    QTest::newRow("empty") << QByteArray() << ".fits" << "^image: no decoder reads";
    QTest::newRow("random bytes") << QByteArray("\x00\x00\x02\x00\xff\xfe\x13garbage", 14) << ".jpg"
                                  << "^image: no decoder reads";
    // The RAW header asks for 0x7FFFFFFF × 0x7FFFFFFF pixels backed by a four-byte payload.
    QTest::newRow("RAW with absurd dimensions") << testsupport::makeRaw("RAW2", 0x7FFFFFFF, 0x7FFFFFFF, "tiny")
                                                << ".raw" << "^RAW: ";
    // Cutting 4000 bytes off the end leaves the data short of what the header promises.
    QTest::newRow("FITS header promising more pixels") << fits.left(fits.size() - 4000) << ".fits"
                                                       << "^FITS: HDU 1 promises";
    QTest::newRow("FITS with absurd dimensions") << absurdFits << ".fits" << "^FITS: HDU 1 promises";
    QTest::newRow("FITS with zero height") << readFixture("fits/zerowidth.fits") << ".fits" << "^FITS: ";
    QTest::newRow("XISF attachment outside the file")
        << testsupport::makeXisf(testsupport::xisfHeader("geometry=\"8:8:1\" sampleFormat=\"UInt16\" "
                                                         "location=\"attachment:999999:128\""),
                                 QByteArray(128, '\1'))
        << ".xisf" << "^XISF: ";
    QTest::newRow("bad gzip of a FITS file") << QByteArray("\x1f\x8b\x08\x00garbage") << ".fits.gz" << "^gzip: ";
    QTest::newRow("truncated camera raw") << readFixture("raw/cfa-rggb.nef").left(300) << ".nef"
                                          << "^camera raw: ";
}

void tst_Image::badInputGivesNoImage()
{
    QFETCH(QByteArray, blob);
    QFETCH(QString, format);
    QFETCH(QString, reason);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(reason));
    Image image(blob, format);
    QVERIFY(!image.originalImageRep());
    QCOMPARE(image.width(), 0);
    QCOMPARE(image.size(), 0);
    QCOMPARE(image.bitsPerPixel(), 0);
    QVERIFY(image.histogram().isNull());
    QVERIFY(image.stretchedImage().isNull());
    QVERIFY(image.extensions().empty());
    QVERIFY(!image.metadata());
    QCOMPARE(image.autoBlackPoint(), 0);
    // A failed image still answers with the default points: black 0, white 65535.
    QCOMPARE(image.autoWhitePoint(), 65535);
    // The reason is kept for the user, not only logged.
    QVERIFY2(QRegularExpression(reason).match(image.problem()).hasMatch(), qPrintable(image.problem()));
    // The first entry of problems() carries the same reason as problem().
    QVERIFY(QRegularExpression(reason).match(image.problems().value(0)).hasMatch());
}

void tst_Image::refusesGzipBombsEarly_data()
{
    QTest::addColumn<QByteArray>("blob");
    QTest::addColumn<QString>("reason");
    // Each bomb is padded with 2^30 bytes of zeros after its header.
    const qint64 gigabyte = qint64(1) << 30;
    // The 536870912 pixels need 1024 MB for the 16-bit samples alone. The expected message names
    // the 1536 MB default limit, since init removed any stored limit.
    QTest::newRow("FITS header promising 16384 x 32768 16-bit pixels, then a gigabyte of zeros")
        << gzipBomb(fitsHeader({"SIMPLE  =                    T", "BITPIX  =                   16",
                                "NAXIS   =                    2", "NAXIS1  =                16384",
                                "NAXIS2  =                32768", "BZERO   =                32768"}),
                    gigabyte)
        << "^gzip: a FITS image of 16384 x 32768 pixels need 3585 MB with the picture, beyond the 1536 MB memory "
           "limit for one image; refused after";
    QTest::newRow("FITS extension promising a huge table")
        << gzipBomb(fitsHeader({"SIMPLE  =                    T", "BITPIX  =                    8",
                                "NAXIS   =                    0", "EXTEND  =                    T"})
                        + fitsHeader({"XTENSION= 'BINTABLE'", "BITPIX  =                    8",
                                      "NAXIS   =                    2", "NAXIS1  =                    8",
                                      "NAXIS2  =            100000000", "PCOUNT  =                    0",
                                      "GCOUNT  =                    1", "TFIELDS =                    1",
                                      "TFORM1  = 'D       '"}),
                    gigabyte)
        << "^gzip: a FITS file need \\d+ MB with the picture";
    QTest::newRow("XISF header promising 60000 x 60000 x 3 samples")
        << gzipBomb(testsupport::makeXisf(testsupport::xisfHeader("geometry=\"60000:60000:3\" sampleFormat=\"UInt16\" "
                                                                  "location=\"attachment:4096:21600000000\""),
                                          {}),
                    gigabyte)
        << "^gzip: an XISF image of 60000 x 60000 x 3 samples need";
    QTest::newRow("RAW header promising 65535 x 65535 pixels")
        << gzipBomb(testsupport::makeRaw("RAW2", 65535, 65535, {}), gigabyte)
        << "^gzip: 65535 x 65535 pixels need";
    // With no header at all, only the expansion ratio can stop the inflation.
    QTest::newRow("a gigabyte of zeros") << gzipBomb({}, gigabyte)
                                         << "^gzip: the data expands more than 100-fold";
}

void tst_Image::refusesGzipBombsEarly()
{
    QFETCH(QByteArray, blob);
    QFETCH(QString, reason);
    // Each bomb is under 2 MB compressed (2 << 20 bytes).
    QVERIFY(blob.size() < 2 << 20);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(reason));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^image: no decoder reads"));
    // The peak is reset first, so the growth measured afterwards belongs to this decode alone.
    resetPeakResident();
    const qint64 before = peakResident();
    const Image image(blob, QStringLiteral(".fits.gz"));
    const qint64 growth = peakResident() - before;
    qInfo("peak resident memory grew by %lld MB", growth >> 20);
    // Growth under 80 MB shows the gigabyte was never inflated: the refusal comes from the header.
    QVERIFY2(growth < qint64(80) << 20, qPrintable(QStringLiteral("%1 MB").arg(growth >> 20)));
    QVERIFY(!image.originalImageRep());
    QVERIFY(QRegularExpression(reason).match(image.problem()).hasMatch());
    // Only the bytes as received are kept, shared with the caller's, not copied.
    QCOMPARE(image.data().constData(), blob.constData());
}

void tst_Image::inflatesOnlyTheFileInsideTheStream()
{
    // A small honest file followed by a gigabyte of zeros: the header says where the
    // file ends, and nothing after it is inflated.
    const QByteArray fits = readFixture("fits/ccd-simulator.fits");
    resetPeakResident();
    const qint64 before = peakResident();
    // The decoded data must equal the FITS file exactly, with nothing of the zeros that follow.
    const Image image(gzipBomb(fits, qint64(1) << 30), QStringLiteral(".fits.gz"));
    QVERIFY(peakResident() - before < qint64(80) << 20);
    QCOMPARE(image.data(), fits);
    QCOMPARE(image.width(), 96);
    QVERIFY(image.problems().isEmpty());
}

void tst_Image::holdsDecodingToTheMemoryLimit()
{
    // A plain 4096 x 4096 16-bit FITS frame: 32 MB of file, 32 MB of pixels and a 48 MB
    // picture.
    const std::vector<quint16> pixels(size_t(4096) * 4096, 1234);
    const QByteArray frame = makeFits([&](fitsfile *f, int *status) {
        writeImage(f, USHORT_IMG, {4096, 4096}, TUSHORT, pixels.data(), status);
    });
    // Under the default limit the 4096 × 4096 frame decodes.
    QCOMPARE(Image(frame, QStringLiteral(".fits")).width(), 4096);

    // At a 100 MB limit, the 32 + 32 + 48 MB the frame needs is too much, and the message reports
    // 113 MB.
    userDefaults().setValue(QStringLiteral("imageMemoryLimit"), 100);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^FITS: HDU 1 of 4096 x 4096 pixels need 113 MB with the "
                                                          "picture, beyond the 100 MB memory limit for one image"));
    const Image refused(frame, QStringLiteral(".fits"));
    QCOMPARE(refused.width(), 0);
    QVERIFY(refused.problem().contains(QLatin1String("memory limit")));

    // The same through gzip is refused as soon as its header is inflated.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^gzip: a FITS image of 4096 x 4096 pixels need 113 MB"));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^image: no decoder reads"));
    // The gzip path logs its own refusal, and then no decoder reads the data.
    QCOMPARE(Image(gzip(frame), QStringLiteral(".fits.gz")).width(), 0);
}

void tst_Image::countsScratchOnlyForConvertedSamples_data()
{
    QTest::addColumn<QString>("card");
    QTest::addColumn<bool>("gzipped");
    QTest::addColumn<bool>("decoded");
    // A 3000 x 3000 float frame: 36 MB of file, 18 MB of 16-bit samples and a 27 MB
    // picture fit 120 MB; scaling by CFITSIO needs 72 MB of doubles on top.
    QTest::newRow("float read as it is") << QString() << false << true;
    QTest::newRow("float read as it is, gzip") << QString() << true << true;
    // BSCALE makes CFITSIO convert the samples. 36 + 18 + 27 = 81 MB, plus 72 MB of doubles, is
    // well over 120 MB, so the frame is refused. Without the card, 81 MB fits.
    QTest::newRow("float scaled by BSCALE") << "BSCALE  =                  0.5" << false << false;
    QTest::newRow("float scaled by BSCALE, gzip") << "BSCALE  =                  0.5" << true << false;
}

void tst_Image::countsScratchOnlyForConvertedSamples()
{
    QFETCH(QString, card);
    QFETCH(bool, gzipped);
    QFETCH(bool, decoded);
    const std::vector<float> pixels(size_t(3000) * 3000, 1234.5f);
    QByteArray frame = makeFits([&](fitsfile *f, int *status) {
        writeImage(f, FLOAT_IMG, {3000, 3000}, TFLOAT, pixels.data(), status);
        if (!card.isEmpty())
            ffprec(f, card.toLatin1().constData(), status);
    });
    if (gzipped)
        frame = gzip(frame);
    userDefaults().setValue(QStringLiteral("imageMemoryLimit"), 120);
    if (!decoded) {
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("3000 x 3000 pixels need 1\\d\\d MB with the picture, "
                                                              "beyond the 120 MB memory limit"));
        // A refusal during inflation is followed by the no-decoder warning; a refusal of plain
        // FITS logs only its own warning.
        if (gzipped)
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^image: no decoder reads"));
    }
    const Image image(frame, gzipped ? QStringLiteral(".fits.gz") : QStringLiteral(".fits"));
    QCOMPARE(image.width(), decoded ? 3000 : 0);
}

QTEST_MAIN(tst_Image)
#include "tst_Image.moc"

