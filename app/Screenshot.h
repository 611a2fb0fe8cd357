// Saving a picture of a window once it is on screen, for the --screenshot switch: a way
// to look at the interface from scripts and headless machines. Not a user feature.
#pragma once

#include <QString>

class QWidget;

namespace app {

// Main thread. Once `window` is exposed (at most 10 s after the call), has painted and
// `delaySeconds` more have passed, saves window->grab() as `file` (format from its
// suffix) and ends the event loop with 0, or with 1 when the window never showed or the
// file could not be written. Returns at once; the work happens in the running event loop.
void saveScreenshotWhenShown(QWidget *window, const QString &file, double delaySeconds = 0);

} // namespace app
