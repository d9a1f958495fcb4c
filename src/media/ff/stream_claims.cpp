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

} // namespace vellora::ff
