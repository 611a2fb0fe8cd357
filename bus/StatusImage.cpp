/*
 * Maps a state number to one of four image names, and maps a name back to its disc image. Both
 * lookups go through the one entries table, whose index order indexForState relies on. Names and
 * images are built lazily in function-local statics, so each is made once, and C++ makes that
 * first initialisation safe when several threads race to it. lightStateImage pairs the two lookups
 * for a single state.
 */
#include "StatusImage.h"

#include <QPainter>
#include <QRadialGradient>

#include <array>

namespace {

struct Entry
{
    const char16_t *name;
    QColor fill;
    bool hollow;
};

// The same order as the states 1, 2, 3 and then idle.
const std::array<Entry, 4> entries = {{
    {u"NSStatusAvailable", QColor(40, 205, 65), false},
    {u"NSStatusPartiallyAvailable", QColor(255, 204, 0), false},
    {u"NSStatusUnavailable", QColor(255, 59, 48), false},
    {u"NSStatusNone", QColor(142, 142, 147), true},
}};

QImage drawDisc(const Entry &entry)
{
    constexpr int scale = 2;
    constexpr int points = 16;
    QImage image(points * scale, points * scale, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(scale);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    // A 10-point disc inset 3 points from each edge. With a device pixel ratio of 2, the painter
    // works in points while the image holds 32x32 pixels.
    const QRectF disc(3, 3, points - 6, points - 6);
    if (entry.hollow) {
        painter.setPen(QPen(entry.fill, 1.0));
        painter.setBrush(Qt::NoBrush);
        // Inset by half the 1-point pen so that the stroke stays inside the same 10-point disc
        // that the filled entries cover.
        painter.drawEllipse(disc.adjusted(0.5, 0.5, -0.5, -0.5));
        return image;
    }
    // The highlight centre moves 1.5 points up and left, and its radius is 7 points (0.7 of the
    // 10-point width), so the fill brightens toward the top left.
    QRadialGradient gradient(disc.center() - QPointF(1.5, 1.5), disc.width() * 0.7);
    gradient.setColorAt(0, entry.fill.lighter(140));
    gradient.setColorAt(1, entry.fill);
    painter.setPen(QPen(entry.fill.darker(130), 0.75));
    painter.setBrush(gradient);
    painter.drawEllipse(disc);
    return image;
}

const std::array<QImage, 4> &images()
{
    static const std::array<QImage, 4> drawn = [] {
        std::array<QImage, 4> all;
        for (std::size_t i = 0; i < entries.size(); ++i)
            all[i] = drawDisc(entries[i]);
        return all;
    }();
    return drawn;
}

std::size_t indexForState(int32_t state)
{
    // States 1 to 3 map to indices 0 to 2. Zero, negatives and anything above 3 map to 3, the
    // hollow idle entry: state 7 gives NSStatusNone.
    return state >= 1 && state <= 3 ? std::size_t(state - 1) : 3;
}

} // namespace

QString statusImageName(int32_t state)
{
    // Asked for every update of every property shown: the names are made once and shared.
    static const std::array<QString, 4> names = [] {
        std::array<QString, 4> all;
        for (std::size_t i = 0; i < entries.size(); ++i)
            all[i] = QString::fromUtf16(entries[i].name);
        return all;
    }();
    return names[indexForState(state)];
}

QImage statusImage(const QString &name)
{
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // A linear search over the four entries; a name that matches none falls through to the
        // null QImage below.
        if (name == QStringView(entries[i].name))
            return images()[i];
    }
    return {};
}

StatusImage lightStateImage(int32_t state)
{
    const std::size_t i = indexForState(state);
    return {statusImageName(state), images()[i]};
}
