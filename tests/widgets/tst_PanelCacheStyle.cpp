// The panel cache draws line edits pixel for pixel as the base style does, in every
// look a field takes (read-only, editable, disabled, with focus, with a palette of its
// own, two sizes), and a changed look is drawn anew rather than taken from the cache.
#include "PanelCacheStyle.h"

#include <QApplication>
#include <QLineEdit>
#include <QStyleFactory>
#include <QtTest>

#include <memory>

namespace {

enum class Look { ReadOnly, Editable, Disabled, Focused, Orange };

QImage drawn(QStyle *style, Look look, const QSize &size)
{
    QWidget window;
    window.setStyle(style);
    auto *field = new QLineEdit(QStringLiteral("12:34:56.7"), &window);
    field->setStyle(style);
    field->setGeometry(QRect(QPoint(4, 4), size));
    field->setReadOnly(look == Look::ReadOnly);
    field->setEnabled(look != Look::Disabled);
    if (look == Look::Orange) {
        QPalette palette = field->palette();
        palette.setColor(QPalette::Base, QColor(255, 140, 0));
        field->setPalette(palette);
    }
    window.resize(size + QSize(8, 8));
    window.show();
    if (look == Look::Focused) {
        window.activateWindow();
        field->setFocus();
        if (!QTest::qWaitForWindowActive(&window) || !QTest::qWaitFor([field] { return field->hasFocus(); }, 5000))
            return QImage();
    }
    // Twice: the second draws from the cache.
    window.grab();
    return window.grab().toImage();
}

} // namespace

Q_DECLARE_METATYPE(Look)

class tst_PanelCacheStyle : public QObject
{
    Q_OBJECT
private slots:
    void sameAsTheBaseStyle_data();
    void sameAsTheBaseStyle();
};

void tst_PanelCacheStyle::sameAsTheBaseStyle_data()
{
    QTest::addColumn<Look>("look");
    QTest::addColumn<QSize>("size");
    QTest::newRow("read-only") << Look::ReadOnly << QSize(86, 20);
    QTest::newRow("editable") << Look::Editable << QSize(86, 20);
    QTest::newRow("disabled") << Look::Disabled << QSize(86, 20);
    QTest::newRow("focused") << Look::Focused << QSize(86, 20);
    QTest::newRow("own palette") << Look::Orange << QSize(86, 20);
    QTest::newRow("wider") << Look::ReadOnly << QSize(180, 24);
}

void tst_PanelCacheStyle::sameAsTheBaseStyle()
{
    QFETCH(Look, look);
    QFETCH(QSize, size);
    std::unique_ptr<QStyle> base(QStyleFactory::create(QStringLiteral("Fusion")));
    std::unique_ptr<QStyle> cached(new widgets::PanelCacheStyle(QStyleFactory::create(QStringLiteral("Fusion"))));
    // The cache of every look first, so a look taken wrongly from it shows.
    for (Look other : {Look::ReadOnly, Look::Editable, Look::Disabled, Look::Orange})
        drawn(cached.get(), other, size);
    const QImage expected = drawn(base.get(), look, size);
    const QImage actual = drawn(cached.get(), look, size);
    QVERIFY2(!expected.isNull() && !actual.isNull(), "the field never took the focus");
    QCOMPARE(actual.size(), expected.size());
    // Compositing a drawn panel may round a channel of an edge pixel by one.
    int worst = 0;
    for (int y = 0; y < expected.height(); ++y) {
        for (int x = 0; x < expected.width(); ++x) {
            const QRgb a = actual.pixel(x, y);
            const QRgb e = expected.pixel(x, y);
            worst = std::max({worst, std::abs(qRed(a) - qRed(e)), std::abs(qGreen(a) - qGreen(e)),
                              std::abs(qBlue(a) - qBlue(e))});
        }
    }
    QVERIFY2(worst <= 1, qPrintable(QStringLiteral("a channel differs by %1").arg(worst)));
}

QTEST_MAIN(tst_PanelCacheStyle)
#include "tst_PanelCacheStyle.moc"
