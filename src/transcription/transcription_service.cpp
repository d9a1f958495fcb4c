// Transcription of the project's media. The on-device road joins the audio, recognises it here and
// replaces the words once the run succeeds. The server ("precise") road joins and uploads the
// audio, polls or fetches once for the result, and presents its failures.
//
// A server job belongs to the project whose audio it uploaded: each such project has its own,
// polled on its own schedule and stored with the project's name and file mapping, so that a
// restart resumes it. Its result is applied only while that project is open, so a result never
// lands in another project's words; a result that arrives while another project is open is kept
// until its own project is opened again. Its errors name its project, and "Try Again" polls it
// again. On both roads the old words and cuts stay until a result is applied.

#include "transcription/transcription_service.h"

#include "cloud/account_key_store.h"
#include "cloud/cloud_client.h"
#include "cloud/service_addresses.h"
#include "model/cut_state.h"
#include "model/edit_document.h"
#include "model/media_state.h"
#include "platform/desktop_services.h"
#include "platform/log.h"
#include "platform/notification_bus.h"
#include "platform/settings.h"
#include "platform/texts.h"
#include "project/project_session.h"
#include "transcription/audio_join.h"
#include "transcription/media_recheck.h"
#include "transcription/on_device_transcriber.h"
#include "transcription/server_api_transcriber.h"
#include "transcription/server_result.h"
#include "transcription/transcription_state.h"
#include "transcription/word_distribution.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSet>
#include <QStandardPaths>
#include <QStringList>
#include <QTimer>

#include <fcntl.h>
#include <unistd.h>

namespace vellora {

TranscriptionService::TranscriptionService(Dependencies uses, QObject *parent)
    : QObject(parent), m_uses(std::move(uses))
{}

// ---- Assignable properties ----

template <typename T> void TranscriptionService::store(T &field, T value)
{
    m_uses.announcements.store(m_uses.transcription, field, std::move(value));
}

void TranscriptionService::setIsTranscribing(bool value)
{
    store(m_uses.transcription.m_isTranscribing, value);
}

void TranscriptionService::setShowTranscriptionModal(bool value)
{
    store(m_uses.transcription.m_showTranscriptionModal, value);
}

void TranscriptionService::setTranscriptionConfirmed(bool value)
{
    store(m_uses.transcription.m_transcriptionConfirmed, value);
}

void TranscriptionService::setTranscriptionProjectId(std::optional<QUuid> value)
{
    store(m_uses.transcription.m_transcriptionProjectId, value);
}

void TranscriptionService::setTranscriptionStage(TranscriptionStage value)
{
    store(m_uses.transcription.m_transcriptionStage, value);
}

void TranscriptionService::setShowTranscriptionErrorModal(bool value)
{
    store(m_uses.transcription.m_showTranscriptionErrorModal, value);
}

void TranscriptionService::setTranscriptionErrorMessage(QString value)
{
    store(m_uses.transcription.m_transcriptionErrorMessage, std::move(value));
}

void TranscriptionService::setTranscriptionErrorIsAuthError(bool value)
{
    store(m_uses.transcription.m_transcriptionErrorIsAuthError, value);
}

void TranscriptionService::setCurrentTranscriptionId(std::optional<QString> value)
{
    store(m_uses.transcription.m_currentTranscriptionId, std::move(value));
}

void TranscriptionService::setLowBandwidthMode(bool value)
{
    store(m_uses.transcription.m_lowBandwidthMode, value);
}

void TranscriptionService::setLastUploadSizeBytes(std::optional<qint64> value)
{
    store(m_uses.transcription.m_lastUploadSizeBytes, value);
}

// ---- What the user does ----

void TranscriptionService::cancelTranscription()
{
    Announcements::Batch batch(m_uses.announcements);
    stopOnDeviceRun();
    if (serverRoadBusy())
        cancelServerRequests();
    setIsTranscribing(false);
}

void TranscriptionService::onProjectClosing()
{
    Announcements::Batch batch(m_uses.announcements);
    stopOnDeviceRun();
    if (serverRoadBusy() && cancelServerRequests())
        tellUploadStopped();
    setIsTranscribing(false);
}

void TranscriptionService::onProjectOpened()
{
    const std::optional<QUuid> projectId = m_uses.project.currentProjectId();
    // A stored job of this project that is not polled (it failed, or the program restarted) is
    // polled again.
    if (projectId && !isPollingForTranscription(*projectId) &&
        storedServerJob(m_uses.settings, *projectId))
        startJobPolling(jobFor(*projectId), m_uses.firstPollDelay);
    showCardForOpenProject();
    if (!projectId || !hasKeptServerResult(m_uses.settings, *projectId))
        return;
    // The project's media may still be checked in; the result goes in on the next turn.
    QMetaObject::invokeMethod(
        this, [this, id = *projectId] { applyKeptServerResult(id); }, Qt::QueuedConnection);
}

void TranscriptionService::confirmTranscription()
{
    Announcements::Batch batch(m_uses.announcements);
    setTranscriptionConfirmed(true);
    if (m_uses.transcription.transcriptionStage() == TranscriptionStage::Idle)
        setTranscriptionStage(TranscriptionStage::ExtractingAudio);
}

void TranscriptionService::closeTranscriptionModal()
{
    Announcements::Batch batch(m_uses.announcements);
    // Nothing of this card was sent; the jobs already uploaded, this project's too, go on.
    setTranscriptionStage(TranscriptionStage::Idle);
    setShowTranscriptionModal(false);
    setTranscriptionConfirmed(false);
    setTranscriptionProjectId(std::nullopt);
}

void TranscriptionService::dismissTranscriptionError()
{
    Announcements::Batch batch(m_uses.announcements);
    setShowTranscriptionErrorModal(false);
    setTranscriptionErrorMessage(QString());
    store(m_uses.transcription.m_transcriptionErrorProjectId, std::optional<QUuid>());
}

void TranscriptionService::retryAfterTranscriptionError()
{
    const std::optional<QUuid> jobProject = m_uses.transcription.transcriptionErrorProjectId();
    dismissTranscriptionError();
    if (!jobProject) {
        checkServerForTranscriptions();
        return;
    }
    qCInfo(Log::transcription, "Polling again for project %s",
           qUtf8Printable(jobProject->toString(QUuid::WithoutBraces).toUpper()));
    startJobPolling(jobFor(*jobProject), std::chrono::milliseconds(0));
}

void TranscriptionService::endTranscribing(Road ending)
{
    Announcements::Batch batch(m_uses.announcements);
    setIsTranscribing(false);
    if (ending != Road::OnDevice)
        stopOnDeviceRun();
    if (ending != Road::Server && serverRoadBusy())
        cancelServerRequests();
}

namespace {

constexpr char kErrorLogName[] = "vellora_precise_transcribe_error.log";
constexpr double kBytesPerMegabyte = 1048576.0;
constexpr double kLowBandwidthSampleRate = 16000.0;
constexpr int kLowBandwidthBitRate = 24000;

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::optional<qint64> fileSize(const QString &path)
{
    const QFileInfo info(path);
    if (!info.exists())
        return std::nullopt;
    return info.size();
}

} // namespace

// ---- Error log ----

QString TranscriptionService::preciseTranscriptionErrorLogPath()
{
    return QDir(QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation))
        .filePath(QLatin1String(kErrorLogName));
}

void TranscriptionService::recordPreciseTranscriptionError(const QString &message)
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

void TranscriptionService::createSingleCompressedAudioFile(CombinedAudioCompletion completion,
                                                           std::stop_token stop)
{
    const auto started = std::chrono::steady_clock::now();
    qCInfo(Log::transcription, "Audio extraction started for %ld file(s)",
           static_cast<long>(m_uses.media.mediaFiles().size()));
    const QList<MediaFile> files = m_uses.media.mediaFiles();
    struct Joined
    {
        // Shared so that a result dropped with this object's task scope still removes the file.
        std::shared_ptr<TemporaryAudioFile> combined = std::make_shared<TemporaryAudioFile>();
        CheckedAudioJoin join;
    };
    m_tasks.run(
        [files, stop](std::stop_token scopeStop) {
            // Either the run's own stop or the scope's end stops the join.
            std::stop_source either;
            const std::stop_callback onRunStop(stop, [&either] { either.request_stop(); });
            const std::stop_callback onScopeStop(scopeStop, [&either] { either.request_stop(); });
            Joined joined;
            if (auto created = TemporaryAudioFile::create(QLatin1String(kCombinedAudioPrefix));
                !created) {
                joined.join.outcome.error = AudioJoinError{{}, 0, created.error()};
            } else {
                *joined.combined = std::move(*created);
                // Each file is probed again first: one changed since it was added is not read
                // as if it were the recording the project holds.
                joined.join = joinRecordedAudio(files, joined.combined->path(), either.get_token());
            }
            const AudioJoinOutcome &outcome = joined.join.outcome;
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
        [this, started, completion, stop](Joined joined) {
            if (stop.stop_requested()) {
                qCInfo(Log::transcription, "Audio extraction stopped");
                return;
            }
            finishCombinedAudio(started, joined.combined, joined.join, completion);
        });
}

void TranscriptionService::finishCombinedAudio(std::chrono::steady_clock::time_point started,
                                               std::shared_ptr<TemporaryAudioFile> combined,
                                               const CheckedAudioJoin &join,
                                               const CombinedAudioCompletion &completion)
{
    const AudioJoinOutcome &outcome = join.outcome;
    qCInfo(Log::transcription, "Audio extraction finished in %.2fs", secondsSince(started));
    if (outcome.error) {
        const AudioJoinError &error = *outcome.error;
        QString message;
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
        completion(std::nullopt, {}, message);
        qCCritical(Log::transcription, "Audio extraction failed - no combined file produced");
        return;
    }
    if (!outcome.unreadable.isEmpty() || !join.changed.isEmpty()) {
        // The run goes on without them; the user learns which files, and why, before it ends.
        const bool one = outcome.unreadable.size() + join.changed.size() == 1;
        QStringList why;
        if (!outcome.unreadable.isEmpty())
            why.append(describeUnreadableFiles(outcome.unreadable));
        if (!join.changed.isEmpty())
            why.append(describeChangedFiles(join.changed));
        m_uses.desktopServices.presentAlert(
            one ? QStringLiteral("File Left Out") : QStringLiteral("Files Left Out"),
            why.join(QStringLiteral(", and ")) +
                (one ? QStringLiteral(", so it was left out of the transcription and keeps its "
                                      "words.")
                     : QStringLiteral(", so they were left out of the transcription and keep "
                                      "their words.")),
            AlertStyle::Warning, {QStringLiteral("OK")});
    }
    if (!m_uses.transcription.lowBandwidthMode()) {
        if (const auto size = fileSize(combined->path()))
            setLastUploadSizeBytes(*size);
        completion(QUrl::fromLocalFile(combined->release()), outcome.fileMapping, std::nullopt);
        return;
    }

    qCDebug(Log::transcription,
            "Low bandwidth mode enabled: re-encoding to lower bitrate (16kHz mono, ~24 kbps)");
    const auto reencodeStarted = std::chrono::steady_clock::now();
    const QString input = combined->path();
    m_tasks.run(
        [input](std::stop_token stop) {
            return std::make_shared<TemporaryAudioFile>(reencodeAudioLowBandwidth(
                input, kLowBandwidthSampleRate, kLowBandwidthBitRate, stop));
        },
        [this, combined, reencodeStarted, outcome,
         completion](std::shared_ptr<TemporaryAudioFile> lowBandwidth) {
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

void TranscriptionService::distributeSingleFileTranscription(
    const QList<WhisperXWord> &words,
    const QList<WhisperXSegment> &segments,
    const QList<FileMappingEntry> &fileMapping)
{
    landWords(words, segments, fileMapping, EditDocument::WordLanding::Merge);
}

void TranscriptionService::landWords(const QList<WhisperXWord> &words,
                                     const QList<WhisperXSegment> &segments,
                                     const QList<FileMappingEntry> &fileMapping,
                                     EditDocument::WordLanding landing)
{
    Announcements::Batch batch(m_uses.announcements);
    qCInfo(Log::transcription, "Distributing %ld words from combined file to %ld files",
           static_cast<long>(words.size()), static_cast<long>(fileMapping.size()));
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
    QHash<QUuid, QList<WordTimestamp>> landed;
    for (auto &[fileId, fileWords] : distributed.perEntry)
        landed.insert(fileId, std::move(fileWords));
    // Only the files of the mapping get the new words: a file the join could not read keeps
    // its words and the cuts made on them.
    const qsizetype clearedCuts = m_uses.document.landWords(std::move(landed), landing);
    if (clearedCuts > 0) {
        // The cuts vanish from the transcript and the timeline at once; the window says why and
        // how to have them back.
        m_uses.desktopServices.presentAlert(
            QStringLiteral("Cuts Removed"),
            Texts::countText("The new transcript replaced the words your %n cut(s) were made on, "
                             "so they were removed. Edit > Undo (Ctrl+Z) brings them back.",
                             clearedCuts),
            AlertStyle::Informational, {QStringLiteral("OK")});
    }
    qCInfo(Log::transcription, "Distributed transcription words to %ld files",
           static_cast<long>(fileMapping.size()));
    m_uses.notificationBus.postTranscriptionsUpdated();
}

QList<FileMappingEntry> TranscriptionService::createFileMappingFromCurrentFiles() const
{
    QList<FileMappingEntry> mapping = fileMappingFromDurations(m_uses.media.mediaFiles());
    const double total = mapping.isEmpty() ? 0.0 : mapping.last().endTime;
    qCDebug(Log::transcription, "Created file mapping for %ld files, total duration: %fs",
            static_cast<long>(m_uses.media.mediaFiles().size()), total);
    return mapping;
}

// ---- On-device transcription ----

void TranscriptionService::transcribeOnDevice()
{
    Announcements::Batch batch(m_uses.announcements);
    if (m_uses.media.mediaFiles().isEmpty()) {
        qCCritical(Log::transcription, "No media files to transcribe");
        return;
    }
    qCInfo(Log::transcription, "Starting free local transcription for %ld file(s)",
           static_cast<long>(m_uses.media.mediaFiles().size()));
    // A newer run supersedes the one under way: its engine stops and its result is dropped.
    finishOnDeviceRun();
    const quint64 runId = ++m_onDeviceRunId;
    m_onDeviceStop = std::stop_source();
    setIsTranscribing(true);
    // The words and cuts of the last good run stay until this one succeeds.
    m_onDeviceRunning = true;

    OnDeviceTranscriberOptions options;
    options.modelFolder =
        m_uses.settings.stringValue(QLatin1String(settings_key::kSpeechModelFolder))
            .value_or(QLatin1String(kDefaultSpeechModelFolder));
    options.workers = static_cast<int>(
        m_uses.settings.intValue(QLatin1String(settings_key::kSpeechWorkers)).value_or(0));
    qCDebug(Log::transcription, "About to create single compressed audio file");
    createSingleCompressedAudioFile(
        [this, runId, options](std::optional<QUrl> fileUrl, QList<FileMappingEntry> fileMapping,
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
            m_onDeviceTranscriber = transcriber;
            // Counted among the jobs the service waits for when it goes.
            m_tasks.track(
                transcriber->transcribeAudio(*fileUrl, [self = QPointer(this), runId, fileMapping,
                                                        audio](Result<WhisperXResult> result) {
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
                    self->finishOnDeviceRun();
                    self->endTranscribing(Road::OnDevice);
                    qCInfo(Log::transcription, "On-device transcription produced %ld words",
                           static_cast<long>(result->words.size()));
                    self->landWords(result->words, result->segments, fileMapping,
                                    EditDocument::WordLanding::MergeAndClearCuts);
                    self->setCurrentTranscriptionId(std::nullopt);
                    emit self->localTranscriptLanded();
                }));
        },
        m_onDeviceStop.get_token());
}

void TranscriptionService::stopOnDeviceRun()
{
    if (!m_onDeviceRunning)
        return;
    qCInfo(Log::transcription, "On-device transcription cancelled");
    ++m_onDeviceRunId;
    finishOnDeviceRun();
}

void TranscriptionService::failOnDeviceRun(const QString &message)
{
    Announcements::Batch batch(m_uses.announcements);
    finishOnDeviceRun();
    endTranscribing(Road::OnDevice);
    m_uses.desktopServices.presentAlert(QStringLiteral("Transcription Failed"), message,
                                        AlertStyle::Warning, {QStringLiteral("OK")});
}

void TranscriptionService::finishOnDeviceRun()
{
    Announcements::Batch batch(m_uses.announcements);
    m_onDeviceRunning = false;
    // Both return at once; the join and the engine stop on their threads, and their late
    // results are dropped by the run id.
    m_onDeviceStop.request_stop();
    m_onDeviceTranscriber.reset();
}

// ==== Server road ====

namespace {

constexpr double kBytesPerMiB = 1'048'576.0;

QString canonicalUuid(const QUuid &id)
{
    return id.toString(QUuid::WithoutBraces).toUpper();
}

const QString kNoKeyText =
    QStringLiteral("No Vellora API key found. Please re-auth in Preferences.");

// The name a project is shown by: its file's name without the extension.
QString projectNameOf(const std::optional<QUrl> &projectPath)
{
    return projectPath ? QFileInfo(projectPath->toLocalFile()).completeBaseName() : QString();
}

// How old a temporary audio file of ours must be before a starting program takes it for one
// left behind by a run that ended abruptly; a running upload of another instance is younger.
constexpr std::chrono::hours kStaleTemporaryAudioAge{12};

} // namespace

// The job of one project whose audio went up: its polling schedule and the poll under way.
struct TranscriptionService::ServerJob
{
    ~ServerJob()
    {
        if (pollReply) {
            QObject::disconnect(pollReply, nullptr, owner, nullptr);
            cancelApiRequest(*pollReply);
        }
    }

    bool polling() const { return firstPollTimer.isActive() || pollTimer.isActive(); }

    // The service; its handlers of the reply are cut off first.
    QObject *owner = nullptr;
    QUuid projectId;
    QString projectName;
    std::optional<QList<FileMappingEntry>> fileMapping;
    // The wait for the first poll, then the repeating poll timer.
    QTimer firstPollTimer;
    QTimer pollTimer;
    QPointer<QNetworkReply> pollReply;
    // The poll waiting for its key; a stop of polling retires it.
    std::optional<quint64> pollKeyRead;
    // Counts the ends of polling.
    quint64 pollingStops = 0;
};

struct TranscriptionService::ServerTranscription
{
    ~ServerTranscription()
    {
        // Nothing may call back into the service while it is being torn down.
        for (const QPointer<QNetworkReply> &reply : {uploadReply, fetchReply}) {
            if (reply) {
                QObject::disconnect(reply, nullptr, owner, nullptr);
                cancelApiRequest(*reply);
            }
        }
    }

    // The service; its handlers of the replies are cut off first.
    QObject *owner = nullptr;
    // Each Start makes a new run of the open project (join and upload); a cancel or a newer
    // Start retires it, and late completions of a retired run only clean up.
    quint64 jobId = 0;
    bool joinRunning = false;
    // Stops the join of the running upload.
    std::stop_source joinStop;
    // The project whose audio the running upload sends, its name and its mapping.
    std::optional<QUuid> jobProjectId;
    QString jobProjectName;
    QList<FileMappingEntry> jobFileMapping;
    // The joined audio while it is uploaded; removed with this object at the latest, so that
    // quitting during an upload leaves nothing behind.
    TemporaryAudioFile uploadAudio;
    QPointer<QNetworkReply> uploadReply;
    QPointer<QNetworkReply> fetchReply;
    // A request waits here while its key is read from the account key store (an answer from
    // memory comes at once). Each wait has its own number; a cancel, the end of polling or a newer
    // request of the same kind retires it, and a retired wait sends nothing.
    quint64 keyReads = 0;
    std::optional<quint64> uploadKeyRead;
    std::optional<quint64> fetchKeyRead;
    // The uploaded jobs, one per project.
    std::map<QUuid, std::unique_ptr<ServerJob>> jobs;
};

TranscriptionService::~TranscriptionService()
{
    // Told before the task scope waits for them.
    m_onDeviceStop.request_stop();
    if (m_onDeviceTranscriber)
        m_onDeviceTranscriber->stop();
    if (m_serverTranscription)
        m_serverTranscription->joinStop.request_stop();
}

TranscriptionService::ServerTranscription &TranscriptionService::serverTranscription()
{
    if (!m_serverTranscription) {
        m_serverTranscription = std::make_shared<ServerTranscription>();
        m_serverTranscription->owner = this;
    }
    return *m_serverTranscription;
}

TranscriptionService::ServerJob *TranscriptionService::findJob(const QUuid &projectId) const
{
    if (!m_serverTranscription)
        return nullptr;
    const auto found = m_serverTranscription->jobs.find(projectId);
    return found == m_serverTranscription->jobs.end() ? nullptr : found->second.get();
}

TranscriptionService::ServerJob &TranscriptionService::jobFor(const QUuid &projectId)
{
    if (ServerJob *job = findJob(projectId))
        return *job;
    auto job = std::make_unique<ServerJob>();
    job->owner = this;
    job->projectId = projectId;
    if (const std::optional<StoredServerJob> stored = storedServerJob(m_uses.settings, projectId)) {
        job->projectName = stored->projectName;
        job->fileMapping = stored->fileMapping;
    }
    job->firstPollTimer.setSingleShot(true);
    job->pollTimer.setInterval(m_uses.pollInterval);
    // Coarse timers may fire up to 5 % early; the schedule is 15 s, then every 8 s.
    job->firstPollTimer.setTimerType(Qt::PreciseTimer);
    job->pollTimer.setTimerType(Qt::PreciseTimer);
    ServerJob *raw = job.get();
    QObject::connect(&raw->firstPollTimer, &QTimer::timeout, this, [this, projectId] {
        ServerJob *polled = findJob(projectId);
        if (!polled)
            return;
        const quint64 stops = polled->pollingStops;
        pollForTranscription(projectId);
        // The poll may have ended polling already (a failure of the poll).
        if (ServerJob *after = findJob(projectId); after && after->pollingStops == stops)
            after->pollTimer.start();
    });
    QObject::connect(&raw->pollTimer, &QTimer::timeout, this,
                     [this, projectId] { pollForTranscription(projectId); });
    serverTranscription().jobs.emplace(projectId, std::move(job));
    return *raw;
}

bool TranscriptionService::serverRoadBusy() const
{
    const ServerTranscription *s = m_serverTranscription.get();
    return s && (s->joinRunning || s->uploadKeyRead || s->uploadReply || s->fetchKeyRead ||
                 s->fetchReply);
}

bool TranscriptionService::isPollingForTranscription() const
{
    if (!m_serverTranscription)
        return false;
    for (const auto &[projectId, job] : m_serverTranscription->jobs) {
        if (job->polling())
            return true;
    }
    return false;
}

bool TranscriptionService::isPollingForTranscription(const QUuid &projectId) const
{
    const ServerJob *job = findJob(projectId);
    return job && job->polling();
}

double TranscriptionService::estimatedUploadSizeMB() const
{
    const double bytesPerSecond = m_uses.transcription.lowBandwidthMode() ? 3000.0 : 8000.0;
    return bytesPerSecond * m_uses.media.totalDuration() / kBytesPerMiB;
}

void TranscriptionService::startUp()
{
    for (const StoredServerJob &stored : storedServerJobs(m_uses.settings)) {
        if (isPollingForTranscription(stored.projectId))
            continue;
        qCInfo(Log::transcription, "Resuming the server transcription of project %s",
               qUtf8Printable(canonicalUuid(stored.projectId)));
        startJobPolling(jobFor(stored.projectId), m_uses.firstPollDelay);
    }
    showCardForOpenProject();
    const QDateTime before = QDateTime::currentDateTime().addSecs(
        -std::chrono::duration_cast<std::chrono::seconds>(kStaleTemporaryAudioAge).count());
    m_tasks.run(
        [before](std::stop_token) {
            return removeTemporaryAudioFilesOlderThan(
                {QLatin1String(kCombinedAudioPrefix), QLatin1String(kLowBandwidthAudioPrefix)},
                before);
        },
        [](int removed) {
            if (removed > 0)
                qCInfo(Log::transcription, "Removed %d temporary audio file(s) of an earlier run",
                       removed);
        });
}

void TranscriptionService::showCardForOpenProject()
{
    Announcements::Batch batch(m_uses.announcements);
    const std::optional<QUuid> open = m_uses.project.currentProjectId();
    if (open && isPollingForTranscription(*open)) {
        setTranscriptionProjectId(open);
        setShowTranscriptionModal(true);
        setTranscriptionConfirmed(true);
        setTranscriptionStage(TranscriptionStage::Transcribing);
        return;
    }
    // A card of a project left behind shows nothing here.
    if (m_uses.transcription.transcriptionProjectId() &&
        m_uses.transcription.transcriptionProjectId() != open && !serverRoadBusy()) {
        setShowTranscriptionModal(false);
        setTranscriptionConfirmed(false);
        setTranscriptionStage(TranscriptionStage::Idle);
        setTranscriptionProjectId(std::nullopt);
    }
}

// ---- Start ----

void TranscriptionService::transcribeAllWithWhisperX()
{
    qCDebug(Log::transcription, "Precise transcribe button clicked");
    if (m_uses.media.mediaFiles().isEmpty()) {
        qCCritical(Log::transcription, "No media files to transcribe");
        return;
    }
    setTranscriptionProjectId(m_uses.project.currentProjectId());
    setShowTranscriptionErrorModal(false);
    setTranscriptionErrorMessage(QString());
    setShowTranscriptionModal(true);
    setTranscriptionConfirmed(false);
    setTranscriptionStage(TranscriptionStage::Idle);
}

void TranscriptionService::startTranscriptionWithConfirmation()
{
    Announcements::Batch batch(m_uses.announcements);
    qCInfo(Log::transcription, "Starting WhisperX transcription for %ld files",
           static_cast<long>(m_uses.media.mediaFiles().size()));
    ServerTranscription &s = serverTranscription();
    // A newer Start retires whatever an earlier one of the open project still has under way:
    // its upload, its job and a result kept from it. Other projects' jobs go on.
    if (s.uploadReply)
        cancelApiRequest(*s.uploadReply);
    if (const std::optional<QUuid> projectId = m_uses.project.currentProjectId()) {
        endJob(*projectId);
        forgetKeptServerResult(m_uses.settings, *projectId);
    }
    const quint64 jobId = ++s.jobId;
    s.jobProjectName = projectNameOf(m_uses.project.currentProjectPath());

    setShowTranscriptionErrorModal(false);
    setTranscriptionErrorMessage(QString());
    setTranscriptionProjectId(m_uses.project.currentProjectId());
    setShowTranscriptionModal(true);
    confirmTranscription();
    setIsTranscribing(true);
    setTranscriptionStage(TranscriptionStage::ExtractingAudio);
    // The transcript and the cuts are replaced only when a result is applied, so a failed or
    // cancelled run leaves the edit as it was.
    qCDebug(Log::transcription,
            "Using single file approach: combining all files into one compressed audio file");
    processAllFilesAsSingleCompressedFile(jobId);
}

void TranscriptionService::processAllFilesAsSingleCompressedFile(quint64 jobId)
{
    qCDebug(Log::transcription, "Creating single compressed audio file from %ld files",
            static_cast<long>(m_uses.media.mediaFiles().size()));
    ServerTranscription &job = serverTranscription();
    job.joinRunning = true;
    job.joinStop = std::stop_source();
    // The job belongs to the project whose audio it joins.
    const std::optional<QUuid> projectId = m_uses.project.currentProjectId();
    createSingleCompressedAudioFile(
        [self = QPointer(this), jobId, projectId](std::optional<QUrl> fileUrl,
                                                  QList<FileMappingEntry> fileMapping,
                                                  std::optional<QString> errorMessage) {
            TemporaryAudioFile audio =
                fileUrl ? TemporaryAudioFile::adopt(fileUrl->toLocalFile()) : TemporaryAudioFile();
            if (!self || self->serverTranscription().jobId != jobId) {
                // Cancelled or superseded while joining: the file goes unused.
                if (self && self->m_serverTranscription)
                    self->m_serverTranscription->joinRunning = false;
                return;
            }
            ServerTranscription &s = self->serverTranscription();
            s.joinRunning = false;
            if (!fileUrl) {
                const QString message =
                    errorMessage.value_or(QStringLiteral("Combined audio export failed."));
                qCCritical(Log::transcription, "Precise transcription aborted: %s",
                           qUtf8Printable(message));
                self->showTranscriptionErrorLater(message);
                return;
            }
            qCDebug(Log::transcription, "Created combined audio file");

            // The mapping is kept with the project it describes.
            self->m_uses.settings.setData(QLatin1String(settings_key::kLastFileMappingData),
                                          encodeFileMapping(fileMapping));
            if (projectId)
                self->m_uses.settings.setString(
                    QLatin1String(settings_key::kLastFileMappingProjectId),
                    canonicalUuid(*projectId));
            else
                self->m_uses.settings.remove(
                    QLatin1String(settings_key::kLastFileMappingProjectId));
            self->m_uses.settings.sync();
            qCDebug(Log::transcription, "Saved file mapping to UserDefaults");

            if (!projectId)
                qCCritical(Log::transcription, "No project ID available (currentProjectId is nil)");
            s.jobProjectId = projectId;
            s.jobFileMapping = fileMapping;
            s.uploadAudio = std::move(audio);
            self->setTranscriptionStage(TranscriptionStage::Uploading);
            const quint64 keyRead = ++s.keyReads;
            s.uploadKeyRead = keyRead;
            self->m_uses.accountKeyStore().withApiKey(
                self, [self, jobId, keyRead, projectId](const std::optional<QString> &key) {
                    ServerTranscription &st = self->serverTranscription();
                    if (st.jobId != jobId || st.uploadKeyRead != keyRead) {
                        qCInfo(Log::transcription,
                               "Upload not sent: the run was cancelled while the key was read");
                        return;
                    }
                    st.uploadKeyRead.reset();
                    self->uploadJoinedAudio(jobId, st.uploadAudio.path(), projectId, key);
                });
        },
        job.joinStop.get_token());
}

void TranscriptionService::uploadJoinedAudio(quint64 jobId,
                                             const QString &audioPath,
                                             const std::optional<QUuid> &projectId,
                                             const std::optional<QString> &key)
{
    ServerAPITranscriber transcriber(m_uses.network(), m_uses.settings,
                                     m_uses.serverRequestTimeout);
    qCDebug(Log::transcription, "Calling ServerAPITranscriber.transcribeAudio, audio file: %s",
            qUtf8Printable(audioPath));
    serverTranscription().uploadReply = transcriber.transcribeAudio(
        audioPath, projectId, key, [self = QPointer(this), jobId](Result<WhisperXResult> outcome) {
            qCDebug(Log::transcription, "ServerAPITranscriber completion callback fired");
            // Always a later turn of the main loop, also when the upload failed at once. The
            // audio file is the service's: it goes with the run, or with the service.
            if (!self)
                return;
            QMetaObject::invokeMethod(
                self,
                [self, jobId, outcome = std::move(outcome)] {
                    ServerTranscription &st = self->serverTranscription();
                    if (st.jobId != jobId)
                        return;
                    st.uploadAudio.remove();
                    st.uploadReply = nullptr;
                    if (!outcome) {
                        qCCritical(Log::transcription, "WhisperX failed: %s",
                                   qUtf8Printable(outcome.error()));
                        self->showTranscriptionError(outcome.error());
                        return;
                    }
                    qCInfo(Log::transcription, "Transcription uploaded successfully");
                    Announcements::Batch batch(self->m_uses.announcements);
                    self->setTranscriptionStage(TranscriptionStage::Transcribing);
                    self->endTranscribing(Road::Server);
                    if (!st.jobProjectId) {
                        qCCritical(Log::transcription, "No transcription project ID");
                        self->presentTranscriptionError(
                            QStringLiteral("No project ID found for transcription results."));
                        return;
                    }
                    // The job of the project whose audio went up, stored so that it outlasts
                    // a restart.
                    const QUuid uploaded = *st.jobProjectId;
                    ServerJob &job = self->jobFor(uploaded);
                    job.projectName = st.jobProjectName;
                    job.fileMapping = st.jobFileMapping;
                    storeServerJob(self->m_uses.settings,
                                   {uploaded, job.projectName, job.fileMapping});
                    self->setTranscriptionProjectId(uploaded);
                    self->startJobPolling(job, self->m_uses.firstPollDelay);
                },
                Qt::QueuedConnection);
        });
}

bool TranscriptionService::abortServerRequests()
{
    ServerTranscription &s = serverTranscription();
    const bool uploading = s.joinRunning || s.uploadKeyRead || s.uploadReply;
    ++s.jobId;
    s.joinRunning = false;
    s.joinStop.request_stop();
    s.uploadKeyRead.reset();
    s.fetchKeyRead.reset();
    if (QPointer<QNetworkReply> upload = std::exchange(s.uploadReply, nullptr))
        cancelApiRequest(*upload);
    if (QPointer<QNetworkReply> fetch = std::exchange(s.fetchReply, nullptr))
        cancelApiRequest(*fetch);
    s.uploadAudio.remove();
    return uploading;
}

bool TranscriptionService::cancelServerRequests()
{
    Announcements::Batch batch(m_uses.announcements);
    qCInfo(Log::transcription, "Server transcription request cancelled");
    const bool uploading = abortServerRequests();
    endTranscribing(Road::Server);
    setTranscriptionStage(TranscriptionStage::Idle);
    if (uploading) {
        setTranscriptionConfirmed(false);
        setShowTranscriptionModal(false);
    }
    return uploading;
}

void TranscriptionService::tellUploadStopped()
{
    const QString name = serverTranscription().jobProjectName;
    // Said once the next project is open; dropped when the program quits meanwhile.
    QMetaObject::invokeMethod(
        this,
        [this, name] {
            m_uses.desktopServices.presentAlert(
                QStringLiteral("Upload Stopped"),
                QStringLiteral("The upload of %1 stopped when the project was closed. Precise "
                               "Transcribe in that project starts it again.")
                    .arg(name.isEmpty() ? QStringLiteral("the project's audio")
                                        : QStringLiteral("“%1”").arg(name)),
                AlertStyle::Informational, {QStringLiteral("OK")});
        },
        Qt::QueuedConnection);
}

void TranscriptionService::cancelServerTranscription()
{
    Announcements::Batch batch(m_uses.announcements);
    const std::optional<QUuid> open = m_uses.project.currentProjectId();
    const std::optional<QUuid> card = m_uses.transcription.transcriptionProjectId();
    const bool jobRunning =
        serverTranscription().joinRunning || serverTranscription().uploadReply ||
        (open && isPollingForTranscription(*open)) || (card && isPollingForTranscription(*card));
    qCInfo(Log::transcription, "Server transcription cancelled");
    abortServerRequests();
    for (const std::optional<QUuid> &projectId : {open, card}) {
        if (projectId)
            endJob(*projectId);
    }
    endTranscribing(Road::Server);
    setTranscriptionStage(TranscriptionStage::Idle);
    if (jobRunning) {
        setTranscriptionConfirmed(false);
        setShowTranscriptionModal(false);
    }
}

// ---- Polling and fetch ----

void TranscriptionService::stopPolling(ServerJob &job)
{
    ++job.pollingStops;
    job.firstPollTimer.stop();
    job.pollTimer.stop();
    job.pollKeyRead.reset();
    // The answer to a poll still under way is of no use any more.
    if (QPointer<QNetworkReply> reply = std::exchange(job.pollReply, nullptr))
        cancelApiRequest(*reply);
}

void TranscriptionService::endJob(const QUuid &projectId)
{
    forgetServerJob(m_uses.settings, projectId);
    if (ServerJob *job = findJob(projectId)) {
        stopPolling(*job);
        m_serverTranscription->jobs.erase(projectId);
    }
}

void TranscriptionService::startJobPolling(ServerJob &job, std::chrono::milliseconds firstDelay)
{
    stopPolling(job);
    job.firstPollTimer.setInterval(firstDelay);
    job.firstPollTimer.start();
}

void TranscriptionService::startPollingForTranscription(const QUuid &projectId)
{
    qCInfo(Log::transcription, "Starting polling for transcription results");
    ServerJob &job = jobFor(projectId);
    storeServerJob(m_uses.settings, {projectId, job.projectName, job.fileMapping});
    startJobPolling(job, m_uses.firstPollDelay);
}

void TranscriptionService::pollForTranscription(const QUuid &projectId)
{
    ServerJob &job = jobFor(projectId);
    // A poll the server has not answered yet holds a connection; polls piling up behind it would
    // take every connection to the server and hold back the user's own requests.
    if (job.pollReply || job.pollKeyRead) {
        qCDebug(Log::transcription, "The previous poll is still waiting; this tick sends none");
        return;
    }
    ServerTranscription &s = serverTranscription();
    const quint64 keyRead = ++s.keyReads;
    job.pollKeyRead = keyRead;
    m_uses.accountKeyStore().withApiKey(
        this, [this, keyRead, projectId](const std::optional<QString> &key) {
            ServerJob *polled = findJob(projectId);
            if (!polled || polled->pollKeyRead != keyRead)
                return; // polling ended while the key was read
            polled->pollKeyRead.reset();
            if (!key) {
                qCCritical(Log::transcription, "No API key configured");
                failPolling(projectId, kNoKeyText);
                return;
            }
            qCDebug(Log::transcription, "Polling for transcription results, project ID: %s",
                    qUtf8Printable(canonicalUuid(projectId)));
            sendResultRequest(projectId, true, *key);
        });
}

void TranscriptionService::checkServerForTranscriptions()
{
    qCInfo(Log::transcription, "Checking server for any completed transcriptions");
    const std::optional<QUuid> projectId = m_uses.project.currentProjectId();
    if (!projectId) {
        qCCritical(Log::transcription, "No project loaded. Please load a project first.");
        showTranscriptionErrorLater(
            QStringLiteral("No project loaded. Please open a project and try again."));
        return;
    }
    ServerTranscription &s = serverTranscription();
    // A newer fetch replaces one still waiting for its key.
    const quint64 keyRead = ++s.keyReads;
    s.fetchKeyRead = keyRead;
    m_uses.accountKeyStore().withApiKey(
        this, [this, keyRead, projectId](const std::optional<QString> &key) {
            ServerTranscription &st = serverTranscription();
            if (st.fetchKeyRead != keyRead)
                return; // cancelled or replaced while the key was read
            st.fetchKeyRead.reset();
            if (m_uses.project.currentProjectId() != projectId) {
                qCInfo(Log::transcription,
                       "Fetch not sent: its project was left while the key was read");
                return;
            }
            if (!key) {
                qCCritical(Log::transcription, "No API key configured");
                showTranscriptionErrorLater(kNoKeyText);
                return;
            }
            qCDebug(Log::transcription, "Checking project ID: %s",
                    qUtf8Printable(canonicalUuid(*projectId)));
            setIsTranscribing(true);
            setTranscriptionStage(TranscriptionStage::Transcribing);
            sendResultRequest(*projectId, false, *key);
        });
}

void TranscriptionService::sendResultRequest(const QUuid &projectId,
                                             bool isPoll,
                                             const QString &key)
{
    ServerTranscription &s = serverTranscription();
    QNetworkReply *reply = m_uses.cloudClient().get(
        QStringLiteral("/api/result"), {{QStringLiteral("id"), canonicalUuid(projectId)}}, key,
        KeyHeaders::BearerVelloraAndApiKey, m_uses.serverRequestTimeout);
    if (isPoll) {
        jobFor(projectId).pollReply = reply;
    } else {
        // A second fetch replaces the first; only the newer answer counts.
        if (s.fetchReply) {
            QObject::disconnect(s.fetchReply, nullptr, this, nullptr);
            cancelApiRequest(*s.fetchReply);
            s.fetchReply->deleteLater();
        }
        s.fetchReply = reply;
        qCDebug(Log::transcription, "Fetch request URL: %s",
                qUtf8Printable(reply->url().toString()));
    }

    connect(reply, &QNetworkReply::finished, this, [this, reply, projectId, isPoll] {
        reply->deleteLater();
        if (isPoll) {
            ServerJob *job = findJob(projectId);
            if (!job || job->pollReply != reply)
                return; // polling ended meanwhile
            job->pollReply = nullptr;
        } else {
            ServerTranscription &st = serverTranscription();
            if (st.fetchReply != reply)
                return; // cancelled
            st.fetchReply = nullptr;
        }
        const CloudAnswer read = readCloudAnswer(*reply);
        const char *road = isPoll ? "Poll" : "Fetch";
        if (!read.transportError)
            qCDebug(Log::transcription, "%s response status code: %d", road, read.status);
        if (read.transportError && read.timedOut && isPoll) {
            // One failed poll: the next tick asks again.
            qCCritical(Log::transcription, "Poll error: %s", qUtf8Printable(*read.transportError));
            return;
        }
        const ResultAnswer answer = classifyResultAnswer(read.transportError, read.status,
                                                         answerHasBody(read.status), read.body);

        auto reset = [this] {
            endTranscribing(Road::Server);
            setTranscriptionStage(TranscriptionStage::Idle);
        };
        // Fetch: reset, then show `text` when there is one. Poll: show `text`, or keep polling.
        auto conclude = [&](const std::optional<QString> &fetchText,
                            const std::optional<QString> &pollText) {
            if (isPoll) {
                if (pollText)
                    failPolling(projectId, *pollText);
                return;
            }
            reset();
            if (fetchText)
                showTranscriptionErrorLater(*fetchText);
        };
        switch (answer.kind) {
        case ResultAnswerKind::TransportError:
            qCCritical(Log::transcription, "%s error: %s", road, qUtf8Printable(answer.text));
            conclude(answer.text, answer.text);
            return;
        case ResultAnswerKind::AuthRejected: {
            const QString text =
                QStringLiteral("Authentication required. Please re-auth in Preferences.");
            conclude(text, text);
            return;
        }
        case ResultAnswerKind::NoBody:
            qCCritical(Log::transcription, "No data received");
            conclude(QStringLiteral("No data received from the server."), std::nullopt);
            return;
        case ResultAnswerKind::NotJsonObject:
            qCCritical(Log::transcription, "Failed to parse JSON");
            conclude(QStringLiteral("Couldn't read the server's response — likely a network or "
                                    "CDN hiccup. Check your connection and try again."),
                     std::nullopt);
            return;
        case ResultAnswerKind::MissingSuccess: {
            qCCritical(Log::transcription, "Missing 'success' field in response");
            const QString text = QStringLiteral("Unexpected server response. Please try again.");
            conclude(text, text);
            return;
        }
        case ResultAnswerKind::SuccessWithoutTranscription:
            qCDebug(Log::transcription, "Transcription data not available yet");
            conclude(QStringLiteral("Transcription data was not available. Please try again."),
                     std::nullopt);
            return;
        case ResultAnswerKind::ServerError:
            qCCritical(Log::transcription, "Server error: %s", qUtf8Printable(answer.text));
            conclude(answer.text, answer.text);
            return;
        case ResultAnswerKind::NotReady:
            qCDebug(Log::transcription, "Transcription not ready yet (success=false)");
            conclude(std::nullopt, std::nullopt);
            return;
        case ResultAnswerKind::Ready:
            break;
        }

        if (isPoll) {
            qCInfo(Log::transcription, "Transcription ready, processing results");
            if (answer.transcriptionId)
                qCDebug(Log::transcription, "Found transcription ID: %s",
                        qUtf8Printable(*answer.transcriptionId));
            else
                qCCritical(Log::transcription, "No transcription_id in response");
            applyPolledResult(projectId, answer.transcriptionId, answer.transcription);
            return;
        }
        const Result<WhisperXResult> result =
            whisperXResultFromJson(QJsonValue(answer.transcription));
        if (!result) {
            qCCritical(Log::transcription, "Failed to parse result: %s",
                       qUtf8Printable(result.error()));
            reset();
            return;
        }
        qCInfo(Log::transcription, "Retrieved transcription with %ld words",
               static_cast<long>(result->words.size()));
        applyFetchedResult(projectId, *result);
    });
}

void TranscriptionService::applyPolledResult(const QUuid &projectId,
                                             const std::optional<QString> &transcriptionId,
                                             const QJsonObject &transcription)
{
    Announcements::Batch batch(m_uses.announcements);
    const bool projectOpen = m_uses.project.currentProjectId() == projectId;
    const std::optional<QList<FileMappingEntry>> mapping = savedFileMappingFor(projectId);
    endJob(projectId);
    // The card closes when it shows this job; a card of another project stays as it is.
    if (m_uses.transcription.transcriptionProjectId() == projectId ||
        (projectOpen && !m_uses.transcription.transcriptionProjectId())) {
        setShowTranscriptionModal(false);
        setTranscriptionConfirmed(false);
        setTranscriptionStage(TranscriptionStage::Idle);
    }
    // The transcript id belongs to the open project's state.
    if (transcriptionId && projectOpen)
        setCurrentTranscriptionId(*transcriptionId);
    const Result<WhisperXResult> result = whisperXResultFromJson(QJsonValue(transcription));
    if (!result) {
        qCCritical(Log::transcription, "Failed to parse transcription: %s",
                   qUtf8Printable(result.error()));
        return;
    }
    qCInfo(Log::transcription, "Got transcription with %ld words",
           static_cast<long>(result->words.size()));
    if (!projectOpen) {
        keepServerResult(m_uses.settings, projectId, {transcription, transcriptionId, mapping});
        qCInfo(Log::transcription,
               "Transcription for project %s is kept until that project is opened",
               qUtf8Printable(canonicalUuid(projectId)));
        return;
    }
    forgetKeptServerResult(m_uses.settings, projectId);
    replaceTranscriptWithServerResult(*result, fileMappingForOpenProject(mapping));
}

void TranscriptionService::replaceTranscriptWithServerResult(const WhisperXResult &result,
                                                             const QList<FileMappingEntry> &mapping)
{
    Announcements::Batch batch(m_uses.announcements);
    // The new transcript replaces the old one and the cuts made on it, now and not before.
    landWords(result.words, result.segments, mapping, EditDocument::WordLanding::MergeAndClearCuts);
}

void TranscriptionService::applyFetchedResult(const QUuid &projectId, const WhisperXResult &result)
{
    Announcements::Batch batch(m_uses.announcements);
    auto reset = [this] {
        endTranscribing(Road::Server);
        setTranscriptionStage(TranscriptionStage::Idle);
    };
    if (m_uses.project.currentProjectId() != projectId) {
        qCInfo(Log::transcription,
               "Fetched transcription for project %s arrived after another project was opened; "
               "not applied",
               qUtf8Printable(canonicalUuid(projectId)));
        reset();
        return;
    }
    const QList<FileMappingEntry> mapping =
        fileMappingForOpenProject(savedFileMappingFor(projectId));
    landWords(result.words, result.segments, mapping, EditDocument::WordLanding::Merge);
    qCInfo(Log::transcription, "Loaded %ld words into transcript",
           static_cast<long>(result.words.size()));
    reset();
}

std::optional<QList<FileMappingEntry>>
TranscriptionService::savedFileMappingFor(const QUuid &projectId) const
{
    if (const ServerJob *job = findJob(projectId); job && job->fileMapping)
        return job->fileMapping;
    const std::optional<QString> savedProject =
        m_uses.settings.stringValue(QLatin1String(settings_key::kLastFileMappingProjectId));
    if (!savedProject || QUuid::fromString(*savedProject) != projectId)
        return std::nullopt;
    return readSavedFileMapping(m_uses.settings);
}

QList<FileMappingEntry> TranscriptionService::fileMappingForOpenProject(
    const std::optional<QList<FileMappingEntry>> &saved) const
{
    if (saved) {
        // Only entries that name media files of the open project count.
        QSet<QUuid> openFiles;
        for (const MediaFile &file : m_uses.media.mediaFiles())
            openFiles.insert(file.id);
        QList<FileMappingEntry> mapping;
        for (const FileMappingEntry &entry : *saved) {
            if (openFiles.contains(entry.fileID))
                mapping.append(entry);
        }
        qCDebug(Log::transcription, "Retrieved saved file mapping with %ld files",
                static_cast<long>(mapping.size()));
        if (!mapping.isEmpty())
            return mapping;
    }
    qCCritical(Log::transcription, "No saved file mapping found, creating from current files");
    return createFileMappingFromCurrentFiles();
}

// ---- Results kept for a project that was not open ----

void TranscriptionService::applyKeptServerResult(const QUuid &projectId)
{
    Announcements::Batch batch(m_uses.announcements);
    // Left kept when another project was opened meanwhile, or this one has no media to take it.
    if (m_uses.project.currentProjectId() != projectId || m_uses.media.mediaFiles().isEmpty())
        return;
    const std::optional<KeptServerResult> kept = takeKeptServerResult(m_uses.settings, projectId);
    if (!kept)
        return;
    qCInfo(Log::transcription, "Applying the transcription kept for project %s",
           qUtf8Printable(canonicalUuid(projectId)));
    if (kept->transcriptionId)
        setCurrentTranscriptionId(*kept->transcriptionId);
    const Result<WhisperXResult> result = whisperXResultFromJson(QJsonValue(kept->transcription));
    if (!result) {
        qCCritical(Log::transcription, "Failed to parse transcription: %s",
                   qUtf8Printable(result.error()));
        return;
    }
    replaceTranscriptWithServerResult(*result, fileMappingForOpenProject(kept->fileMapping));
}

// ---- Errors ----

void TranscriptionService::failPolling(const QUuid &projectId, const QString &message)
{
    if (ServerJob *job = findJob(projectId))
        stopPolling(*job);
    QMetaObject::invokeMethod(
        this, [this, message, projectId] { presentTranscriptionError(message, projectId); },
        Qt::QueuedConnection);
}

void TranscriptionService::showTranscriptionErrorLater(const QString &message)
{
    QMetaObject::invokeMethod(
        this, [this, message] { showTranscriptionError(message); }, Qt::QueuedConnection);
}

void TranscriptionService::showTranscriptionError(const QString &message)
{
    Announcements::Batch batch(m_uses.announcements);
    endTranscribing(Road::Server);
    presentTranscriptionError(message);
}

void TranscriptionService::presentTranscriptionError(const QString &message,
                                                     const std::optional<QUuid> &jobProject)
{
    Announcements::Batch batch(m_uses.announcements);
    static const char *const kKeyFailures[] = {
        "invalid api key",
        "transcription not allowed",
        "authentication required",
        "no vellora api key",
        "no api key",
        "unauthorized",
    };
    const QString lower = message.toLower();
    bool isAuthError = false;
    for (const char *needle : kKeyFailures)
        isAuthError = isAuthError || lower.contains(QLatin1String(needle));
    QString text =
        isAuthError
            ? QStringLiteral("Invalid or expired API key. Click here to Login to Vellora again.")
            : message;
    // An error of another project's job says which project it is about.
    if (jobProject && jobProject != m_uses.project.currentProjectId() && !isAuthError) {
        const ServerJob *job = findJob(*jobProject);
        const QString name = job && !job->projectName.isEmpty()
                                 ? QStringLiteral("“%1”").arg(job->projectName)
                                 : QStringLiteral("another project");
        text = QStringLiteral("Transcription of %1: %2").arg(name, text);
    }
    // The card closes when it shows the run or the job that failed.
    const std::optional<QUuid> card = m_uses.transcription.transcriptionProjectId();
    if (!jobProject || !card || card == jobProject) {
        setTranscriptionStage(TranscriptionStage::Idle);
        setTranscriptionConfirmed(false);
        setShowTranscriptionModal(false);
    }
    setTranscriptionErrorMessage(text);
    setTranscriptionErrorIsAuthError(isAuthError);
    store(m_uses.transcription.m_transcriptionErrorProjectId, jobProject);
    setShowTranscriptionErrorModal(true);
}

} // namespace vellora
