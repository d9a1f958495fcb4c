#pragma once

// Owning pointers for the FFmpeg objects of writing media: an output container with its file,
// a pixel converter and an audio sample queue. Like ff_ptr.h, only src/media includes this.

#include "media/ff/ff_ptr.h"

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/audio_fifo.h>
#include <libswscale/swscale.h>
}

#include <memory>

namespace vellora::ff {

// Closes the output file (if the container opened one) and frees the container.
struct FormatOutputDeleter
{
    void operator()(AVFormatContext *ctx) const
    {
        if (ctx->pb && !(ctx->oformat->flags & AVFMT_NOFILE))
            avio_closep(&ctx->pb);
        avformat_free_context(ctx);
    }
};
struct ScalerDeleter
{
    void operator()(SwsContext *ctx) const { sws_freeContext(ctx); }
};
struct AudioFifoDeleter
{
    void operator()(AVAudioFifo *fifo) const { av_audio_fifo_free(fifo); }
};

using FormatOutputPtr = std::unique_ptr<AVFormatContext, FormatOutputDeleter>;
using ScalerPtr = std::unique_ptr<SwsContext, ScalerDeleter>;
using AudioFifoPtr = std::unique_ptr<AVAudioFifo, AudioFifoDeleter>;

} // namespace vellora::ff
