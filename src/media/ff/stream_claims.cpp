#include "media/ff/stream_claims.h"

#include "media/media_probe.h"

#include <QFile>

#include <algorithm>
#include <cstring>

namespace vellora::ff {

namespace {

// The fewest bytes a second of any real recording takes (silent low-rate speech codecs and
// still-image video stay well above it), and a margin for tiny files.
constexpr double kMinBytesPerSecond = 4;
constexpr double kDurationMarginSeconds = 60;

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

} // namespace

bool isRealVideo(const AVStream *stream)
{
    return stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
           !(stream->disposition & AV_DISPOSITION_ATTACHED_PIC);
}

AVRational plausibleFrameRate(const AVStream *stream)
{
    for (const AVRational rate : {stream->avg_frame_rate, stream->r_frame_rate}) {
        if (rate.num > 0 && rate.den > 0 && av_q2d(rate) <= kMaxFrameRate)
            return rate;
    }
    return AVRational{0, 0};
}

Result<void> checkAudioFormat(int sampleRate, int channels)
{
    if (sampleRate < kMinAudioSampleRate || sampleRate > kMaxAudioSampleRate)
        return fail(QStringLiteral("The audio claims a sample rate of %1 Hz").arg(sampleRate));
    if (channels < 1 || channels > kMaxAudioChannels)
        return fail(QStringLiteral("The audio claims %1 channels").arg(channels));
    return {};
}

Result<void> checkStreamClaims(const AVFormatContext *ctx)
{
    for (unsigned i = 0; i < ctx->nb_streams; ++i) {
        const AVStream *stream = ctx->streams[i];
        const AVCodecParameters *par = stream->codecpar;
        if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
            // Some codecs state their rate only in the data; a stated one must be real.
            const int rate = par->sample_rate > 0 ? par->sample_rate : kMinAudioSampleRate;
            const int channels = par->ch_layout.nb_channels > 0 ? par->ch_layout.nb_channels : 1;
            if (auto sane = checkAudioFormat(rate, channels); !sane)
                return sane;
        } else if (isRealVideo(stream) && (par->width <= 0 || par->height <= 0)) {
            return fail(QStringLiteral("The video has no frame size"));
        }
    }
    return {};
}

Result<void> checkDurationClaim(double seconds, int64_t bytes)
{
    if (bytes <= 0)
        return {};
    const double most = kDurationMarginSeconds + static_cast<double>(bytes) / kMinBytesPerSecond;
    if (!(seconds <= most))
        return fail(QStringLiteral("The file claims %1 s but holds only %2 bytes")
                        .arg(seconds, 0, 'g', 6)
                        .arg(bytes));
    return {};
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

} // namespace vellora::ff
