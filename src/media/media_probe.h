#pragma once

// Reads what the edit needs to know of a local media file without decoding it. Pure function
// of the file; safe on any thread.

#include "platform/result.h"

#include <QDateTime>
#include <QString>

#include <optional>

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
    // When the media was recorded, from the container's "creation_time" tag; absent when the
    // file carries none or an unreadable one.
    std::optional<QDateTime> creationTime;
    // The file's own timestamp of its first sample, in seconds (0 when unknown). Players that
    // address the file by its timestamps add it to file-relative times.
    double startTimeSeconds = 0;
};

Result<MediaProbe> probeMediaFile(const QString &path);

} // namespace vellora
