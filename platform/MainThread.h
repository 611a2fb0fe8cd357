// Which thread is the main (GUI) thread. Usable before and after QApplication exists.
#pragma once

namespace platform {

// True on the thread that created the QCoreApplication; false when none exists yet.
bool isMainThread();

} // namespace platform
