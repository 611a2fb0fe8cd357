// tst_ElidedLabel.cpp: truncation at the tail, in the middle and at the head, and text
// that fits left whole.
#include "ElidedLabel.h"

#include <QtTest>

using widgets::ElidedLabel;

class tst_ElidedLabel : public QObject
{
    Q_OBJECT
private slots:
    void truncates_data();
    void truncates();
    void fittingTextIsWhole();
    void followsTheWidth();
};

namespace {
// U+2026 is the single-character ellipsis, so the checks below look for that one character rather
// than three dots.
const QString kEllipsis(QChar(0x2026));
// Its start "CCD" and end "seven" are what truncates checks to tell which side of the text each
// elide mode keeps.
const QString kLong = QStringLiteral("CCD Simulator @ observatory-roof-controller-number-seven");
} // namespace

void tst_ElidedLabel::truncates_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("keepsStart");
    QTest::addColumn<bool>("keepsEnd");
    // Each row gives the elide mode as an int, then whether the shown text must keep the start and
    // the end: tail keeps the start, head keeps the end, middle keeps both.
    QTest::newRow("tail") << int(Qt::ElideRight) << true << false;
    QTest::newRow("middle") << int(Qt::ElideMiddle) << true << true;
    QTest::newRow("head") << int(Qt::ElideLeft) << false << true;
}

void tst_ElidedLabel::truncates()
{
    QFETCH(int, mode);
    QFETCH(bool, keepsStart);
    QFETCH(bool, keepsEnd);
    ElidedLabel label(kLong);
    label.setElideMode(Qt::TextElideMode(mode));
    label.resize(150, 20);
    const QString shown = label.displayedText();
    QVERIFY2(shown.contains(kEllipsis), qPrintable(shown));
    QVERIFY2(shown.size() < kLong.size(), qPrintable(shown));
    // The elided text must fit in the 150-pixel width when measured with the label's own font.
    QVERIFY(label.fontMetrics().horizontalAdvance(shown) <= 150);
    QCOMPARE(shown.startsWith(QStringLiteral("CCD")), keepsStart);
    QCOMPARE(shown.endsWith(QStringLiteral("seven")), keepsEnd);
    // The ellipsis must sit exactly where text was dropped, for example at the front only in the
    // head row.
    QCOMPARE(shown.startsWith(kEllipsis), !keepsStart);
    QCOMPARE(shown.endsWith(kEllipsis), !keepsEnd);
    // The label's text itself stays whole.
    QCOMPARE(label.text(), kLong);
}

void tst_ElidedLabel::fittingTextIsWhole()
{
    ElidedLabel label(QStringLiteral("RA"));
    // "RA" fits in 150 pixels, so no mode may change it.
    label.resize(150, 20);
    for (Qt::TextElideMode mode : {Qt::ElideRight, Qt::ElideMiddle, Qt::ElideLeft}) {
        label.setElideMode(mode);
        QCOMPARE(label.displayedText(), QStringLiteral("RA"));
    }
}

void tst_ElidedLabel::followsTheWidth()
{
    ElidedLabel label(kLong);
    label.resize(1000, 20);
    QCOMPARE(label.displayedText(), kLong);
    label.resize(80, 20);
    // Nothing here sets a mode, so the trailing ellipsis shows the default cuts the tail, and that
    // the shown text is worked out again after the resize.
    QVERIFY(label.displayedText().endsWith(kEllipsis));
    // Layouts may shrink it as far as they like.
    QCOMPARE(label.minimumSizeHint().width(), 0);
}

QTEST_MAIN(tst_ElidedLabel)
#include "tst_ElidedLabel.moc"
