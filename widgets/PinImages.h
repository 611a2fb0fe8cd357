// The images of the header buttons "Pin" and "Unpin", drawn in code at two resolutions:
// a push pin upright (pin a control-panel widget to the dashboard) and the same pin
// crossed out (take a dashboard widget out). Template images, in the button text
// colour. Main thread.
#pragma once

#include <QIcon>
#include <QString>

namespace widgets {

// "Pin" or "Unpin"; a null icon for any other name.
QIcon pinImage(const QString &name);

} // namespace widgets
