#include "ColorWell.h"

#include <QColorDialog>
#include <QPainter>
#include <QStyleOptionToolButton>
#include <QStylePainter>

ColorWell::ColorWell(QWidget *parent) : QToolButton(parent)
{
    setFocusPolicy(Qt::StrongFocus);
    connect(this, &QToolButton::clicked, this, &ColorWell::openChooser);
}

void ColorWell::setColor(const QColor &color)
{
    if (color == m_color)
        return;
    m_color = color;
    setAccessibleDescription(color.name(QColor::HexArgb));
    update();
    emit colorChanged(color);
}

QSize ColorWell::sizeHint() const
{
    return {56, 26};
}

void ColorWell::openChooser()
{
    if (m_chooser) {
        m_chooser->raise();
        return;
    }
    // Qt's own dialog: the same on every desktop, and it can be driven in tests.
    auto *chooser = new QColorDialog(m_color, window());
    chooser->setOptions(QColorDialog::ShowAlphaChannel | QColorDialog::DontUseNativeDialog);
    chooser->setAttribute(Qt::WA_DeleteOnClose);
    chooser->setWindowModality(Qt::WindowModal);
    connect(chooser, &QColorDialog::currentColorChanged, this, &ColorWell::setColor);
    const QColor before = m_color;
    connect(chooser, &QDialog::rejected, this, [this, before] { setColor(before); });
    m_chooser = chooser;
    chooser->open();
}

void ColorWell::paintEvent(QPaintEvent *)
{
    QStylePainter painter(this);
    QStyleOptionToolButton option;
    initStyleOption(&option);
    painter.drawComplexControl(QStyle::CC_ToolButton, option);
    // The swatch inside the button's frame, with a thin border that shows light
    // colours on light windows.
    const QRect swatch = rect().adjusted(6, 5, -6, -5);
    painter.setRenderHint(QPainter::Antialiasing, false);
    if (m_color.alpha() < 255) {
        // A checkerboard behind a translucent colour shows how much of it is there.
        const int cell = 5;
        for (int y = swatch.top(); y <= swatch.bottom(); y += cell) {
            for (int x = swatch.left(); x <= swatch.right(); x += cell) {
                const bool dark = ((x - swatch.left()) / cell + (y - swatch.top()) / cell) % 2;
                painter.fillRect(QRect(x, y, cell, cell).intersected(swatch), dark ? QColor(200, 200, 200) : Qt::white);
            }
        }
    }
    painter.fillRect(swatch, m_color);
    painter.setPen(palette().color(QPalette::Mid));
    painter.drawRect(swatch.adjusted(0, 0, -1, -1));
}
