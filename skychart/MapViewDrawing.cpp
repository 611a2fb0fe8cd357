// MapView: drawing the chart and its overlay. Everything is drawn in chart units through
// the shared view transform, except text, which is drawn upright in view points at the
// view point of its anchor (the label frame, whose unit is rawScale points, seen in view
// points). Large layers are built into cached paths, which a new sky or a zoom drops.
#include "MapView.h"

#include "AppValues.h"
#include "Defaults.h"

#include <ostrax/ostrax.h>

#include <QApplication>
#include <QPaintEvent>
#include <QPainter>

#include <array>
#include <cmath>

using namespace skychart;

namespace {

constexpr double kDegrees = M_PI / 180.0;

// The platform colours the chart is drawn in, on this palette.
QColor lightGrayColor() { return QColor::fromRgbF(2.0 / 3, 2.0 / 3, 2.0 / 3); }
QColor darkGrayColor() { return QColor::fromRgbF(1.0 / 3, 1.0 / 3, 1.0 / 3); }
QColor orangeColor() { return QColor::fromRgbF(1.0, 0.5, 0.0); }
QColor redColor() { return QColor::fromRgbF(1.0, 0.0, 0.0); }
QColor yellowColor() { return QColor::fromRgbF(1.0, 1.0, 0.0); }

QColor secondaryLabelColor(const QPalette &palette)
{
    QColor colour = palette.color(QPalette::WindowText);
    colour.setAlphaF(0.55f);
    return colour;
}

bool isLightAppearance(const QPalette &palette)
{
    return palette.color(QPalette::Window).lightness() >= 128;
}

QPen chartPen(const QColor &colour, double width)
{
    QPen pen(colour, width);
    pen.setCapStyle(Qt::FlatCap);
    pen.setJoinStyle(Qt::MiterJoin);
    return pen;
}

// A line of at most one device pixel: drawn as a one-pixel hairline whose colour is
// thinned by the width, which looks the same as the thin anti-aliased line and costs a
// fraction of stroking its outline.
QPen hairlinePen(QColor colour, double devicePixels)
{
    colour.setAlphaF(float(colour.alphaF() * std::clamp(devicePixels, 0.0, 1.0)));
    QPen pen(colour, 0);
    pen.setCosmetic(true);
    pen.setCapStyle(Qt::FlatCap);
    return pen;
}

// The point at radius r in the direction of azimuth a (degrees).
QPointF polar(double r, double a)
{
    return {r * std::sin(a * kDegrees), -r * std::cos(a * kDegrees)};
}

// A circle as a polygon fine enough for its size on screen (pointsPerUnit view points
// per chart unit). Small discs are most of the chart; as curves, flattening them again
// at every frame would cost more than all the rest of the drawing.
void addCircle(QPainterPath &path, const QPointF &centre, double diameter, double pointsPerUnit)
{
    const double r = diameter / 2;
    const int corners = int(std::clamp(std::ceil(M_PI * diameter * pointsPerUnit / 1.5), 8.0, 256.0));
    QPolygonF polygon;
    polygon.reserve(corners + 1);
    for (int i = 0; i <= corners; ++i) {
        const double a = 2 * M_PI * i / corners;
        polygon.append(centre + QPointF(r * std::cos(a), r * std::sin(a)));
    }
    path.addPolygon(polygon);
    path.closeSubpath();
}

// The labels' font size in points: the large size when asked for, else the shared
// "fontSize" (the script editor sets it too).
int labelFontSize()
{
    const qint64 size = boolDefault(QStringLiteral("useLargeFont"), false)
                            ? integerDefault(QStringLiteral("largeFontSize"), 14)
                            : integerDefault(QStringLiteral("fontSize"), 10);
    return int(std::clamp<qint64>(size, 1, 200)); // a hand-edited setting may hold anything
}

// The text after a name's last ", ": a deep-sky object's common name, a star's name.
QString labelOf(const QString &name)
{
    const qsizetype comma = name.lastIndexOf(QLatin1String(", "));
    return comma < 0 ? name : name.sliced(comma + 2);
}

} // namespace

void MapView::readScalesAndFlips()
{
    displayScale = devicePixelRatioF();
    rawScale = m_size.width() / kChartSpan;
    scale = rawScale * displayScale;
    flipHorizontally = boolDefault(QStringLiteral("flipMapHorizontally"), false) ? -1 : 1;
    flipVertically = boolDefault(QStringLiteral("flipMapVertically"), false) ? -1 : 1;
}

void MapView::paintEvent(QPaintEvent *event)
{
    QPainter painter(this);
    painter.fillRect(event->rect(), palette().color(QPalette::Window));
    readScalesAndFlips();
    painter.setRenderHint(QPainter::Antialiasing);
    const QTransform transform = viewGeometry().transform();
    painter.setTransform(transform);
    m_exposedView = QRectF(event->rect());
    m_exposedChart = transform.inverted().mapRect(m_exposedView);
    m_cullToExposed = m_exposedChart.width() * m_exposedChart.height() < 0.25 * kChartSpan * kChartSpan;

    QFont font = QApplication::font();
    font.setPixelSize(labelFontSize());
    const bool light = isLightAppearance(palette());

    drawGrid(painter, light ? lightGrayColor() : darkGrayColor());
    drawAzimuthLabels(painter, font);
    drawPoleMarks(painter);
    QPainterPath horizon;
    addCircle(horizon, QPointF(0, 0), 180, rawScale);
    painter.setClipPath(horizon);
    drawEquator(painter);
    drawMilkyWay(painter);
    // Names and figures may reach a little beyond the horizon.
    QPainterPath margin;
    addCircle(margin, QPointF(0, 0), 200, rawScale);
    painter.setClipPath(margin);
    drawFigures(painter);
    drawDeepSky(painter);
    drawStars(painter, light);
    drawSolarSystem(painter);
    if (boolDefault(QStringLiteral("showStars"), true))
        drawNames(painter, font);
}

void MapView::drawGrid(QPainter &painter, const QColor &colour)
{
    QPainterPath path;
    for (int r = 15; r <= 90; r += 15)
        addCircle(path, QPointF(0, 0), 2 * r, rawScale);
    for (int a = 0; a < 360; a += 15) {
        path.moveTo(polar(10, a));
        path.lineTo(polar(90, a));
    }
    painter.strokePath(path, hairlinePen(colour, 0.5)); // 0.5 / scale chart units
}

const QStaticText &MapView::labelText(const QString &text, const QFont &font)
{
    if (font != m_labelTextsFont) {
        m_labelTexts.clear();
        m_labelTextsFont = font;
    }
    auto found = m_labelTexts.find(text);
    if (found == m_labelTexts.end()) {
        QStaticText laidOut(text);
        laidOut.setTextFormat(Qt::PlainText);
        laidOut.setPerformanceHint(QStaticText::AggressiveCaching);
        laidOut.prepare(QTransform(), font);
        found = m_labelTexts.insert(text, laidOut);
    }
    return *found;
}

void MapView::drawAzimuthLabels(QPainter &painter, const QFont &font)
{
    static const std::array<std::pair<int, const char *>, 6> kNamed = {
        {{45, "NE"}, {90, "E"}, {135, "SE"}, {225, "SW"}, {270, "W"}, {315, "NW"}}};
    painter.save();
    const QTransform transform = painter.transform();
    painter.resetTransform();
    painter.setFont(font);
    painter.setPen(secondaryLabelColor(palette()));
    for (int a = 15; a < 360; a += 15) {
        if (a == 180)
            continue; // the south mark stands there
        const QPointF anchor = transform.map(polar(90 + 10 / scale, a));
        const double turned = (a - m_rotation) * kDegrees;
        // A 40-point box beside the anchor, pushed outward so the text clears the circle;
        // y-up offsets, so they are subtracted on screen. The text is centred at its top.
        const QRectF box(anchor.x() + 10 * std::sin(turned) - 20, anchor.y() + 15 * std::cos(turned) + 30 - 40, 40, 40);
        if (!box.intersects(m_exposedView))
            continue;
        QString text = QString::number(a) + QChar(0x00B0);
        for (const auto &[azimuth, name] : kNamed) {
            if (azimuth == a)
                text = QString::fromLatin1(name);
        }
        const QStaticText &laidOut = labelText(text, font);
        painter.drawStaticText(QPointF(box.center().x() - laidOut.size().width() / 2, box.top()), laidOut);
    }
    painter.restore();
}

void MapView::drawPoleMarks(QPainter &painter)
{
    const double u = 1 / rawScale;
    for (const auto &[azimuth, colour] : {std::pair{0, redColor()}, std::pair{180, QColor(Qt::white)}}) {
        const QPointF tip = polar(90 + 20 * u, azimuth);
        const QPointF base = polar(90 + 10 * u, azimuth);
        const QPointF side = polar(5 * u, azimuth + 90);
        QPainterPath triangle(tip);
        triangle.lineTo(base + side);
        triangle.lineTo(base - side);
        triangle.closeSubpath();
        painter.fillPath(triangle, colour);
    }
}

void MapView::drawEquator(QPainter &painter)
{
    const double latitude = doubleDefault(QStringLiteral("latitude"), 0);
    const double longitude = doubleDefault(QStringLiteral("longitude"), 0);
    if (latitude == 0 && longitude == 0)
        return; // no configured place
    const double elevation = doubleDefault(QStringLiteral("elevation"), 0);
    const double lst = ostrax_lst(nullptr, longitude);
    const auto placed = [&](double ra, double dec) {
        const MapEntryPtr entry = MapEntry::initWithCoordinates(ra, dec);
        entry->updateStar(latitude, longitude, elevation);
        return chartPoint(entry->alt, entry->az);
    };
    const QPointF a = placed(lst + 6, 0);       // the equator's east point
    const QPointF b = placed(lst, 0);           // where it crosses the meridian
    const QPointF c = placed(0, latitude > 0 ? 90 : -90); // the celestial pole
    if (!isFinite(a) || !isFinite(b) || !isFinite(c))
        return;
    QPainterPath path;
    const double s = (b.y() - a.y()) / (b.x() - a.x());
    if (s != 0) {
        const double cx = b.x() / 2;
        const double cy = (a.y() + b.y()) / 2 - (cx - (a.x() + b.x()) / 2) / s;
        const double radius = std::hypot(b.x() - cx, b.y() - cy);
        // Near the terrestrial equator the circle's radius grows without bound: it is
        // then the straight line through the east point and the meridian point.
        if (std::isfinite(cx) && std::isfinite(cy) && radius < 1e4) {
            path.addEllipse(QPointF(cx, cy), radius, radius);
        } else {
            path.moveTo(a);
            path.lineTo(2 * b - a);
        }
    }
    const double u = 1 / rawScale;
    path.moveTo(-10 * u, c.y());
    path.lineTo(10 * u, c.y());
    path.moveTo(0, 90);
    path.lineTo(0, -90);
    painter.strokePath(path, chartPen(graphColor2(), 1 / scale));
}

void MapView::drawMilkyWay(QPainter &painter)
{
    if (!cachedMilkyway) {
        QPainterPath path;
        path.setFillRule(Qt::OddEvenFill);
        for (const Polyline &polyline : m_objects->milkyway) {
            bool started = false;
            // Every point, whatever its altitude: the horizon clip hides what is below.
            for (const MapEntryPtr &point : polyline) {
                const QPointF p = chartPoint(point->alt, point->az);
                if (!isFinite(p))
                    continue;
                if (started) {
                    path.lineTo(p);
                } else {
                    path.moveTo(p);
                    started = true;
                }
            }
        }
        cachedMilkyway = path;
    }
    // A faint wash: its edges need no anti-aliasing, which would triple its cost.
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.fillPath(*cachedMilkyway, QColor::fromRgbF(0.5, 0.5, 0.5, 0.1));
    painter.setRenderHint(QPainter::Antialiasing, true);
}

void MapView::drawFigures(QPainter &painter)
{
    if (!cachedFigures) {
        QPainterPath path;
        for (const Figure &figure : m_objects->figures) {
            for (const Polyline &polyline : figure) {
                bool started = false;
                // A star below the horizon is left out: its neighbours join directly.
                for (const MapEntryPtr &star : polyline) {
                    if (!(star->alt >= 0))
                        continue;
                    const QPointF p = chartPoint(star->alt, star->az);
                    if (started) {
                        path.lineTo(p);
                    } else {
                        path.moveTo(p);
                        started = true;
                    }
                }
            }
        }
        cachedFigures = path;
    }
    painter.strokePath(*cachedFigures, hairlinePen(secondaryLabelColor(palette()), 0.5)); // 0.5 / scale units
}

void MapView::drawDeepSky(QPainter &painter)
{
    if (!cachedDSOs) {
        QPainterPath path;
        path.setFillRule(Qt::OddEvenFill);
        // Whatever would be drawn under one point wide is neither drawn nor pickable.
        const double smallest = 1 / rawScale;
        for (const MapEntryPtr &dso : m_objects->dsos) {
            dso->visible = false;
            if (dso->alt >= 0 && dso->diameter >= smallest) {
                addCircle(path, chartPoint(dso->alt, dso->az), dso->diameter, rawScale);
                dso->visible = true;
            }
        }
        cachedDSOs = path;
    }
    const QColor orange = orangeColor();
    const QColor fill = QColor::fromRgbF(orange.redF(), orange.greenF(), 0, 0.3);
    if (m_cullToExposed) {
        QPainterPath part;
        part.setFillRule(Qt::OddEvenFill);
        addExposedDiscs(part, m_objects->dsos);
        painter.fillPath(part, fill);
    } else {
        painter.fillPath(*cachedDSOs, fill);
    }
}

void MapView::drawStars(QPainter &painter, bool light)
{
    if (!cachedStars) {
        QPainterPath path;
        const qint64 limit = integerDefault(QStringLiteral("magnitudeLimit"), 5);
        const double smallest = 1 / rawScale;
        for (const MapEntryPtr &star : m_objects->stars) {
            star->visible = false;
            if (star->alt >= 0 && double(star->mag) < double(limit) && star->diameter >= smallest) {
                addCircle(path, chartPoint(star->alt, star->az), star->diameter, rawScale);
                star->visible = true;
            }
        }
        cachedStars = path;
    }
    const QColor fill = light ? QColor(Qt::black) : QColor(Qt::white);
    if (m_cullToExposed) {
        QPainterPath part;
        addExposedDiscs(part, m_objects->stars);
        painter.fillPath(part, fill);
    } else {
        painter.fillPath(*cachedStars, fill);
    }
}

void MapView::drawSolarSystem(QPainter &painter)
{
    // Planets red, then the Sun yellow and the Moon grey: each colour change fills what
    // the path holds so far.
    QPainterPath path;
    QColor colour = redColor();
    const double smallest = 1 / rawScale;
    for (const MapEntryPtr &body : m_objects->solarsys) {
        body->visible = false;
        if (!(body->alt >= 0))
            continue;
        if (body->id == 10 || body->id == 11) {
            painter.fillPath(path, colour);
            path.clear();
            colour = body->id == 10 ? yellowColor() : lightGrayColor();
        }
        if (body->diameter >= smallest) {
            addCircle(path, chartPoint(body->alt, body->az), body->diameter, rawScale);
            body->visible = true;
        }
    }
    painter.fillPath(path, colour);
}

void MapView::drawNames(QPainter &painter, const QFont &font)
{
    // More names the closer the zoom.
    const double w = std::log2(m_size.width());
    const float limit = w < 10 ? 1.0f : w < 11 ? 2.0f : w < 11.5 ? 3.0f : 4.0f;
    painter.save();
    const QTransform transform = painter.transform();
    painter.resetTransform();
    painter.setFont(font);
    // The text's lower left corner at (d/2, d/2 - 1) chart units up and right of the
    // object's centre: beside its disc, whatever the rotation or flips.
    const auto label = [&](const MapEntry &entry, const QString &text) {
        const QPointF at = transform.map(chartPoint(entry.alt, entry.az));
        // Far from the redrawn area: no need to lay the text out to know it is not seen.
        if (!m_exposedView.adjusted(-400, -100, 100, 400).contains(at))
            return;
        const double offset = entry.diameter / 2 * rawScale;
        const QStaticText &laidOut = labelText(text, font);
        const QSizeF size = laidOut.size();
        const QPointF topLeft(at.x() + offset, at.y() - (offset - rawScale) - size.height());
        if (QRectF(topLeft, size).intersects(m_exposedView))
            painter.drawStaticText(topLeft, laidOut);
    };
    painter.setPen(secondaryLabelColor(palette()));
    for (const MapEntryPtr &star : m_namedStars) {
        if (star->visible && star->mag <= limit)
            label(*star, labelOf(*star->name));
    }
    painter.setPen(orangeColor());
    for (const MapEntryPtr &dso : m_objects->dsos) {
        if (dso->name && dso->visible && dso->mag <= limit)
            label(*dso, labelOf(*dso->name));
    }
    painter.setPen(redColor());
    for (const MapEntryPtr &body : m_objects->solarsys) {
        if (body->name && body->visible && body->id < 7)
            label(*body, *body->name);
    }
    painter.restore();
}

void MapView::addExposedDiscs(QPainterPath &path, const std::vector<MapEntryPtr> &entries) const
{
    for (const MapEntryPtr &entry : entries) {
        if (!entry->visible)
            continue;
        const QPointF centre = chartPoint(entry->alt, entry->az);
        const double r = entry->diameter / 2;
        if (m_exposedChart.intersects(QRectF(centre.x() - r, centre.y() - r, 2 * r, 2 * r)))
            addCircle(path, centre, entry->diameter, rawScale);
    }
}

// ---- the overlay -------------------------------------------------------------------------------

MapView::Overlay::Overlay(MapView *chart) : QWidget(chart), m_chart(chart)
{
    // Clicks, gestures and the wheel belong to the chart below.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
}

QRectF MapView::Overlay::crossBounds(const MapEntryPtr &entry, double arm) const
{
    if (!entry)
        return QRectF();
    const QPointF at = m_chart->viewPointOf(*entry);
    if (!isFinite(at))
        return QRectF();
    const double reach = arm + 2; // the pen's width and the anti-aliasing
    return QRectF(at.x() - reach, at.y() - reach, 2 * reach, 2 * reach);
}

void MapView::Overlay::redraw()
{
    const QRectF selection = crossBounds(m_chart->selection(), 20);
    const QRectF position = crossBounds(m_chart->position(), 15 * std::sqrt(2.0));
    QRegion dirty;
    for (const QRectF &rect : {m_drawnSelection, m_drawnPosition, selection, position}) {
        if (!rect.isEmpty())
            dirty += rect.toAlignedRect();
    }
    if (!dirty.isEmpty())
        update(dirty);
}

void MapView::Overlay::paintEvent(QPaintEvent *)
{
    m_drawnSelection = crossBounds(m_chart->selection(), 20);
    m_drawnPosition = crossBounds(m_chart->position(), 15 * std::sqrt(2.0));
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setTransform(m_chart->viewGeometry().transform());
    // Arms in chart units of one view point each, so the crosses keep their size.
    const double u = 1 / m_chart->rawScale;
    const auto cross = [&](const MapEntryPtr &entry, const QColor &colour, bool diagonal) {
        if (!entry)
            return;
        const QPointF p = chartPoint(entry->alt, entry->az);
        if (!isFinite(p))
            return; // a device's coordinates that are no place draw nothing
        QPainterPath path;
        const double far = diagonal ? 15 * u : 20 * u;
        const double near = diagonal ? 4 * u : 5 * u;
        const std::array<QPointF, 4> directions = diagonal
            ? std::array<QPointF, 4>{QPointF(-1, -1), QPointF(1, 1), QPointF(-1, 1), QPointF(1, -1)}
            : std::array<QPointF, 4>{QPointF(-1, 0), QPointF(1, 0), QPointF(0, -1), QPointF(0, 1)};
        for (const QPointF &d : directions) {
            path.moveTo(p + d * far);
            path.lineTo(p + d * near);
        }
        painter.strokePath(path, chartPen(colour, u));
    };
    cross(m_chart->selection(), graphColor2(), false);
    cross(m_chart->position(), graphColor1(), true);
}
