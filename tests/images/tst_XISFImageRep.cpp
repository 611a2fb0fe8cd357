// tst_XISFImageRep.cpp: monolithic XISF 1.0 files, built in the test and from the
// fixture generator (tools/gen_xisf_fixtures.py), cross-checked against FITS.
#include "FITSImageRep.h"
#include "ImageTestSupport.h"
#include "XISFImageRep.h"

#include <QtTest>

#include <cmath>
#include <limits>

using testsupport::makeXisf;
using testsupport::sampleAt;
using testsupport::xisfHeader;
using images::TextTable;

namespace {

// Every generated fixture is 16 pixels wide and 12 high; decodesGeneratedFixtures checks the
// decoded size against these, and sampleFloat puts its out-of-range values at three of the
// corners.
constexpr int FixtureWidth = 16;
constexpr int FixtureHeight = 12;

// The fixture generator's formulas.
uint sample8(int x, int y, int c) { return uint(x * 7 + y * 13 + c * 50) % 256; }
// The multipliers spread neighbouring samples across the 16-bit range; for example, x=1, y=1, c=1
// gives 2039 + 4093 + 10007 = 16139.
uint sample16(int x, int y, int c) { return uint(x * 2039 + y * 4093 + c * 10007) % 65536; }
// The high half is sample16 and the low half is a separate pattern, so a decoder that keeps only
// the top 16 bits must give back sample16 exactly. For example, x=1, y=0 gives (2039 << 16) | 31.
quint32 sample32(int x, int y, int c) { return (quint32(sample16(x, y, c)) << 16) | quint32((x * 31 + y) % 65536); }
// Three corners hold NaN, a value above one and a value below zero, to test clamping. Every other
// sample is sample16 / 65536, which lies in [0, 1).
double sampleFloat(int x, int y, int c)
{
    if (x == 0 && y == 0)
        return std::numeric_limits<double>::quiet_NaN();
    if (x == FixtureWidth - 1 && y == 0)
        return 1.5;
    if (x == 0 && y == FixtureHeight - 1)
        return -0.25;
    return sample16(x, y, c) / 65536.0;
}
// Gives the 16-bit value expected from a floating sample. NaN and values of zero or less become 0,
// values at or above 1 become 65535, and the rest are truncated: 0.5 gives 32767.5, which becomes
// 32767; 1.5 gives 65535; -0.25 gives 0.
uint floatTo16(double v)
{
    if (std::isnan(v) || v <= 0)
        return 0;
    return v * 65535.0 >= 65535.0 ? 65535 : uint(v * 65535.0);
}

// Returns null when the data gives no image. The casts also give null if the first image in the
// list is not an XISFImageRep, so a single QVERIFY(rep) covers both failures.
std::shared_ptr<XISFImageRep> decode(const QByteArray &data)
{
    const images::ImageRepList reps = XISFImageRep::imageRepsWithData(data);
    if (reps.empty())
        return nullptr;
    // The list holds pointers to const images; the const is removed so that tests can call data()
    // and the other accessors on the result.
    return std::const_pointer_cast<XISFImageRep>(std::dynamic_pointer_cast<const XISFImageRep>(reps.front()));
}

// Builds an attribute such as ` location="attachment:4096:16"`. The leading space lets it be
// appended straight after other attributes in a header string.
QByteArray location(qint64 position, qint64 size)
{
    return QByteArrayLiteral(" location=\"attachment:") + QByteArray::number(position) + ':' + QByteArray::number(size)
           + '"';
}

} // namespace

class tst_XISFImageRep : public QObject
{
    Q_OBJECT
private slots:
    void wrapsGray16InPlace();
    void convertsSamples_data();
    void convertsSamples();
    void readsPlanarAndNormalColour();
    void collectsMetadataRows();
    void refusesBadFiles_data();
    void refusesBadFiles();
    void refusesBadCompressedBlocks_data();
    void refusesBadCompressedBlocks();
    void decodesGeneratedFixtures_data();
    void decodesGeneratedFixtures();
    void agreesWithFitsOfTheSamePixels_data();
    void agreesWithFitsOfTheSamePixels();
};

// A UInt16 gray image stored as an attachment is shown without copying. 8 samples of 2 bytes fill
// the 16 bytes that location declares, and each row is 4 × 2 = 8 bytes.
void tst_XISFImageRep::wrapsGray16InPlace()
{
    const std::vector<quint16> pixels = {1, 2, 3, 4, 5, 6, 7, 0xFFFF};
    const QByteArray data = makeXisf(
        xisfHeader("geometry=\"4:2:1\" sampleFormat=\"UInt16\"" + location(4096, 16)), testsupport::bytesOf(pixels));
    QVERIFY(XISFImageRep::canInitWithData(data));
    const auto rep = decode(data);
    QVERIFY(rep);
    QCOMPARE(rep->pixelsWide(), 4);
    QCOMPARE(rep->pixelsHigh(), 2);
    QCOMPARE(rep->bitsPerPixel(), 16);
    QCOMPARE(rep->bytesPerRow(), 8);
    QCOMPARE(rep->samplesPerPixel(), 1);
    // Pointer equality with the file buffer at the attachment position proves the pixels were not
    // copied.
    QCOMPARE(rep->bitmapData(), reinterpret_cast<const uchar *>(rep->data().constData()) + 4096);
    // Sample 7 is the last one, 0xFFFF, so the full-scale value and the end of the buffer both
    // come through unchanged.
    QCOMPARE(sampleAt<quint16>(rep->bitmapData(), 7), quint16(0xFFFF));
    const TextTable expected = {{"key", "value", "comment"},
                                {"Image:geometry", "4:2:1", ""},
                                {"Image:sampleFormat", "UInt16", ""}};
    // Only geometry and sampleFormat become rows; the location attribute gives no metadata row.
    QCOMPARE(rep->metadata(), expected);
}

// Each row holds six samples of one format, read as a 3:2:1 image, and the 16-bit values expected
// from them. For Float32: 0.5 × 65535 gives 32767; 1.2 and +infinity clamp to 65535; -0.3 and NaN
// give 0. For Float64, 0.25 gives 16383.75, which becomes 16383, and -infinity gives 0.
void tst_XISFImageRep::convertsSamples_data()
{
    QTest::addColumn<QByteArray>("format");
    QTest::addColumn<QByteArray>("samples");
    QTest::addColumn<QList<int>>("expected");

    const std::vector<float> f32 = {0.5f, 1.2f, -0.3f, std::numeric_limits<float>::quiet_NaN(),
                                    std::numeric_limits<float>::infinity(), 1.0f};
    const std::vector<double> f64 = {0.5, 1.2, -0.3, std::numeric_limits<double>::quiet_NaN(),
                                     -std::numeric_limits<double>::infinity(), 0.25};
    // Only the top 16 bits are kept: 65536 × 1000 + 7 gives 1000, 65535 gives 0, 65536 gives 1 and
    // 0x80000000 gives 32768.
    const std::vector<quint32> u32 = {65536u * 1000 + 7, 0xFFFFFFFFu, 65535, 65536, 0, 0x80000000u};
    QTest::newRow("Float32") << QByteArray("Float32") << testsupport::bytesOf(f32)
                             << QList<int>{32767, 65535, 0, 0, 65535, 65535};
    QTest::newRow("Float64") << QByteArray("Float64") << testsupport::bytesOf(f64)
                             << QList<int>{32767, 65535, 0, 0, 0, 16383};
    QTest::newRow("UInt32 keeps the high 16 bits") << QByteArray("UInt32") << testsupport::bytesOf(u32)
                                                   << QList<int>{1000, 65535, 0, 1, 0, 32768};
}

// Every format here gives 16-bit output, so the bitmap must be a converted copy and must not point
// into the file.
void tst_XISFImageRep::convertsSamples()
{
    QFETCH(QByteArray, format);
    QFETCH(QByteArray, samples);
    QFETCH(QList<int>, expected);
    const QByteArray data = makeXisf(
        xisfHeader("geometry=\"3:2:1\" sampleFormat=\"" + format + '"' + location(4096, samples.size())), samples);
    const auto rep = decode(data);
    QVERIFY(rep);
    QCOMPARE(rep->bitsPerPixel(), 16);
    QVERIFY(rep->bitmapData() != reinterpret_cast<const uchar *>(rep->data().constData()) + 4096);
    for (int i = 0; i < expected.size(); ++i)
        QCOMPARE(int(sampleAt<quint16>(rep->bitmapData(), i)), expected[i]);
}

void tst_XISFImageRep::readsPlanarAndNormalColour()
{
    // Planar UInt16 with four channels: the first three planes make RGB, the fourth is
    // ignored.
    const std::vector<quint16> planes = {10, 11, 20, 21, 30, 31, 40, 41};
    // In planar storage each channel's plane follows the one before: {10, 11} is plane 0, {20, 21}
    // is plane 1, and so on. The result is interleaved 48-bit RGB, so a row is 2 pixels × 6 bytes
    // = 12.
    auto rep = decode(makeXisf(xisfHeader("geometry=\"2:1:4\" sampleFormat=\"UInt16\"" + location(4096, 16)),
                               testsupport::bytesOf(planes)));
    QVERIFY(rep);
    QCOMPARE(rep->bitsPerPixel(), 48);
    QCOMPARE(rep->bytesPerRow(), 12);
    // Pixel 0 takes element 0 of the first three planes (10, 20, 30) and pixel 1 takes element 1
    // of each. The fourth plane (40, 41) never appears.
    const std::vector<quint16> interleaved = {10, 20, 30, 11, 21, 31};
    for (size_t i = 0; i < interleaved.size(); ++i)
        QCOMPARE(sampleAt<quint16>(rep->bitmapData(), qint64(i)), interleaved[i]);

    // Normal storage, UInt8, three channels: the file's bytes as they are.
    const QByteArray rgb("\1\2\3\4\5\6", 6);
    // Normal storage is already interleaved, so the 24-bit bitmap is used in place. It sits at
    // 4100, the offset given both in location and to makeXisf.
    rep = decode(makeXisf(
        xisfHeader("geometry=\"2:1:3\" sampleFormat=\"UInt8\" pixelStorage=\"Normal\"" + location(4100, 6)), rgb, 4100));
    QVERIFY(rep);
    QCOMPARE(rep->bitsPerPixel(), 24);
    QCOMPARE(rep->bitmapData(), reinterpret_cast<const uchar *>(rep->data().constData()) + 4100);
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(rep->bitmapData()), 6), rgb);
}

void tst_XISFImageRep::collectsMetadataRows()
{
    const QByteArray children =
        "<FITSKeyword name=\"EXPTIME\" value=\"30\" comment=\"s\"/>"
        "<FITSKeyword name=\"NOCOMMENT\" value=\"1\"/>"                    // incomplete: no row
        "<Property id=\"Observation:Object:Name\" type=\"String\">ABC</Property>"
        "<Property id=\"Instrument:ExposureTime\" type=\"Float32\" value=\"30.5\"/>"
        "<Property id=\"Split\" type=\"String\"><![CDATA[A]]><![CDATA[B]]></Property>"
        "<Property id=\"Escaped\" type=\"String\">A &amp; B</Property>"
        "<ColorFilterArray pattern=\"RGGB\" width=\"2\" height=\"2\"/>"
        "<Other name=\"x\"/>";
    // The header lists colorSpace before pixelStorage, yet the expected rows put pixelStorage
    // first. This shows that image attributes are listed in a fixed order, not in the order the
    // header gives them.
    const auto rep = decode(makeXisf(xisfHeader("geometry=\"1:1:1\" sampleFormat=\"UInt8\" colorSpace=\"Gray\" "
                                                 "pixelStorage=\"Planar\""
                                                 + location(4096, 1),
                                                 children),
                                     QByteArray(1, '\x7f')));
    QVERIFY(rep);
    // FITSKeyword rows get a "FITS:" prefix and their comment. Property rows use the id as key and
    // the type as comment, and take the value from the value attribute or from the text. NOCOMMENT
    // and Other produce no row.
    const TextTable expected = {
        {"key", "value", "comment"},
        {"Image:geometry", "1:1:1", ""},
        {"Image:sampleFormat", "UInt8", ""},
        {"Image:pixelStorage", "Planar", ""},
        {"Image:colorSpace", "Gray", ""},
        {"FITS:EXPTIME", "30", "s"},
        {"Observation:Object:Name", "ABC", "String"},
        {"Instrument:ExposureTime", "30.5", "Float32"},
        // Each delivery of characters replaces the one before: CDATA arrives in pieces.
        {"Split", "B", "String"},
        {"Escaped", "A & B", "String"},
        {"ColorFilterArray", "RGGB", ""},
    };
    QCOMPARE(rep->metadata(), expected);
}

// Every row passes canInitWithData and is still refused when decoded. The rows cover the fixed
// header, geometry, sample format, location, the storage and channel combinations, and the XML
// itself.
void tst_XISFImageRep::refusesBadFiles_data()
{
    QTest::addColumn<QByteArray>("data");

    const QByteArray pixels(16, '\1');
    const auto file = [&pixels](const QByteArray &attributes) { return makeXisf(xisfHeader(attributes), pixels); };
    const QByteArray good = "geometry=\"4:2:1\" sampleFormat=\"UInt16\"";

    // 11 bytes: the 8-byte signature followed by only three more bytes.
    QTest::newRow("shorter than the fixed header") << QByteArray("XISF0100\x10\0\0", 11);
    QByteArray longHeader = file(good + location(4096, 16));
    // The three bytes after the signature are set to 0xff, so the header length claims far more
    // than the file holds.
    longHeader[8] = '\xff';
    longHeader[9] = '\xff';
    longHeader[10] = '\xff';
    QTest::newRow("header length beyond the file") << longHeader;
    QTest::newRow("no geometry") << file("sampleFormat=\"UInt16\"" + location(4096, 16));
    QTest::newRow("geometry of two parts") << file("geometry=\"4:2\" sampleFormat=\"UInt16\"" + location(4096, 16));
    QTest::newRow("zero width") << file("geometry=\"0:2:1\" sampleFormat=\"UInt16\"" + location(4096, 16));
    QTest::newRow("text geometry") << file("geometry=\"four:2:1\" sampleFormat=\"UInt16\"" + location(4096, 16));
    QTest::newRow("negative width") << file("geometry=\"-4:-2:1\" sampleFormat=\"UInt16\"" + location(4096, 16));
    QTest::newRow("no sample format") << file("geometry=\"4:2:1\"" + location(4096, 16));
    QTest::newRow("UInt64") << file("geometry=\"1:1:1\" sampleFormat=\"UInt64\"" + location(4096, 8));
    QTest::newRow("Complex32") << file("geometry=\"1:1:1\" sampleFormat=\"Complex32\"" + location(4096, 8));
    QTest::newRow("no location") << file(good);
    QTest::newRow("inline location") << file(good + " location=\"inline:base64\"");
    QTest::newRow("attachment without position") << file(good + " location=\"attachment\"");
    // Position 1 << 30 is 1073741824, well past the end of a file of a few kilobytes.
    QTest::newRow("attachment beyond the file") << file(good + location(1 << 30, 16));
    QTest::newRow("attachment at a negative position") << file(good + location(-4000, 16));
    // A 4:3:1 UInt16 image needs 24 bytes, but the file holds only the 16 bytes in pixels.
    QTest::newRow("pixels run past the end") << file("geometry=\"4:3:1\" sampleFormat=\"UInt16\"" + location(4096, 24));
    // 4294967295² × 3 samples × 8 bytes is far beyond any buffer. The next row's
    // 9223372036854775807 × 3 overflows a signed 64-bit product.
    QTest::newRow("absurd geometry") << file("geometry=\"4294967295:4294967295:3\" sampleFormat=\"Float64\""
                                             + location(4096, 16));
    QTest::newRow("geometry overflowing 64 bits")
        << file("geometry=\"9223372036854775807:3:1\" sampleFormat=\"UInt8\"" + location(4096, 16));
    // Planar storage accepts four channels (see readsPlanarAndNormalColour), but Normal storage
    // with four channels, or with UInt32 colour, is refused.
    QTest::newRow("normal storage, four channels")
        << file("geometry=\"1:1:4\" sampleFormat=\"UInt8\" pixelStorage=\"Normal\"" + location(4096, 4));
    QTest::newRow("normal storage, UInt32 colour")
        << file("geometry=\"1:1:3\" sampleFormat=\"UInt32\" pixelStorage=\"Normal\"" + location(4096, 12));
    // Two channels are neither gray nor RGB, so the file is refused.
    QTest::newRow("two channels") << file("geometry=\"1:1:2\" sampleFormat=\"UInt8\"" + location(4096, 2));
    QTest::newRow("not XML") << makeXisf("\x01\x02 this is no header", pixels);
    // Each entity expands to ten of the one before it: a is 10 characters, b is 100, and g is
    // 10^7. Eight copies of &g; would make 8 × 10^7 characters, and the reader must refuse this
    // rather than build it.
    QTest::newRow("entity expansion bomb")
        << makeXisf("<?xml version=\"1.0\"?><!DOCTYPE x [<!ENTITY a \"aaaaaaaaaa\">"
                    "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\"><!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">"
                    "<!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\"><!ENTITY e \"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\">"
                    "<!ENTITY f \"&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;\"><!ENTITY g \"&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;\">]>"
                    "<xisf><Property id=\"x\" type=\"String\">&g;&g;&g;&g;&g;&g;&g;&g;</Property></xisf>",
                    pixels);
}

// Each row pairs a file with a regular-expression fragment of the warning that refuses it.
void tst_XISFImageRep::refusesBadCompressedBlocks_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QString>("reason");

    const QByteArray pixels(16, '\1');
    // A zlib stream of the bytes (qCompress puts the length in front of one).
    const auto zlib = [](const QByteArray &bytes) { return qCompress(bytes).mid(4); };
    // The location size always matches the block passed in. `more` appends further attributes,
    // such as subblocks.
    const auto file = [](const QByteArray &compression, const QByteArray &block, const QByteArray &more = {}) {
        return makeXisf(xisfHeader("geometry=\"4:2:1\" sampleFormat=\"UInt16\" compression=\"" + compression + "\""
                                   + location(4096, block.size()) + more),
                        block);
    };
    QTest::newRow("unknown codec") << file("lzma:16", zlib(pixels)) << "compression \"lzma:16\" is not supported";
    // Plain "zlib" does not give the uncompressed size that should follow a colon.
    QTest::newRow("no uncompressed size") << file("zlib", zlib(pixels)) << "is not supported";
    QTest::newRow("shuffled over items of 0 bytes") << file("zlib+sh:16:0", zlib(pixels)) << "is not supported";
    // 4 × 2 × 1 UInt16 samples need 16 bytes, but only 8 are declared and compressed.
    QTest::newRow("fewer bytes declared than the samples need")
        << file("zlib:8", zlib(pixels.left(8))) << "holds 8 bytes, 4 x 2 x 1 samples need 16";
    QTest::newRow("a size beyond the memory limit")
        << file("zlib:99999999999", zlib(pixels)) << "memory limit for one image";
    QTest::newRow("stream shorter than declared") << file("zlib:32", zlib(pixels)) << "fewer bytes than declared";
    QTest::newRow("stream longer than declared") << file("zlib:16", zlib(pixels + pixels)) << "holds more or fewer";
    QTest::newRow("not zlib") << file("zlib:16", QByteArray(40, 'x')) << "is not a zlib stream";
    QTest::newRow("not LZ4") << file("lz4:16", QByteArray(40, '\xff')) << "is not an LZ4 block";
    QTest::newRow("not Zstandard") << file("zstd:16", QByteArray(40, 'x')) << "cannot hold the 16 bytes";
    // The compressed length depends on zlib's output, so the regex accepts any digits where that
    // size appears.
    QTest::newRow("more than zlib can expand into")
        << file("zlib:1000000", zlib(pixels)) << "piece of \\d+ bytes cannot hold the 1000000 bytes";
    // The location declares 4000 bytes, but the file ends after a short zlib stream.
    QTest::newRow("block beyond the file")
        << makeXisf(xisfHeader("geometry=\"4:2:1\" sampleFormat=\"UInt16\" compression=\"zlib:16\""
                               + location(4096, 4000)),
                    zlib(pixels))
        << "lies outside the";
    // With no size after the position, the block's extent is not valid.
    QTest::newRow("block without its size")
        << makeXisf(xisfHeader("geometry=\"4:2:1\" sampleFormat=\"UInt16\" compression=\"zlib:16\" "
                               "location=\"attachment:4096\""),
                    zlib(pixels))
        << "lies outside the";
    // half is the zlib stream of 8 bytes. Two copies make a 16-byte image, split into two
    // subblocks.
    const QByteArray half = zlib(pixels.left(8));
    // The subblocks list only the first half, so their compressed sizes add up to half.size() and
    // not to the block's 2 × half.size().
    QTest::newRow("subblocks short of the block")
        << file("zlib:16", half + half, " subblocks=\"" + QByteArray::number(half.size()) + ",8\"")
        << "subblocks .* do not add up";
    // The second subblock claims half.size() + 1 bytes, one more than remain in the block.
    QTest::newRow("subblocks beyond the block")
        << file("zlib:16", half + half,
                " subblocks=\"" + QByteArray::number(half.size()) + ",8:" + QByteArray::number(half.size() + 1) + ",8\"")
        << "subblocks .* do not add up";
}

// ignoreMessage both requires the matching warning and hides it; the test fails if no warning
// starting "XISF: " and containing the reason is printed.
void tst_XISFImageRep::refusesBadCompressedBlocks()
{
    QFETCH(QByteArray, data);
    QFETCH(QString, reason);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^XISF: .*" + reason));
    QVERIFY(!XISFImageRep::initWithData(data));
}

// canInitWithData succeeding while imageRepsWithData is empty shows that these files fail only
// when decoded. Any warning starting with "XISF: " is accepted.
void tst_XISFImageRep::refusesBadFiles()
{
    QFETCH(QByteArray, data);
    QVERIFY(XISFImageRep::canInitWithData(data));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^XISF: "));
    QVERIFY(XISFImageRep::imageRepsWithData(data).empty());
}

// wrapped is true where the file's layout is already the output layout: 8-bit and 16-bit gray, and
// Normal-storage RGB. Samples that must be converted, planes that must be interleaved, and
// compressed blocks all give a copy.
void tst_XISFImageRep::decodesGeneratedFixtures_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<int>("bitsPerPixel");
    QTest::addColumn<bool>("wrapped");
    QTest::newRow("gray8") << "gray8.xisf" << 8 << true;
    QTest::newRow("gray16-rggb") << "gray16-rggb.xisf" << 16 << true;
    // 32-bit integer and floating-point samples are all reduced to 16 bits, so these rows expect
    // 16 or 48 bits per pixel.
    QTest::newRow("gray32") << "gray32.xisf" << 16 << false;
    QTest::newRow("float32") << "float32.xisf" << 16 << false;
    QTest::newRow("float64") << "float64.xisf" << 16 << false;
    QTest::newRow("rgb8-planar") << "rgb8-planar.xisf" << 24 << false;
    QTest::newRow("rgb8-normal") << "rgb8-normal.xisf" << 24 << true;
    // The alpha plane is dropped, so RGBA gives 48-bit RGB.
    QTest::newRow("rgba16-planar") << "rgba16-planar.xisf" << 48 << false;
    QTest::newRow("rgb16-normal") << "rgb16-normal.xisf" << 48 << true;
    QTest::newRow("rgb32f-planar") << "rgb32f-planar.xisf" << 48 << false;
    // The same pixels in compressed data blocks, decompressed (never wrapped in the file).
    QTest::newRow("gray16 zlib") << "gray16-zlib.xisf" << 16 << false;
    QTest::newRow("gray16 zlib shuffled") << "gray16-zlib-sh.xisf" << 16 << false;
    QTest::newRow("gray16 zlib in three subblocks") << "gray16-zlib-subblocks.xisf" << 16 << false;
    QTest::newRow("gray16 lz4") << "gray16-lz4.xisf" << 16 << false;
    QTest::newRow("rgb16 normal lz4hc shuffled") << "rgb16-normal-lz4hc-sh.xisf" << 48 << false;
    QTest::newRow("float32 zstd shuffled") << "float32-zstd-sh.xisf" << 16 << false;
    QTest::newRow("rgb32f planar zstd") << "rgb32f-planar-zstd.xisf" << 48 << false;
}

void tst_XISFImageRep::decodesGeneratedFixtures()
{
    QFETCH(QString, file);
    QFETCH(int, bitsPerPixel);
    QFETCH(bool, wrapped);
    const auto rep = decode(testsupport::readFixture(QStringLiteral("xisf/") + file));
    QVERIFY(rep);
    QCOMPARE(rep->pixelsWide(), FixtureWidth);
    QCOMPARE(rep->pixelsHigh(), FixtureHeight);
    QCOMPARE(rep->bitsPerPixel(), bitsPerPixel);
    // Each fixture places its pixels at 4096, so a wrapped bitmap starts exactly there.
    QCOMPARE(rep->bitmapData() == reinterpret_cast<const uchar *>(rep->data().constData()) + 4096, wrapped);
    const int channels = bitsPerPixel == 24 || bitsPerPixel == 48 ? 3 : 1;
    for (int y = 0; y < FixtureHeight; ++y) {
        for (int x = 0; x < FixtureWidth; ++x) {
            for (int c = 0; c < channels; ++c) {
                // Interleaved index: for example, x=2, y=1, c=1 with 3 channels gives (1 × 16 + 2)
                // × 3 + 1 = 55.
                const qint64 index = (qint64(y) * FixtureWidth + x) * channels + c;
                uint expected = 0;
                // The expected value is chosen by file name. Float files go through floatTo16, so
                // at x=15, y=0 the value 1.5 must read 65535. gray32 keeps the top half of
                // sample32, 8-bit and 24-bit files use sample8, and the rest use sample16.
                if (file.startsWith(QLatin1String("float")) || file.startsWith(QLatin1String("rgb32f")))
                    expected = floatTo16(sampleFloat(x, y, c));
                else if (file == QLatin1String("gray32.xisf"))
                    expected = sample32(x, y, c) >> 16;
                else if (bitsPerPixel == 8 || bitsPerPixel == 24)
                    expected = sample8(x, y, c);
                else
                    expected = sample16(x, y, c);
                const uint actual = bitsPerPixel == 8 || bitsPerPixel == 24 ? rep->bitmapData()[index]
                                                                              : sampleAt<quint16>(rep->bitmapData(), index);
                // QFAIL stops at the first mismatch and names its pixel, rather than reporting all
                // 192 positions.
                if (actual != expected)
                    QFAIL(qPrintable(QStringLiteral("pixel %1,%2 channel %3: %4, expected %5")
                                         .arg(x).arg(y).arg(c).arg(actual).arg(expected)));
            }
        }
    }
    // The FITS keyword keeps its quotes ('M42'), while the Property value does not.
    if (file == QLatin1String("gray16-rggb.xisf")) {
        const TextTable &rows = rep->metadata();
        QVERIFY(rows.contains(QStringList{"FITS:EXPTIME", "30", "Exposure time in seconds"}));
        QVERIFY(rows.contains(QStringList{"FITS:OBJECT", "'M42'", "Target"}));
        QVERIFY(rows.contains(QStringList{"Observation:Object:Name", "M42", "String"}));
        QVERIFY(rows.contains(QStringList{"Instrument:Sensor:Temperature", "-10.5", "Float32"}));
        QVERIFY(rows.contains(QStringList{"ColorFilterArray", "RGGB", ""}));
        // The creator application must be the last row, after the keywords, properties and
        // ColorFilterArray.
        QCOMPARE(rows.last(), (QStringList{"XISF:CreatorApplication", "ostrax gen_xisf_fixtures", "String"}));
    }
}

// wide selects 16-bit FITS samples rather than 8-bit ones. rgba16 is compared as 3 channels
// because its alpha plane is dropped.
void tst_XISFImageRep::agreesWithFitsOfTheSamePixels_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<int>("channels");
    QTest::addColumn<bool>("wide");
    QTest::newRow("gray8") << "gray8.xisf" << 1 << false;
    QTest::newRow("gray16") << "gray16-rggb.xisf" << 1 << true;
    QTest::newRow("rgb8 planar") << "rgb8-planar.xisf" << 3 << false;
    QTest::newRow("rgb8 normal") << "rgb8-normal.xisf" << 3 << false;
    QTest::newRow("rgba16 planar") << "rgba16-planar.xisf" << 3 << true;
    QTest::newRow("rgb16 normal") << "rgb16-normal.xisf" << 3 << true;
}

void tst_XISFImageRep::agreesWithFitsOfTheSamePixels()
{
    QFETCH(QString, file);
    QFETCH(int, channels);
    QFETCH(bool, wide);
    // The same pixels written by CFITSIO as an image or a cube of planes.
    std::vector<quint8> bytes;
    std::vector<quint16> words;
    // Channel is the outer loop, so the vectors hold plane after plane, the order of a FITS cube
    // with a third axis of 3.
    for (int c = 0; c < channels; ++c)
        for (int y = 0; y < FixtureHeight; ++y)
            for (int x = 0; x < FixtureWidth; ++x) {
                bytes.push_back(quint8(sample8(x, y, c)));
                words.push_back(quint16(sample16(x, y, c)));
            }
    std::vector<long> axes = {FixtureWidth, FixtureHeight};
    if (channels == 3)
        axes.push_back(3);
    // USHORT_IMG/TUSHORT write 16-bit samples and BYTE_IMG/TBYTE write 8-bit ones, from the
    // vectors built above.
    const QByteArray fits = testsupport::makeFits([&](fitsfile *f, int *status) {
        if (wide)
            testsupport::writeImage(f, USHORT_IMG, axes, TUSHORT, words.data(), status);
        else
            testsupport::writeImage(f, BYTE_IMG, axes, TBYTE, bytes.data(), status);
    });
    const auto fitsRep = FITSImageRep::initWithData(fits);
    const auto xisfRep = decode(testsupport::readFixture(QStringLiteral("xisf/") + file));
    QVERIFY(fitsRep);
    QVERIFY(xisfRep);
    QCOMPARE(xisfRep->bitsPerPixel(), fitsRep->bitsPerPixel());
    // The length comes from the FITS image. For rgb16 that is 16 × 6 = 96 bytes per row × 12 rows
    // = 1152 bytes, compared byte for byte.
    const qint64 length = fitsRep->bytesPerRow() * fitsRep->pixelsHigh();
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(xisfRep->bitmapData()), length),
             QByteArray(reinterpret_cast<const char *>(fitsRep->bitmapData()), length));
}

// GUI-less main: the decoders need no display.
QTEST_GUILESS_MAIN(tst_XISFImageRep)
#include "tst_XISFImageRep.moc"
