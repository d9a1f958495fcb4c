#include "media/ff/stream_claims.h"

#include "media/media_probe.h"

#include <algorithm>

namespace vellora::ff {

namespace {

// The fewest bytes a second of any real recording takes (silent low-rate speech codecs and
// still-image video stay well above it), and a margin for tiny files.
constexpr double kMinBytesPerSecond = 4;
constexpr double kDurationMarginSeconds = 60;

// The fewest bytes a second of audio in the stream's codec takes: for lossy codecs a fraction of
// what their encoders write for silence at their lowest bit rate (Opus about 250 B/s, Vorbis
// 120 B/s, AAC at 8 kHz 64 B/s, MP3 1,000 B/s, AC-3 4,000 B/s), for uncompressed samples half
// of what their format takes. Lossless and other codecs may hold silence in less: they keep the
// floor of any recording.
double minAudioBytesPerSecond(const AVCodecParameters *par)
{
    switch (par->codec_id) {
    case AV_CODEC_ID_OPUS:
        return 32;
    case AV_CODEC_ID_VORBIS:
        return 16;
    case AV_CODEC_ID_AAC:
        // A silent frame of 1,024 samples (2,048 with the band replication of HE-AAC) still
        // takes a few bytes.
        return std::max(kMinBytesPerSecond, par->sample_rate / 512.0);
    case AV_CODEC_ID_MP1:
    case AV_CODEC_ID_MP2:
    case AV_CODEC_ID_MP3:
        return 500;
    case AV_CODEC_ID_AC3:
    case AV_CODEC_ID_EAC3:
        return 2000;
    default:
        break;
    }
    const int bits = av_get_bits_per_sample(par->codec_id);
    if (bits > 0 && par->sample_rate > 0 && par->ch_layout.nb_channels > 0)
        return std::max(kMinBytesPerSecond,
                        double(bits) / 8 * par->sample_rate * par->ch_layout.nb_channels / 2);
    return kMinBytesPerSecond;
}

QString claimError(double seconds, int64_t bytes)
{
    return QStringLiteral("The file claims %1 s but holds only %2 bytes")
        .arg(seconds, 0, 'g', 6)
        .arg(bytes);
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
        return fail(claimError(seconds, bytes));
    return {};
}

Result<void> checkLengthClaims(const AVFormatContext *ctx,
                               double seconds,
                               const std::vector<double> &streamSeconds,
                               const std::vector<int64_t> &streamBytes)
{
    const int64_t bytes = ctx->pb ? avio_size(ctx->pb) : -1;
    if (auto sane = checkDurationClaim(seconds, bytes); !sane || bytes <= 0)
        return sane;
    for (unsigned i = 0; i < ctx->nb_streams; ++i) {
        const AVCodecParameters *par = ctx->streams[i]->codecpar;
        if (par->codec_type != AVMEDIA_TYPE_AUDIO)
            continue;
        const double own =
            i < streamSeconds.size() && streamSeconds[i] >= 0 ? streamSeconds[i] : seconds;
        const int64_t held = i < streamBytes.size() && streamBytes[i] >= 0 ? streamBytes[i] : bytes;
        const double most =
            kDurationMarginSeconds + static_cast<double>(held) / minAudioBytesPerSecond(par);
        if (!(own <= most))
            return fail(claimError(own, held));
    }
    return {};
}

} // namespace vellora::ff
