#pragma once

// Ends the program cleanly when the system or the terminal asks it to (SIGTERM, SIGINT): the
// event loop returns as after Quit, so that what quitting saves is saved and what the program
// holds is let go. The signal handler only writes to a pipe; the main thread reads it. Install
// once, on the main thread, after the application object exists.

#include <functional>

class QObject;

namespace vellora {

// Calls `quit` on the main thread when SIGTERM or SIGINT arrives; `context` owns the watch.
// False when the signals could not be taken.
bool onTerminationSignals(QObject *context, std::function<void()> quit);

} // namespace vellora
