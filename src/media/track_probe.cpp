#include "media/track_probe.h"

#include "media/ff/ff_error.h"

extern "C" {
#include <libavutil/display.h>
}

namespace vellora {

Result<TrackProbe> probeTracks(const QString &path)
{
    auto input = ff::openLocalInput(path);
    if (!input)
        return fail(input.error());
    AVFormatContext *ctx = input->get();

    TrackProbe probe;
    for (unsigned i = 0; i < ctx->nb_streams; ++i) {
        AVStream *stream = ctx->streams[i];
        const AVCodecParameters *par = stream->codecpar;
        if (par->codec_type == AVMEDIA_TYPE_AUDIO && !probe.audio) {
            probe.audio = AudioTrackProbe{par->ch_layout.nb_channels};
        } else if (par->codec_type == AVMEDIA_TYPE_VIDEO && !probe.video &&
                   !(stream->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
            VideoTrackProbe video;
            video.width = par->width;
            video.height = par->height;
            AVRational rate = stream->avg_frame_rate;
            if (rate.num <= 0 || rate.den <= 0)
                rate = stream->r_frame_rate;
            if (rate.num > 0 && rate.den > 0) {
                video.frameRateNum = rate.num;
                video.frameRateDen = rate.den;
            }
            size_t size = 0;
            const uint8_t *data = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, &size);
            if (data && size >= 9 * sizeof(int32_t)) {
                const auto *matrix = reinterpret_cast<const int32_t *>(data);
                // 16.16 fixed point, laid out as the MP4 track header stores it.
                video.transformA = matrix[0] / 65536.0;
                video.transformB = matrix[1] / 65536.0;
            }
            probe.video = video;
        }
    }
    return probe;
}

} // namespace vellora
