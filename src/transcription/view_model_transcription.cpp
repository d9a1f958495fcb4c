// Transcription operations of VelloraViewModel: joining the audio, handing recognised words to
// the media files, and the on-device road.

#include "model/edit_session.h"
#include "model/vellora_view_model.h"
#include "platform/desktop_services.h"
#include "platform/log.h"
#include "platform/notification_bus.h"
#include "platform/settings.h"
#include "project/project_store.h"
#include "transcription/audio_join.h"
#include "transcription/on_device_transcriber.h"
#include "transcription/word_distribution.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QLocale>
#include <QPointer>
#include <QStandardPaths>

#include <fcntl.h>
#include <unistd.h>

namespace vellora {

namespace {

// Joins the project's media files into one temporary audio file on a background task, optionally
// re-encodes it smaller, and passes its URL to a completion callback along with a mapping of each
// file's span in the joined timeline. The on-device path feeds that file to a transcriber. It then
// splits the recognised words back across the files using the mapping, replaces the old
// transcripts, clears earlier cuts under one undo step, and detects pauses. m_onDeviceRunId ties
// each callback to the run that started it, so cancelled or superseded runs drop their results.
// finishOnDeviceRun releases the transcriber and removes the cancel watch. Join failures are
// appended to a log under the app's local data folder.
constexpr char kErrorLogName[] = "vellora_precise_transcribe_error.log";
// Divisor for the MB figures in debug logs; for example, 3145728 bytes logs as 3.0MB.
constexpr double kBytesPerMegabyte = 1048576.0;
// Sample rate and bit rate handed to reencodeAudioLowBandwidth only when low bandwidth mode is on.
constexpr double kLowBandwidthSampleRate = 16000.0;
constexpr int kLowBandwidthBitRate = 24000;

// Uses steady_clock so that changes to the wall clock cannot skew the reported durations; the
// result is in fractional seconds.
double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A missing file gives nullopt rather than 0, so callers skip size reporting instead of recording
// an empty upload.
std::optional<qint64> fileSize(const QString &path)
{
    const QFileInfo info(path);
    if (!info.exists())
        return std::nullopt;
    return info.size();
}

} // namespace

// ---- Error log ----

QString VelloraViewModel::preciseTranscriptionErrorLogPath()
{
    // The folder may not exist yet; recordPreciseTranscriptionError creates it before opening the
    // log.
    return QDir(QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation))
        .filePath(QLatin1String(kErrorLogName));
}

void VelloraViewModel::recordPreciseTranscriptionError(const QString &message)
{
    const QString path = preciseTranscriptionErrorLogPath();
    // open with O_CREAT makes the file but not its parent folders, so they are made first.
    QDir().mkpath(QFileInfo(path).absolutePath());
    // The locale's short date and a time with seconds.
    const QDateTime now = QDateTime::currentDateTime();
    // With the time part, a line reads like "[<short date>, 14:03:09] message" followed by a
    // newline.
    const QString stamp = QLocale().toString(now.date(), QLocale::ShortFormat) +
                          QStringLiteral(", ") + now.time().toString(QStringLiteral("HH:mm:ss"));
    const QByteArray line =
        (QLatin1Char('[') + stamp + QStringLiteral("] ") + message + QLatin1Char('\n')).toUtf8();
    // Appending without following a link: a link planted at the log's name cannot redirect the
    // write to another file. Failures are ignored; the log is a courtesy.
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    // This covers any failed open, including O_NOFOLLOW refusing a link at the log's name.
    if (fd < 0)
        return;
    qsizetype written = 0;
    // write may take fewer bytes than asked, so the loop advances by n until the whole line is
    // out; an error or a zero-byte write stops it rather than spinning.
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
    // Taken before the task is queued, so the finish log includes any wait before the join starts.
    const auto started = std::chrono::steady_clock::now();
    qCInfo(Log::transcription, "Audio extraction started for %ld file(s)",
           static_cast<long>(m_media.mediaFiles().size()));
    // The list is copied here and captured by value, so the first lambda never reads m_media.
    const QList<MediaFile> files = m_media.mediaFiles();
    struct Joined
    {
        // Shared so that a result dropped with this object's task scope still removes the file.
        std::shared_ptr<TemporaryAudioFile> combined = std::make_shared<TemporaryAudioFile>();
        AudioJoinOutcome outcome;
    };
    m_tasks.run(
        [files](std::stop_token stop) {
            Joined joined;
            // A failed temporary file becomes an error with an empty domain and code 0, which
            // finishCombinedAudio reports without the "(domain #code)" part.
            if (auto created = TemporaryAudioFile::create(QLatin1String(kCombinedAudioPrefix));
                !created) {
                joined.outcome.error = AudioJoinError{{}, 0, created.error()};
            } else {
                *joined.combined = std::move(*created);
                // The join writes into the temporary path, and its outcome carries the per-file
                // mapping used later to split the words.
                joined.outcome = joinAudioFiles(files, joined.combined->path(), stop);
            }
            const AudioJoinOutcome &outcome = joined.outcome;
            if (outcome.error) {
                qCCritical(Log::transcription, "Export failed (%s #%ld): %s",
                           qUtf8Printable(outcome.error->domain),
                           static_cast<long>(outcome.error->code),
                           qUtf8Printable(outcome.error->description));
                // Nothing of a failed or stopped join is of use.
                joined.combined->remove();
            } else if (const auto size = fileSize(joined.combined->path())) {
                qCDebug(Log::transcription, "Combined file: %.1fMB, %.1fs",
                        static_cast<double>(*size) / kBytesPerMegabyte, outcome.totalSeconds);
            }
            return joined;
        },
        [this, started, completion](Joined joined) {
            // The shared file travels into finishCombinedAudio, which either removes it or
            // releases it to the completion.
            finishCombinedAudio(started, joined.combined, joined.outcome, completion);
        });
}

void VelloraViewModel::finishCombinedAudio(std::chrono::steady_clock::time_point started,
                                           std::shared_ptr<TemporaryAudioFile> combined,
                                           const AudioJoinOutcome &outcome,
                                           const CombinedAudioCompletion &completion)
{
    qCInfo(Log::transcription, "Audio extraction finished in %.2fs", secondsSince(started));
    if (outcome.error) {
        const AudioJoinError &error = *outcome.error;
        QString message;
        // Code 0 marks errors that have no domain and code, such as the temporary-file failure, so
        // the message leaves them out.
        if (error.code != 0) {
            qCCritical(Log::transcription, "Combined audio export error (%s #%ld): %s",
                       qUtf8Printable(error.domain), static_cast<long>(error.code),
                       qUtf8Printable(error.description));
            message = QStringLiteral("Combined audio export failed (%1 #%2): %3.")
                          .arg(error.domain)
                          .arg(error.code)
                          .arg(error.description);
        } else {
            message = QStringLiteral("Combined audio export failed: %1.").arg(error.description);
        }
        recordPreciseTranscriptionError(message);
        // A partial output is of no use to anyone.
        combined->remove();
        // On failure the completion receives no URL, an empty mapping and the message, and does
        // not run again.
        completion(std::nullopt, {}, message);
        qCCritical(Log::transcription, "Audio extraction failed - no combined file produced");
        return;
    }
    if (!m_transcription.lowBandwidthMode()) {
        // The upload size is only updated when the file can be found; otherwise the previous value
        // stays.
        if (const auto size = fileSize(combined->path()))
            setLastUploadSizeBytes(*size);
        // release() hands the path to the completion, which takes charge of the file;
        // transcribeOnDevice adopts it again.
        completion(QUrl::fromLocalFile(combined->release()), outcome.fileMapping, std::nullopt);
        return;
    }

    qCDebug(Log::transcription,
            "Low bandwidth mode enabled: re-encoding to lower bitrate (16kHz mono, ~24 kbps)");
    const auto reencodeStarted = std::chrono::steady_clock::now();
    // Only the path goes to the re-encode task. The combined file is kept alive by the second
    // lambda's capture until the outcome is known.
    const QString input = combined->path();
    m_tasks.run(
        [input](std::stop_token stop) {
            return std::make_shared<TemporaryAudioFile>(reencodeAudioLowBandwidth(
                input, kLowBandwidthSampleRate, kLowBandwidthBitRate, stop));
        },
        [this, combined, reencodeStarted, outcome,
         completion](std::shared_ptr<TemporaryAudioFile> lowBandwidth) {
            // An empty result means the re-encode failed or was stopped; the run falls back to the
            // full-size file instead of failing.
            if (lowBandwidth->isEmpty()) {
                qCCritical(Log::transcription,
                           "Low-bandwidth re-encode failed, using original combined audio");
                if (const auto size = fileSize(combined->path()))
                    setLastUploadSizeBytes(*size);
                completion(QUrl::fromLocalFile(combined->release()), outcome.fileMapping,
                           std::nullopt);
                return;
            }
            qCDebug(Log::transcription, "Low-bandwidth re-encode completed in %.2fs",
                    secondsSince(reencodeStarted));
            // The upload size recorded is that of the file actually handed on.
            if (const auto size = fileSize(lowBandwidth->path())) {
                setLastUploadSizeBytes(*size);
                qCDebug(Log::transcription, "Low-bandwidth file size: %.1fMB",
                        static_cast<double>(*size) / kBytesPerMegabyte);
            }
            // Only the small file goes on; the combined one is of no further use.
            combined->remove();
            completion(QUrl::fromLocalFile(lowBandwidth->release()), outcome.fileMapping,
                       std::nullopt);
        });
}

// ---- Word distribution ----

void VelloraViewModel::distributeSingleFileTranscription(const QList<WhisperXWord> &words,
                                                         const QList<WhisperXSegment> &segments,
                                                         const QList<FileMappingEntry> &fileMapping)
{
    AnnouncementBatch batch(*this);
    qCInfo(Log::transcription, "Distributing %ld words from combined file to %ld files",
           static_cast<long>(words.size()), static_cast<long>(fileMapping.size()));
    // Splits the words into per-file lists according to the spans in fileMapping.
    DistributedWords distributed = distributeWords(words, segments, fileMapping);
    // Words placed in no file are lost to the transcript as surely as words without times, so
    // the count of words filtered out holds both.
    const qsizetype converted = distributed.keptCount - distributed.outsideCount;
    qCDebug(Log::transcription,
            "Successfully converted %ld words with valid timestamps (filtered out %ld invalid "
            "words)",
            static_cast<long>(converted), static_cast<long>(words.size() - converted));
    if (distributed.outsideCount > 0) {
        qCWarning(Log::transcription,
                  "%ld of %ld recognised words start outside every file (the audio spans %.2fs) "
                  "and were dropped",
                  static_cast<long>(distributed.outsideCount), static_cast<long>(words.size()),
                  fileMapping.isEmpty() ? 0.0 : fileMapping.last().endTime);
    }
    // Each list is inserted into a fresh copy of the current hash, so lists set in earlier
    // iterations persist. Files missing from perEntry keep their old words, which is why
    // transcribeOnDevice clears the transcripts first.
    for (auto &[fileId, fileWords] : distributed.perEntry) {
        QHash<QUuid, QList<WordTimestamp>> updated = m_transcripts.transcriptions();
        updated.insert(fileId, std::move(fileWords));
        editSession().setTranscriptions(std::move(updated));
    }
    // The pauses between the new words, which the timeline shows as trim bars.
    for (const MediaFile &file : m_media.mediaFiles())
        editSession().detectGaps(file.id, m_transcripts.transcriptions().value(file.id));
    qCInfo(Log::transcription, "Distributed transcription words to %ld files",
           static_cast<long>(fileMapping.size()));
    // Posted once, after all files have been updated.
    m_bus.postTranscriptionsUpdated();
}

QList<FileMappingEntry> VelloraViewModel::createFileMappingFromCurrentFiles() const
{
    // Builds the mapping from the files' durations without joining any audio; the total is the
    // last entry's endTime.
    QList<FileMappingEntry> mapping = fileMappingFromDurations(m_media.mediaFiles());
    const double total = mapping.isEmpty() ? 0.0 : mapping.last().endTime;
    qCDebug(Log::transcription, "Created file mapping for %ld files, total duration: %fs",
            static_cast<long>(m_media.mediaFiles().size()), total);
    return mapping;
}

// ---- On-device transcription ----

void VelloraViewModel::transcribeOnDevice()
{
    AnnouncementBatch batch(*this);
    // Returns before the run id changes, so a transcription already under way is left untouched.
    if (m_media.mediaFiles().isEmpty()) {
        qCCritical(Log::transcription, "No media files to transcribe");
        return;
    }
    qCInfo(Log::transcription, "Starting free local transcription for %ld file(s)",
           static_cast<long>(m_media.mediaFiles().size()));
    // A newer run supersedes the one under way: its engine stops and its result is dropped.
    finishOnDeviceRun();
    // Every later callback compares its captured id against this counter; any bump makes the
    // callbacks of older runs drop their work.
    const quint64 runId = ++m_onDeviceRunId;
    setIsTranscribing(true);
    // The words and cuts of the last good run stay until this one succeeds.
    m_onDeviceCancelWatch = connect(&m_transcription, &StatePart::changed, this, [this, runId] {
        if (!m_transcription.m_isTranscribing && m_onDeviceRunId == runId) {
            qCInfo(Log::transcription, "On-device transcription cancelled");
            ++m_onDeviceRunId;
            finishOnDeviceRun();
        }
    });

    OnDeviceTranscriberOptions options;
    options.modelFolder = settings()
                              .stringValue(QLatin1String(settings_key::kSpeechModelFolder))
                              .value_or(QLatin1String(kDefaultSpeechModelFolder));
    // An unset setting passes 0 workers; what 0 means is up to OnDeviceTranscriber.
    options.workers = static_cast<int>(
        settings().intValue(QLatin1String(settings_key::kSpeechWorkers)).value_or(0));
    qCDebug(Log::transcription, "About to create single compressed audio file");
    createSingleCompressedAudioFile([this, runId, options](std::optional<QUrl> fileUrl,
                                                           QList<FileMappingEntry> fileMapping,
                                                           std::optional<QString> errorMessage) {
        // Whatever happens next, the file goes once used.
        auto audio = std::make_shared<TemporaryAudioFile>(
            fileUrl ? TemporaryAudioFile::adopt(fileUrl->toLocalFile()) : TemporaryAudioFile());
        if (runId != m_onDeviceRunId) {
            qCDebug(Log::transcription, "Dropped the audio of a superseded transcription");
            return;
        }
        if (!fileUrl) {
            const QString message = errorMessage.value_or(QStringLiteral("unknown error"));
            qCCritical(Log::transcription, "Failed to create combined audio file: %s",
                       qUtf8Printable(message));
            failOnDeviceRun(message);
            return;
        }
        qCDebug(Log::transcription, "Combined audio ready with %ld file mapping entries",
                static_cast<long>(fileMapping.size()));
        auto transcriber = std::make_shared<OnDeviceTranscriber>(options);
        // Stored so that finishOnDeviceRun, from a cancel or a newer run, can release it and stop
        // the engine.
        m_onDeviceTranscriber = transcriber;
        // The QPointer lets the callback detect a view model that was destroyed while the engine
        // ran.
        transcriber->transcribeAudio(*fileUrl, [self = QPointer(this), runId, fileMapping,
                                                audio](Result<WhisperXResult> result) {
            // The audio is removed before any check, so it goes whether the result is used,
            // dropped or failed.
            audio->remove();
            qCDebug(Log::transcription, "Cleaned up temporary audio file");
            if (!self || runId != self->m_onDeviceRunId) {
                qCDebug(Log::transcription,
                        "Dropped the result of a cancelled or superseded transcription");
                return;
            }
            if (!result) {
                qCCritical(Log::transcription, "On-device transcription failed: %s",
                           qUtf8Printable(result.error()));
                self->failOnDeviceRun(result.error());
                return;
            }
            // The watch is removed before the flag is cleared, so this success is not also taken
            // as a cancel.
            self->finishOnDeviceRun();
            self->setIsTranscribing(false);
            qCInfo(Log::transcription, "On-device transcription produced %ld words",
                   static_cast<long>(result->words.size()));
            // All old transcripts are cleared so that files absent from the new result do not keep
            // stale words.
            self->editSession().setTranscriptions({});
            // The cuts are cleared before distribution, while the undo snapshot still pairs them
            // with the transcript they were made on.
            self->clearCutsForNewTranscript();
            self->distributeSingleFileTranscription(result->words, result->segments, fileMapping);
            self->editSession().calculateEditedDuration();
            self->projectStore().setHasUnsavedChanges(true);
            self->setCurrentTranscriptionId(std::nullopt);
            self->publishLocalTranscriptIfNeeded(true);
        });
    });
}

void VelloraViewModel::clearCutsForNewTranscript()
{
    const qsizetype count = m_cuts.m_aiEditRegions.size();
    // With no cuts there is nothing to restore, so no empty undo step is recorded.
    if (count == 0)
        return;
    // The cuts were made on the words being replaced, but they are the user's work: one undo
    // step brings them back.
    editSession().snapshotCutsForUndo(QStringLiteral("Transcribe"));
    editSession().setAiEditRegions({});
    qCInfo(Log::transcription,
           "The new transcript cleared %ld cut(s) made on the previous one; Undo restores them",
           static_cast<long>(count));
}

void VelloraViewModel::failOnDeviceRun(const QString &message)
{
    AnnouncementBatch batch(*this);
    // The watch goes first, so clearing the flag on failure is not also logged and counted as a
    // cancel.
    finishOnDeviceRun();
    setIsTranscribing(false);
    m_desktop.presentAlert(QStringLiteral("Transcription Failed"), message, AlertStyle::Warning,
                           {QStringLiteral("OK")});
}

void VelloraViewModel::finishOnDeviceRun()
{
    AnnouncementBatch batch(*this);
    // Called before each new run and on cancel, failure and success, so the watch and transcriber
    // of one run never outlive it.
    disconnect(m_onDeviceCancelWatch);
    // Releasing the transcriber stops its engine.
    m_onDeviceTranscriber.reset();
}

} // namespace vellora
