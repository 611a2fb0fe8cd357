// tst_YUpCanvas.cpp: y-up frames kept verbatim and converted in one place, layout
// that happens at once even for widgets that were never shown, and the rounded box
// with its inset content view.
#include "YUpCanvas.h"
#include "BoxWidget.h"

#include <QLineEdit>
#include <QtTest>

using widgets::YUpCanvas;
using widgets::BoxWidget;
using widgets::RgbaF;

class tst_YUpCanvas : public QObject
{
    Q_OBJECT
private slots:
    void toQt_data();
    void toQt();
    void framesFollowTheHeightWithoutBeingShown();
    void nestedCanvasesLayOutAtOnce();
    void childrenFromElsewhereAreAdoptedAndForgotten();
    void boxInsetsItsContentView();
    void boxFillKeepsItsDoubles();
};

void tst_YUpCanvas::toQt_data()
{
    QTest::addColumn<QRectF>("frame");
    QTest::addColumn<double>("height");
    QTest::addColumn<QRect>("expected");
    QTest::newRow("graph in a 375-high widget")
        << QRectF(7, 35, 377, 150) << 375.0 << QRect(7, 190, 377, 150);
    QTest::newRow("header light at h - 34") << QRectF(2, 1, 18, 20) << 35.0 << QRect(2, 14, 18, 20);
    QTest::newRow("touching the top") << QRectF(0, 80, 10, 20) << 100.0 << QRect(0, 0, 10, 20);
    QTest::newRow("below the bottom") << QRectF(0, -10, 10, 20) << 100.0 << QRect(0, 90, 10, 20);
    // Edges are rounded, so a fractional frame may come out a point wider or taller.
    QTest::newRow("fractional edges")
        << QRectF(0.4, 0.6, 10.2, 9.8) << 20.0 << QRect(QPoint(0, 10), QSize(11, 9));
}

void tst_YUpCanvas::toQt()
{
    QFETCH(QRectF, frame);
    QFETCH(double, height);
    QFETCH(QRect, expected);
    QCOMPARE(YUpCanvas::toQt(frame, height), expected);
    const QPointF bottomLeft = YUpCanvas::fromQt(QPointF(expected.left(), expected.top() + expected.height()), height);
    QVERIFY(std::abs(bottomLeft.y() - frame.y()) <= 0.5);
}

void tst_YUpCanvas::framesFollowTheHeightWithoutBeingShown()
{
    YUpCanvas canvas;
    canvas.setFrameSize(QSizeF(400, 35));
    auto *field = new QLineEdit(&canvas);
    canvas.setChildFrame(field, QRectF(180, 5, 205, 20));
    QCOMPARE(field->geometry(), QRect(180, 10, 205, 20));

    // The widget grows, as a property widget does when its controls are built; it was
    // never shown, so no resize event has run.
    canvas.setFrameSize(QSizeF(400, 145));
    QVERIFY(!canvas.isVisible());
    QCOMPARE(canvas.height(), 145);
    QCOMPARE(field->geometry(), QRect(180, 120, 205, 20));
    QCOMPARE(canvas.childFrame(field), QRectF(180, 5, 205, 20));

    // A resize from elsewhere reaches the children when it is delivered.
    canvas.show();
    QVERIFY(QTest::qWaitForWindowExposed(&canvas));
    canvas.resize(400, 65);
    QTRY_COMPARE(field->geometry(), QRect(180, 40, 205, 20));
}

void tst_YUpCanvas::nestedCanvasesLayOutAtOnce()
{
    YUpCanvas outer;
    outer.setFrameSize(QSizeF(800, 600));
    auto *box = new BoxWidget(&outer);
    auto *light = new QWidget(box->contentView());
    box->contentView()->setChildFrame(light, QRectF(2, 1, 18, 20));
    outer.setChildFrame(box, QRectF(10, 100, 400, 35));
    QCOMPARE(box->geometry(), QRect(10, 465, 400, 35));
    // Content 390 x 25, so the light's top is 25 - 21 = 4 below the content's top.
    QCOMPARE(light->geometry(), QRect(2, 4, 18, 20));

    outer.setChildFrame(box, QRectF(10, 100, 400, 145));
    QCOMPARE(box->contentView()->size(), QSize(390, 135));
    QCOMPARE(light->geometry(), QRect(2, 114, 18, 20));
    QVERIFY(!light->isVisible());
}

void tst_YUpCanvas::childrenFromElsewhereAreAdoptedAndForgotten()
{
    YUpCanvas canvas;
    canvas.setFrameSize(QSizeF(100, 100));
    auto *adopted = new QLineEdit;
    auto *hiddenOne = new QLineEdit;
    hiddenOne->hide();
    canvas.setChildFrame(adopted, QRectF(0, 0, 50, 20));
    canvas.setChildFrame(hiddenOne, QRectF(0, 30, 50, 20));
    QCOMPARE(adopted->parentWidget(), &canvas);
    QVERIFY(!adopted->isHidden());
    QVERIFY(hiddenOne->isHidden());

    QVERIFY(canvas.hasChildFrame(adopted));
    const QWidget *gone = adopted;
    delete adopted;
    QVERIFY(!canvas.hasChildFrame(gone));
    QVERIFY(canvas.hasChildFrame(hiddenOne));
    QCOMPARE(canvas.childFrame(hiddenOne), QRectF(0, 30, 50, 20));
    hiddenOne->setParent(nullptr);
    QVERIFY(!canvas.hasChildFrame(hiddenOne));
    delete hiddenOne;
    canvas.setFrameSize(QSizeF(100, 200)); // no stale entries to touch
}

void tst_YUpCanvas::boxInsetsItsContentView()
{
    BoxWidget box;
    box.setFrameSize(QSizeF(400, 35));
    QCOMPARE(box.contentView()->geometry(), QRect(5, 5, 390, 25));
    QCOMPARE(box.childFrame(box.contentView()), QRectF(5, 5, 390, 25));
    box.setFrameSize(QSizeF(400, 290));
    QCOMPARE(box.contentView()->geometry(), QRect(5, 5, 390, 280));
}

void tst_YUpCanvas::boxFillKeepsItsDoubles()
{
    BoxWidget box;
    QCOMPARE(box.fillColor(), (RgbaF{0.5, 0.5, 0.5, 0.2}));
    box.setFillAlpha(0.5);
    QCOMPARE(box.fillColor(), (RgbaF{0.5, 0.5, 0.5, 0.5}));
    // A colour code of 2 x component must see 0.5 exactly, not QColor's 16-bit value.
    QCOMPARE(int(2 * box.fillColor().red), 1);

    box.setFillColor({1, 0, 0, 1});
    box.setFrameSize(QSizeF(100, 40));
    const QImage image = box.grab().toImage();
    QCOMPARE(image.pixelColor(50, 20), QColor(255, 0, 0));
    // The corners are round: the outermost pixel is not filled.
    QVERIFY(image.pixelColor(0, 0) != QColor(255, 0, 0));
    QVERIFY(image.pixelColor(99, 39) != QColor(255, 0, 0));
}

QTEST_MAIN(tst_YUpCanvas)
#include "tst_YUpCanvas.moc"
