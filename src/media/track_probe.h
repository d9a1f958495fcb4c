#pragma once

// Reads the first video and audio track of a local media file as an editing timeline describes
// them: frame size, nominal frame rate, orientation and channel count. A pure function of the
// file; safe on any thread.

#include "platform/result.h"

#include <QString>

#include <optional>

namespace vellora {

struct VideoTrackProbe
{
    // Stored (coded) frame size, before any orientation is applied.
    int width = 0;
    int height = 0;
    // Nominal frame rate as a fraction; 0/0 when the file states none.
    int frameRateNum = 0;
    int frameRateDen = 0;
    // First row of the orientation transform (x' = a*x + c*y): a = cos, b = sin of the turn.
    // Identity when the file carries no display matrix.
    double transformA = 1;
    double transformB = 0;

    double frameRate() const
    {
        return frameRateDen > 0 ? static_cast<double>(frameRateNum) / frameRateDen : 0;
    }
};

struct AudioTrackProbe
{
    // Channels of the first audio track; 0 when the file does not say.
    int channels = 0;
};

struct TrackProbe
{
    std::optional<VideoTrackProbe> video;
    std::optional<AudioTrackProbe> audio;
};

Result<TrackProbe> probeTracks(const QString &path);

} // namespace vellora
