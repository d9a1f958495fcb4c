#include "media/media_probe.h"

#include "media/ff/ff_error.h"
#include "media/ff/media_length.h"
#include "media/ff/stream_claims.h"
#include "platform/log.h"

#include <QFileInfo>

extern "C" {
#include <libavutil/display.h>
}

#include <algorithm>
#include <cmath>

namespace vellora {

namespace {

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

std::optional<QString> startTimecodeTag(const AVFormatContext *ctx)
{
    const auto tagOf = [](const AVDictionary *metadata) -> std::optional<QString> {
        const AVDictionaryEntry *entry = av_dict_get(metadata, "timecode", nullptr, 0);
        if (!entry || !entry->value || !*entry->value)
            return std::nullopt;
        return QString::fromUtf8(entry->value).trimmed();
    };
    if (auto tag = tagOf(ctx->metadata))
        return tag;
    for (unsigned i = 0; i < ctx->nb_streams; ++i) {
        if (auto tag = tagOf(ctx->streams[i]->metadata))
            return tag;
    }
    return std::nullopt;
}

VideoTrackProbe videoTrackOf(const AVStream *stream)
{
    VideoTrackProbe video;
    video.width = stream->codecpar->width;
    video.height = stream->codecpar->height;
    size_t size = 0;
    const uint8_t *data = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, &size);
    if (data && size >= 9 * sizeof(int32_t)) {
        const auto *matrix = reinterpret_cast<const int32_t *>(data);
        // 16.16 fixed point, laid out as the MP4 track header stores it. Only a turn
        // ([a b; -b a] with a² + b² = 1) is an orientation; any other matrix (a scale, a shear,
        // a mirror) counts as none.
        const double a = matrix[0] / 65536.0;
        const double b = matrix[1] / 65536.0;
        const double c = matrix[3] / 65536.0;
        const double d = matrix[4] / 65536.0;
        constexpr double kTolerance = 1e-3;
        if (std::abs(a - d) < kTolerance && std::abs(b + c) < kTolerance &&
            std::abs(a * a + b * b - 1) < kTolerance) {
            video.transformA = a;
            video.transformB = b;
        }
    }
    return video;
}

} // namespace

Result<MediaProbe> probeMediaFile(const QString &path)
{
    auto input = ff::openLocalInput(path);
    if (!input)
        return fail(input.error());
    AVFormatContext *ctx = input->get();

    MediaProbe probe;
    if (ctx->start_time != AV_NOPTS_VALUE)
        probe.startTimeSeconds = static_cast<double>(ctx->start_time) / AV_TIME_BASE;
    probe.creationTime = creationTimeTag(ctx->metadata);
    probe.startTimecode = startTimecodeTag(ctx);

    if (auto sane = ff::checkStreamClaims(ctx); !sane)
        return fail(QStringLiteral("%1: %2").arg(path, sane.error()));
    for (unsigned i = 0; i < ctx->nb_streams; ++i) {
        const AVStream *stream = ctx->streams[i];
        if (stream->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
            probe.hasAudio = true;
            if (!probe.audioTrack)
                probe.audioTrack = AudioTrackProbe{stream->codecpar->ch_layout.nb_channels,
                                                   stream->codecpar->sample_rate};
        }
        if (!ff::isRealVideo(stream))
            continue;
        probe.hasVideo = true;
        if (!probe.videoTrack) {
            probe.videoTrack = videoTrackOf(stream);
            const AVRational rate = ff::plausibleFrameRate(stream);
            if (rate.den > 0) {
                probe.nominalFrameRate = av_q2d(rate);
                probe.frameRateNumerator = rate.num;
                probe.frameRateDenominator = rate.den;
            }
        }
    }
    if (!probe.hasAudio && !probe.hasVideo)
        return fail(QStringLiteral("%1 has no audio or video stream").arg(path));

    // The length is what the data holds, whatever the container states.
    auto length = ff::measureMediaLength(ctx, path);
    if (!length)
        return fail(QStringLiteral("%1: %2").arg(path, length.error()));
    probe.durationSeconds = length->seconds;
    // An audio stream whose data holds nothing (its samples lie past the end of the file, or
    // the file was cut before its first) is no audio.
    if (probe.hasAudio) {
        probe.hasAudio = false;
        probe.audioTrack.reset();
        for (unsigned i = 0; i < ctx->nb_streams; ++i) {
            const AVStream *stream = ctx->streams[i];
            if (stream->codecpar->codec_type != AVMEDIA_TYPE_AUDIO || length->streamSeconds[i] == 0)
                continue;
            probe.hasAudio = true;
            if (!probe.audioTrack)
                probe.audioTrack = AudioTrackProbe{stream->codecpar->ch_layout.nb_channels,
                                                   stream->codecpar->sample_rate};
        }
        if (!probe.hasAudio)
            qCWarning(Log::media, "%s holds no audio that can be decoded",
                      qUtf8Printable(QFileInfo(path).fileName()));
    }
    if (!probe.hasAudio && !probe.hasVideo)
        return fail(QStringLiteral("%1 holds no audio or video that can be decoded").arg(path));
    // The preview's player follows the timestamps: it is told where the placement moves the
    // sound of the stream the decoder reads.
    const int sound = av_find_best_stream(ctx, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (probe.hasAudio && sound >= 0 && size_t(sound) < length->soundPlacements.size()) {
        probe.soundShifts = length->soundPlacements[size_t(sound)].shifts();
        for (SoundShift &shift : probe.soundShifts)
            shift.from -= probe.startTimeSeconds;
    }
    if (length->cut)
        qCWarning(Log::media, "%s is cut short: it holds %.2f s of the %.2f s it declares",
                  qUtf8Printable(QFileInfo(path).fileName()), length->seconds,
                  length->declaredSeconds);
    // Work later sized by the duration (padding, envelopes) must stay bounded by the file.
    if (auto sane = ff::checkLengthClaims(ctx, probe.durationSeconds, length->streamSeconds,
                                          length->streamBytes);
        !sane)
        return fail(QStringLiteral("%1: %2").arg(path, sane.error()));
    return probe;
}

} // namespace vellora
