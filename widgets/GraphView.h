// The guider drift graph: a bounded history of samples (drift in camera pixels, drift
// in right ascension and declination, the correction sent to the mount, the dithering
// flag) drawn as a scatter plot of the newest samples around the origin beside a time
// plot of the same samples, both on one automatic scale. A legend in the corner names
// the components in the colours of their lines. Drawing uses y-up coordinates.
// It keeps no settings; mode and window last as long as the view.
// Main thread only, like every widget.
#pragma once

#include "GraphScale.h"

#include <QColor>
#include <QList>
#include <QPointF>
#include <QPointer>
#include <QWidget>

#include <array>

class QLabel;
class QPainter;

class GraphView : public QWidget
{
    Q_OBJECT
public:
    // Which list is drawn.
    using Mode = widgets::GraphMode;
    // Which plot a square view draws.
    enum Type { Scatter = 0, Time = 1 };

    // The history holds at most this many samples; the next one drops the oldest.
    static constexpr qsizetype kHistoryLimit = 401;

    explicit GraphView(QWidget *parent = nullptr);

    // Optional label showing the current scale; set by whoever lays the graph out.
    // Weak: the label may go away first.
    QPointer<QLabel> scaleField;

    // One sample per update of the guider statistics, in this order: DRIFT_X, DRIFT_Y,
    // DRIFT_RA, DRIFT_DEC, CORR_RA, CORR_DEC, DITHERING. Trims the history to its limit
    // and asks for a redraw. NaN values are allowed: such a drift gets no dot and no
    // slot in the time plot, its dithering value still counts.
    void addSample(double x, double y, double ra, double dec, double corrRA, double corrDec,
                   double dithering);
    // Empties the four lists at once; asks for no redraw (the next one shows the axes).
    void clearHistory();

    const QList<QPointF> &driftsXY() const { return m_driftsXY; }
    const QList<QPointF> &driftsEQ() const { return m_driftsEQ; }
    const QList<QPointF> &corrections() const { return m_corrections; }
    const QList<double> &ditherings() const { return m_ditherings; }

    Mode mode() const { return m_mode; }
    // Redraws.
    void setMode(Mode mode);
    int type() const { return m_type; }
    // 0 scatter, 1 time plot, for an exactly square view; redraws.
    void setType(int type);

    // The window: how many of the newest samples are drawn (not called show, which
    // QWidget has). Changes appear at the next drawing, not at once.
    int showCount() const { return m_show; }
    int minZoom() const { return m_minZoom; }
    int maxZoom() const { return m_maxZoom; }
    // Halves the window while it stays at least minZoom; false when at the bound.
    bool zoomIn();
    // Doubles the window while it stays at most maxZoom; false when at the bound.
    bool zoomOut();

    // The list of the current mode.
    const QList<QPointF> &currentSamples() const;
    // The scale the next drawing uses: from the newest showCount() samples of the
    // current mode; 0.1 when there are none.
    double currentScale() const;

    // Fill of the dithering columns: grey 0.5 at alpha 0.2.
    static QColor ditheringColor();
    // The names of the first and the second component in a mode: "x" and "y" for camera
    // pixels, "RA" and "DEC" otherwise. The first is drawn in graphColor1 (the scatter
    // plot's horizontal axis), the second in graphColor2 (its vertical axis).
    static std::array<QString, 2> componentNames(Mode mode);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    struct Geometry;
    void drawGrid(QPainter &painter, const Geometry &g, double scale, double k) const;
    void drawScatterPoints(QPainter &painter, const Geometry &g, double k) const;
    void drawTimePlot(QPainter &painter, const Geometry &g, double k) const;
    void drawLegend(QPainter &painter, const Geometry &g) const;
    void updateScaleField(double scale);

    QList<QPointF> m_driftsXY;
    QList<QPointF> m_driftsEQ;
    QList<QPointF> m_corrections;
    QList<double> m_ditherings;
    Mode m_mode = Mode::XY;
    int m_type = Scatter;
    int m_minZoom = 25;
    int m_maxZoom = 400;
    int m_show = 50;
};
