// tst_ImageDecoders.cpp: the registry of representations, the formats Qt reads (real
// sample files), camera raw through LibRaw and EXIF through exiv2.
#include "CameraRawImageRep.h"
#include "ExifReader.h"
#include "ImageDecoders.h"
#include "ImageTestSupport.h"
#include "QtImageRep.h"
#include "RawImageRep.h"

#include <QImage>
#include <QtTest>

using testsupport::fixturePath;
using testsupport::readFixture;

namespace {

// A representation with alpha-first 32-bit pixels, which no decoder of ours makes.
class AlphaFirstRep : public images::BitmapImageRep
{
public:
    // Builds one representation from data that starts with the four-byte tag, skipping those four
    // bytes so the pixels are the eight that follow. Input under twelve bytes yields an empty
    // list, which the registry treats as a claimed but failed decode.
    static images::ImageRepList imageRepsWithData(const QByteArray &data)
    {
        if (data.size() < 12)
            return {};
        auto rep = std::shared_ptr<AlphaFirstRep>(new AlphaFirstRep);
        // The pixel pointer passed to initWithBitmapData points into this member, so the rep holds
        // the bytes it describes for as long as it lives.
        rep->m_data = data;
        images::BitmapLayout layout{2, 1, 8, 4, true, false, 8, 32, images::kAlphaFirstBitmapFormat};
        // A failed initialisation also yields an empty list rather than a half-built rep.
        if (!rep->initWithBitmapData(reinterpret_cast<const uchar *>(rep->m_data.constData()) + 4, layout))
            return {};
        return {rep};
    }

private:
    QByteArray m_data;
};

} // namespace

// Qt Test runs the private slots in the order they are declared, and registration is process-wide,
// so the order below matters.
class tst_ImageDecoders : public QObject
{
    Q_OBJECT
private slots:
    // Must stay the first slot: it checks decoding before anything has been registered.
    void busFormatsNeedRegistration();
    void firstClaimingClassDecides();
    void readsQtFormats_data();
    void readsQtFormats();
    void repacksPaddedRows_data();
    void repacksPaddedRows();
    void readsSixteenBitTiffOfEitherByteOrder();
    void developsCameraRaw_data();
    void developsCameraRaw();
    void refusesBrokenCameraRaw();
    void readsExif();
};

void tst_ImageDecoders::busFormatsNeedRegistration()
{
    // Runs first: nothing is registered yet, and Qt reads none of the bus's formats.
    const QByteArray raw = testsupport::makeRaw("RAW1", 2, 2, QByteArray(4, '\x10'));
    // With nothing registered the decode falls through every reader and logs this warning;
    // ignoreMessage also makes the test fail if the warning never appears.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^image: no decoder reads"));
    QVERIFY(!images::imageWithData(raw));
    images::registerImageRepresentations();
    // The second call must not add a second RAW class, or the check below would see more than one
    // representation.
    images::registerImageRepresentations(); // idempotent
    const auto decoded = images::imageWithData(raw);
    QVERIFY(decoded);
    // Exactly one representation shows that one class, and not Qt, produced the image.
    QCOMPARE(decoded->representations().size(), size_t(1));
    QVERIFY(dynamic_cast<const RawImageRep *>(decoded->representations().front().get()));
    QVERIFY(images::imageWithData(readFixture("xisf/gray8.xisf")));
    QVERIFY(images::imageWithData(readFixture("fits/ccd-simulator.fits")));
}

void tst_ImageDecoders::firstClaimingClassDecides()
{
    // Registering again costs nothing, since the call is idempotent, and lets this slot pass when
    // it is run on its own.
    images::registerImageRepresentations();
    // A registered class is a name, a predicate that claims data by its leading bytes, and a
    // factory that turns claimed data into representations.
    images::registerImageRepClass({QStringLiteral("AlphaFirst"),
                                   [](const QByteArray &data) { return data.startsWith("AFST"); },
                                   AlphaFirstRep::imageRepsWithData});
    // The explicit length keeps all twelve bytes, which is the minimum the factory accepts.
    const auto decoded = images::imageWithData(QByteArray("AFST\x01\x02\x03\x04\x05\x06\x07\x08", 12));
    QVERIFY(decoded);
    const images::BitmapImageRep &rep = *decoded->representations().front();
    QCOMPARE(rep.bitsPerPixel(), 32);
    QCOMPARE(rep.bitmapFormat(), images::kAlphaFirstBitmapFormat);

    // A class that claims data but finds it bad ends the decode: Qt is not asked.
    QVERIFY(!images::imageWithData(QByteArray("AFST", 4)));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^RAW: "));
    // The RAW class claims this input and rejects it with a warning beginning with "RAW: ", and
    // the decode stops there.
    QVERIFY(!images::imageWithData(testsupport::makeRaw("RAW4", 1, 1, QByteArray(4, '\0'))));
    // Empty input decodes to null and, with no warning ignored here, must log nothing.
    QVERIFY(!images::imageWithData(QByteArray()));
}

void tst_ImageDecoders::readsQtFormats_data()
{
    QTest::addColumn<QString>("file");
    // Rows with zero expect a null image and the "no decoder reads" warning.
    QTest::addColumn<int>("bitsPerPixel"); // 0: not decodable
    QTest::addColumn<bool>("hasAlpha");

    QTest::newRow("PNG with alpha") << "python.png" << 32 << true;
    QTest::newRow("JPEG") << "python.jpg" << 24 << false;
    QTest::newRow("TIFF") << "python.tiff" << 32 << true;
    QTest::newRow("WebP") << "python.webp" << 32 << true;
    QTest::newRow("GIF") << "python.gif" << 32 << true;
    QTest::newRow("BMP") << "python.bmp" << 32 << true;
    QTest::newRow("PGM") << "python.pgm" << 8 << false;
    QTest::newRow("PPM") << "python.ppm" << 24 << false;
    QTest::newRow("PBM: one bit per pixel") << "python.pbm" << 1 << false;
    QTest::newRow("XBM") << "python.xbm" << 1 << false;
    QTest::newRow("RGBA PNG") << "horse.png" << 32 << true;
    QTest::newRow("EXR: Qt has no decoder") << "python.exr" << 0 << false;
    QTest::newRow("SGI: Qt has no decoder") << "python.sgi" << 0 << false;
    QTest::newRow("Sun raster: Qt has no decoder") << "python.ras" << 0 << false;
    QTest::newRow("truncated JPEG") << "truncated.jpg" << 0 << false;
}

void tst_ImageDecoders::readsQtFormats()
{
    QFETCH(QString, file);
    QFETCH(int, bitsPerPixel);
    QFETCH(bool, hasAlpha);
    const QByteArray data = readFixture(QStringLiteral("other/") + file);
    if (!bitsPerPixel)
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^image: no decoder reads"));
    const auto decoded = images::imageWithData(data);
    QCOMPARE(bool(decoded), bitsPerPixel != 0);
    if (!decoded)
        return;
    const images::BitmapImageRep &rep = *decoded->representations().front();
    QCOMPARE(rep.bitsPerPixel(), bitsPerPixel);
    QCOMPARE(rep.hasAlpha(), hasAlpha);
    // Zero means no alpha-first flag, unlike the rep in firstClaimingClassDecides.
    QCOMPARE(rep.bitmapFormat(), 0); // alpha, where present, comes last
    // At one bit per pixel this formula truncates, so a sub-byte row width cannot be checked this
    // way.
    if (bitsPerPixel >= 8)
        QCOMPARE(rep.bytesPerRow(), rep.pixelsWide() * bitsPerPixel / 8);
    // Only the first pixel is checked, against Qt's own decode of the same bytes read through
    // qRed, qGreen, qBlue and qAlpha.
    if (bitsPerPixel == 32) {
        // Qt keeps such pixels as B,G,R,A words; they must arrive as R,G,B,A bytes.
        const QImage reference = QImage::fromData(data).convertToFormat(QImage::Format_ARGB32);
        const QRgb first = reference.pixel(0, 0);
        const uchar *p = rep.bitmapData();
        QCOMPARE(QList<int>({p[0], p[1], p[2], p[3]}),
                 QList<int>({qRed(first), qGreen(first), qBlue(first), qAlpha(first)}));
    }
}

void tst_ImageDecoders::repacksPaddedRows_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<int>("bitsPerPixel");
    QTest::newRow("10 px gray TIFF, rows padded to 12 bytes") << "multipage.tif" << 8;
    QTest::newRow("10 px palette PNG, rows padded to 32 bytes") << "palette_gray.png" << 24;
    QTest::newRow("5 px indexed PNG with alpha") << "foo3x5x4indexed.png" << 32;
}

void tst_ImageDecoders::repacksPaddedRows()
{
    QFETCH(QString, file);
    QFETCH(int, bitsPerPixel);
    const QByteArray data = readFixture(QStringLiteral("other/") + file);
    const auto decoded = images::imageWithData(data);
    QVERIFY(decoded);
    const images::BitmapImageRep &rep = *decoded->representations().front();
    QCOMPARE(rep.bitsPerPixel(), bitsPerPixel);
    // Picks the QImage format whose scanline bytes are laid out like the rep's: gray bytes, R,G,B
    // triples or R,G,B,A quadruples.
    const QImage::Format format = bitsPerPixel == 8    ? QImage::Format_Grayscale8
                                  : bitsPerPixel == 24 ? QImage::Format_RGB888
                                                       : QImage::Format_RGBA8888;
    const QImage reference = QImage::fromData(data).convertToFormat(format);
    // Rows in the rep are packed tight: 10 px at 24 bits gives 30 bytes, while the QImage row is
    // 32 bytes, so only the first row bytes of each scanline are compared.
    const qint64 row = rep.pixelsWide() * bitsPerPixel / 8;
    QCOMPARE(rep.bytesPerRow(), row);
    for (int y = 0; y < reference.height(); ++y)
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(rep.bitmapData() + y * row), row),
                 QByteArray(reinterpret_cast<const char *>(reference.constScanLine(y)), row));
}

// The two files hold the same image in opposite byte orders, so identical bitmaps prove samples
// arrive in one byte order whichever the file used.
void tst_ImageDecoders::readsSixteenBitTiffOfEitherByteOrder()
{
    const auto little = images::imageWithData(readFixture("other/chessboard_GRAY_U16.tif"));
    const auto big = images::imageWithData(readFixture("other/chessboard_GRAY_U16B.tif"));
    QVERIFY(little && big);
    const images::BitmapImageRep &a = *little->representations().front();
    const images::BitmapImageRep &b = *big->representations().front();
    QCOMPARE(a.bitsPerPixel(), 16);
    QCOMPARE(b.bitsPerPixel(), 16);
    const qint64 bytes = a.bytesPerRow() * a.pixelsHigh();
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(a.bitmapData()), bytes),
             QByteArray(reinterpret_cast<const char *>(b.bitmapData()), bytes));
}

void tst_ImageDecoders::developsCameraRaw_data()
{
    QTest::addColumn<QString>("file");
    QTest::newRow("NEF") << "raw/cfa-rggb.nef";
    QTest::newRow("ARW") << "raw/cfa-rggb.arw";
}

void tst_ImageDecoders::developsCameraRaw()
{
    QFETCH(QString, file);
    // Camera raw is read from a file path, which the later data-only decode of the same bytes does
    // not reach.
    const auto decoded = images::imageWithContentsOfFile(fixturePath(file));
    QVERIFY(decoded);
    const images::BitmapImageRep &rep = *decoded->representations().front();
    QCOMPARE(rep.pixelsWide(), 64);
    QCOMPARE(rep.pixelsHigh(), 48);
    // 48 bits are three 16-bit channels per pixel.
    QCOMPARE(rep.bitsPerPixel(), 48);
    // The scene: red on the left, blue on the right, a green band across rows 16 to 31.
    const auto rgb = [&rep](int x, int y) {
        QList<int> out;
        for (int c = 0; c < 3; ++c)
            out.append(testsupport::sampleAt<quint16>(rep.bitmapData(), (qint64(y) * 64 + x) * 3 + c));
        return out;
    };
    // (8, 4) lies left and above the band, (56, 40) right and below it, and (8, 24) inside rows 16
    // to 31.
    const QList<int> red = rgb(8, 4), blue = rgb(56, 40), green = rgb(8, 24);
    // Each region passes only if its own channel is more than twice each of the other two; the
    // message prints the samples on failure.
    QVERIFY2(red[0] > 2 * red[1] && red[0] > 2 * red[2], qPrintable(QDebug::toString(red)));
    QVERIFY2(blue[2] > 2 * blue[0] && blue[2] > 2 * blue[1], qPrintable(QDebug::toString(blue)));
    QVERIFY2(green[1] > 2 * green[0] && green[1] > 2 * green[2], qPrintable(QDebug::toString(green)));
    const std::optional<QVariantMap> exif = rep.exifData();
    QVERIFY(exif);
    // An exact comparison, so the exposure must come through as the same double as 1.0 / 125.
    QCOMPARE(exif->value("Exif.Photo.ExposureTime").toDouble(), 1.0 / 125);
    QCOMPARE(exif->value("Exif.Photo.ISOSpeedRatings").toLongLong(), 800);

    // Qt's TIFF plugin claims the same bytes and fails: camera raw must not go that way.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^image: no decoder reads"));
    QVERIFY(!images::imageWithData(readFixture(file)));
}

void tst_ImageDecoders::refusesBrokenCameraRaw()
{
    // The directory and everything in it are removed when it goes out of scope.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("broken.nef"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // The first 200 bytes of a valid file, which LibRaw must refuse.
    file.write(readFixture("raw/cfa-rggb.nef").left(200));
    file.close();
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^camera raw: LibRaw cannot develop"));
    QVERIFY(!images::imageWithContentsOfFile(path));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^camera raw: LibRaw cannot develop"));
    // A path that does not exist fails with the same warning as a truncated file.
    QVERIFY(!images::imageWithContentsOfFile(dir.filePath(QStringLiteral("missing.arw"))));
}

void tst_ImageDecoders::readsExif()
{
    // Reads EXIF from raw file bytes into a map keyed by exiv2 tag names.
    const std::optional<QVariantMap> nikon = images::readExifProperties(readFixture("other/nikon-d2h-exif.jpg"));
    QVERIFY(nikon);
    QCOMPARE(nikon->value("Exif.Image.Make").toString(), QStringLiteral("NIKON CORPORATION"));
    QCOMPARE(nikon->value("Exif.Image.Model").toString(), QStringLiteral("NIKON D2H"));
    QCOMPARE(nikon->value("Exif.Photo.ExposureTime").toDouble(), 1.0 / 125);
    // The maker note tag is left out of the map.
    QVERIFY(!nikon->contains("Exif.Photo.MakerNote"));
    // The JPEG decoder hands the same tags on with its bitmap.
    const auto decoded = images::imageWithData(readFixture("other/nikon-d2h-exif.jpg"));
    QVERIFY(decoded);
    // Comparing the optionals checks both that EXIF is present and that every key and value
    // matches.
    QCOMPARE(decoded->representations().front()->exifData(), nikon);

    // Data without EXIF, including a non-image file and empty input, gives an empty optional
    // rather than an empty map.
    QVERIFY(!images::readExifProperties(readFixture("other/python.png")));
    QVERIFY(!images::readExifProperties(readFixture("fits/ccd-simulator.fits")));
    QVERIFY(!images::readExifProperties(QByteArray()));
    // Corrupt EXIF blocks give whatever exiv2 can read, never a crash or a hang.
    images::readExifProperties(readFixture("other/corrupt-exif.jpg"));
}

// Generates main, which creates the QApplication and runs every slot in declaration order.
QTEST_MAIN(tst_ImageDecoders)
#include "tst_ImageDecoders.moc"
