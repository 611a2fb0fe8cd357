// Termination requests from outside the interface: SIGTERM (the session or service
// manager, kill), SIGINT (Ctrl+C in the terminal the program was started from) and
// SIGHUP (that terminal closing). Each ends the application through its ordinary quit,
// so termination still stores its settings and ends the driver processes. Nobody can
// answer a question then, so no confirmation is asked. A second signal of the same
// kind ends the process at once, in case termination hangs.
#pragma once

#include <functional>

namespace app {

// Main thread, once, after the QApplication exists. `quit` runs on the main thread, in
// the event loop, for the first signal that arrives.
void quitOnTerminationSignals(std::function<void()> quit);

} // namespace app
