// The application style's tool-tip delay taken from the setting "NSInitialToolTipDelay"
// (milliseconds), which the launch writes; everything else is the base style's.
// Main thread.
#pragma once

#include <QProxyStyle>

class ToolTipDelayStyle : public QProxyStyle
{
    Q_OBJECT
public:
    using QProxyStyle::QProxyStyle;

    int styleHint(StyleHint hint, const QStyleOption *option = nullptr, const QWidget *widget = nullptr,
                  QStyleHintReturn *returnData = nullptr) const override;
};
