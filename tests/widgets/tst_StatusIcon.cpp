// tst_StatusIcon.cpp: the state light keeps the name of what it shows and fits its
// picture into its frame.
#include "StatusIcon.h"

#include <QtTest>

using widgets::StatusIcon;

class tst_StatusIcon : public QObject
{
    Q_OBJECT
private slots:
    void keepsTheName();
    void largePicturesAreScaledDownAndCentred();
};

void tst_StatusIcon::keepsTheName()
{
    StatusIcon icon;
    QVERIFY(icon.imageName().isEmpty());
    QImage dot(16, 16, QImage::Format_ARGB32);
    dot.fill(Qt::green);
    icon.setImage(QStringLiteral("NSStatusAvailable"), dot);
    QCOMPARE(icon.imageName(), QStringLiteral("NSStatusAvailable"));
    QCOMPARE(icon.pixmap().size(), QSize(16, 16));
    // A missing picture keeps the name, as the state is still what was asked for.
    icon.setImage(QStringLiteral("NSStatusNone"), QImage());
    QCOMPARE(icon.imageName(), QStringLiteral("NSStatusNone"));
    QVERIFY(icon.pixmap().isNull());
    icon.clearImage();
    QVERIFY(icon.imageName().isEmpty());
}

void tst_StatusIcon::largePicturesAreScaledDownAndCentred()
{
    StatusIcon icon;
    icon.resize(18, 20);
    QImage big(40, 40, QImage::Format_ARGB32);
    big.fill(Qt::red);
    icon.setImage(QStringLiteral("NSStatusUnavailable"), big);
    QImage shown = icon.grab().toImage();
    // 18 x 18, centred in 18 x 20: the first and last rows stay empty.
    QCOMPARE(shown.pixelColor(9, 10), QColor(Qt::red));
    QVERIFY(shown.pixelColor(9, 0) != QColor(Qt::red));
    QVERIFY(shown.pixelColor(9, 19) != QColor(Qt::red));

    QImage small(8, 8, QImage::Format_ARGB32);
    small.fill(Qt::blue);
    icon.setImage(QStringLiteral("NSStatusPartiallyAvailable"), small);
    shown = icon.grab().toImage();
    // A small picture keeps its size: 8 x 8 around the centre.
    QCOMPARE(shown.pixelColor(9, 10), QColor(Qt::blue));
    QVERIFY(shown.pixelColor(2, 10) != QColor(Qt::blue));
}

QTEST_MAIN(tst_StatusIcon)
#include "tst_StatusIcon.moc"
