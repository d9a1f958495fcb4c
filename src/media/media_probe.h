#pragma once

// Reads what the edit needs to know of a local media file without decoding it. Pure function
// of the file; safe on any thread.

#include "platform/result.h"

#include <QString>

namespace vellora {

struct MediaProbe
{
    // Seconds; the container's duration, else the longest stream's.
    double durationSeconds = 0;
    // A real video stream; cover art is not video.
    bool hasVideo = false;
    // Nominal frame rate of the first video stream; 0 when unknown or without video.
    double nominalFrameRate = 0;
    bool hasAudio = false;
};

Result<MediaProbe> probeMediaFile(const QString &path);

} // namespace vellora
