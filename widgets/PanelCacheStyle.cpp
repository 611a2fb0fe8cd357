#include "PanelCacheStyle.h"

#include <QHash>
#include <QPainter>
#include <QPixmap>
#include <QStyleOptionFrame>

namespace widgets {

namespace {

// The look of a panel: everything the base style reads from the option to draw it.
struct PanelKey
{
    QSize size;
    uint state = 0;
    qint64 palette = 0;
    int direction = 0;
    int lineWidth = 0;
    int midLineWidth = 0;
    qreal ratio = 1;
    friend bool operator==(const PanelKey &, const PanelKey &) = default;
};

size_t qHash(const PanelKey &key, size_t seed = 0)
{
    return qHashMulti(seed, key.size.width(), key.size.height(), key.state, key.palette, key.direction,
                      key.lineWidth, key.midLineWidth, key.ratio);
}

// Panels come in a few sizes and looks; widgets with palettes of their own add theirs.
// Far more than a screen shows, and bounded.
constexpr qsizetype kPanelsKept = 512;

} // namespace

void PanelCacheStyle::drawPrimitive(PrimitiveElement element, const QStyleOption *option, QPainter *painter,
                                    const QWidget *widget) const
{
    const auto *frame = qstyleoption_cast<const QStyleOptionFrame *>(option);
    const QRect rect = option ? option->rect : QRect();
    // A painter with a transform or a clip of its own draws as it is asked.
    if (element != PE_PanelLineEdit || !frame || rect.isEmpty() || !painter->transform().isIdentity()
        || painter->opacity() != 1.0 || painter->compositionMode() != QPainter::CompositionMode_SourceOver) {
        QProxyStyle::drawPrimitive(element, option, painter, widget);
        return;
    }
    const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
    const PanelKey key{rect.size(),     uint(frame->state), frame->palette.cacheKey(), int(frame->direction),
                       frame->lineWidth, frame->midLineWidth, ratio};
    // One style draws for the whole application, on the main thread.
    static QHash<PanelKey, QPixmap> panels;
    auto found = panels.constFind(key);
    if (found == panels.cend()) {
        QPixmap drawn((QSizeF(rect.size()) * ratio).toSize());
        drawn.setDevicePixelRatio(ratio);
        drawn.fill(Qt::transparent);
        QPainter onPanel(&drawn);
        QStyleOptionFrame moved = *frame;
        moved.rect = QRect(QPoint(0, 0), rect.size());
        QProxyStyle::drawPrimitive(element, &moved, &onPanel, widget);
        onPanel.end();
        if (panels.size() >= kPanelsKept)
            panels.clear();
        found = panels.insert(key, drawn);
    }
    const QPixmap &panel = *found;
    painter->drawPixmap(rect.topLeft(), panel);
}

} // namespace widgets
