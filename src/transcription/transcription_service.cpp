// Transcription of the project's media. The on-device road joins the audio, recognises it here and
// replaces the words once the run succeeds. The server ("precise") road joins and uploads the
// audio, polls or fetches once for the result, and presents its failures.
//
// A server job belongs to the project whose audio it uploaded; ServerJobs polls and stores it and
// reports its result and failure here. Its result is applied only while that project is open, so
// a result never lands in another project's words; a result that arrives while another project is
// open is kept until its own project is opened again. Its errors name its project, each stays
// until the user answers it, and "Try Again" polls its own job again. On both roads the old words
// and cuts stay until a result is applied.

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
#include "transcription/server_jobs.h"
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

namespace {

// A project's name in quotes as an alert names it, or `unnamed` when it has none.
QString quotedProjectName(const QString &name, const QString &unnamed)
{
    return name.isEmpty() ? unnamed : QStringLiteral("“%1”").arg(name);
}

} // namespace

TranscriptionService::TranscriptionService(Dependencies uses, QObject *parent)
    : QObject(parent), m_uses(std::move(uses))
{
    ServerJobs *jobs = &m_uses.serverJobs;
    connect(jobs, &ServerJobs::resultReady, this, &TranscriptionService::applyPolledResult);
    connect(jobs, &ServerJobs::pollFailed, this,
            [this](const QUuid &projectId, const QString &name, const QString &message) {
                // Shown on the next turn, after the poll's own handling has ended.
                QMetaObject::invokeMethod(
                    this,
                    [this, projectId, name, message] {
                        presentTranscriptionError(message, JobFailure{projectId, name});
                    },
                    Qt::QueuedConnection);
            });
    connect(jobs, &ServerJobs::pollingStarted, this, [this](const QUuid &projectId) {
        if (m_uses.project.currentProjectId() == projectId)
            showCardForOpenProject();
    });
    connect(jobs, &ServerJobs::resultKept, this, [this](const QUuid &projectId) {
        // The project may have opened while its result was being written.
        if (m_uses.project.currentProjectId() == projectId)
            applyKeptServerResult(projectId);
    });
    connect(
        jobs, &ServerJobs::keptResultWaiting, this,
        [this](const QString &name, const std::optional<QUrl> &lastPath, const QString &keptFile) {
            const QString where =
                lastPath ? QStringLiteral("It is not at %1, nor in the projects folder or "
                                          "among the recent projects")
                               .arg(QDir::toNativeSeparators(lastPath->toLocalFile()))
                         : QStringLiteral("It is not in the projects folder or among the "
                                          "recent projects");
            m_uses.desktopServices.presentAlert(
                QStringLiteral("Transcription Waiting for Its Project"),
                QStringLiteral("The transcription of %1 has arrived, but its project was not "
                               "found. %2 (a drive that is not connected, or a project moved "
                               "elsewhere). The transcription is kept in %3 and goes into "
                               "the project when you open it.")
                    .arg(quotedProjectName(name, QStringLiteral("a project")), where,
                         QDir::toNativeSeparators(keptFile)),
                AlertStyle::Informational, {QStringLiteral("OK")});
        });
}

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
    // Left before its words were saved (the user chose not to save): the result stays kept and
    // goes in at the next opening.
    if (const std::optional<QUuid> landed = std::exchange(m_keptAwaitingSave, std::nullopt))
        m_uses.serverJobs.releaseKept(*landed);
    stopOnDeviceRun();
    if (serverRoadBusy() && cancelServerRequests())
        tellUploadStopped();
    setIsTranscribing(false);
}

void TranscriptionService::onProjectOpened()
{
    const std::optional<QUuid> projectId = m_uses.project.currentProjectId();
    showCardForOpenProject();
    // A drive connected since may hold the project of a result kept without it.
    m_uses.serverJobs.lookForMissingProjects();
    if (!projectId)
        return;
    // A stored job of this project that is not polled (it failed, or the program restarted) is
    // polled again, and a result kept for it goes in. Its record is read off the landing: that
    // read brings the settings file up to date, writing it to disk.
    m_uses.serverJobs.resumeOpened(*projectId, m_uses.firstPollDelay,
                                   [self = QPointer(this), id = *projectId](bool kept) {
                                       if (self && kept)
                                           self->applyKeptServerResult(id);
                                   });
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
    // The next failure still waiting for an answer takes the card.
    if (!m_waitingErrors.isEmpty())
        showError(m_waitingErrors.takeFirst());
}

void TranscriptionService::withdrawErrors(const std::function<bool(const ShownError &)> &answered)
{
    m_waitingErrors.removeIf(answered);
    const TranscriptionState &t = m_uses.transcription;
    if (t.showTranscriptionErrorModal() &&
        answered({t.transcriptionErrorMessage(), t.transcriptionErrorIsAuthError(),
                  t.transcriptionErrorProjectId()}))
        dismissTranscriptionError();
}

void TranscriptionService::closeRunError()
{
    // A job's failure stays until the user answers it.
    if (m_uses.transcription.showTranscriptionErrorModal() &&
        !m_uses.transcription.transcriptionErrorProjectId())
        dismissTranscriptionError();
}

void TranscriptionService::onAccountChanged()
{
    const std::optional<std::optional<QString>> key = m_uses.accountKeyStore().knownApiKey();
    if (!key)
        return;
    const bool signedIn = key->has_value();
    const std::optional<bool> before = std::exchange(m_signedIn, signedIn);
    if (!signedIn) {
        // Nothing can be polled without the key; the jobs stay stored for the next sign-in.
        if (isPollingForTranscription())
            qCInfo(Log::transcription, "Signed out: server transcriptions wait for a sign-in");
        m_uses.serverJobs.stopAllPolling();
        // A card showing a job's progress has nothing left to show until the next sign-in.
        if (!serverRoadBusy() &&
            m_uses.transcription.transcriptionStage() == TranscriptionStage::Transcribing) {
            Announcements::Batch batch(m_uses.announcements);
            setShowTranscriptionModal(false);
            setTranscriptionConfirmed(false);
            setTranscriptionStage(TranscriptionStage::Idle);
        }
        return;
    }
    if (before != false)
        return;
    // The rejected key is answered: its card goes, and the jobs ask again with the new one.
    withdrawErrors([](const ShownError &error) { return error.isAuthError; });
    m_uses.accountKeyStore().withUserEmail(this, [this](const std::optional<QString> &email) {
        m_uses.serverJobs.resumeAccount(email);
        showCardForOpenProject();
    });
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
    m_uses.serverJobs.resume(*jobProject, std::chrono::milliseconds(0));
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
    if (!join.recorded.isEmpty())
        emit fileContentsRead(join.recorded);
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
            m_tasks.track(transcriber->transcribeAudio(
                *fileUrl, fileMapping.isEmpty() ? 0.0 : fileMapping.last().endTime,
                [self = QPointer(this), runId, fileMapping, audio](Result<WhisperXResult> result) {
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

const QString kNoKeyText = QString::fromUtf8(kNoApiKeyText);

// The name a project is shown by: its file's name without the extension.
QString projectNameOf(const std::optional<QUrl> &projectPath)
{
    return projectPath ? QFileInfo(projectPath->toLocalFile()).completeBaseName() : QString();
}

// How old a temporary audio file of ours must be before a starting program takes it for one
// left behind by a run that ended abruptly; a running upload of another instance is younger.
constexpr std::chrono::hours kStaleTemporaryAudioAge{12};

} // namespace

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
    std::optional<QUrl> jobProjectPath;
    // The account's e-mail address when the run started, when it was known.
    std::optional<QString> jobAccount;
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

bool TranscriptionService::serverRoadBusy() const
{
    const ServerTranscription *s = m_serverTranscription.get();
    return s && (s->joinRunning || s->uploadKeyRead || s->uploadReply || s->fetchKeyRead ||
                 s->fetchReply);
}

bool TranscriptionService::isPollingForTranscription() const
{
    return m_uses.serverJobs.isPollingAny();
}

bool TranscriptionService::isPollingForTranscription(const QUuid &projectId) const
{
    return m_uses.serverJobs.isPolling(projectId);
}

double TranscriptionService::estimatedUploadSizeMB() const
{
    const double bytesPerSecond = m_uses.transcription.lowBandwidthMode() ? 3000.0 : 8000.0;
    return bytesPerSecond * m_uses.media.totalDuration() / kBytesPerMiB;
}

void TranscriptionService::startUp()
{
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
    closeRunError();
    setShowTranscriptionModal(true);
    setTranscriptionConfirmed(false);
    setTranscriptionStage(TranscriptionStage::Idle);
}

void TranscriptionService::startTranscriptionWithConfirmation()
{
    Announcements::Batch batch(m_uses.announcements);
    if (m_uses.media.mediaFiles().isEmpty()) {
        // A project still opening has no media yet: nothing would be joined, and the user would
        // read of a failed export instead of what to wait for.
        qCCritical(Log::transcription, "Precise transcription not started: no media loaded");
        closeRunError();
        presentTranscriptionError(QStringLiteral(
            "There is no media to transcribe yet. Wait until the project's media appears in the "
            "file list, then start Precise Transcribe again."));
        return;
    }
    qCInfo(Log::transcription, "Starting WhisperX transcription for %ld files",
           static_cast<long>(m_uses.media.mediaFiles().size()));
    ServerTranscription &s = serverTranscription();
    // A newer Start retires whatever an earlier one of the open project still has under way:
    // its upload, its job and a result kept from it. Other projects' jobs go on.
    if (s.uploadReply)
        cancelApiRequest(*s.uploadReply);
    if (const std::optional<QUuid> projectId = m_uses.project.currentProjectId())
        retireJob(*projectId);
    const quint64 jobId = ++s.jobId;
    s.jobProjectName = projectNameOf(m_uses.project.currentProjectPath());
    s.jobProjectPath = m_uses.project.currentProjectPath();
    s.jobAccount = m_uses.accountKeyStore().knownUserEmail().value_or(std::nullopt);

    closeRunError();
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
                    self->m_uses.serverJobs.add({uploaded,
                                                 st.jobProjectName,
                                                 st.jobFileMapping,
                                                 st.jobProjectPath,
                                                 st.jobAccount,
                                                 {}});
                    self->setTranscriptionProjectId(uploaded);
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
                    .arg(quotedProjectName(name, QStringLiteral("the project's audio"))),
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
            retireJob(*projectId);
    }
    endTranscribing(Road::Server);
    setTranscriptionStage(TranscriptionStage::Idle);
    if (jobRunning) {
        setTranscriptionConfirmed(false);
        setShowTranscriptionModal(false);
    }
}

// ---- Polling and fetch ----

void TranscriptionService::startPollingForTranscription(const QUuid &projectId)
{
    qCInfo(Log::transcription, "Starting polling for transcription results");
    StoredServerJob job = m_uses.serverJobs.stored(projectId).value_or(
        StoredServerJob{projectId, {}, {}, {}, {}, {}});
    if (m_uses.project.currentProjectId() == projectId) {
        job.projectName = projectNameOf(m_uses.project.currentProjectPath());
        job.projectPath = m_uses.project.currentProjectPath();
    }
    m_uses.serverJobs.add(job);
}

void TranscriptionService::pollForTranscription(const QUuid &projectId)
{
    m_uses.serverJobs.pollNow(projectId);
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
            sendFetchRequest(*projectId, *key);
        });
}

void TranscriptionService::sendFetchRequest(const QUuid &projectId, const QString &key)
{
    ServerTranscription &s = serverTranscription();
    QNetworkReply *reply = m_uses.cloudClient().get(
        QStringLiteral("/api/result"), {{QStringLiteral("id"), canonicalUuid(projectId)}}, key,
        KeyHeaders::BearerVelloraAndApiKey, m_uses.serverRequestTimeout);
    // A second fetch replaces the first; only the newer answer counts.
    if (s.fetchReply) {
        QObject::disconnect(s.fetchReply, nullptr, this, nullptr);
        cancelApiRequest(*s.fetchReply);
        s.fetchReply->deleteLater();
    }
    s.fetchReply = reply;
    qCDebug(Log::transcription, "Fetch request URL: %s", qUtf8Printable(reply->url().toString()));

    connect(reply, &QNetworkReply::finished, this, [this, reply, projectId] {
        reply->deleteLater();
        ServerTranscription &st = serverTranscription();
        if (st.fetchReply != reply)
            return; // cancelled
        st.fetchReply = nullptr;
        const CloudAnswer read = readCloudAnswer(*reply);
        if (!read.transportError)
            qCDebug(Log::transcription, "Fetch response status code: %d", read.status);
        const ResultAnswer answer = classifyResultAnswer(read.transportError, read.status,
                                                         answerHasBody(read.status), read.body);
        auto reset = [this] {
            endTranscribing(Road::Server);
            setTranscriptionStage(TranscriptionStage::Idle);
        };
        if (answer.kind != ResultAnswerKind::Ready) {
            const std::optional<QString> text = resultAnswerTexts(answer, "Fetch").fetchText;
            reset();
            if (text)
                showTranscriptionErrorLater(*text);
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

void TranscriptionService::applyPolledResult(const ServerJobResult &polled)
{
    Announcements::Batch batch(m_uses.announcements);
    const QUuid &projectId = polled.projectId;
    const bool projectOpen = m_uses.project.currentProjectId() == projectId;
    // The job succeeded: a failure of it still on show, or waiting, is over.
    withdrawErrors([&](const ShownError &error) { return error.jobProject == projectId; });
    const std::optional<QList<FileMappingEntry>> mapping =
        polled.fileMapping ? polled.fileMapping : savedFileMappingFor(projectId);
    // The card closes when it shows this job; a card of another project stays as it is.
    if (m_uses.transcription.transcriptionProjectId() == projectId ||
        (projectOpen && !m_uses.transcription.transcriptionProjectId())) {
        setShowTranscriptionModal(false);
        setTranscriptionConfirmed(false);
        setTranscriptionStage(TranscriptionStage::Idle);
    }
    const WhisperXResult &result = polled.words;
    qCInfo(Log::transcription, "Got transcription with %ld words",
           static_cast<long>(result.words.size()));
    if (!projectOpen) {
        m_uses.serverJobs.keep(projectId, {polled.transcription, polled.transcriptionId, mapping,
                                           QDateTime::currentDateTimeUtc()});
        return;
    }
    // Its words are in the edit already: waiting for the save that holds them (the job was
    // polled again meanwhile), or saved with the project, the program having stopped between
    // that save and the job's end.
    if (polled.transcriptionId &&
        m_uses.transcription.currentTranscriptionId() == polled.transcriptionId) {
        if (m_keptAwaitingSave != projectId)
            m_uses.serverJobs.end(projectId);
        return;
    }
    // The transcript id belongs to the open project's state.
    if (polled.transcriptionId)
        setCurrentTranscriptionId(*polled.transcriptionId);
    replaceTranscriptWithServerResult(result, fileMappingForOpenProject(mapping));
    // The job stays stored until a save holds its words: the program stopping before that polls
    // it again at the next start, as leaving the project unsaved does at its next opening.
    m_keptAwaitingSave = projectId;
    qCInfo(Log::transcription,
           "The transcription polled for project %s is in the edit; its job stays stored until "
           "the project is saved",
           qUtf8Printable(canonicalUuid(projectId)));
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
    if (const std::optional<StoredServerJob> job = m_uses.serverJobs.stored(projectId);
        job && job->fileMapping)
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
    // Left kept when another project was opened meanwhile, or this one has no media to take it.
    if (m_uses.project.currentProjectId() != projectId || m_uses.media.mediaFiles().isEmpty() ||
        m_keptAwaitingSave == projectId)
        return;
    m_uses.serverJobs.takeKept(
        projectId, m_uses.project.currentProjectPath(), [this, projectId](ServerJobs::Taken taken) {
            using Outcome = ServerJobs::Taken::Outcome;
            if (taken.outcome == Outcome::NotKept)
                return;
            if (m_uses.project.currentProjectId() != projectId) {
                m_uses.serverJobs.releaseKept(projectId);
                return;
            }
            if (taken.outcome == Outcome::Unreadable) {
                qCCritical(Log::transcription,
                           "The transcription kept for project %s could not be read: %s",
                           qUtf8Printable(canonicalUuid(projectId)), qUtf8Printable(taken.problem));
                // The server still holds the result under the project's id.
                m_uses.serverJobs.fetchAgain(projectId);
                m_uses.desktopServices.presentAlert(
                    QStringLiteral("Transcription Unreadable"),
                    QStringLiteral("The transcription kept for %1 could not be read. Vellora is "
                                   "asking the server for it again.")
                        .arg(quotedProjectName(taken.projectName, QStringLiteral("this project"))),
                    AlertStyle::Warning, {QStringLiteral("OK")});
                return;
            }
            const TakenServerResult &kept = *taken.result;
            // Saved with the project already (the program stopped before the result's file went).
            if (kept.transcriptionId &&
                m_uses.transcription.currentTranscriptionId() == kept.transcriptionId &&
                !m_uses.project.hasUnsavedChanges()) {
                qCInfo(Log::transcription,
                       "The transcription kept for project %s is in its project already",
                       qUtf8Printable(canonicalUuid(projectId)));
                m_uses.serverJobs.end(projectId);
                return;
            }
            // A project with a file may have been saved after a result of unknown date.
            const bool ageUnknown = !kept.keptAt && m_uses.project.currentProjectPath();
            if (!taken.editedSince && !ageUnknown) {
                landKeptResult(projectId, kept);
                return;
            }
            // The project was saved after the result came, or the result's date is not known (an
            // earlier version kept none): replacing its words could take the user's later edits
            // with them, so the user decides, and the result stays kept until the answer is to
            // replace.
            const QString arrived =
                kept.keptAt
                    ? QStringLiteral("A transcription of this project arrived on %1, before your "
                                     "latest changes.")
                          .arg(QLocale().toString(kept.keptAt->toLocalTime(), QLocale::ShortFormat))
                    : QStringLiteral("A transcription of this project was kept by an earlier "
                                     "version of Vellora, which did not note when it arrived.");
            m_uses.desktopServices.presentAlert(
                QStringLiteral("Replace the Transcript?"),
                arrived + QStringLiteral(" Replace Transcript puts its words in place of the "
                                         "transcript and removes the cuts you made. Keep My Edits "
                                         "leaves the project as it is and asks again the next "
                                         "time you open it."),
                AlertStyle::Warning,
                {QStringLiteral("Keep My Edits"), QStringLiteral("Replace Transcript")},
                [this, projectId, result = kept](int button) {
                    if (button == 1 && m_uses.project.currentProjectId() == projectId) {
                        landKeptResult(projectId, result);
                        return;
                    }
                    qCInfo(Log::transcription,
                           "The transcription kept for project %s stays kept, not applied",
                           qUtf8Printable(canonicalUuid(projectId)));
                    m_uses.serverJobs.releaseKept(projectId);
                });
        });
}

void TranscriptionService::landKeptResult(const QUuid &projectId, const TakenServerResult &kept)
{
    Announcements::Batch batch(m_uses.announcements);
    qCInfo(Log::transcription, "Applying the transcription kept for the open project");
    if (kept.transcriptionId)
        setCurrentTranscriptionId(*kept.transcriptionId);
    replaceTranscriptWithServerResult(kept.transcription,
                                      fileMappingForOpenProject(kept.fileMapping));
    // The landing marked the project unsaved; its autosave writes the words.
    m_keptAwaitingSave = projectId;
    qCInfo(Log::transcription,
           "The transcription kept for project %s is in the edit; it stays kept until the "
           "project is saved",
           qUtf8Printable(canonicalUuid(projectId)));
}

void TranscriptionService::retireJob(const QUuid &projectId)
{
    // Its words waiting in the edit are no longer the job's: the next save must not end the job
    // that a newer upload of the project starts.
    if (m_keptAwaitingSave == projectId)
        m_keptAwaitingSave.reset();
    m_uses.serverJobs.end(projectId);
}

void TranscriptionService::onProjectSaved(const QUrl &url, bool written)
{
    // Only a write that left nothing unsaved holds the words landed before it.
    if (!m_keptAwaitingSave || !written || m_uses.project.hasUnsavedChanges() ||
        m_uses.project.currentProjectId() != m_keptAwaitingSave ||
        m_uses.project.currentProjectPath() != url)
        return;
    const QUuid projectId = *std::exchange(m_keptAwaitingSave, std::nullopt);
    qCInfo(Log::transcription, "The server transcription of project %s is saved in its project",
           qUtf8Printable(canonicalUuid(projectId)));
    m_uses.serverJobs.end(projectId);
}

// ---- Errors ----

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
                                                     const std::optional<JobFailure> &job)
{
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
    if (job && job->projectId != m_uses.project.currentProjectId() && !isAuthError) {
        const QString name = !job->projectName.isEmpty()
                                 ? QStringLiteral("“%1”").arg(job->projectName)
                                 : QStringLiteral("another project");
        text = QStringLiteral("Transcription of %1: %2").arg(name, text);
    }
    const std::optional<QUuid> jobProject =
        job ? std::optional<QUuid>(job->projectId) : std::nullopt;
    Announcements::Batch batch(m_uses.announcements);
    // The card closes when it shows the run or the job that failed.
    const std::optional<QUuid> card = m_uses.transcription.transcriptionProjectId();
    if (!jobProject || !card || card == jobProject) {
        setTranscriptionStage(TranscriptionStage::Idle);
        setTranscriptionConfirmed(false);
        setShowTranscriptionModal(false);
    }
    const ShownError error{text, isAuthError, jobProject};
    if (!m_uses.transcription.showTranscriptionErrorModal()) {
        showError(error);
        return;
    }
    // A failure shown already keeps the card until the user answers it; this one waits its
    // turn. A newer failure of the same job replaces its older one, and one sign-in answers
    // every rejected key.
    const auto sameJob = [&](const ShownError &other) {
        return (other.isAuthError && isAuthError) ||
               (other.jobProject == jobProject && (jobProject || other.message == text));
    };
    if (sameJob({m_uses.transcription.transcriptionErrorMessage(),
                 m_uses.transcription.transcriptionErrorIsAuthError(),
                 m_uses.transcription.transcriptionErrorProjectId()})) {
        showError(error);
        return;
    }
    for (ShownError &waiting : m_waitingErrors) {
        if (sameJob(waiting)) {
            waiting = error;
            return;
        }
    }
    m_waitingErrors.append(error);
}

void TranscriptionService::showError(const ShownError &error)
{
    Announcements::Batch batch(m_uses.announcements);
    setTranscriptionErrorMessage(error.message);
    setTranscriptionErrorIsAuthError(error.isAuthError);
    store(m_uses.transcription.m_transcriptionErrorProjectId, error.jobProject);
    setShowTranscriptionErrorModal(true);
}

} // namespace vellora
