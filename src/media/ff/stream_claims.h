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

// Fails when `path` is a WAVE file whose "data" chunk declares more bytes than the file holds:
// FFmpeg's reader stops at the end of the file without a word, so a truncated file would pass
// as a shorter whole one.
Result<void> checkWaveDataClaim(const QString &path);

// Fails when the audio stream's channels cannot be mixed down to one or two channels, as every
// reader of the audio does: a channel count without a known layout (33 channels) cannot be.
Result<void> checkAudioMixable(const AVCodecParameters *par);

// Fails when the index of an audio or video stream places samples past the end of a file of
// `bytes` bytes: the movie header of a file that was cut short survives and promises the whole
// recording (bytes <= 0: unknown, always passes).
Result<void> checkIndexedData(const AVFormatContext *ctx, int64_t bytes);

// Fails when `path` is an Ogg file that does not end with a whole last page: Ogg has no index,
// and a file cut short reads as a whole shorter one.
Result<void> checkOggEnd(const QString &path);

} // namespace vellora::ff
