// tst_FieldBackground.cpp: the pending-edit mark and the field colours behind it.
#include "FieldBackground.h"

#include <QApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QtTest>

using widgets::Bg;

class tst_FieldBackground : public QObject
{
    Q_OBJECT
private slots:
    void backgroundsAndMark_data();
    void backgroundsAndMark();
    void markSurvivesRestyling();
    void unmarkedFieldsAreNotPending();
};

void tst_FieldBackground::backgroundsAndMark_data()
{
    QTest::addColumn<int>("background");
    QTest::addColumn<QColor>("base");
    QTest::addColumn<bool>("pending");
    // Each row gives a background as an int, the Base palette colour it must give, and whether it
    // counts as a pending edit: Orange and Red do, Clear and Text do not.
    QTest::newRow("orange") << int(Bg::Orange) << QColor::fromRgbF(1, 0.5, 0) << true;
    QTest::newRow("red: an edit that does not read") << int(Bg::Red) << QColor::fromRgbF(1, 0.35, 0.35) << true;
    QTest::newRow("clear") << int(Bg::Clear) << QColor(Qt::transparent) << false;
    // Text must give the application's stock QLineEdit base colour rather than a fixed colour.
    QTest::newRow("text") << int(Bg::Text) << QApplication::palette("QLineEdit").color(QPalette::Base)
                          << false;
}

void tst_FieldBackground::backgroundsAndMark()
{
    QFETCH(int, background);
    QFETCH(QColor, base);
    QFETCH(bool, pending);
    QLineEdit line;
    QPlainTextEdit script;
    // A single-line and a multi-line editor go through the same checks.
    for (QWidget *field : {static_cast<QWidget *>(&line), static_cast<QWidget *>(&script)}) {
        // Start from another state, so every row is a real change.
        widgets::setFieldBackground(field, pending ? Bg::Text : Bg::Orange);
        widgets::setFieldBackground(field, Bg(background));
        QCOMPARE(widgets::isPendingEdit(field), pending);
        QCOMPARE(int(widgets::fieldBackground(field)), background);
        QCOMPARE(field->palette().color(QPalette::Base), base);
    }
    // The multi-line field paints in its viewport, which must see the colour too.
    QCOMPARE(script.viewport()->palette().color(QPalette::Base), base);
    // The colour helper must match the Orange row's red 1, green 0.5, blue 0.
    QCOMPARE(widgets::orangeColor(), QColor::fromRgbF(1, 0.5, 0));
}

void tst_FieldBackground::markSurvivesRestyling()
{
    QLineEdit line;
    widgets::setFieldBackground(&line, Bg::Orange);
    // A theme change or a style sheet may repaint the base; the mark stays.
    QPalette palette = line.palette();
    // Both a palette change and a style sheet are applied before the check. The pending state
    // therefore does not follow the Base colour, and only another setFieldBackground call clears
    // it.
    palette.setColor(QPalette::Base, Qt::yellow);
    line.setPalette(palette);
    line.setStyleSheet(QStringLiteral("QLineEdit { background: white; }"));
    QVERIFY(widgets::isPendingEdit(&line));
    widgets::setFieldBackground(&line, Bg::Text);
    QVERIFY(!widgets::isPendingEdit(&line));
}

void tst_FieldBackground::unmarkedFieldsAreNotPending()
{
    QLineEdit line;
    QVERIFY(!widgets::isPendingEdit(&line));
    QCOMPARE(widgets::fieldBackground(&line), Bg::Text);
    // An arbitrary int stored under the "bg" property still reads back as Bg::Text, the same as a
    // field that was never marked.
    line.setProperty("bg", 42);
    QCOMPARE(widgets::fieldBackground(&line), Bg::Text);
    // A null widget must read as not pending, and setting its background must return without
    // crashing.
    QVERIFY(!widgets::isPendingEdit(nullptr));
    widgets::setFieldBackground(nullptr, Bg::Orange);
}

QTEST_MAIN(tst_FieldBackground)
#include "tst_FieldBackground.moc"
