#pragma once

// Renders kept pieces of local media files, joined in order, into one new MPEG-4 movie
// (H.264 + AAC) or M4A audio file (AAC). A pure function of its request; runs on whichever
// thread calls it (a pool thread: it takes seconds to minutes) and reports its progress through
// an atomic that another thread may poll.
//
// Each piece is read by a demuxer and decoders of its own that seek to the keyframe before the
// piece, so no source is decoded from its start. Piece edges are rounded to the output's frame
// grid (the sample grid for audio files), which makes the cuts frame- and sample-exact. The
// output is written to a temporary file beside the target and renamed over it only when
// complete, so a failed or cancelled render leaves an earlier file in place.

#include "platform/result.h"

#include <QString>
#include <QStringList>

#include <atomic>
#include <stop_token>
#include <vector>

namespace vellora {

struct RenderPiece
{
    // Index into RenderRequest::sources.
    int source = 0;
    // Seconds from the start of the source file.
    double start = 0;
    double end = 0;
};

struct RenderRequest
{
    // Local paths of the media files the pieces come from.
    QStringList sources;
    std::vector<RenderPiece> pieces;
    // True: an M4A file with AAC only. False: an MPEG-4 movie with the frame size, nominal frame
    // rate and orientation of the first source that has video; pieces of other sizes are scaled
    // to fit and padded, pieces without video are black.
    bool audioOnly = false;
    QString outputPath;
};

// Output settings, fixed for every render.
namespace render_settings {
inline constexpr int kAudioSampleRate = 48000;
inline constexpr int kAudioChannels = 2;
inline constexpr int kAudioBitRate = 192000;
inline constexpr int kVideoCrf = 18;
inline constexpr char kVideoPreset[] = "fast";
} // namespace render_settings

// Renders the request. `progress`, when given, receives the fraction of the kept time written
// so far (0 to 1). A stop request makes the render fail with "cancelled" promptly.
Result<void> renderEdit(const RenderRequest &request,
                        std::atomic<double> *progress = nullptr,
                        std::stop_token stop = {});

} // namespace vellora
