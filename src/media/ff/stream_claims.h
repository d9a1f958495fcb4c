#pragma once

// Checks what a demuxed file claims about its streams against what a real recording can be, so
// a damaged header becomes a readable failure instead of a huge allocation or hours of work.

#include "media/ff/ff_ptr.h"
#include "platform/result.h"

#include <QString>

#include <cstdint>
#include <vector>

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

// Fails when the file's length (`seconds`), or the length of one of its audio streams
// (`streamSeconds` per stream index, negative where unknown: then the file's), is more than the
// bytes that hold it can carry: the stream's own (`streamBytes` per stream index, negative where
// unknown: then the whole file's). Each audio codec takes at least its lowest bit rate for every
// second it holds, silence included, so a few bytes stamped hours apart cannot claim hours of
// audio, however many bytes of pictures lie beside them; the file as a whole is held to
// checkDurationClaim. What decodes a file holds it to this as the import does.
Result<void> checkLengthClaims(const AVFormatContext *ctx,
                               double seconds,
                               const std::vector<double> &streamSeconds,
                               const std::vector<int64_t> &streamBytes);

// Fails with a message when the audio parameters cannot be real: the rate or channel count a
// decoder reports for a frame, or a stream declares.
Result<void> checkAudioFormat(int sampleRate, int channels);

} // namespace vellora::ff
