#include "GraphView.h"

#include "AppValues.h"
#include "GraphScale.h"

#include <QLabel>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>
#include <span>

namespace {

bool isDrawable(const QPointF &point)
{
    // Infinite drifts are skipped like NaN ones: they have no place on any scale.
    return std::isfinite(point.x()) && std::isfinite(point.y());
}

QColor secondaryLabelColor(const QPalette &palette)
{
    QColor color = palette.color(QPalette::WindowText);
    color.setAlphaF(0.55f);
    return color;
}

QPen strokePen(const QColor &color)
{
    // One point wide with butt caps and miter joins, as y-up drawing code expects.
    QPen pen(color, 1.0);
    pen.setCapStyle(Qt::FlatCap);
    pen.setJoinStyle(Qt::MiterJoin);
    return pen;
}

void strokeLine(QPainter &painter, QPointF from, QPointF to, const QColor &color)
{
    painter.setPen(strokePen(color));
    painter.setBrush(Qt::NoBrush);
    painter.drawLine(from, to);
}

} // namespace

// Where the plots lie in the view, in y-up coordinates.
struct GraphView::Geometry
{
    double height = 0;         // H: the scatter plot is H by H, the centre line y = H/2
    bool scatter = false;      // the scatter plot is drawn
    bool time = false;         // the time plot is drawn
    double timeX = 0;          // x0: left edge of the time plot
    double timeWidth = 0;      // P: its width
    qsizetype first = 0;       // s: the first drawn sample
    qsizetype firstDither = 0; // the first drawn dithering value
};

GraphView::GraphView(QWidget *parent)
    : QWidget(parent)
{
}

void GraphView::addSample(double x, double y, double ra, double dec, double corrRA,
                          double corrDec, double dithering)
{
    if (m_driftsXY.size() >= kHistoryLimit) {
        m_driftsXY.removeFirst();
        m_driftsEQ.removeFirst();
        m_corrections.removeFirst();
        m_ditherings.removeFirst();
    }
    m_driftsXY.append(QPointF(x, y));
    m_driftsEQ.append(QPointF(ra, dec));
    m_corrections.append(QPointF(corrRA, corrDec));
    m_ditherings.append(dithering);
    update();
}

void GraphView::clearHistory()
{
    m_driftsXY.clear();
    m_driftsEQ.clear();
    m_corrections.clear();
    m_ditherings.clear();
}

void GraphView::setMode(Mode mode)
{
    m_mode = mode;
    update();
}

void GraphView::setType(int type)
{
    if (type < Scatter || type > Time)
        return;
    m_type = type;
    update();
}

bool GraphView::zoomIn()
{
    if (m_show / 2 < m_minZoom)
        return false;
    m_show /= 2;
    return true;
}

bool GraphView::zoomOut()
{
    if (2 * m_show > m_maxZoom)
        return false;
    m_show *= 2;
    return true;
}

const QList<QPointF> &GraphView::currentSamples() const
{
    switch (m_mode) {
    case Mode::EQ:
        return m_driftsEQ;
    case Mode::Corr:
        return m_corrections;
    case Mode::XY:
        break;
    }
    return m_driftsXY;
}

double GraphView::currentScale() const
{
    const QList<QPointF> &samples = currentSamples();
    const qsizetype first = std::max<qsizetype>(0, samples.size() - m_show);
    return widgets::graphScale(
        widgets::largestMagnitude(std::span(samples.constData() + first, samples.size() - first)));
}

QColor GraphView::ditheringColor()
{
    return QColor::fromRgbF(0.5f, 0.5f, 0.5f, 0.2f);
}

void GraphView::paintEvent(QPaintEvent *)
{
    const double W = width();
    const double H = height();
    Geometry g;
    g.height = H;
    const bool square = width() == height();
    g.scatter = !square || m_type == Scatter;
    g.time = !square || m_type == Time;
    g.timeX = square ? 0 : H + 10;
    g.timeWidth = square ? W : W - H - 10;

    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // y grows upward from the bottom edge.
    painter.translate(0, H);
    painter.scale(1, -1);

    if (g.scatter) {
        strokeLine(painter, {0, H / 2}, {H, H / 2}, graphColor1());
        strokeLine(painter, {H / 2, 0}, {H / 2, H}, graphColor2());
    }
    if (g.time) {
        strokeLine(painter, {g.timeX, H / 2}, {g.timeX + g.timeWidth, H / 2},
                   secondaryLabelColor(palette()));
    }
    drawLegend(painter, g);
    if (m_driftsXY.isEmpty())
        return;

    const QList<QPointF> &samples = currentSamples();
    g.first = std::max<qsizetype>(0, samples.size() - m_show);
    g.firstDither = std::max<qsizetype>(0, m_ditherings.size() - m_show);
    const double scale = currentScale();
    // Pixels per unit: a value of S lies 5 points inside the edge of the square.
    const double k = (H / 2 - 5) / scale;
    updateScaleField(scale);

    drawGrid(painter, g, scale, k);
    if (g.scatter)
        drawScatterPoints(painter, g, k);
    if (g.time)
        drawTimePlot(painter, g, k);
}

std::array<QString, 2> GraphView::componentNames(Mode mode)
{
    if (mode == Mode::XY)
        return {QStringLiteral("x"), QStringLiteral("y")};
    return {QStringLiteral("RA"), QStringLiteral("DEC")};
}

void GraphView::drawLegend(QPainter &painter, const Geometry &g) const
{
    // In the top-left corner, which the rings never reach: the outer ring lies 5 points
    // inside the square, the corner's text stays outside it.
    painter.save();
    painter.resetTransform();
    QFont font = painter.font();
    font.setPixelSize(10);
    painter.setFont(font);
    const double left = g.scatter ? 3 : g.timeX + 3;
    const std::array<QString, 2> names = componentNames(m_mode);
    const std::array<QColor, 2> colors = {graphColor1(), graphColor2()};
    for (size_t i = 0; i < names.size(); ++i) {
        painter.setPen(colors[i]);
        painter.drawText(QRectF(left, 1 + 12.0 * double(i), 40, 12), Qt::AlignLeft | Qt::AlignVCenter, names[i]);
    }
    painter.restore();
}

void GraphView::drawGrid(QPainter &painter, const Geometry &g, double scale, double k) const
{
    const double H = g.height;
    const QPointF centre(H / 2, H / 2);
    QPainterPath path;
    for (int i = 1; i <= widgets::ringCount(scale); ++i) {
        const double r = i * widgets::ringStep(scale) * k;
        if (g.scatter)
            path.addEllipse(centre, r, r);
        if (g.time) {
            path.moveTo(g.timeX, H / 2 - r);
            path.lineTo(g.timeX + g.timeWidth, H / 2 - r);
            path.moveTo(g.timeX, H / 2 + r);
            path.lineTo(g.timeX + g.timeWidth, H / 2 + r);
        }
    }
    QPen pen = strokePen(secondaryLabelColor(palette()));
    // Fine scales get dotted rings. Qt counts dashes in pen widths; the width is 1.
    if (scale < 1)
        pen.setDashPattern({1, 5});
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(path);
}

void GraphView::drawScatterPoints(QPainter &painter, const Geometry &g, double k) const
{
    const double H = g.height;
    const QList<QPointF> &samples = currentSamples();
    // The second coordinate is drawn downward.
    auto place = [&](const QPointF &p) { return QPointF(H / 2 + p.x() * k, H / 2 - p.y() * k); };
    QPainterPath dots;
    // Dots of equal samples overlap; the even-odd default would punch holes into them.
    dots.setFillRule(Qt::WindingFill);
    for (qsizetype i = g.first; i < samples.size(); ++i) {
        if (isDrawable(samples[i]))
            dots.addEllipse(place(samples[i]), 2, 2);
    }
    painter.setPen(Qt::NoPen);
    painter.fillPath(dots, palette().color(QPalette::Text));
    const QPointF &newest = samples.last();
    if (isDrawable(newest)) {
        QPainterPath marker;
        marker.addEllipse(place(newest), 2, 2);
        painter.fillPath(marker, markerColor());
    }
}

void GraphView::drawTimePlot(QPainter &painter, const Geometry &g, double k) const
{
    const double H = g.height;
    const double slot = g.timeWidth / m_show;

    QPainterPath columns;
    columns.setFillRule(Qt::WindingFill);
    double offset = 0;
    for (qsizetype i = g.firstDither; i < m_ditherings.size(); ++i, offset += slot) {
        if (m_ditherings[i] != 0)
            columns.addRect(QRectF(g.timeX + offset, 0, slot, H));
    }
    painter.fillPath(columns, ditheringColor());

    const QList<QPointF> &samples = currentSamples();
    const bool steps = m_mode == Mode::Corr;
    auto trace = [&](auto component, const QColor &color) {
        QPainterPath path;
        const QPointF &start = samples[g.first];
        path.moveTo(g.timeX, isDrawable(start) ? H / 2 + component(start) * k : H / 2);
        double x = g.timeX;
        for (qsizetype i = g.first; i < samples.size(); ++i) {
            if (!isDrawable(samples[i]))
                continue; // takes no slot
            const double y = H / 2 + component(samples[i]) * k;
            path.lineTo(x, y);
            x += slot;
            // Corrections are held until the next one: a step, not a ramp.
            if (steps)
                path.lineTo(x, y);
        }
        painter.setPen(strokePen(color));
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(path);
    };
    trace([](const QPointF &p) { return p.x(); }, graphColor1());
    trace([](const QPointF &p) { return p.y(); }, graphColor2());
}

void GraphView::updateScaleField(double scale)
{
    if (!scaleField)
        return;
    // Only a changed text touches the label, so a label drawn over the graph cannot
    // bring the graph back into paintEvent.
    const QString text = widgets::scaleText(scale, m_mode);
    if (scaleField->text() != text)
        scaleField->setText(text);
}
