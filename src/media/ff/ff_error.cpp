#include "media/ff/ff_error.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/error.h>
}

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace vellora::ff {

QString errorString(int averror)
{
    char buffer[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(averror, buffer, sizeof buffer);
    return QString::fromUtf8(buffer);
}

namespace {

int flagRaised(void *flag)
{
    return static_cast<const std::atomic<bool> *>(flag)->load() ? 1 : 0;
}

int stopRequested(void *token)
{
    return static_cast<const std::stop_token *>(token)->stop_requested() ? 1 : 0;
}

// Closes a descriptor when it goes.
struct Descriptor
{
    int fd = -1;
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

Result<FormatInputPtr> openWith(const QString &path, AVIOInterruptCB interrupt)
{
    const QByteArray localPath = path.toUtf8();
    // The file is opened once here without waiting (a FIFO would block an ordinary open) and
    // checked on that descriptor; the demuxer then opens the same file through it, so nothing
    // put in the path's place in between is ever read.
    const Descriptor file{::open(localPath.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    // The log says why: a file that is gone is not "not a regular file".
    if (file.fd < 0)
        return fail(QStringLiteral("Cannot open %1: %2")
                        .arg(path, QString::fromStdString(
                                       std::error_code(errno, std::generic_category()).message())));
    struct stat info = {};
    if (::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode))
        return fail(QStringLiteral("Cannot open %1: not a regular file").arg(path));

    Dictionary options;
    options.set("protocol_whitelist", "file");

    AVFormatContext *raw = avformat_alloc_context();
    if (!raw)
        return fail(QStringLiteral("Cannot open %1: out of memory").arg(path));
    // Checked by every blocking open and read of the input, so a stalled source gives up when
    // its owner stops.
    raw->interrupt_callback = interrupt;
    const QByteArray url = QByteArray("file:/proc/self/fd/") + QByteArray::number(file.fd);
    // On failure the context is freed by the open.
    int rc = avformat_open_input(&raw, url.constData(), nullptr, options.address());
    if (rc < 0)
        return fail(QStringLiteral("Cannot open %1: %2").arg(path, errorString(rc)));
    FormatInputPtr input(raw);
    rc = avformat_find_stream_info(input.get(), nullptr);
    if (rc < 0)
        return fail(QStringLiteral("Cannot read streams of %1: %2").arg(path, errorString(rc)));
    return input;
}

} // namespace

Result<FormatInputPtr> openLocalInput(const QString &path)
{
    return openWith(path, {nullptr, nullptr});
}

Result<FormatInputPtr> openLocalInput(const QString &path, const std::atomic<bool> *cancel)
{
    if (!cancel)
        return openLocalInput(path);
    return openWith(path, {&flagRaised, const_cast<std::atomic<bool> *>(cancel)});
}

Result<FormatInputPtr> openLocalInput(const QString &path, const std::stop_token &stop)
{
    return openWith(path, {&stopRequested, const_cast<std::stop_token *>(&stop)});
}

} // namespace vellora::ff
