// tst_PropertyWidgetLayout.cpp: the column rule of switch and light widgets, the height
// rule of every kind, and the cell frames of one, two and three columns.
#include "PropertyWidgetLayout.h"

#include <ostrax/ostrax.h>

#include <QtTest>

using namespace widgets;

// HostKind has to be a registered metatype before addColumn<HostKind> and QFETCH(HostKind, ...)
// can store and read it in the data table.
Q_DECLARE_METATYPE(widgets::HostKind)

class tst_PropertyWidgetLayout : public QObject
{
    Q_OBJECT
private slots:
    void columnRule_data();
    void columnRule();
    void heightRule_data();
    void heightRule();
    void cellFrames();
};

void tst_PropertyWidgetLayout::columnRule_data()
{
    QTest::addColumn<int>("items");
    QTest::addColumn<int>("longest");
    QTest::addColumn<HostKind>("host");
    QTest::addColumn<int>("columns");
    QTest::newRow("a single item, any label") << 1 << 3 << HostKind::Dashboard << 1;
    QTest::newRow("two short labels share a row") << 2 << 5 << HostKind::ControlPanel << 2;
    // At 13 characters a label still counts as short, so three items get three columns. At 14, in
    // the next row, five items drop to two.
    QTest::newRow("three short labels") << 3 << 13 << HostKind::ControlPanel << 3;
    QTest::newRow("medium labels: two") << 5 << 14 << HostKind::ControlPanel << 2;
    QTest::newRow("long labels: one") << 4 << 27 << HostKind::Dashboard << 1;
    // 27 is the first length these rows treat as long: with 4 items, 26 keeps two columns, while
    // 27 in the next row gives one.
    QTest::newRow("26 characters is not long") << 4 << 26 << HostKind::ControlPanel << 2;
    // With 20 long labels the host decides. Dashboard and Other give two columns, while
    // ControlPanel and None keep one.
    QTest::newRow("20 long in the dashboard: two") << 20 << 27 << HostKind::Dashboard << 2;
    QTest::newRow("20 long in the control panel: one") << 20 << 27 << HostKind::ControlPanel << 1;
    QTest::newRow("20 long, not placed yet: one") << 20 << 27 << HostKind::None << 1;
    QTest::newRow("20 long in another view: two") << 20 << 27 << HostKind::Other << 2;
    // Medium labels reach three columns only in the control panel and only from 40 items. 39 items
    // there, or 40 in the dashboard, give two.
    QTest::newRow("40 medium in the control panel: three") << 40 << 14 << HostKind::ControlPanel << 3;
    QTest::newRow("40 medium in the dashboard: two") << 40 << 14 << HostKind::Dashboard << 2;
    QTest::newRow("39 medium in the control panel: two") << 39 << 14 << HostKind::ControlPanel << 2;
    // An empty property gets three columns, not the one that a single item gets.
    QTest::newRow("no items") << 0 << 0 << HostKind::ControlPanel << 3;
}

void tst_PropertyWidgetLayout::columnRule()
{
    QFETCH(int, items);
    QFETCH(int, longest);
    QFETCH(HostKind, host);
    QFETCH(int, columns);
    QCOMPARE(columnCount(items, longest, host), columns);
}

void tst_PropertyWidgetLayout::heightRule_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<bool>("readOnly");
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("items");
    QTest::addColumn<bool>("script");
    QTest::addColumn<int>("columns");
    QTest::addColumn<double>("height");
    // A widget with no items is 40 high. Read-only text adds 25 per item (40 + 3 × 25 = 115), and
    // the writable row adds 30 more.
    QTest::newRow("text, 3, read-only") << int(OSTRAX_TYPE_TEXT) << true << "X" << 3 << false << 1 << 115.0;
    QTest::newRow("text, 3, writable") << int(OSTRAX_TYPE_TEXT) << false << "X" << 3 << false << 1 << 145.0;
    QTest::newRow("NAME and SCRIPT") << int(OSTRAX_TYPE_TEXT) << false << "X" << 2 << true << 1 << 295.0;
    // For the mount coordinates name, writable is 440 and read-only 410, the same difference of 30
    // that writable text shows.
    QTest::newRow("mount, writable") << int(OSTRAX_TYPE_NUMBER) << false << "MOUNT_EQUATORIAL_COORDINATES" << 2
                                     << false << 1 << 440.0;
    QTest::newRow("mount, read-only") << int(OSTRAX_TYPE_NUMBER) << true << "MOUNT_EQUATORIAL_COORDINATES" << 2
                                      << false << 1 << 410.0;
    QTest::newRow("guider, read-only") << int(OSTRAX_TYPE_NUMBER) << true << "AGENT_GUIDER_STATS" << 8 << false << 1
                                       << 430.0;
    QTest::newRow("no items") << int(OSTRAX_TYPE_NUMBER) << true << "X" << 0 << false << 1 << 40.0;
    // Switches and lights grow by rows, not items. One switch gives 40 + 25 = 65. Five switches in
    // two columns and seven lights in three each take 3 rows, so 40 + 75 = 115.
    QTest::newRow("one switch") << int(OSTRAX_TYPE_SWITCH) << false << "X" << 1 << false << 1 << 65.0;
    QTest::newRow("five switches in two columns") << int(OSTRAX_TYPE_SWITCH) << false << "X" << 5 << false << 2
                                                  << 115.0;
    QTest::newRow("seven lights in three columns") << int(OSTRAX_TYPE_LIGHT) << true << "X" << 7 << false << 3
                                                   << 115.0;
    // A read-only BLOB is 365 whatever its item count; a writable one is 95.
    QTest::newRow("BLOB, read-only, any items") << int(OSTRAX_TYPE_BLOB) << true << "X" << 4 << false << 1 << 365.0;
    QTest::newRow("BLOB, writable") << int(OSTRAX_TYPE_BLOB) << false << "X" << 1 << false << 1 << 95.0;
}

void tst_PropertyWidgetLayout::heightRule()
{
    QFETCH(int, type);
    QFETCH(bool, readOnly);
    QFETCH(QString, name);
    QFETCH(int, items);
    QFETCH(bool, script);
    QFETCH(int, columns);
    QFETCH(double, height);
    // The brace list fills the argument's type in the order that type takes its fields: type,
    // read-only flag, name, items, script flag, columns.
    QCOMPARE(widgetHeight({type, readOnly, name, items, script, columns}), height);
}

void tst_PropertyWidgetLayout::cellFrames()
{
    // Switch pitch 191 in two columns, light pitch 190; labels one point under lights.
    QCOMPARE(switchFrame(3, 2, 115), QRectF(196, 30, 189, 20));
    // Three columns narrow a switch to 126 wide at a pitch of 127, so the second column starts at
    // 132, against 196 with two columns.
    QCOMPARE(switchFrame(4, 3, 90), QRectF(132, 5, 126, 20));
    // A single column gives the switch the full 380 from the 5-point margin.
    QCOMPARE(switchFrame(2, 1, 115), QRectF(5, 5, 380, 20));
    // A light's label starts 23 past its image's left edge (192 to 215, 256 to 279), leaving 5
    // after the 18-wide image.
    QCOMPARE(lightImageFrame(3, 2, 115), QRectF(192, 30, 18, 20));
    QCOMPARE(lightLabelFrame(3, 2, 115), QRectF(215, 29, 165, 20));
    QCOMPARE(lightImageFrame(5, 3, 90), QRectF(256, 5, 18, 20));
    QCOMPARE(lightLabelFrame(5, 3, 90), QRectF(279, 4, 100, 20));
    // In one column the label starts at 25 and is 350 wide.
    QCOMPARE(lightLabelFrame(1, 1, 90), QRectF(25, 4, 350, 20));
}

QTEST_MAIN(tst_PropertyWidgetLayout)
#include "tst_PropertyWidgetLayout.moc"
