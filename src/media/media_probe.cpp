#include "media/media_probe.h"

#include "media/ff/ff_error.h"
#include "media/ff/stream_claims.h"

#include <algorithm>

namespace vellora {

namespace {

double seconds(int64_t ts, AVRational base)
{
    if (ts == AV_NOPTS_VALUE || base.den == 0)
        return 0;
    return static_cast<double>(ts) * av_q2d(base);
}

// FFmpeg writes the tag as ISO 8601 in UTC ("2021-03-04T05:06:07.000000Z"); older muxers left
// out the zone, which still means UTC.
std::optional<QDateTime> creationTimeTag(const AVDictionary *metadata)
{
    const AVDictionaryEntry *entry = av_dict_get(metadata, "creation_time", nullptr, 0);
    if (!entry || !entry->value)
        return std::nullopt;
    QDateTime time =
        QDateTime::fromString(QString::fromUtf8(entry->value).trimmed(), Qt::ISODateWithMs);
    if (!time.isValid())
        return std::nullopt;
    if (time.timeSpec() == Qt::LocalTime)
        time.setTimeSpec(Qt::UTC);
    return time;
}

// A container's duration far beyond every one of its streams' own (a damaged movie header)
// is a claim the streams contradict. Streams that state no duration leave it unchecked here;
// the decoder holds the data to it.
Result<void> checkContainerClaim(const AVFormatContext *ctx)
{
    constexpr double kSlackFactor = 1.05;
    constexpr double kSlackSeconds = 2;
    if (ctx->duration == AV_NOPTS_VALUE || ctx->duration <= 0)
        return {};
    const double container = static_cast<double>(ctx->duration) / AV_TIME_BASE;
    double longest = 0;
    for (unsigned i = 0; i < ctx->nb_streams; ++i) {
        const AVStream *stream = ctx->streams[i];
        if (stream->codecpar->codec_type != AVMEDIA_TYPE_AUDIO && !ff::isRealVideo(stream))
            continue;
        const double own = seconds(stream->duration, stream->time_base);
        if (own <= 0)
            return {};
        longest = std::max(longest, own);
    }
    if (longest > 0 && container > longest * kSlackFactor + kSlackSeconds)
        return fail(QStringLiteral("The file claims %1 s but its streams hold %2 s")
                        .arg(container, 0, 'g', 6)
                        .arg(longest, 0, 'f', 2));
    return {};
}

} // namespace

Result<MediaProbe> probeMediaFile(const QString &path)
{
    auto input = ff::openLocalInput(path);
    if (!input)
        return fail(input.error());
    AVFormatContext *ctx = input->get();

    MediaProbe probe;
    if (ctx->duration != AV_NOPTS_VALUE && ctx->duration > 0)
        probe.durationSeconds = static_cast<double>(ctx->duration) / AV_TIME_BASE;
    if (ctx->start_time != AV_NOPTS_VALUE)
        probe.startTimeSeconds = static_cast<double>(ctx->start_time) / AV_TIME_BASE;
    probe.creationTime = creationTimeTag(ctx->metadata);

    if (auto sane = ff::checkStreamClaims(ctx); !sane)
        return fail(QStringLiteral("%1: %2").arg(path, sane.error()));
    bool videoSeen = false;
    for (unsigned i = 0; i < ctx->nb_streams; ++i) {
        const AVStream *stream = ctx->streams[i];
        if (probe.durationSeconds <= 0)
            probe.durationSeconds =
                std::max(probe.durationSeconds, seconds(stream->duration, stream->time_base));
        if (stream->codecpar->codec_type == AVMEDIA_TYPE_AUDIO)
            probe.hasAudio = true;
        if (!ff::isRealVideo(stream))
            continue;
        probe.hasVideo = true;
        if (!videoSeen) {
            videoSeen = true;
            const AVRational rate = ff::plausibleFrameRate(stream);
            if (rate.den > 0)
                probe.nominalFrameRate = av_q2d(rate);
        }
    }
    if (!probe.hasAudio && !probe.hasVideo)
        return fail(QStringLiteral("%1 has no audio or video stream").arg(path));
    if (auto sane = checkContainerClaim(ctx); !sane)
        return fail(QStringLiteral("%1: %2").arg(path, sane.error()));
    if (auto whole = ff::checkWaveDataClaim(path); !whole)
        return fail(QStringLiteral("%1: %2").arg(path, whole.error()));
    // Work later sized by the duration (padding, envelopes) must stay bounded by the file.
    if (auto sane = ff::checkDurationClaim(probe.durationSeconds, avio_size(ctx->pb)); !sane)
        return fail(QStringLiteral("%1: %2").arg(path, sane.error()));
    return probe;
}

} // namespace vellora
