#pragma once

// Owning pointer for an FFmpeg output (muxer) context and the file it writes.

#include "media/ff/ff_ptr.h"

#include <memory>

namespace vellora::ff {

struct FormatOutputDeleter
{
    void operator()(AVFormatContext *ctx) const
    {
        if (ctx->pb && !(ctx->oformat->flags & AVFMT_NOFILE))
            avio_closep(&ctx->pb);
        avformat_free_context(ctx);
    }
};

using FormatOutputPtr = std::unique_ptr<AVFormatContext, FormatOutputDeleter>;

} // namespace vellora::ff
