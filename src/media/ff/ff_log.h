#pragma once

// Sends FFmpeg's own log lines into ours, category "com.vellora.app.media", warnings and worse
// only: the libraries' chatter (encoder statistics, container notes) stays out of the user's
// terminal. Installed once per process, before any media work; the route itself runs on
// whichever thread FFmpeg logs from.

namespace vellora::ff {

void routeLogToQt();

} // namespace vellora::ff
