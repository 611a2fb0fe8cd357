/*
 * Replaces only the tool-tip wake-up delay with a stored setting, falling back to the base style's
 * value; every other hint passes through.
 */
#include "ToolTipDelayStyle.h"

#include "Defaults.h"

#include <algorithm>

int ToolTipDelayStyle::styleHint(StyleHint hint, const QStyleOption *option, const QWidget *widget,
                                 QStyleHintReturn *returnData) const
{
    const int base = QProxyStyle::styleHint(hint, option, widget, returnData);
    if (hint != SH_ToolTip_WakeUpDelay)
        return base;
    const qint64 delay = integerDefault(QStringLiteral("NSInitialToolTipDelay"), base);
    // Keeps the delay within 0 to 60000 ms: a stored 90000 becomes 60000, and a negative value
    // becomes 0.
    return int(std::clamp<qint64>(delay, 0, 60000));
}
