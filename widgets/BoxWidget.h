// A box with round corners: a filled rounded rectangle without a border and an inset
// content view whose children are placed by y-up frames. The fill is kept as four
// doubles, because colour codes derived from it must not see the rounding of QColor's
// 16-bit channels. Lives on the main thread.
#pragma once

#include "YUpCanvas.h"

namespace widgets {

struct RgbaF
{
    double red = 0;
    double green = 0;
    double blue = 0;
    double alpha = 1;

    QColor toColor() const;
    friend bool operator==(const RgbaF &, const RgbaF &) = default;
};

class BoxWidget : public YUpCanvas
{
    Q_OBJECT
public:
    static constexpr double kCornerRadius = 5;
    static constexpr double kContentInset = 5;

    explicit BoxWidget(QWidget *parent = nullptr);

    // Where the box's controls go: inset by kContentInset on every side, so a 400-wide
    // box has a 390-wide content view. Owned by the box.
    YUpCanvas *contentView() const { return m_contentView; }

    RgbaF fillColor() const { return m_fill; }
    void setFillColor(const RgbaF &fill);
    // Replaces the alpha only; red, green and blue stay.
    void setFillAlpha(double alpha);

protected:
    void frameSizeChanged() override;
    void paintEvent(QPaintEvent *event) override;

private:
    YUpCanvas *m_contentView;
    RgbaF m_fill{0.5, 0.5, 0.5, 0.2};
};

} // namespace widgets
