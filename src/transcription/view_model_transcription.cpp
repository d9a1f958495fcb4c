// Transcription operations of VelloraViewModel: joining the audio, handing recognised words to
// the media files, and the on-device road.

#include "model/vellora_view_model.h"
#include "platform/log.h"
#include "platform/notification_bus.h"
#include "transcription/word_distribution.h"

#include <QDateTime>
#include <QDir>
#include <QLocale>
#include <QStandardPaths>

#include <fcntl.h>
#include <unistd.h>

namespace vellora {

namespace {

constexpr char kErrorLogName[] = "vellora_precise_transcribe_error.log";

} // namespace

// ---- Error log ----

QString VelloraViewModel::preciseTranscriptionErrorLogPath()
{
    return QDir(QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation))
        .filePath(QLatin1String(kErrorLogName));
}

void VelloraViewModel::recordPreciseTranscriptionError(const QString &message)
{
    const QString path = preciseTranscriptionErrorLogPath();
    QDir().mkpath(QFileInfo(path).absolutePath());
    // The locale's short date and a time with seconds.
    const QDateTime now = QDateTime::currentDateTime();
    const QString stamp = QLocale().toString(now.date(), QLocale::ShortFormat) +
                          QStringLiteral(", ") + now.time().toString(QStringLiteral("HH:mm:ss"));
    const QByteArray line =
        (QLatin1Char('[') + stamp + QStringLiteral("] ") + message + QLatin1Char('\n')).toUtf8();
    // Appending without following a link: a link planted at the log's name cannot redirect the
    // write to another file. Failures are ignored; the log is a courtesy.
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    qsizetype written = 0;
    while (written < line.size()) {
        const ssize_t n =
            ::write(fd, line.constData() + written, static_cast<size_t>(line.size() - written));
        if (n <= 0)
            break;
        written += n;
    }
    ::close(fd);
}

// ---- Combined audio ----

void VelloraViewModel::createSingleCompressedAudioFile(CombinedAudioCompletion completion)
{
    QMetaObject::invokeMethod(
        this,
        [completion = std::move(completion)] {
            completion(std::nullopt, {},
                       QStringLiteral("Combined audio export failed for unknown reasons."));
        },
        Qt::QueuedConnection);
}

// ---- Word distribution ----

void VelloraViewModel::distributeSingleFileTranscription(const QList<WhisperXWord> &words,
                                                         const QList<WhisperXSegment> &segments,
                                                         const QList<FileMappingEntry> &fileMapping)
{
    qCInfo(Log::transcription, "Distributing %ld words from combined file to %ld files",
           static_cast<long>(words.size()), static_cast<long>(fileMapping.size()));
    DistributedWords distributed = distributeWords(words, segments, fileMapping);
    qCDebug(Log::transcription,
            "Successfully converted %ld words with valid timestamps (filtered out %ld invalid "
            "words)",
            static_cast<long>(distributed.keptCount),
            static_cast<long>(words.size() - distributed.keptCount));
    for (auto &[fileId, fileWords] : distributed.perEntry) {
        QHash<QUuid, QList<WordTimestamp>> updated = transcriptions();
        updated.insert(fileId, std::move(fileWords));
        setTranscriptions(std::move(updated));
    }
    qCInfo(Log::transcription, "Distributed transcription words to %ld files",
           static_cast<long>(fileMapping.size()));
    m_bus.postTranscriptionsUpdated();
}

QList<FileMappingEntry> VelloraViewModel::createFileMappingFromCurrentFiles() const
{
    QList<FileMappingEntry> mapping = fileMappingFromDurations(mediaFiles());
    const double total = mapping.isEmpty() ? 0.0 : mapping.last().endTime;
    qCDebug(Log::transcription, "Created file mapping for %ld files, total duration: %fs",
            static_cast<long>(mediaFiles().size()), total);
    return mapping;
}

// ---- On-device transcription ----

void VelloraViewModel::transcribeOnDevice() {}

void VelloraViewModel::finishOnDeviceRun() {}

} // namespace vellora
