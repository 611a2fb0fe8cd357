// tst_FITSImageRep.cpp: FITS through CFITSIO: files written by CFITSIO in the test and
// real files from Debian packages (tests/fixtures/images/README).
#include "FITSImageRep.h"
#include "ImageTestSupport.h"

#include <QtTest>

#include <cmath>
#include <limits>
#include <random>

using images::TextTable;
using testsupport::makeFits;
using testsupport::sampleAt;
using testsupport::writeImage;

namespace {

// Returns the first representation the decoder yields, cast to FITSImageRep, or null when it
// yields none. The tests treat that first one as the main image and reach every other HDU through
// its extensions().
std::shared_ptr<const FITSImageRep> decode(const QByteArray &data)
{
    const images::ImageRepList reps = FITSImageRep::imageRepsWithData(data);
    return reps.empty() ? nullptr : std::dynamic_pointer_cast<const FITSImageRep>(reps.front());
}

// Reads every 16-bit sample of the buffer in memory order, in native byte order, so an RGB buffer
// gives red, green and blue of each pixel in turn. The count is bytesPerRow × height / 2: a 4×3
// 16-bit image has 8 bytes per row, giving 8 × 3 / 2 = 12 samples.
QList<int> samples16(const images::BitmapImageRep &rep)
{
    QList<int> out;
    const qint64 count = rep.bytesPerRow() * rep.pixelsHigh() / 2;
    for (qint64 i = 0; i < count; ++i)
        out.append(sampleAt<quint16>(rep.bitmapData(), i));
    return out;
}

// Hands CFITSIO the values as TDOUBLE and lets it convert them to the type of `bitpix` while
// writing. With no axes given, the image is one row: {1, 2, 3} becomes 3×1.
QByteArray doubleImage(int bitpix, const std::vector<double> &values, std::vector<long> axes = {})
{
    if (axes.empty())
        axes = {long(values.size()), 1};
    return makeFits([&](fitsfile *f, int *status) { writeImage(f, bitpix, axes, TDOUBLE, values.data(), status); });
}

// QStringList::value gives an empty string past the end of a row, so short rows read as empty
// cells and do not fail.
QStringList column(const TextTable &rows, int index)
{
    QStringList out;
    for (const QStringList &row : rows)
        out.append(row.value(index));
    return out;
}

} // namespace

// Each slot ending in _data supplies the rows that QtTest feeds, one at a time, to the slot of the
// same name without the suffix.
class tst_FITSImageRep : public QObject
{
    Q_OBJECT
private slots:
    void readsSixteenBitImage();
    void scalesOtherSampleTypes_data();
    void scalesOtherSampleTypes();
    void scalesLargeImagesAsCfitsioReadsThem_data();
    void scalesLargeImagesAsCfitsioReadsThem();
    void clipsSignedDataReadAsUnsigned();
    void readsCubesAsRgb_data();
    void readsCubesAsRgb();
    void takesFirstImageWithAxesAsMain();
    void readsTableCellsAsText();
    void readsEmptyTables();
    void decodesRealFiles_data();
    void decodesRealFiles();
    void readsEveryTileCompression_data();
    void readsEveryTileCompression();
    void readsFileWithoutFinalPadding();
    void refusesBadFiles_data();
    void refusesBadFiles();
};

// A 4×3 image of signed 16-bit samples. All of them are nonnegative, so they must come through
// unchanged, two bytes each: 12 × 2 = 24 bytes of buffer.
void tst_FITSImageRep::readsSixteenBitImage()
{
    const std::vector<qint16> pixels = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 32767};
    const QByteArray data =
        makeFits([&](fitsfile *f, int *status) { writeImage(f, SHORT_IMG, {4, 3}, TSHORT, pixels.data(), status); });
    QVERIFY(FITSImageRep::canInitWithData(data));
    const auto rep = decode(data);
    QVERIFY(rep);
    QCOMPARE(rep->pixelsWide(), 4);
    QCOMPARE(rep->pixelsHigh(), 3);
    QCOMPARE(rep->bitsPerPixel(), 16);
    QCOMPARE(rep->bufferSize(), 24);
    // makeFits cuts the bytes where the last HDU ends, so the main representation must keep the
    // whole file as its data.
    QCOMPARE(rep->data(), data);
    QCOMPARE(samples16(*rep), (QList<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 32767}));
    // The metadata table starts with a header row, then lists the cards in file order, which puts
    // SIMPLE at row 1 and BITPIX at row 2.
    QCOMPARE(column(rep->metadata(), 0).mid(0, 6),
             (QStringList{"key", "SIMPLE", "BITPIX", "NAXIS", "NAXIS1", "NAXIS2"}));
    QCOMPARE(rep->metadata().front(), (QStringList{"key", "value", "comment"}));
    QCOMPARE(rep->metadata()[2], (QStringList{"BITPIX", "16", "number of bits per data pixel"}));
    // No EXTNAME, no table and a single HDU: all three optional parts stay empty.
    QVERIFY(!rep->name());
    QVERIFY(!rep->tabledata());
    QVERIFY(rep->extensions().empty());
}

// Expected samples follow a linear map of the finite range onto 0…65535, truncated. The top of the
// range is never below 0. For {-5, -1} the range is -5…0, so -1 gives 4 × 65535 / 5 = 52428. For
// {1, 2, 3} the range is 1…3, so 2 gives 32767.5, truncated to 32767.
void tst_FITSImageRep::scalesOtherSampleTypes_data()
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    QTest::addColumn<int>("bitpix");
    QTest::addColumn<std::vector<double>>("values");
    QTest::addColumn<QList<int>>("expected");

    QTest::newRow("-32: 1, 2, 3") << FLOAT_IMG << std::vector<double>{1, 2, 3} << QList<int>{0, 32767, 65535};
    QTest::newRow("-32: the range always includes 0")
        << FLOAT_IMG << std::vector<double>{-5, -1} << QList<int>{0, 52428};
    // Finite range 2…4. NaN and both infinities then count as 0, which lies below 2 and so clips
    // to 0.
    QTest::newRow("-64: NaN and infinities left out, then read as 0")
        << DOUBLE_IMG << std::vector<double>{nan, 2, 4, inf, -inf} << QList<int>{0, 0, 65535, 0, 0};
    // Range -2…2, so NaN read as 0 lands halfway: 32767.5, truncated to 32767.
    QTest::newRow("-64: NaN below a negative minimum")
        << DOUBLE_IMG << std::vector<double>{-2, nan, 2} << QList<int>{0, 32767, 65535};
    // A range of width zero maps everything to 0 rather than dividing by zero.
    QTest::newRow("-64: constant 0") << DOUBLE_IMG << std::vector<double>{0, 0, 0} << QList<int>{0, 0, 0};
    QTest::newRow("32: negative and positive") << LONG_IMG << std::vector<double>{-100000, 0, 100000}
                                               << QList<int>{0, 32767, 65535};
    QTest::newRow("64: large integers") << LONGLONG_IMG << std::vector<double>{0, 1e12, 2e12}
                                        << QList<int>{0, 32767, 65535};
    // Byte images keep their raw bytes without scaling, so `expected` stays empty and the test
    // checks the bytes directly.
    QTest::newRow("8 is read as bytes") << BYTE_IMG << std::vector<double>{0, 128, 255} << QList<int>{};
}

void tst_FITSImageRep::scalesOtherSampleTypes()
{
    QFETCH(int, bitpix);
    QFETCH(std::vector<double>, values);
    QFETCH(QList<int>, expected);
    const auto rep = decode(doubleImage(bitpix, values));
    QVERIFY(rep);
    // 8-bit data bypasses the 16-bit scaling: one byte per sample, equal to what was written.
    if (bitpix == BYTE_IMG) {
        QCOMPARE(rep->bitsPerPixel(), 8);
        QCOMPARE(rep->bufferSize(), 3);
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(rep->bitmapData()), 3), QByteArray("\x00\x80\xff", 3));
        return;
    }
    QCOMPARE(rep->bitsPerPixel(), 16);
    QCOMPARE(rep->bufferSize(), 2 * qint64(values.size()));
    QCOMPARE(samples16(*rep), expected);
}

// Each row names the BITPIX, the plane count of a cube (0 for a plain image) and an optional card
// added to the header right after it is created.
void tst_FITSImageRep::scalesLargeImagesAsCfitsioReadsThem_data()
{
    QTest::addColumn<int>("bitpix");
    QTest::addColumn<int>("planesInFile"); // 0: a plain image; else the third axis of a cube
    QTest::addColumn<QString>("extraCard");
    QTest::newRow("-32") << FLOAT_IMG << 0 << QString();
    QTest::newRow("-64") << DOUBLE_IMG << 0 << QString();
    QTest::newRow("32") << LONG_IMG << 0 << QString();
    // ULONG_IMG is stored with BITPIX 32 and a BZERO of 2^31. The data generated below lie above
    // 2^31, so every sample needs that offset.
    QTest::newRow("32 unsigned (BZERO 2^31)") << ULONG_IMG << 0 << QString();
    QTest::newRow("64") << LONGLONG_IMG << 0 << QString();
    QTest::newRow("-32 scaled by BSCALE") << FLOAT_IMG << 0 << "BSCALE  =                  0.5";
    QTest::newRow("-32 cube of 3 planes") << FLOAT_IMG << 3 << QString();
    // A cube with only two planes: the test's reference leaves the third plane at 0.0, and those
    // zeros take part in the range.
    QTest::newRow("-32 cube of 2 planes") << FLOAT_IMG << 2 << QString();
}

void tst_FITSImageRep::scalesLargeImagesAsCfitsioReadsThem()
{
    // Large enough to be read in parallel bands; samples of every kind the scaling meets:
    // NaN, infinities, negative zero, subnormals, and values far apart.
    QFETCH(int, bitpix);
    QFETCH(int, planesInFile);
    QFETCH(QString, extraCard);
    // 1031 × 613 = 631,003 pixels, a count that divides evenly into no regular band size.
    const long width = 1031, height = 613;
    const qint64 pixels = qint64(width) * height;
    const qint64 count = pixels * std::max(planesInFile, 1);
    // The seed depends on bitpix and plane count, so each row gets its own data, and the same data
    // on every run.
    std::mt19937_64 random(uint64_t(bitpix * 7 + planesInFile));
    // A mean of 200 and a spread of 900 make a good share of the samples negative.
    std::normal_distribution<double> noise(200.0, 900.0);
    std::vector<double> values(static_cast<size_t>(count));
    for (qint64 i = 0; i < count; ++i) {
        double v = noise(random);
        // A far outlier roughly every 10,000 samples stretches the range. The float special cases
        // below are checked after it, so on those indexes they win.
        if (i % 9973 == 5)
            v = 7.5e7;
        if (bitpix == FLOAT_IMG || bitpix == DOUBLE_IMG) {
            // The else-if chain gives NaN priority over the other cases. The value 1e-40 is
            // subnormal once narrowed to float.
            if (i % 97 == 3)
                v = std::numeric_limits<double>::quiet_NaN();
            else if (i % 1013 == 7)
                v = std::numeric_limits<double>::infinity() * (i % 2 ? 1 : -1);
            else if (i % 331 == 1)
                v = -0.0;
            else if (i % 347 == 2)
                v = 1e-40;
        } else {
            // Integer types get whole numbers. For ULONG_IMG, adding 3e9 to the absolute value
            // keeps every sample, including the 7.5e7 outlier, between 2^31 and 2^32.
            v = std::round(v);
            if (bitpix == ULONG_IMG)
                v = std::abs(v) + 3e9;
        }
        values[size_t(i)] = v;
    }
    std::vector<long> axes{width, height};
    if (planesInFile)
        axes.push_back(planesInFile);
    const QByteArray file = makeFits([&](fitsfile *f, int *status) {
        ffcrim(f, bitpix, int(axes.size()), axes.data(), status);
        if (!extraCard.isEmpty())
            ffprec(f, extraCard.toLatin1().constData(), status);
        // Each branch converts the doubles to the C type that matches the BITPIX, so CFITSIO
        // writes them without a conversion of its own. `count` covers every plane.
        if (bitpix == FLOAT_IMG) {
            std::vector<float> floats(values.begin(), values.end());
            ffppr(f, TFLOAT, 1, count, floats.data(), status);
        } else if (bitpix == ULONG_IMG) {
            std::vector<unsigned int> words(values.begin(), values.end());
            ffppr(f, TUINT, 1, count, words.data(), status);
        } else if (bitpix == LONGLONG_IMG) {
            std::vector<LONGLONG> longs(values.begin(), values.end());
            ffppr(f, TLONGLONG, 1, count, longs.data(), status);
        } else if (bitpix == LONG_IMG) {
            std::vector<int> ints(values.begin(), values.end());
            ffppr(f, TINT, 1, count, ints.data(), status);
        } else {
            ffppr(f, TDOUBLE, 1, count, values.data(), status);
        }
    });
    QVERIFY(!file.isEmpty());

    // What CFITSIO itself reads, scaled as the representation scales.
    const int planes = planesInFile ? 3 : 1;
    // Room for three planes even for a two-plane cube. Planes the file lacks stay 0.0, as they do
    // for the representation.
    std::vector<double> read(size_t(pixels * planes), 0.0);
    {
        void *address = const_cast<char *>(file.constData());
        size_t size = size_t(file.size());
        fitsfile *f = nullptr;
        int status = 0;
        // Opens the finished bytes read-only in memory. No growth is needed, so no realloc
        // function is passed.
        ffomem(&f, "", READONLY, &address, &size, 0, nullptr, &status);
        // Reads only the planes the file has: one for a plain image, two or three for a cube.
        for (int p = 0; p < std::min(planes, std::max(planesInFile, 1)); ++p) {
            long first[3] = {1, 1, p + 1};
            // Reads one whole plane as doubles, starting at its first pixel. No null value is
            // given, so NaN stays NaN, and CFITSIO applies any BSCALE and BZERO in the header to
            // what it returns.
            ffgpxv(f, TDOUBLE, first, pixels, nullptr, read.data() + p * pixels, nullptr, &status);
        }
        QCOMPARE(status, 0);
        ffclos(f, &status);
    }
    // The same range rule as the representation: the minimum is taken over finite values only, and
    // the maximum starts at 0.
    double minimum = std::numeric_limits<double>::max(), maximum = 0.0;
    for (double v : read) {
        if (std::isfinite(v)) {
            minimum = std::min(minimum, v);
            maximum = std::max(maximum, v);
        }
    }
    const double f = (maximum - minimum) / 65535.0;
    const auto rep = decode(file);
    QVERIFY(rep);
    QCOMPARE(rep->bitsPerPixel(), planes == 3 ? 48 : 16);
    for (qint64 i = 0; i < pixels; ++i) {
        for (int p = 0; p < planes; ++p) {
            const double v = read[size_t(p * pixels + i)];
            // Non-finite samples count as 0.0 before scaling. The result may then be negative,
            // when the minimum is above 0.
            const double x = f == 0.0 ? 0.0 : ((std::isfinite(v) ? v : 0.0) - minimum) / f;
            // Negatives and NaN clip to 0, anything at or past the top clips to 65535, and the
            // rest truncates. Example: range -2…2 and v = 0 give x = 32767.5, hence 32767.
            const int expected = !(x > 0.0) ? 0 : x >= 65535.0 ? 65535 : int(x);
            // The buffer interleaves planes pixel by pixel, so sample p of pixel i sits at index i
            // × planes + p.
            const int actual = sampleAt<quint16>(rep->bitmapData(), i * planes + p);
            if (actual != expected)
                QFAIL(qPrintable(QStringLiteral("sample %1 of plane %2 (%3): %4, expected %5")
                                     .arg(i).arg(p).arg(v).arg(actual).arg(expected)));
        }
    }
}

void tst_FITSImageRep::clipsSignedDataReadAsUnsigned()
{
    // CFITSIO reports an overflow for negative samples read as unsigned but has clipped
    // them to 0 already; the rest of the image must survive.
    const std::vector<qint16> pixels = {-5, 0, 7, 32767, -32768, 100};
    // -5 and -32768 must become 0, while 7, 32767 and 100 keep their values.
    const auto rep = decode(
        makeFits([&](fitsfile *f, int *status) { writeImage(f, SHORT_IMG, {3, 2}, TSHORT, pixels.data(), status); }));
    QVERIFY(rep);
    QCOMPARE(samples16(*rep), (QList<int>{0, 0, 7, 32767, 0, 100}));
}

// Byte cubes keep 8 bits per channel and unsigned 16-bit cubes keep 16, while float cubes are
// scaled over all three colour planes at once.
void tst_FITSImageRep::readsCubesAsRgb_data()
{
    QTest::addColumn<int>("bitpix");
    QTest::addColumn<int>("bitsPerPixel");
    QTest::newRow("8-bit cube") << BYTE_IMG << 24;
    QTest::newRow("16-bit cube") << USHORT_IMG << 48;
    QTest::newRow("float cube, scaled together") << FLOAT_IMG << 48;
}

void tst_FITSImageRep::readsCubesAsRgb()
{
    QFETCH(int, bitpix);
    QFETCH(int, bitsPerPixel);
    // Two pixels, four planes: red 10 20, green 30 40, blue 50 60, and an ignored plane.
    const std::vector<double> planes = {10, 20, 30, 40, 50, 60, 250, 250};
    // Axes {2, 1, 4}: two pixels wide, one high, four planes stored one plane after another.
    const auto rep = decode(doubleImage(bitpix, planes, {2, 1, 4}));
    QVERIFY(rep);
    QCOMPARE(rep->bitsPerPixel(), bitsPerPixel);
    QCOMPARE(rep->samplesPerPixel(), 3);
    // Two pixels of 24 or 48 bits: 6 or 12 bytes.
    QCOMPARE(rep->bufferSize(), qint64(2 * bitsPerPixel / 8));
    QList<int> rgb;
    for (int i = 0; i < 6; ++i)
        rgb.append(bitsPerPixel == 24 ? rep->bitmapData()[i] : sampleAt<quint16>(rep->bitmapData(), i));
    if (bitpix == FLOAT_IMG) {
        // The fourth plane (250) is left out of the range, so it runs 10…60. Green 30, for
        // example, gives 20 / (50 / 65535) = 26214.
        const double f = (60.0 - 10.0) / 65535.0; // over the three planes together
        QList<int> expected;
        for (double v : {10.0, 30.0, 50.0, 20.0, 40.0, 60.0})
            expected.append(int((v - 10.0) / f));
        QCOMPARE(rgb, expected);
    } else {
        // Integer cubes keep their values, moved from plane order into pixel order.
        QCOMPARE(rgb, (QList<int>{10, 30, 50, 20, 40, 60}));
    }
}

// The file holds an empty primary, a 3×2 image named SCI, a binary table RATES and an empty image
// PADDED. The first HDU with axes becomes the main image, and the others follow as extensions in
// file order.
void tst_FITSImageRep::takesFirstImageWithAxesAsMain()
{
    const std::vector<quint16> pixels = {1, 2, 3, 4, 5, 6};
    const QByteArray data = makeFits([&](fitsfile *f, int *status) {
        writeImage(f, SHORT_IMG, {}, TSHORT, nullptr, status);                   // empty primary
        writeImage(f, USHORT_IMG, {3, 2}, TUSHORT, pixels.data(), status);        // the main image
        ffprec(f, "EXTNAME = 'SCI'", status);
        char *types[] = {const_cast<char *>("X")};
        char *forms[] = {const_cast<char *>("J")};
        ffcrtb(f, BINARY_TBL, 1, 1, types, forms, nullptr, "RATES", status);      // a table
        const int value = 42;
        // Writes 42 into row 1 of column 1, so the table holds data.
        ffpcl(f, TINT, 1, 1, 1, 1, const_cast<int *>(&value), status);
        writeImage(f, SHORT_IMG, {}, TSHORT, nullptr, status);                   // an empty image
        ffpkys(f, "EXTNAME", "PADDED", nullptr, status);
    });
    const auto rep = decode(data);
    QVERIFY(rep);
    QCOMPARE(rep->pixelsWide(), 3);
    QCOMPARE(samples16(*rep), (QList<int>{1, 2, 3, 4, 5, 6}));
    // The name is the card's value text with its quotes. ffprec wrote this card literally, so no
    // blanks follow SCI.
    QCOMPARE(rep->name(), QStringLiteral("'SCI'"));
    QCOMPARE(rep->extensions().size(), size_t(3));
    const FITSImageRep &primary = *rep->extensions()[0];
    const FITSImageRep &table = *rep->extensions()[1];
    const FITSImageRep &empty = *rep->extensions()[2];
    // An HDU without pixels owns no buffer yet reports a one-pixel size.
    QCOMPARE(primary.bufferSize(), 0);
    QCOMPARE(primary.pixelsWide(), 1); // one black pixel stands in
    QVERIFY(!primary.name());
    QCOMPARE(table.name(), QStringLiteral("'RATES   '"));
    QCOMPARE(table.bufferSize(), 0);
    QVERIFY(table.tabledata());
    // CFITSIO pads string values to eight characters, as real writers do.
    QCOMPARE(empty.name(), QStringLiteral("'PADDED  '"));
    // The extensions carry neither extensions of their own nor the file bytes, as this last HDU
    // shows.
    QVERIFY(empty.extensions().empty());
    QVERIFY(empty.data().isEmpty());
}

// The table has three columns: a 32-bit integer, a float and an eight-character string.
void tst_FITSImageRep::readsTableCellsAsText()
{
    const QByteArray data = makeFits([](fitsfile *f, int *status) {
        writeImage(f, SHORT_IMG, {1, 1}, TSHORT, std::vector<qint16>{7}.data(), status);
        char *types[] = {const_cast<char *>("X"), const_cast<char *>("Y"), const_cast<char *>("NAME")};
        char *forms[] = {const_cast<char *>("J"), const_cast<char *>("E"), const_cast<char *>("8A")};
        ffcrtb(f, BINARY_TBL, 2, 3, types, forms, nullptr, "CELLS", status);
        // Written after the table is created, this makes -99 the null value of column 1.
        ffpkyj(f, "TNULL1", -99, nullptr, status);
        const int x[] = {1, -99};
        const float y[] = {4.6f, -0.5f};
        char first[] = "Vega", second[] = "M31";
        char *names[] = {first, second};
        ffpcl(f, TINT, 1, 1, 1, 2, const_cast<int *>(x), status);
        ffpcl(f, TFLOAT, 2, 1, 1, 2, const_cast<float *>(y), status);
        // Writes the two strings into the string column (column 3).
        ffpcls(f, 3, 1, 1, 2, names, status);
    });
    const auto rep = decode(data);
    QVERIFY(rep);
    QCOMPARE(rep->extensions().size(), size_t(1));
    const auto &table = rep->extensions()[0]->tabledata();
    QVERIFY(table);
    // Cells come right-justified to the column's display width; a null cell reads "*".
    const TextTable expected = {{"X", "Y", "NAME"},
                                {"          1", "       4.60000", "Vega"},
                                {"          *", "     -0.500000", "M31"}};
    QCOMPARE(*table, expected);
}

// A table with columns but no rows, and one with three rows but no columns.
void tst_FITSImageRep::readsEmptyTables()
{
    const QByteArray data = makeFits([](fitsfile *f, int *status) {
        writeImage(f, SHORT_IMG, {1, 1}, TSHORT, std::vector<qint16>{7}.data(), status);
        char *types[] = {const_cast<char *>("A"), const_cast<char *>("B")};
        char *forms[] = {const_cast<char *>("J"), const_cast<char *>("D")};
        ffcrtb(f, BINARY_TBL, 0, 2, types, forms, nullptr, "NOROWS", status);
        ffcrtb(f, BINARY_TBL, 3, 0, nullptr, nullptr, nullptr, "NOCOLUMNS", status);
    });
    const auto rep = decode(data);
    QVERIFY(rep);
    QCOMPARE(rep->extensions().size(), size_t(2));
    QCOMPARE(*rep->extensions()[0]->tabledata(), (TextTable{{"A", "B"}}));
    // No columns: an empty header row, then one empty row for each of the three table rows.
    QCOMPARE(*rep->extensions()[1]->tabledata(), (TextTable{{}, {}, {}, {}}));
}

// An empty string marks an HDU without EXTNAME. A first sample of -1 means that sample is not
// checked.
void tst_FITSImageRep::decodesRealFiles_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<qint64>("width");
    QTest::addColumn<qint64>("height");
    QTest::addColumn<int>("bitsPerPixel");
    QTest::addColumn<QStringList>("extensionNames");
    QTest::addColumn<int>("firstSample");

    const QString none;
    // The primary holds no axes, so the first SCI becomes the main image and the primary leads the
    // extensions, unnamed.
    QTest::newRow("HST: empty primary, SCI, ERR, DQ, SCI, ERR, DQ")
        << "fits/o4sp040b0_raw.fits" << qint64(62) << qint64(44) << 16
        << QStringList{none, "'ERR     '", "'DQ      '", "'SCI     '", "'ERR     '", "'DQ      '"} << -1;
    QTest::newRow("BITPIX 32 cube: RGB from planes 1 to 3") << "fits/arange.fits" << qint64(11) << qint64(10) << 48
                                                            << QStringList{} << 0;
    QTest::newRow("tile-compressed image") << "fits/compressed_image.fits" << qint64(10) << qint64(10) << 16
                                           << QStringList{none} << 0;
    // 557 is the expected first 16-bit sample of this file after scaling.
    QTest::newRow("scaled 16-bit") << "fits/scale.fits" << qint64(20) << qint64(21) << 16 << QStringList{} << 557;
    QTest::newRow("image and table") << "fits/checksum.fits" << qint64(30) << qint64(40) << 16
                                     << QStringList{"'RATE    '"} << -1;
    QTest::newRow("BITPIX -32 with NaN") << "fits/1904-66_AZP-cut.fits" << qint64(40) << qint64(40) << 16
                                         << QStringList{} << -1;
    QTest::newRow("BITPIX -64") << "fits/efz20040301-cut.fits" << qint64(32) << qint64(32) << 16 << QStringList{}
                                << -1;
    QTest::newRow("INDI CCD simulator") << "fits/ccd-simulator.fits" << qint64(96) << qint64(64) << 16
                                        << QStringList{} << -1;
}

void tst_FITSImageRep::decodesRealFiles()
{
    QFETCH(QString, file);
    QFETCH(QStringList, extensionNames);
    QFETCH(int, firstSample);
    const auto rep = decode(testsupport::readFixture(file));
    QVERIFY(rep);
    QTEST(rep->pixelsWide(), "width");
    QTEST(rep->pixelsHigh(), "height");
    QTEST(rep->bitsPerPixel(), "bitsPerPixel");
    // The buffer holds exactly the rows, with nothing after the last one.
    QCOMPARE(rep->bufferSize(), rep->bytesPerRow() * rep->pixelsHigh());
    QStringList names;
    for (const auto &extension : rep->extensions())
        names.append(extension->name().value_or(QString()));
    QCOMPARE(names, extensionNames);
    if (firstSample >= 0)
        QCOMPARE(int(sampleAt<quint16>(rep->bitmapData(), 0)), firstSample);
    if (file.contains(QLatin1String("AZP"))) {
        // 1164 of the 1600 samples are NaN (pixel 0 among them): left out of the range,
        // then read as 0.0, which lies above the negative minimum.
        const QList<int> all = samples16(*rep);
        // All NaN samples share the value of sample 0, so at least 1164 samples must equal it.
        QVERIFY2(all.count(all[0]) >= 1164, qPrintable(QString::number(all.count(all[0]))));
        QVERIFY(all[0] > 0);
        QCOMPARE(*std::min_element(all.begin(), all.end()), 0);
        QCOMPARE(*std::max_element(all.begin(), all.end()), 65535);
    }
    if (file.contains(QLatin1String("arange"))) {
        // Values 0…329 in planes 1 to 3, scaled together.
        const QList<int> all = samples16(*rep);
        QCOMPARE(all[0], 0);
        // all[1] is the green sample of pixel 0, the first value of plane 2. 110 × 65535 / 329 is
        // about 21911.4, truncated to 21911.
        QCOMPARE(all[1], int(110 / (329.0 / 65535.0)));     // plane 2 starts at 110
        QCOMPARE(all.last(), int(329 / (329.0 / 65535.0))); // 65534.99…: truncated
    }
    if (file.contains(QLatin1String("checksum")))
        QCOMPARE(rep->extensions()[0]->tabledata()->value(0), (QStringList{"TIME", "RATE", "ERROR"}));
}

// Every input here still carries a FITS signature; the decoder must refuse it and warn.
void tst_FITSImageRep::refusesBadFiles_data()
{
    QTest::addColumn<QByteArray>("data");

    const std::vector<quint16> pixels(64 * 64, 1000);
    const QByteArray image = makeFits(
        [&](fitsfile *f, int *status) { writeImage(f, USHORT_IMG, {64, 64}, TUSHORT, pixels.data(), status); });
    // 64×64 two-byte pixels fill 8192 bytes over three 2880-byte blocks. Dropping the last block
    // leaves 5760 bytes, short of 8192.
    QTest::newRow("pixels cut short") << image.left(image.size() - 2880);
    QTest::newRow("header only") << image.left(2880);
    QByteArray absurd = image;
    // Both replacements keep the card length, so the file keeps its block layout while claiming
    // 2e9 × 2e9 pixels.
    absurd.replace("NAXIS1  =                   64", "NAXIS1  =           2000000000");
    absurd.replace("NAXIS2  =                   64", "NAXIS2  =           2000000000");
    QVERIFY(absurd.size() == image.size());
    QTest::newRow("absurd dimensions") << absurd;
    QTest::newRow("no image HDU with axes") << testsupport::readFixture("fits/tb.fits");
    QTest::newRow("random groups") << testsupport::readFixture("fits/group.fits");
    QTest::newRow("zero height") << testsupport::readFixture("fits/zerowidth.fits");
    // Neither one axis nor four fits the decoder's image layouts.
    QTest::newRow("one axis") << doubleImage(FLOAT_IMG, {1, 2, 3}, {3});
    QTest::newRow("four axes") << doubleImage(FLOAT_IMG, {1, 2, 3, 4}, {1, 2, 2, 1});
    // A SIMPLE card with a value that is no logical, padded to one full block.
    QTest::newRow("garbage after SIMPLE") << QByteArray("SIMPLE  =  what is this?").append(2880, ' ');

    // A value indicator without its blank: CFITSIO would copy 71 bytes into a 70-byte
    // column name.
    QByteArray unblanked = testsupport::readFixture("fits/checksum.fits");
    // The card is rewritten to the same 80 bytes: 9 bytes of keyword and '=', then 71 bytes of
    // value.
    const qsizetype card = unblanked.indexOf("TTYPE1  = ");
    unblanked.replace(card, 80, "TTYPE1  =" + QByteArray(71, 'x'));
    QTest::newRow("table column name without the blank after =") << unblanked;
    QByteArray control = testsupport::readFixture("fits/ccd-simulator.fits");
    // Twenty bytes replaced by twenty, so the card keeps its length.
    control.replace(control.indexOf("OBJECT  = 'Unknown '"), 20, "OBJECT  = \x13\x13\x13\x13\x13\x13\x13\x13\x13\x13");
    QTest::newRow("control characters in a value") << control;

    // Tile-compressed images whose header or tile table would make CFITSIO divide by
    // zero or allocate far beyond the file.
    const QByteArray compressed = testsupport::readFixture("fits/compressed_image.fits");
    // Each edit replaces one card's text with text of the same length, leaving every offset in the
    // file where it was.
    const auto edited = [&compressed](const char *from, const char *to) {
        QByteArray out = compressed;
        out.replace(from, to);
        return out;
    };
    QTest::newRow("compressed, tile size 0")
        << edited("ZTILE1  =                   10", "ZTILE1  =                    0");
    QTest::newRow("compressed, unreadable tile size")
        << edited("ZTILE2  =                    1", "ZTILE2  =                  one");
    // The ZTILE2 card becomes a second ZTILE1 card, with a fractional value.
    QTest::newRow("compressed, tile size given twice")
        << edited("ZTILE2  =                    1", "ZTILE1  =                  0.5");
    QByteArray overlong = compressed;
    // The card is padded back to 80 bytes after a 61-character unquoted value.
    overlong.replace(overlong.indexOf("ZVAL1   ="), 80, ("ZVAL1   = " + QByteArray(61, 'g')).leftJustified(80));
    QTest::newRow("compressed, overlong unquoted block size") << overlong;
    // CFITSIO reads a number up to the first blank: this block size is 0 there.
    QByteArray blockZero = compressed;
    blockZero.replace(blockZero.indexOf("ZVAL1   ="), 30, "ZVAL1   =             0     32");
    QTest::newRow("compressed, Rice block size 0 before a blank") << blockZero;
    QByteArray notNumber = compressed;
    notNumber.replace(notNumber.indexOf("ZVAL2   ="), 30, "ZVAL2   =             (      ");
    QTest::newRow("compressed, bytes per pixel that is no number") << notNumber;
    QByteArray textTile = compressed;
    textTile.replace(textTile.indexOf("ZTILE2  ="), 30, "ZTILE2  = 'one'               ");
    QTest::newRow("compressed, tile size as text") << textTile;
    QTest::newRow("compressed, tile larger than the image")
        << edited("ZTILE1  =                   10", "ZTILE1  =                99999");
    QByteArray descriptor = compressed;
    // Byte 5760 starts the tile table, right after the primary block and the one block of
    // compressed header. Its first four bytes give the length of the first tile's stream.
    descriptor.replace(5760, 4, QByteArray("\x7f\xff\xff\xff", 4)); // first tile: 2^31 - 1 bytes
    QTest::newRow("compressed, tile beyond its heap") << descriptor;
    // CFITSIO's Rice decoder reads on past a stream that ends within a block.
    QByteArray cut = compressed;
    cut.replace(5760, 4, QByteArray("\0\0\0\3", 4)); // first tile: 3 bytes
    QTest::newRow("compressed, Rice stream cut short") << cut;
    QByteArray zeros = compressed;
    // Each descriptor takes 8 bytes: ten tiles of one 10-pixel row each.
    const qint64 heap = 5760 + 10 * 8; // after the ten descriptors
    // After the first sample: a code for Rice parameter 1, then zero bits to the end.
    zeros.replace(heap + 2, 4, QByteArray("\x20\0\0\0", 4));
    // Sets the first tile's stream length to 6 bytes.
    zeros.replace(5760, 4, QByteArray("\0\0\0\6", 4));
    QTest::newRow("compressed, Rice stream of zero bits") << zeros;
    // An HCOMPRESS stream whose own header claims 256 rows for a tile of 16.
    QByteArray hcompress = testsupport::readFixture("fits/ccd-simulator-hcompress.fits");
    // Finds the END card of the compressed header, which follows the one-block primary.
    const qsizetype end = hcompress.indexOf("END     ", 2880);
    // Rounds the compressed header up to whole blocks past the primary. An END at byte 4000, for
    // example, gives one header block and a table at 5760.
    const qsizetype tableStart = ((end - 2880) / 2880 + 1) * 2880 + 2880;
    // Skips the first four descriptors, 32 bytes, and the two bytes after them, then rewrites the
    // four bytes that give the stream's row count.
    hcompress.replace(tableStart + 4 * 8 + 2, 4, QByteArray("\0\0\x01\0", 4)); // after 4 descriptors
    QTest::newRow("compressed, HCOMPRESS tile claiming more pixels") << hcompress;
}

void tst_FITSImageRep::readsEveryTileCompression_data()
{
    QTest::addColumn<QString>("file");
    QTest::newRow("RICE_1") << "fits/ccd-simulator-rice.fits";
    QTest::newRow("GZIP_1") << "fits/ccd-simulator-gzip.fits";
    QTest::newRow("GZIP_2") << "fits/ccd-simulator-gzip2.fits";
    QTest::newRow("HCOMPRESS_1") << "fits/ccd-simulator-hcompress.fits";
}

// Lossless compression means every sample must match the uncompressed frame exactly.
void tst_FITSImageRep::readsEveryTileCompression()
{
    // The CCD simulator's frame compressed losslessly by CFITSIO's imcopy.
    QFETCH(QString, file);
    const auto plain = decode(testsupport::readFixture("fits/ccd-simulator.fits"));
    const auto compressed = decode(testsupport::readFixture(file));
    QVERIFY(plain && compressed);
    QCOMPARE(compressed->pixelsWide(), 96);
    QCOMPARE(compressed->bitsPerPixel(), 16);
    QCOMPARE(samples16(*compressed), samples16(*plain));
    // Only the empty primary appears as an extension; the compressed image itself is the main
    // image.
    QCOMPARE(compressed->extensions().size(), size_t(1)); // the empty primary
}

void tst_FITSImageRep::readsFileWithoutFinalPadding()
{
    // Some writers stop at the last pixel instead of filling the last 2880-byte block.
    const QByteArray full = testsupport::readFixture("fits/ccd-simulator.fits");
    // One header block plus 96 × 64 × 2 = 12288 bytes of pixels, without the padding to a whole
    // block.
    const QByteArray cut = full.left(2880 + 96 * 64 * 2);
    const auto whole = decode(full);
    const auto unpadded = decode(cut);
    QVERIFY(whole && unpadded);
    QCOMPARE(samples16(*unpadded), samples16(*whole));
    // The kept bytes are exactly the shortened file.
    QCOMPARE(unpadded->data(), cut);
    // One byte less and a pixel is missing.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^FITS: HDU 1 promises 12288 bytes"));
    // With 12287 bytes left, the HDU is one byte short of the 12288 it promises.
    QVERIFY(!decode(cut.chopped(1)));
}

void tst_FITSImageRep::refusesBadFiles()
{
    QFETCH(QByteArray, data);
    // The signature check must still accept the data, so that the refusal comes from decoding.
    QVERIFY(FITSImageRep::canInitWithData(data));
    // QtTest fails the test unless a warning starting "FITS: " is logged.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^FITS: "));
    QVERIFY(FITSImageRep::imageRepsWithData(data).empty());
}

// Runs the tests with a Qt application that has no GUI.
QTEST_GUILESS_MAIN(tst_FITSImageRep)
#include "tst_FITSImageRep.moc"
