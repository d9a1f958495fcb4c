// The import probe as it was before lengths were read from the data, kept as the probe
// benchmark's reference: the container's claims, checked container by container.

#include "probe_reference.h"

#include "media/ff/ff_error.h"
#include "media/ff/stream_claims.h"

#include <QFile>

extern "C" {
#include <libavutil/display.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>

namespace vellora::bench {

namespace {

using namespace vellora::ff;

// The bytes a RIFF/WAVE file's "data" chunk declares beyond the end of the file; 0 when the
// file is not such a file, or its writer left the size open (0 or all ones, as streaming
// writers do). The WAVE reader stops at the end of the file without a word, so the promise has
// to be read here.
int64_t missingWaveDataBytes(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    const int64_t fileSize = file.size();
    auto u32 = [](const char *p) {
        uint32_t v = 0;
        for (int i = 3; i >= 0; --i)
            v = (v << 8) | static_cast<uint8_t>(p[i]);
        return v;
    };
    char header[12];
    if (file.read(header, 12) != 12 || std::memcmp(header, "RIFF", 4) != 0 ||
        std::memcmp(header + 8, "WAVE", 4) != 0)
        return 0;
    // Walk the chunks up to "data"; a bounded number, so a damaged chain ends quickly.
    int64_t offset = 12;
    for (int chunk = 0; chunk < 64 && offset + 8 <= fileSize; ++chunk) {
        char head[8];
        if (!file.seek(offset) || file.read(head, 8) != 8)
            return 0;
        const uint32_t size = u32(head + 4);
        if (std::memcmp(head, "data", 4) == 0) {
            if (size == 0 || size == 0xFFFFFFFFu)
                return 0;
            return std::max<int64_t>(0, offset + 8 + int64_t(size) - fileSize);
        }
        offset += 8 + int64_t(size) + (size & 1);
    }
    return 0;
}

// Ogg page header: "OggS", version, header type, granule (8), serial (4), sequence (4),
// checksum (4), segment count, then the segment table.
constexpr int kOggHeaderBytes = 27;
constexpr uint8_t kOggEndOfStream = 0x04;
// The largest page: the header, 255 segment sizes, 255 segments of 255 bytes.
constexpr int64_t kOggLargestPage = kOggHeaderBytes + 255 + 255 * 255;

// Why the Ogg file at `path` does not end with a whole last page; empty when it does or is no
// Ogg file. A whole file's last page ends exactly at the end of the file and closes its stream.
QString oggEndFault(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    if (file.read(4) != QByteArrayLiteral("OggS"))
        return {};
    const int64_t fileSize = file.size();
    const int64_t tailStart = std::max<int64_t>(0, fileSize - kOggLargestPage);
    if (!file.seek(tailStart))
        return {};
    const QByteArray tail = file.readAll();
    // The capture pattern may occur inside a page's data too; the last page is the one whose
    // header and segments end exactly at the end of the file.
    for (qsizetype at = tail.lastIndexOf("OggS"); at >= 0;
         at = at > 0 ? tail.lastIndexOf("OggS", at - 1) : -1) {
        if (at + kOggHeaderBytes > tail.size() || tail[at + 4] != 0)
            continue;
        const int segments = static_cast<uint8_t>(tail[at + 26]);
        if (at + kOggHeaderBytes + segments > tail.size())
            continue;
        int64_t pageEnd = at + kOggHeaderBytes + segments;
        for (int i = 0; i < segments; ++i)
            pageEnd += static_cast<uint8_t>(tail[at + kOggHeaderBytes + i]);
        if (pageEnd != tail.size())
            continue;
        if (!(static_cast<uint8_t>(tail[at + 5]) & kOggEndOfStream))
            return QStringLiteral("The Ogg stream stops before its last page");
        return {};
    }
    return QStringLiteral("The Ogg file ends inside a page");
}

Result<void> checkWaveDataClaim(const QString &path)
{
    if (const int64_t missing = missingWaveDataBytes(path); missing > 0)
        return fail(QStringLiteral("The audio data ends %1 bytes before the length the file "
                                   "declares; the file is damaged")
                        .arg(missing));
    return {};
}

Result<void> checkAudioMixable(const AVCodecParameters *par)
{
    AVChannelLayout in{};
    if (av_channel_layout_copy(&in, &par->ch_layout) < 0)
        return fail(QStringLiteral("Out of memory"));
    // The readers take a layout the file leaves open as the usual one for its channel count.
    if (in.order == AV_CHANNEL_ORDER_UNSPEC)
        av_channel_layout_default(&in, std::max(1, in.nb_channels));
    const int channels = in.nb_channels;
    AVChannelLayout out{};
    av_channel_layout_default(&out, 1);
    const int rate = par->sample_rate > 0 ? par->sample_rate : kMinAudioSampleRate;
    SwrContext *raw = nullptr;
    int rc = swr_alloc_set_opts2(&raw, &out, AV_SAMPLE_FMT_FLTP, rate, &in, AV_SAMPLE_FMT_FLTP,
                                 rate, 0, nullptr);
    ResamplerPtr mixer(raw);
    if (rc >= 0)
        rc = swr_init(mixer.get());
    av_channel_layout_uninit(&in);
    av_channel_layout_uninit(&out);
    if (rc < 0)
        return fail(
            QStringLiteral("The audio claims %1 channels in no layout that can be mixed down")
                .arg(channels));
    return {};
}

Result<void> checkIndexedData(const AVFormatContext *ctx, int64_t bytes)
{
    if (bytes <= 0)
        return {};
    for (unsigned i = 0; i < ctx->nb_streams; ++i) {
        AVStream *stream = ctx->streams[i];
        if (stream->codecpar->codec_type != AVMEDIA_TYPE_AUDIO && !isRealVideo(stream))
            continue;
        const int entries = avformat_index_get_entries_count(stream);
        int64_t end = 0;
        for (int e = 0; e < entries; ++e) {
            const AVIndexEntry *entry = avformat_index_get_entry(stream, e);
            if (entry && entry->pos >= 0)
                end = std::max(end, entry->pos + std::max(0, entry->size));
        }
        if (end > bytes)
            return fail(QStringLiteral("The file's index places its %1 up to byte %2 but the file "
                                       "ends at byte %3; the file is cut short and damaged")
                            .arg(stream->codecpar->codec_type == AVMEDIA_TYPE_AUDIO
                                     ? QStringLiteral("audio")
                                     : QStringLiteral("video"))
                            .arg(end)
                            .arg(bytes));
    }
    return {};
}

Result<void> checkOggEnd(const QString &path)
{
    if (const QString fault = oggEndFault(path); !fault.isEmpty())
        return fail(fault + QStringLiteral("; the file is cut short and damaged"));
    return {};
}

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

// How far a container's duration may stray from its streams' own before one of them is wrong.
constexpr double kSlackFactor = 1.05;
constexpr double kSlackSeconds = 2;
// A container may end a little before a stream (encoder padding, an edit list); half a second
// short of it is a claim that would drop audio.
constexpr double kShortSlackSeconds = 0.5;
// The packets read from the start of a file to test a duration claim no stream states.
constexpr int kLeadingPacketBudget = 256;

bool isTimelineStream(const AVStream *stream)
{
    return stream->codecpar->codec_type == AVMEDIA_TYPE_AUDIO || ff::isRealVideo(stream);
}

Result<void> failShortClaim(double container, double held)
{
    return fail(QStringLiteral("The file claims %1 s but its streams hold at least %2 s; the "
                               "file is damaged")
                    .arg(container, 0, 'g', 6)
                    .arg(held, 0, 'f', 2));
}

bool fallsShortOf(double container, double held)
{
    return held > container * kSlackFactor + kShortSlackSeconds;
}

// Where no stream states its duration (Matroska, Ogg), the first packets test a claim: a
// container that claims less than they already hold is wrong. Only a short claim can be caught
// this way; a long one is left to the decoder. Reads packets, so it comes last.
Result<void> checkClaimAgainstLeadingPackets(AVFormatContext *ctx, double container)
{
    ff::PacketPtr packet(av_packet_alloc());
    if (!packet)
        return {};
    for (int read = 0; read < kLeadingPacketBudget; ++read) {
        if (av_read_frame(ctx, packet.get()) < 0)
            return {};
        const AVStream *stream = ctx->streams[packet->stream_index];
        const int64_t pts = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
        if (isTimelineStream(stream) && pts != AV_NOPTS_VALUE) {
            const int64_t first = stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0;
            const double held =
                seconds(pts - first + std::max<int64_t>(0, packet->duration), stream->time_base);
            if (fallsShortOf(container, held))
                return failShortClaim(container, held);
        }
        av_packet_unref(packet.get());
    }
    return {};
}

// A container's duration far beyond every one of its streams' own (a damaged movie header)
// or far short of one of them (the join would take only what it claims) is a claim the
// streams contradict. Where no stream states a duration, the first packets test it.
Result<void> checkContainerClaim(AVFormatContext *ctx)
{
    if (ctx->duration == AV_NOPTS_VALUE || ctx->duration <= 0)
        return {};
    const double container = static_cast<double>(ctx->duration) / AV_TIME_BASE;
    double longest = 0;
    bool allStated = true;
    for (unsigned i = 0; i < ctx->nb_streams; ++i) {
        const AVStream *stream = ctx->streams[i];
        if (!isTimelineStream(stream))
            continue;
        const double own = seconds(stream->duration, stream->time_base);
        if (own <= 0)
            allStated = false;
        longest = std::max(longest, own);
    }
    // A length guessed from the bit rate (raw MP3 or ADTS streams) is no claim to hold the
    // streams to.
    const bool guessed = ctx->duration_estimation_method == AVFMT_DURATION_FROM_BITRATE;
    if (!guessed && fallsShortOf(container, longest))
        return failShortClaim(container, longest);
    if (!allStated)
        return guessed ? Result<void>{} : checkClaimAgainstLeadingPackets(ctx, container);
    if (longest > 0 && container > longest * kSlackFactor + kSlackSeconds)
        return fail(QStringLiteral("The file claims %1 s but its streams hold %2 s")
                        .arg(container, 0, 'g', 6)
                        .arg(longest, 0, 'f', 2));
    return {};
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

Result<MediaProbe> probeByClaims(const QString &path)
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
    for (unsigned i = 0; i < ctx->nb_streams; ++i) {
        const AVStream *stream = ctx->streams[i];
        if (probe.durationSeconds <= 0)
            probe.durationSeconds =
                std::max(probe.durationSeconds, seconds(stream->duration, stream->time_base));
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
    // The readers mix the audio they take down; audio they cannot mix is no audio to them.
    if (const int audio = av_find_best_stream(ctx, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
        audio >= 0) {
        if (auto mixable = checkAudioMixable(ctx->streams[audio]->codecpar); !mixable)
            return fail(QStringLiteral("%1: %2").arg(path, mixable.error()));
    }
    const int64_t bytes = avio_size(ctx->pb);
    if (auto whole = checkIndexedData(ctx, bytes); !whole)
        return fail(QStringLiteral("%1: %2").arg(path, whole.error()));
    if (auto whole = checkWaveDataClaim(path); !whole)
        return fail(QStringLiteral("%1: %2").arg(path, whole.error()));
    if (auto whole = checkOggEnd(path); !whole)
        return fail(QStringLiteral("%1: %2").arg(path, whole.error()));
    // Work later sized by the duration (padding, envelopes) must stay bounded by the file.
    if (auto sane = ff::checkDurationClaim(probe.durationSeconds, bytes); !sane)
        return fail(QStringLiteral("%1: %2").arg(path, sane.error()));
    // Last: it reads packets.
    if (auto sane = checkContainerClaim(ctx); !sane)
        return fail(QStringLiteral("%1: %2").arg(path, sane.error()));
    return probe;
}

} // namespace vellora::bench
