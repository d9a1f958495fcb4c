#pragma once

// Builds the sample converters every reader of a file's sound uses, so that each one mixes a
// layout down by the same rule. Safe on any thread.

#include "media/ff/ff_ptr.h"
#include "platform/result.h"

namespace vellora::ff {

// A converter from `inLayout`, `inFormat` and `inRate` to `outLayout`, `outFormat` and
// `outRate`. A layout the resampler has no rule for (FFmpeg itself writes ten channels as 0x3FF,
// multitrack recorders write 9 to 32 in no known layout) is mixed down with each output channel
// taking every input channel at equal weight. `mixGainLimit` > 0 caps the mix's gain. The
// layouts are only read; FFmpeg 5.1 declares them non-const.
Result<ResamplerPtr> makeAudioConverter(AVChannelLayout &inLayout,
                                        AVSampleFormat inFormat,
                                        int inRate,
                                        AVChannelLayout &outLayout,
                                        AVSampleFormat outFormat,
                                        int outRate,
                                        double mixGainLimit = 0);

// Whether a decoder's answer is a damaged packet, which every reader skips as a player would,
// whatever the decoder calls the damage (AAC reads some as a feature it lacks, "patches
// welcome", or as "Operation not permitted"): anything but a lack of memory.
inline bool isDamagedPacket(int code)
{
    return code < 0 && code != AVERROR(ENOMEM) && code != AVERROR(EAGAIN) && code != AVERROR_EOF;
}

} // namespace vellora::ff
