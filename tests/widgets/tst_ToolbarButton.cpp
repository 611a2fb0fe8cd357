// tst_ToolbarButton.cpp: the accent tint of a toggle's on state, the template colour
// otherwise, and painting that never schedules itself again.
#include "ToolbarButton.h"

#include <QPainter>
#include <QtTest>

namespace {

// Magenta and green differ from each other, from the white icon and from the red swatch, so
// counting exact pixels tells which colour was painted.
const QColor kAccent(255, 0, 255);
const QColor kButtonText(0, 160, 0);

struct Fixture
{
    ToolbarButton button{QStringLiteral("Switch")};

    // The white 12 x 12 icon makes any tint show as exactly the tint colour. The button is
    // checkable, so setChecked and click both toggle it.
    Fixture()
    {
        QPixmap icon(12, 12);
        icon.fill(Qt::white);
        button.setIcon(QIcon(icon));
        button.setIconSize(QSize(12, 12));
        button.setCheckable(true);
        QPalette palette = button.palette();
        palette.setColor(QPalette::Highlight, kAccent);
        palette.setColor(QPalette::ButtonText, kButtonText);
        button.setPalette(palette);
        button.resize(120, 24);
    }

    // Counts exact matches only, so blended edge pixels never count toward either colour.
    int count(const QColor &color)
    {
        const QImage image = button.grab().toImage();
        int n = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                n += image.pixelColor(x, y) == color;
        return n;
    }
};

class PaintCounter : public QObject
{
public:
    int paints = 0;
    // Counts paint events and returns false, so every paint still reaches the button.
    bool eventFilter(QObject *, QEvent *event) override
    {
        paints += event->type() == QEvent::Paint;
        return false;
    }
};

} // namespace

class tst_ToolbarButton : public QObject
{
    Q_OBJECT
private slots:
    void tintFollowsStateAndTag_data();
    void tintFollowsStateAndTag();
    void turningOffRestoresTheTemplateColour();
    void pictureKeepsItsOwnColours_data();
    void pictureKeepsItsOwnColours();
    void onStateShowsWhenDisabled();
    void paintingDoesNotRepaint();
    void tagIsReadableFromAnyButton();
    void switchButtonsPutContentLeftAndTruncate();
};

void tst_ToolbarButton::tintFollowsStateAndTag_data()
{
    QTest::addColumn<int>("tag");
    QTest::addColumn<bool>("checked");
    QTest::addColumn<bool>("accented");
    // Only tag 1 while checked is accented. Tag 0 and a negative tag stay plain even when on.
    QTest::newRow("toggle on") << 1 << true << true;
    QTest::newRow("toggle off") << 1 << false << false;
    QTest::newRow("tag 0 on") << 0 << true << false;
    QTest::newRow("negative tag on") << -1 << true << false;
}

void tst_ToolbarButton::tintFollowsStateAndTag()
{
    QFETCH(int, tag);
    QFETCH(bool, checked);
    QFETCH(bool, accented);
    Fixture f;
    f.button.setTag(tag);
    f.button.setChecked(checked);
    QCOMPARE(f.button.isAccented(), accented);
    const int accent = f.count(kAccent);
    const int plain = f.count(kButtonText);
    // The 12 x 12 icon alone gives 144 pixels of the tint.
    if (accented) {
        QVERIFY2(accent >= 144, qPrintable(QString::number(accent)));
        QCOMPARE(plain, 0);
    } else {
        QCOMPARE(accent, 0);
        QVERIFY2(plain >= 144, qPrintable(QString::number(plain)));
    }
    // The button itself keeps its icon and palette: only the painting changes.
    QCOMPARE(f.button.palette().color(QPalette::ButtonText), kButtonText);
    QCOMPARE(f.button.icon().pixmap(12, 12).toImage().pixelColor(5, 5), QColor(Qt::white));
}

void tst_ToolbarButton::turningOffRestoresTheTemplateColour()
{
    Fixture f;
    f.button.setTag(1);
    f.button.setChecked(true);
    QVERIFY(f.count(kAccent) > 0);
    f.button.setChecked(false);
    QCOMPARE(f.count(kAccent), 0);
    QVERIFY(f.count(kButtonText) > 0);
    // Clicking a checkable button that is off turns it on again, and the accent has to come back
    // with it.
    f.button.click();
    QVERIFY(f.button.isChecked());
    QVERIFY(f.count(kAccent) > 0);
}

void tst_ToolbarButton::pictureKeepsItsOwnColours_data()
{
    QTest::addColumn<int>("tag");
    QTest::addColumn<bool>("checked");
    QTest::newRow("tag 0 off") << 0 << false;
    QTest::newRow("tag 0 on") << 0 << true;
    QTest::newRow("toggle on") << 1 << true;
}

void tst_ToolbarButton::pictureKeepsItsOwnColours()
{
    // A colour button's swatch is a picture, not a template: tinting it would draw
    // every colour button alike.
    QFETCH(int, tag);
    QFETCH(bool, checked);
    Fixture f;
    const QColor swatch(200, 40, 30);
    QPixmap icon(12, 12);
    icon.fill(swatch);
    f.button.setIcon(QIcon(icon));
    f.button.setTag(tag);
    f.button.setChecked(checked);
    QCOMPARE(f.count(swatch), 0); // a template by default
    f.button.setTemplateImage(false);
    QVERIFY2(f.count(swatch) >= 144, qPrintable(QString::number(f.count(swatch))));
    // Disabled, it fades but keeps its hue: red stays the strongest channel by far.
    f.button.setEnabled(false);
    const QImage image = f.button.grab().toImage();
    int reddish = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            // A pixel counts when red exceeds both green and blue by more than 40. The swatch's
            // 200, 40, 30 starts with a margin of 160 before it fades.
            reddish += c.red() - std::max(c.green(), c.blue()) > 40;
        }
    }
    QVERIFY2(reddish >= 144, qPrintable(QString::number(reddish)));
}

void tst_ToolbarButton::onStateShowsWhenDisabled()
{
    // The on switch of a one-of-many property is disabled; its state must still show.
    Fixture f;
    QPalette palette = f.button.palette();
    // With grey disabled colours, the count of the enabled accent can only pass if the on state is
    // still painted with that accent while disabled.
    palette.setColor(QPalette::Disabled, QPalette::Highlight, QColor(128, 128, 128));
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(200, 200, 200));
    f.button.setPalette(palette);
    f.button.setTag(1);
    // Uses the same left alignment that switch buttons use.
    f.button.setContentAlignment(Qt::AlignLeft);
    f.button.setChecked(true);
    f.button.setEnabled(false);
    QVERIFY2(f.count(kAccent) >= 144, qPrintable(QString::number(f.count(kAccent))));
    f.button.setChecked(false);
    QCOMPARE(f.count(kAccent), 0); // off and disabled: dimmed as usual
}

void tst_ToolbarButton::paintingDoesNotRepaint()
{
    Fixture f;
    f.button.setTag(1);
    f.button.setChecked(true);
    PaintCounter counter;
    f.button.installEventFilter(&counter);
    f.button.show();
    QVERIFY(QTest::qWaitForWindowExposed(&f.button));
    QTRY_VERIFY(counter.paints > 0);
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
    const int settled = counter.paints;
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();
    QCOMPARE(counter.paints, settled);
}

void tst_ToolbarButton::tagIsReadableFromAnyButton()
{
    ToolbarButton toolbarButton;
    toolbarButton.setTag(-1);
    // setTag also stores the value in the dynamic "tag" property, so both ways of reading it
    // agree.
    QCOMPARE(buttonTag(&toolbarButton), -1);
    QCOMPARE(toolbarButton.property("tag").toInt(), -1);
    QPushButton plain;
    // For a plain button, buttonTag reads only the dynamic property. Without that property, and
    // for null, the tag is 0.
    QCOMPARE(buttonTag(&plain), 0);
    plain.setProperty("tag", 1);
    QCOMPARE(buttonTag(&plain), 1);
    QCOMPARE(buttonTag(nullptr), 0);
}

void tst_ToolbarButton::switchButtonsPutContentLeftAndTruncate()
{
    Fixture f;
    f.button.setTag(1);
    f.button.setChecked(true);
    // Scans column by column and returns the smallest x that holds an accent pixel, or -1 when no
    // pixel does.
    auto leftmostAccent = [&f] {
        const QImage image = f.button.grab().toImage();
        for (int x = 0; x < image.width(); ++x)
            for (int y = 0; y < image.height(); ++y)
                if (image.pixelColor(x, y) == kAccent)
                    return x;
        return -1;
    };
    const int centred = leftmostAccent();
    f.button.setContentAlignment(Qt::AlignLeft);
    const int left = leftmostAccent();
    // Left alignment has to put the accent within the first 10 columns and left of where centring
    // put it.
    QVERIFY2(left >= 0 && left < 10 && left < centred,
             qPrintable(QStringLiteral("%1 %2").arg(left).arg(centred)));

    // A long label is cut in the middle and keeps both ends.
    f.button.setText(QStringLiteral("Guider exposure with a very long label, dark frame"));
    // With no elide mode set, the full title is shown even though it is wider than the 120-point
    // button.
    QCOMPARE(f.button.displayedTitle(), f.button.text());
    f.button.setElideMode(Qt::ElideMiddle);
    const QString shown = f.button.displayedTitle();
    QVERIFY2(shown.contains(QChar(0x2026)), qPrintable(shown));
    QVERIFY(shown.startsWith(QStringLiteral("Gu")) && shown.endsWith(QStringLiteral("me")));
    // The cut title has to leave more than 12 points of the button's width unused.
    QVERIFY(f.button.fontMetrics().horizontalAdvance(shown) < f.button.width() - 12);
    // The title as set is kept; the accent still shows.
    QCOMPARE(f.button.text(), QStringLiteral("Guider exposure with a very long label, dark frame"));
    QVERIFY(leftmostAccent() >= 0);
}

QTEST_MAIN(tst_ToolbarButton)
#include "tst_ToolbarButton.moc"
