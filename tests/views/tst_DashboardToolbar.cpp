// tst_DashboardToolbar.cpp: the pictures of the main window's toolbar buttons: every
// colour button in its own colour, every other button with an icon of the theme or our
// own drawing, never a character that a font may lack.
#include "DashboardToolbar.h"
#include "ToolbarButton.h"
#include "ToolbarIcons.h"

#include <QApplication>
#include <QFontDatabase>
#include <QMainWindow>
#include <QToolBar>
#include <QtTest>

using widgets::ToolbarIcon;

namespace {

struct Window
{
    QMainWindow window;
    QToolBar *toolbar = new QToolBar;
    DashboardToolbar bar;

    Window()
    {
        window.addToolBar(toolbar);
        bar = DashboardToolbar::build(toolbar);
        window.resize(1600, 200);
        window.show();
    }

    // The buttons that carry a picture other than a colour: lock to control panel.
    std::vector<std::pair<ToolbarButton *, ToolbarIcon>> pictureButtons() const
    {
        return {{bar.lockButton, ToolbarIcon::Lock},     {bar.breakButton, ToolbarIcon::ColumnBreak},
                {bar.infoButton, ToolbarIcon::Trace},    {bar.upButton, ToolbarIcon::MoveUp},
                {bar.downButton, ToolbarIcon::MoveDown}, {bar.deleteButton, ToolbarIcon::Remove},
                {bar.controlPanelButton, ToolbarIcon::ControlPanel}};
    }
};

int opaquePixels(const QImage &image)
{
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            n += image.pixelColor(x, y).alpha() > 128;
    return n;
}

QImage iconImage(const QIcon &icon)
{
    return icon.pixmap(QSize(22, 22), 1.0).toImage().convertToFormat(QImage::Format_ARGB32);
}

} // namespace

class tst_DashboardToolbar : public QObject
{
    Q_OBJECT
private slots:
    void colourButtonsShowTheirColours();
    void everyButtonHasAPicture_data();
    void everyButtonHasAPicture();
    void drawnPicturesUseNoFont();
};

void tst_DashboardToolbar::colourButtonsShowTheirColours()
{
    Window w;
    QVERIFY(QTest::qWaitForWindowExposed(&w.window));
    const std::array<QColor, 7> expected{QColor::fromRgbF(0.5f, 0.5f, 0.5f), QColor::fromRgbF(0.8f, 0.1f, 0.1f),
                                         QColor::fromRgbF(0.1f, 0.7f, 0.1f), QColor::fromRgbF(0.1f, 0.3f, 0.9f),
                                         QColor::fromRgbF(0.9f, 0.8f, 0.1f), QColor::fromRgbF(0.8f, 0.1f, 0.8f),
                                         QColor::fromRgbF(0.1f, 0.8f, 0.8f)};
    for (size_t i = 0; i < expected.size(); ++i) {
        ToolbarButton *button = w.bar.colourButtons[i];
        // The middle of the button is the middle of its swatch.
        const QImage image = button->grab().toImage();
        const QColor shown = image.pixelColor(image.width() / 2, image.height() / 2);
        const QString context = button->toolTip() + QStringLiteral(": ") + shown.name();
        QVERIFY2(qAbs(shown.red() - expected[i].red()) <= 2 && qAbs(shown.green() - expected[i].green()) <= 2
                     && qAbs(shown.blue() - expected[i].blue()) <= 2,
                 qPrintable(context));
    }
}

void tst_DashboardToolbar::everyButtonHasAPicture_data()
{
    QTest::addColumn<QString>("theme"); // empty: what the platform gives
    QTest::addColumn<bool>("fromTheme");
    QTest::newRow("the installed theme") << QString() << true;
    QTest::newRow("a theme without these icons") << "no-such-theme" << false;
}

void tst_DashboardToolbar::everyButtonHasAPicture()
{
    QFETCH(QString, theme);
    QFETCH(bool, fromTheme);
    if (!theme.isEmpty())
        QIcon::setThemeName(theme);
    Window w;
    QList<QImage> pictures;
    for (const auto &[button, which] : w.pictureButtons()) {
        const QString context = button->toolTip();
        QVERIFY2(button->isTemplateImage(), qPrintable(context));
        QCOMPARE(button->icon().name(), fromTheme ? widgets::toolbarIconName(which) : QString());
        const QImage image = iconImage(button->icon());
        QVERIFY2(opaquePixels(image) >= 20, qPrintable(context));
        QVERIFY2(!pictures.contains(image), qPrintable(context)); // no two alike
        pictures.append(image);
    }
}

void tst_DashboardToolbar::drawnPicturesUseNoFont()
{
    // A picture drawn from a character changes with the font, and shows an empty box
    // where the font lacks it; strokes do not.
    const std::array icons{ToolbarIcon::Lock,     ToolbarIcon::ColumnBreak, ToolbarIcon::Trace,
                           ToolbarIcon::MoveUp,   ToolbarIcon::MoveDown,    ToolbarIcon::Remove,
                           ToolbarIcon::ControlPanel};
    QList<QImage> before;
    for (ToolbarIcon icon : icons)
        before.append(iconImage(widgets::drawnToolbarIcon(icon)));
    const QFont original = QApplication::font();
    QFont other = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    other.setPixelSize(5);
    QApplication::setFont(other);
    for (size_t i = 0; i < icons.size(); ++i)
        QCOMPARE(iconImage(widgets::drawnToolbarIcon(icons[i])), before.at(qsizetype(i)));
    QApplication::setFont(original);
}

QTEST_MAIN(tst_DashboardToolbar)
#include "tst_DashboardToolbar.moc"
