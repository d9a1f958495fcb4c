#pragma once

// Checks what a demuxed file claims about its streams against what a real recording can be, so
// a damaged header becomes a readable failure instead of a huge allocation or hours of work.

#include "media/ff/ff_ptr.h"
#include "platform/result.h"

#include <QString>

namespace vellora::ff {

// A video stream that is not cover art.
bool isRealVideo(const AVStream *stream);

// The stream's nominal frame rate; 0/0 when it states none or one no camera records.
AVRational plausibleFrameRate(const AVStream *stream);

// Fails when an audio stream has an implausible rate or channel count, or a real video stream
// has no frame size.
Result<void> checkStreamClaims(const AVFormatContext *ctx);

// Fails when `seconds` is more than a file of `bytes` bytes can carry (bytes <= 0: unknown,
// always passes).
Result<void> checkDurationClaim(double seconds, int64_t bytes);

// Fails with a message when the audio parameters cannot be real: the rate or channel count a
// decoder reports for a frame, or a stream declares.
Result<void> checkAudioFormat(int sampleRate, int channels);

} // namespace vellora::ff
