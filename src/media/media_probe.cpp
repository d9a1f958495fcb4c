#include "media/media_probe.h"

#include "media/ff/ff_error.h"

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

    bool videoSeen = false;
    for (unsigned i = 0; i < ctx->nb_streams; ++i) {
        const AVStream *stream = ctx->streams[i];
        const AVMediaType type = stream->codecpar->codec_type;
        if (probe.durationSeconds <= 0)
            probe.durationSeconds =
                std::max(probe.durationSeconds, seconds(stream->duration, stream->time_base));
        if (type == AVMEDIA_TYPE_AUDIO)
            probe.hasAudio = true;
        if (type != AVMEDIA_TYPE_VIDEO || (stream->disposition & AV_DISPOSITION_ATTACHED_PIC))
            continue;
        probe.hasVideo = true;
        if (!videoSeen) {
            videoSeen = true;
            AVRational rate = stream->avg_frame_rate;
            if (rate.num <= 0 || rate.den <= 0)
                rate = stream->r_frame_rate;
            if (rate.num > 0 && rate.den > 0)
                probe.nominalFrameRate = av_q2d(rate);
        }
    }
    return probe;
}

} // namespace vellora
