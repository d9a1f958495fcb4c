#pragma once

// Reads what the edit needs to know of a local media file without decoding it, from one open:
// duration, start time, recording date, and the first video and audio track as an editing
// timeline describes them. Pure function of the file; safe on any thread.

#include "media/sound_shift.h"
#include "platform/result.h"

#include <QDateTime>
#include <QString>

#include <optional>

namespace vellora {

// What a stream may claim before the file counts as damaged. The channel limit is the
// resampler's; the rates span every real recording.
inline constexpr int kMaxAudioChannels = 64;
inline constexpr int kMinAudioSampleRate = 1000;
inline constexpr int kMaxAudioSampleRate = 768000;
// A video rate above this is not a frame rate; it counts as unknown.
inline constexpr double kMaxFrameRate = 1000;

struct VideoTrackProbe
{
    // Stored (coded) frame size, before any orientation is applied.
    int width = 0;
    int height = 0;
    // First row of the orientation transform (x' = a*x + c*y): a = cos, b = sin of the turn.
    // Identity when the file carries no display matrix, or one that is no pure turn.
    double transformA = 1;
    double transformB = 0;
};

struct AudioTrackProbe
{
    // Channels of the first audio track; 0 when the file does not say.
    int channels = 0;
    // Samples per second; 0 when the file does not say.
    int sampleRate = 0;
};

struct MediaProbe
{
    // Seconds the file's data holds: the container's duration where the data bears it out,
    // else the end of the data (a file cut short, a length guessed, missing or contradicted).
    double durationSeconds = 0;
    // A real video stream; cover art is not video.
    bool hasVideo = false;
    // Nominal frame rate of the first video stream; 0 when unknown or without video.
    double nominalFrameRate = 0;
    // The same rate as the fraction the stream states; 0/0 when unknown.
    int frameRateNumerator = 0;
    int frameRateDenominator = 0;
    // An audio stream whose data holds something to decode.
    bool hasAudio = false;
    // When the media was recorded, from the container's "creation_time" tag; absent when the
    // file carries none or an unreadable one.
    std::optional<QDateTime> creationTime;
    // The start timecode the file states ("01:00:00:00"): the container's "timecode" tag, else
    // the first stream's that has one (MP4 and MOV keep it on their timecode track); absent
    // when the file states none.
    std::optional<QString> startTimecode;
    // The file's own timestamp of its first sample, in seconds (0 when unknown). Players that
    // address the file by its timestamps add it to file-relative times.
    double startTimeSeconds = 0;
    // The first real video track (its rate is `nominalFrameRate`) and the first audio track.
    std::optional<VideoTrackProbe> videoTrack;
    std::optional<AudioTrackProbe> audioTrack;
    // Where the sound the decoder reads plays away from its timestamps (see SoundShift); empty
    // where its timestamps place it all.
    SoundShifts soundShifts{};
};

// Fails when the file cannot be read, has neither audio nor video, holds nothing that can be
// decoded (an index cut short), or claims what no recording is: an audio stream with an
// implausible rate or channel count, a video stream without a frame size. A file cut short
// whose start decodes is read as the length it holds, and the log says it was cut.
Result<MediaProbe> probeMediaFile(const QString &path);

} // namespace vellora
