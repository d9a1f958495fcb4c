// The media probes on damaged files: every fact they hand on must be sane.

#include "fuzz_support.h"
#include "media/media_probe.h"

#include <cmath>
#include <cstdlib>

// Writes each input to the scratch file and probes it. A refused probe passes. An accepted one
// aborts the run on a non-finite or negative duration, no audio and no video, a non-finite frame
// rate, a video track without a positive size, or more than kMaxAudioChannels channels.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    vellora::fuzz::silenceLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace vellora;
    const QString path = fuzz::writeScratchFile(data, size);
    if (auto probe = probeMediaFile(path)) {
        if (!std::isfinite(probe->durationSeconds) || probe->durationSeconds < 0 ||
            !(probe->hasAudio || probe->hasVideo) || !std::isfinite(probe->nominalFrameRate))
            std::abort();
        if (probe->videoTrack && (probe->videoTrack->width <= 0 || probe->videoTrack->height <= 0))
            std::abort();
        if (probe->audioTrack && probe->audioTrack->channels > kMaxAudioChannels)
            std::abort();
    }
    return 0;
}
