// tst_RawImageRep.cpp: the bus's uncompressed RAW layout.
#include "ImageTestSupport.h"
#include "RawImageRep.h"

#include <QtTest>

using testsupport::makeRaw;

// Checks RawImageRep against the RAW layout, in which a four-byte signature and two 32-bit
// dimensions come before the pixels, so the bitmap starts at byte 12. One data-driven case decodes
// well-formed blobs for the three signatures, then checks the geometry and that the bitmap points
// into the caller's own bytes. The other case feeds malformed blobs: canInitWithData may still
// claim them, but imageRepsWithData must return an empty list and emit a warning.
class tst_RawImageRep : public QObject
{
    Q_OBJECT
private slots:
    void wrapsPixelsInPlace_data();
    void wrapsPixelsInPlace();
    void refusesBadData_data();
    void refusesBadData();
};

void tst_RawImageRep::wrapsPixelsInPlace_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<qint64>("width");
    QTest::addColumn<qint64>("height");
    QTest::addColumn<int>("bitsPerPixel");
    QTest::addColumn<qint64>("bytesPerRow");
    QTest::addColumn<int>("samplesPerPixel");

    // Each signature fixes the depth: RAW1 is one 8-bit sample, RAW2 one 16-bit sample and RAW3
    // three 8-bit samples, with rows packed at width × bytes per pixel.
    QTest::newRow("RAW1 8-bit gray") << makeRaw("RAW1", 4, 2, QByteArray("\1\2\3\4\5\6\7\10", 8))
                                     << qint64(4) << qint64(2) << 8 << qint64(4) << 1;
    // The bytes 34 12 must read back as 0x1234, which is checked at the end of wrapsPixelsInPlace.
    QTest::newRow("RAW2 16-bit gray") << makeRaw("RAW2", 2, 1, QByteArray("\x34\x12\xFF\xFF", 4))
                                      << qint64(2) << qint64(1) << 16 << qint64(4) << 1;
    QTest::newRow("RAW3 8-bit RGB") << makeRaw("RAW3", 1, 1, QByteArray("\x10\x20\x30", 3))
                                    << qint64(1) << qint64(1) << 24 << qint64(3) << 3;
    // Ten bytes for a 2 × 2 8-bit image: the six extra bytes are accepted and have no effect on
    // the geometry.
    QTest::newRow("bytes beyond the pixels are ignored")
        << makeRaw("RAW1", 2, 2, QByteArray(10, 'x')) << qint64(2) << qint64(2) << 8 << qint64(2) << 1;
}

void tst_RawImageRep::wrapsPixelsInPlace()
{
    QFETCH(QByteArray, data);
    QVERIFY(RawImageRep::canInitWithData(data));
    const images::ImageRepList reps = RawImageRep::imageRepsWithData(data);
    QCOMPARE(reps.size(), size_t(1));
    const auto *rep = dynamic_cast<const RawImageRep *>(reps.front().get());
    QVERIFY(rep);
    QTEST(rep->pixelsWide(), "width");
    QTEST(rep->pixelsHigh(), "height");
    QTEST(rep->bitsPerPixel(), "bitsPerPixel");
    QTEST(rep->bytesPerRow(), "bytesPerRow");
    QTEST(rep->samplesPerPixel(), "samplesPerPixel");
    QVERIFY(!rep->hasAlpha());
    QVERIFY(!rep->isPlanar());
    QCOMPARE(rep->bitmapFormat(), 0);
    // Not copied: the bitmap is the data's own bytes from byte 12 on.
    QCOMPARE(rep->bitmapData(), reinterpret_cast<const uchar *>(rep->data().constData()) + 12);
    // rep->data() is the caller's own buffer as well, so no copy is made at either level.
    QCOMPARE(rep->data().constData(), data.constData());
    if (rep->bitsPerPixel() == 16) {
        QCOMPARE(testsupport::sampleAt<quint16>(rep->bitmapData(), 0), quint16(0x1234));
        QCOMPARE(testsupport::sampleAt<quint16>(rep->bitmapData(), 1), quint16(0xFFFF));
    }
}

void tst_RawImageRep::refusesBadData_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<bool>("claimed");

    // canInitWithData also claims RAW4 and RAWx, so these blobs are refused only when decoded.
    QTest::newRow("RAW4 signature") << makeRaw("RAW4", 1, 1, QByteArray(4, '\0')) << true;
    QTest::newRow("RAWx signature") << makeRaw("RAWx", 1, 1, QByteArray(4, '\0')) << true;
    // 100 × 100 needs 10000 bytes; RAW2 at 3 × 3 needs 18 and RAW3 at 2 × 2 needs 12, and each is
    // given one fewer.
    QTest::newRow("100 x 100 with only 50 pixel bytes") << makeRaw("RAW1", 100, 100, QByteArray(50, '\0')) << true;
    QTest::newRow("RAW2 one byte short") << makeRaw("RAW2", 3, 3, QByteArray(17, '\0')) << true;
    QTest::newRow("RAW3 one byte short") << makeRaw("RAW3", 2, 2, QByteArray(11, '\0')) << true;
    // Ten bytes stop partway through the height field, before the 12-byte header is complete.
    QTest::newRow("header cut short") << QByteArray("RAW1\4\0\0\0\2\0", 10) << true;
    // These dimensions give byte counts beyond what a signed 64-bit count holds, and with only 16
    // bytes present they must still be refused.
    QTest::newRow("absurd dimensions, tiny data") << makeRaw("RAW3", 0xFFFFFFFF, 0xFFFFFFFF, QByteArray(16, '\0'))
                                                  << true;
    QTest::newRow("dimensions whose byte count overflows 64 bits")
        << makeRaw("RAW2", 0x81818102, 0x81818181, QByteArray(16, '\0')) << true;
    // Zero width or height is refused even though pixel bytes follow.
    QTest::newRow("zero width") << makeRaw("RAW1", 0, 5, QByteArray(16, '\0')) << true;
    QTest::newRow("zero height") << makeRaw("RAW2", 5, 0, QByteArray(16, '\0')) << true;
    // RAZ1 is the only signature here that canInitWithData does not claim.
    QTest::newRow("not RAW") << QByteArray("RAZ1\1\0\0\0\1\0\0\0x", 13) << false;
}

void tst_RawImageRep::refusesBadData()
{
    QFETCH(QByteArray, data);
    QTEST(RawImageRep::canInitWithData(data), "claimed");
    // Every row, including the unclaimed one, must warn with a message starting "RAW: ".
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^RAW: "));
    QVERIFY(RawImageRep::imageRepsWithData(data).empty());
}

QTEST_GUILESS_MAIN(tst_RawImageRep)
#include "tst_RawImageRep.moc"
