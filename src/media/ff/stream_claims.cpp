#include "media/ff/stream_claims.h"

#include "media/media_probe.h"

namespace vellora::ff {

namespace {

// The fewest bytes a second of any real recording takes (silent low-rate speech codecs and
// still-image video stay well above it), and a margin for tiny files.
constexpr double kMinBytesPerSecond = 4;
constexpr double kDurationMarginSeconds = 60;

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

} // namespace vellora::ff
