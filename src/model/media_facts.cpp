/*
 * Reads what identifies a media file: a probe turned into the facts the project stores, and a
 * whole read of its bytes digested with SHA-1 between two file-system stamps. recordMediaContent
 * joins these, comparing the stamps taken before and after the read with the one taken at probe
 * time, so a file that changed mid-import is recorded without a digest. sameBytes and
 * unchangedSinceRecorded later compare fresh reads or stamps against that record, and an empty
 * digest never counts as a match.
 */
#include "model/media_facts.h"

#include "media/media_probe.h"
#include "platform/log.h"

#include <QCryptographicHash>
#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vellora {

std::optional<MediaFacts> probeMediaFacts(const QUrl &url)
{
    // A URL that is not a local file is never probed.
    if (!url.isLocalFile())
        return std::nullopt;
    qCDebug(Log::app, "Probing media facts of %s", qUtf8Printable(url.fileName()));
    const Result<MediaProbe> probe = probeMediaFile(url.toLocalFile());
    if (!probe) {
        qCWarning(Log::app, "Cannot read %s: %s", qUtf8Printable(url.fileName()),
                  qUtf8Printable(probe.error()));
        return std::nullopt;
    }
    return mediaFactsFrom(*probe);
}

MediaFacts mediaFactsFrom(const MediaProbe &probe)
{
    MediaFacts facts;
    facts.startTime = probe.startTimeSeconds;
    facts.startTimecode = probe.startTimecode;
    facts.soundShifts = probe.soundShifts;
    // Frame rate comes only from a video stream, so audio-only files get 0; the exact ratio is
    // copied only with a positive denominator.
    facts.frameRate = probe.hasVideo ? probe.nominalFrameRate : 0;
    if (probe.hasVideo && probe.frameRateDenominator > 0) {
        facts.frameRateNumerator = probe.frameRateNumerator;
        facts.frameRateDenominator = probe.frameRateDenominator;
    }
    if (probe.videoTrack) {
        facts.videoTrack =
            VideoTrackFacts{probe.videoTrack->width, probe.videoTrack->height,
                            probe.videoTrack->transformA, probe.videoTrack->transformB};
    }
    if (probe.audioTrack) {
        facts.hasAudioTrack = true;
        facts.audioChannels = probe.audioTrack->channels;
        facts.audioSampleRate = probe.audioTrack->sampleRate;
    }
    return facts;
}

std::optional<FileContent> readFileContent(const QString &path, std::stop_token stop)
{
    // Opened without waiting (a FIFO would block an ordinary open) and read only when regular.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    // Closes the descriptor on every return after a successful open, the early ones included.
    struct Closer
    {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat status = {};
    // Stating the open descriptor makes the type test and the read concern the same opened file.
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))
        return std::nullopt;
    // SHA-1 reads at about 550 MB/s here, over four times SHA-256; nobody forges a recording to
    // pass as another, so a digest that tells one file's bytes from another's is enough.
    QCryptographicHash digest(QCryptographicHash::Sha1);
    // Reads in 1 MiB chunks; the stop is checked between chunks, so a stop waits at most for one
    // chunk.
    constexpr qsizetype kChunk = 1 << 20;
    QByteArray buffer(kChunk, Qt::Uninitialized);
    FileContent content;
    for (;;) {
        if (stop.stop_requested())
            return std::nullopt;
        const ssize_t n = ::read(fd, buffer.data(), static_cast<size_t>(kChunk));
        // An interrupted read is retried; any other error gives up the whole read.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            break;
        digest.addData(QByteArrayView(buffer.constData(), n));
        content.byteCount += n;
    }
    content.sha1 = digest.result();
    return content;
}

std::optional<FileStamp> fileStampOf(const QString &path)
{
    struct stat status = {};
    if (::stat(QFile::encodeName(path).constData(), &status) != 0)
        return std::nullopt;
    constexpr qint64 kNanosecondsPerSecond = 1'000'000'000;
    FileStamp stamp;
    stamp.device = static_cast<quint64>(status.st_dev);
    stamp.inode = static_cast<quint64>(status.st_ino);
    stamp.size = static_cast<qint64>(status.st_size);
    // Seconds and the fraction join into one count: 2 s and 500 ns give 2,000,000,500.
    stamp.modifiedNanoseconds =
        static_cast<qint64>(status.st_mtim.tv_sec) * kNanosecondsPerSecond + status.st_mtim.tv_nsec;
    stamp.changedNanoseconds =
        static_cast<qint64>(status.st_ctim.tv_sec) * kNanosecondsPerSecond + status.st_ctim.tv_nsec;
    return stamp;
}

std::optional<RecordedMediaContent> recordMediaContent(const QUrl &url,
                                                       const std::optional<MediaFacts> &facts,
                                                       std::stop_token stop,
                                                       std::optional<FileStamp> probed)
{
    if (!url.isLocalFile())
        return std::nullopt;
    const QString path = url.toLocalFile();
    const std::optional<FileStamp> before = fileStampOf(path);
    const std::optional<FileContent> content = readFileContent(path, std::move(stop));
    if (!content)
        return std::nullopt;
    const std::optional<FileStamp> after = fileStampOf(path);
    RecordedMediaContent recorded;
    recorded.byteCount = content->byteCount;
    recorded.sha1 = content->sha1;
    if (facts) {
        recorded.hasAudioTrack = facts->hasAudioTrack;
        recorded.audioChannels = facts->audioChannels;
        recorded.audioSampleRate = facts->audioSampleRate;
    }
    // The probe's stamp, when given, is the reference; otherwise the stamp taken just before the
    // read.
    const std::optional<FileStamp> expected = probed ? probed : before;
    // The file must look the same before and after the read and its size must equal the bytes
    // counted: a file that grows during the read fails on the size.
    const bool steady =
        expected && before == expected && after == expected && expected->size == content->byteCount;
    // Without a probe stamp an unsteady read keeps its digest, but no stamp is set here.
    if (steady) {
        recorded.stamp = expected;
    } else if (probed) {
        // What was read is not what was probed, and the probed bytes are gone: nothing on disk
        // may pass for them.
        qCWarning(Log::app, "%s changed before its bytes were read whole",
                  qUtf8Printable(url.fileName()));
        // The size stays the probed one while the cleared digest makes every later comparison
        // fail.
        recorded.byteCount = probed->size;
        recorded.sha1.clear();
    }
    return recorded;
}

bool sameBytes(const RecordedMediaContent &recorded, const FileContent &content)
{
    // An empty recorded digest never matches, whatever was read.
    return !recorded.sha1.isEmpty() && recorded.byteCount == content.byteCount &&
           recorded.sha1 == content.sha1;
}

bool unchangedSinceRecorded(const MediaFile &file, const std::optional<FileStamp> &now)
{
    // Equal stamps alone are not enough: a record without a digest never counts as unchanged.
    return now && file.recorded && file.recorded->stamp == now && !file.recorded->sha1.isEmpty();
}

bool unchangedSinceRecorded(const MediaFile &file)
{
    // A file that is not local is never unchanged.
    return file.url.isLocalFile() &&
           unchangedSinceRecorded(file, fileStampOf(file.url.toLocalFile()));
}

} // namespace vellora
