#include "model/media_facts.h"

#include "media/media_probe.h"
#include "platform/log.h"

namespace vellora {

std::optional<MediaFacts> probeMediaFacts(const QUrl &url)
{
    if (!url.isLocalFile())
        return std::nullopt;
    qCDebug(Log::app, "Probing media facts of %s", qUtf8Printable(url.fileName()));
    const Result<MediaProbe> probe = probeMediaFile(url.toLocalFile());
    if (!probe) {
        qCWarning(Log::app, "Cannot read %s: %s", qUtf8Printable(url.fileName()),
                  qUtf8Printable(probe.error()));
        return std::nullopt;
    }
    return mediaFactsFrom(*probe);
}

MediaFacts mediaFactsFrom(const MediaProbe &probe)
{
    MediaFacts facts;
    facts.startTime = probe.startTimeSeconds;
    facts.startTimecode = probe.startTimecode;
    facts.frameRate = probe.hasVideo ? probe.nominalFrameRate : 0;
    if (probe.hasVideo && probe.frameRateDenominator > 0) {
        facts.frameRateNumerator = probe.frameRateNumerator;
        facts.frameRateDenominator = probe.frameRateDenominator;
    }
    if (probe.videoTrack) {
        facts.videoTrack =
            VideoTrackFacts{probe.videoTrack->width, probe.videoTrack->height,
                            probe.videoTrack->transformA, probe.videoTrack->transformB};
    }
    if (probe.audioTrack) {
        facts.hasAudioTrack = true;
        facts.audioChannels = probe.audioTrack->channels;
        facts.audioSampleRate = probe.audioTrack->sampleRate;
    }
    return facts;
}

} // namespace vellora
