#include "media/ff/ff_error.h"

extern "C" {
#include <libavutil/error.h>
}

namespace vellora::ff {

QString errorString(int averror)
{
    char buffer[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(averror, buffer, sizeof buffer);
    return QString::fromUtf8(buffer);
}

Result<FormatInputPtr> openLocalInput(const QString &path)
{
    Dictionary options;
    options.set("protocol_whitelist", "file");

    AVFormatContext *raw = nullptr;
    const QByteArray url = QByteArray("file:") + path.toUtf8();
    int rc = avformat_open_input(&raw, url.constData(), nullptr, options.address());
    if (rc < 0)
        return fail(QStringLiteral("Cannot open %1: %2").arg(path, errorString(rc)));
    FormatInputPtr input(raw);
    rc = avformat_find_stream_info(input.get(), nullptr);
    if (rc < 0)
        return fail(QStringLiteral("Cannot read streams of %1: %2").arg(path, errorString(rc)));
    return input;
}

} // namespace vellora::ff
