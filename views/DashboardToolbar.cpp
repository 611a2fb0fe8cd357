#include "DashboardToolbar.h"

#include "ToolbarButton.h"
#include "ToolbarItem.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QToolBar>

namespace {

constexpr int kIcon = 22;

QIcon drawnIcon(const std::function<void(QPainter &)> &draw)
{
    QPixmap pixmap(kIcon * 2, kIcon * 2);
    pixmap.setDevicePixelRatio(2);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(Qt::black, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    draw(painter);
    return QIcon(pixmap);
}

QIcon glyphIcon(const QString &glyph)
{
    return drawnIcon([glyph](QPainter &painter) {
        QFont font = painter.font();
        font.setPixelSize(17);
        painter.setFont(font);
        painter.drawText(QRectF(0, 0, kIcon, kIcon), Qt::AlignCenter, glyph);
    });
}

QIcon lockIcon()
{
    return drawnIcon([](QPainter &painter) {
        painter.drawRoundedRect(QRectF(5, 10, 12, 9), 1.5, 1.5);
        QPainterPath shackle;
        shackle.moveTo(7.5, 10);
        shackle.lineTo(7.5, 7);
        shackle.arcTo(QRectF(7.5, 3, 7, 7), 180, -180);
        shackle.lineTo(14.5, 10);
        painter.drawPath(shackle);
    });
}

QIcon swatchIcon(const QColor &colour)
{
    return drawnIcon([colour](QPainter &painter) {
        painter.setBrush(colour);
        painter.setPen(QPen(Qt::black, 0.8));
        painter.drawEllipse(QRectF(4, 4, 14, 14));
    });
}

ToolbarButton *makeButton(QWidget *row, const QString &toolTip, const QIcon &icon, int tag)
{
    auto *button = new ToolbarButton(row);
    button->setToolTip(toolTip);
    button->setIcon(icon);
    button->setIconSize(QSize(kIcon, kIcon));
    button->setFlat(true);
    button->setTag(tag);
    if (tag == 1)
        button->setCheckable(true);
    row->layout()->addWidget(button);
    return button;
}

QWidget *makeRow(QToolBar *toolbar)
{
    auto *row = new QWidget(toolbar);
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    return row;
}

void addItem(QToolBar *toolbar, const QString &label, QWidget *row)
{
    auto *item = new widgets::ToolbarItem(label, toolbar);
    item->setView(row);
    toolbar->addWidget(item);
}

} // namespace

DashboardToolbar DashboardToolbar::build(QToolBar *toolbar)
{
    DashboardToolbar bar;

    QWidget *workspaces = makeRow(toolbar);
    for (int n = 1; n <= 8; ++n) {
        auto *button = new ToolbarButton(workspaces);
        button->setObjectName(QStringLiteral("workspace%1Button").arg(n));
        button->setText(QStringLiteral("Workspace #%1").arg(n));
        button->setToolTip(QStringLiteral("Workspace %1").arg(n));
        button->setCheckable(true);
        button->setTag(1);
        button->setFlat(true);
        workspaces->layout()->addWidget(button);
        bar.workspaceButtons[size_t(n - 1)] = button;
    }
    addItem(toolbar, QStringLiteral("Workspaces"), workspaces);

    QWidget *layout = makeRow(toolbar);
    bar.lockButton = makeButton(layout, QStringLiteral("Lock the layout"), lockIcon(), 1);
    bar.breakButton = makeButton(layout, QStringLiteral("Column break after the widget"), glyphIcon(QStringLiteral("¶")), 1);
    bar.infoButton = makeButton(layout, QStringLiteral("Trace the selected properties"), glyphIcon(QStringLiteral("ⓘ")), 0);
    bar.upButton = makeButton(layout, QStringLiteral("Move up"), glyphIcon(QStringLiteral("↑")), 0);
    bar.downButton = makeButton(layout, QStringLiteral("Move down"), glyphIcon(QStringLiteral("↓")), 0);
    bar.deleteButton = makeButton(layout, QStringLiteral("Remove"), glyphIcon(QStringLiteral("✕")), 0);
    addItem(toolbar, QStringLiteral("Layout"), layout);

    QWidget *colours = makeRow(toolbar);
    const std::array<std::pair<const char *, QColor>, 7> presets{{
        {"Gray", QColor::fromRgbF(0.5f, 0.5f, 0.5f)},
        {"Red", QColor::fromRgbF(0.8f, 0.1f, 0.1f)},
        {"Green", QColor::fromRgbF(0.1f, 0.7f, 0.1f)},
        {"Blue", QColor::fromRgbF(0.1f, 0.3f, 0.9f)},
        {"Yellow", QColor::fromRgbF(0.9f, 0.8f, 0.1f)},
        {"Magenta", QColor::fromRgbF(0.8f, 0.1f, 0.8f)},
        {"Cyan", QColor::fromRgbF(0.1f, 0.8f, 0.8f)},
    }};
    for (size_t i = 0; i < presets.size(); ++i)
        bar.colourButtons[i] = makeButton(colours, QString::fromLatin1(presets[i].first), swatchIcon(presets[i].second), 0);
    addItem(toolbar, QStringLiteral("Colours"), colours);

    QWidget *panels = makeRow(toolbar);
    bar.controlPanelButton = makeButton(panels, QStringLiteral("Control Panel"), glyphIcon(QStringLiteral("☰")), 0);
    addItem(toolbar, QStringLiteral("Panels"), panels);
    return bar;
}
