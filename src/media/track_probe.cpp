/*
 * Opens a local media file, refuses it when ff::checkStreamClaims rejects its stream claims, and
 * fills a TrackProbe from the first audio stream and the first stream that ff::isRealVideo
 * accepts. A video track gets its coded size, the plausible frame rate when that rate has a
 * positive denominator, and an orientation taken from the display matrix only when the matrix is a
 * pure turn.
 */
#include "media/track_probe.h"

#include "media/ff/ff_error.h"
#include "media/ff/stream_claims.h"

extern "C" {
#include <libavutil/display.h>
}

#include <cmath>

namespace vellora {

Result<TrackProbe> probeTracks(const QString &path)
{
    auto input = ff::openLocalInput(path);
    if (!input)
        return fail(input.error());
    AVFormatContext *ctx = input->get();

    // The error carries the file's path, so a message about a bad file says which file it was.
    if (auto sane = ff::checkStreamClaims(ctx); !sane)
        return fail(QStringLiteral("%1: %2").arg(path, sane.error()));
    TrackProbe probe;
    for (unsigned i = 0; i < ctx->nb_streams; ++i) {
        AVStream *stream = ctx->streams[i];
        const AVCodecParameters *par = stream->codecpar;
        // The `!probe.audio` test keeps the first audio stream; later ones are skipped.
        if (par->codec_type == AVMEDIA_TYPE_AUDIO && !probe.audio) {
            probe.audio = AudioTrackProbe{par->ch_layout.nb_channels};
        } else if (ff::isRealVideo(stream) && !probe.video) {
            VideoTrackProbe video;
            video.width = par->width;
            video.height = par->height;
            const AVRational rate = ff::plausibleFrameRate(stream);
            // A zero denominator leaves the rate at 0/0, which frameRate() reads as 0.
            if (rate.den > 0) {
                video.frameRateNum = rate.num;
                video.frameRateDen = rate.den;
            }
            size_t size = 0;
            const uint8_t *data = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, &size);
            // A 3×3 matrix is nine int32 entries; shorter side data is ignored.
            if (data && size >= 9 * sizeof(int32_t)) {
                const auto *matrix = reinterpret_cast<const int32_t *>(data);
                // 16.16 fixed point, laid out as the MP4 track header stores it. Only a turn
                // ([a b; -b a] with a² + b² = 1) is an orientation; any other matrix (a
                // scale, a shear, a mirror) counts as none.
                const double a = matrix[0] / 65536.0;
                const double b = matrix[1] / 65536.0;
                const double c = matrix[3] / 65536.0;
                const double d = matrix[4] / 65536.0;
                constexpr double kTolerance = 1e-3;
                // For example, a = 0, b = 1, c = -1, d = 0 passes all three tests, while a mirror
                // with a = -1 and d = 1 fails a - d.
                if (std::abs(a - d) < kTolerance && std::abs(b + c) < kTolerance &&
                    std::abs(a * a + b * b - 1) < kTolerance) {
                    video.transformA = a;
                    video.transformB = b;
                }
            }
            // When the matrix is missing or is not a turn, the transform stays at its identity
            // defaults.
            probe.video = video;
        }
    }
    return probe;
}

} // namespace vellora
