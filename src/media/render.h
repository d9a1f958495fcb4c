#pragma once

// Renders kept pieces of local media files, joined in order, into one new MPEG-4 movie
// (H.264 + AAC) or M4A audio file (AAC). A pure function of its request; runs on whichever
// thread calls it (a pool thread: it takes seconds to minutes) and reports its progress through
// an atomic that another thread may poll.
//
// Each piece is read by a demuxer and decoders of its own that seek to the keyframe before the
// piece, so no source is decoded from its start. Piece edges are rounded to the output's frame
// grid (the sample grid for audio files), which makes the cuts frame- and sample-exact. A
// source's sound is placed as the decoder of its words places it (see ff::SoundPlacement), its
// damaged packets skipped and any channel layout mixed down by the same rule. The
// output is written to a temporary file beside the target and renamed over it only when
// complete, so a failed or cancelled render leaves an earlier file in place.

#include "media/kept_range.h"
#include "platform/result.h"

#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <stop_token>
#include <vector>

namespace vellora {

// A frame rate as a fraction of whole numbers, frames per second = num / den.
struct FrameRate
{
    int num = 0;
    int den = 0;

    friend bool operator==(const FrameRate &, const FrameRate &) = default;
};

// The rate a render runs at for a video stated at `stated`: a standard rate stated exactly is
// that rate; a rate within a thousandth of standard ones means the nearest of them (a phone's
// 29.98 is 30000/1001, 23.99 is 24/1); otherwise the stated rate reduced. 30/1 when the stated
// rate is no usable frame rate.
FrameRate renderFrameRate(FrameRate stated);

// A kept range as the render keeps it: whole steps of its grid (frames of the output frame rate,
// or samples of the output sample rate) from the start of its source. The one place where kept
// time leaves the seconds of the edit.
struct GridSpan
{
    int source = 0;
    int64_t begin = 0;
    int64_t end = 0;

    int64_t length() const { return end - begin; }

    friend bool operator==(const GridSpan &, const GridSpan &) = default;
};

// The kept ranges with their edges rounded to the nearest step of `grid` (steps per second), in
// order: ranges that round to nothing are dropped and a range that continues the one before it
// in the same source joins it. What a render writes is exactly these spans, so a description
// of the edit (a timeline document) that uses them lasts as long as the render, to the frame.
std::vector<GridSpan> gridSpans(const std::vector<KeptRange> &pieces, FrameRate grid);

struct RenderRequest
{
    // Local paths of the media files the pieces come from.
    QStringList sources;
    // What is kept of the sources, in output order; `source` indexes `sources`.
    std::vector<KeptRange> pieces;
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
