/*
 * Installs a callback that gathers FFmpeg's log output into whole lines, one per thread, and
 * passes each line of warning level or worse to the media log category, as critical when the level
 * is fatal or worse.
 */
#include "media/ff/ff_log.h"

#include "platform/log.h"

extern "C" {
#include <libavutil/log.h>
}

#include <QByteArray>

#include <array>
#include <cstdarg>

namespace vellora::ff {

namespace {

void forward(void *context, int level, const char *format, va_list arguments)
{
    if (level > AV_LOG_WARNING)
        return;
    // FFmpeg may send one line in several calls; each thread collects its line until the end.
    thread_local QByteArray pending;
    // Kept across calls so that av_log_format_line2 prefixes the context name only at the start of
    // a line.
    thread_local int printPrefix = 1;
    std::array<char, 1024> piece{};
    av_log_format_line2(context, level, format, arguments, piece.data(),
                        static_cast<int>(piece.size()), &printPrefix);
    pending += piece.data();
    if (!pending.endsWith('\n'))
        return;
    // Drops the trailing newline, since the Qt log adds its own.
    pending.chop(1);
    if (level <= AV_LOG_FATAL)
        qCCritical(Log::media, "FFmpeg: %s", pending.constData());
    else
        qCWarning(Log::media, "FFmpeg: %s", pending.constData());
    pending.clear();
}

} // namespace

void routeLogToQt()
{
    av_log_set_level(AV_LOG_WARNING);
    av_log_set_callback(forward);
}

} // namespace vellora::ff
