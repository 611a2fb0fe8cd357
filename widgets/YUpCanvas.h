// A plain container whose children are placed by frames in the bottom-left, y-up
// coordinates the widget layouts are written in. It keeps each child's frame verbatim
// and converts in one place, so the numbers stay testable and a change of the
// container's height moves every child the way it would move in a y-up view. It does
// no automatic layout of its own. Lives on the main thread.
#pragma once

#include <QHash>
#include <QRectF>
#include <QSizeF>
#include <QWidget>

namespace widgets {

class YUpCanvas : public QWidget
{
    Q_OBJECT
public:
    explicit YUpCanvas(QWidget *parent = nullptr);

    // A y-up frame inside a container of the given height, as Qt geometry (y down).
    // Edges are rounded, not the size, so neighbouring frames stay flush.
    static QRect toQt(const QRectF &frame, double containerHeight);
    // The inverse for points, for mouse positions: y-up point from a Qt point.
    static QPointF fromQt(const QPointF &point, double containerHeight);

    // Places child at frame (y-up, in this canvas) and remembers the frame. A child of
    // another parent is moved here and shown, unless it was explicitly hidden. A child
    // that is itself a canvas lays out its own children at once.
    void setChildFrame(QWidget *child, const QRectF &frame);
    // The frame last given for child; an empty rectangle when none was given.
    QRectF childFrame(const QWidget *child) const;
    bool hasChildFrame(const QWidget *child) const;

    // The size as a frame size, and the synchronous resize: resizes and re-applies every
    // child frame before it returns. Use it rather than resize(): a hidden widget gets
    // no resize event until it is shown, so layout waiting for one would be stale.
    QSizeF frameSizeF() const;
    void setFrameSize(const QSizeF &size);

    // Re-applies every remembered frame for the current height.
    void layoutChildren();

protected:
    // Called after the size changed and before the children are placed again; a
    // subclass that derives frames from its own size (an inset content view) sets them
    // here.
    virtual void frameSizeChanged();

    void resizeEvent(QResizeEvent *event) override;
    void childEvent(QChildEvent *event) override;

private:
    void applyFrame(QWidget *child, const QRectF &frame);

    QHash<const QObject *, QRectF> m_frames;
    int m_laidOutHeight = -1;
    int m_laidOutWidth = -1;
};

} // namespace widgets
