#pragma once

// Transcription of the project's media, on this machine or through the maker's service: joining
// the audio, handing the recognised words to the media files, the on-device run, and the server
// road with its upload, polling and kept results. The only writer of the transcription part.
// A service of the state object, owned by VelloraViewModel. Main thread.
//
// Each project whose audio went up to the server has a job of its own, kept by ServerJobs, which
// reports its result and failure here; the result lands only in its own project (kept until that
// project is open). The join and the upload belong to the open project and end when it is left.

#include "model/edit_document.h"
#include "model/records.h"
#include "platform/task_scope.h"
#include "transcription/transcription_records.h"

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QUuid>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

class QNetworkAccessManager;

namespace vellora {

class AccountKeyStore;
class Announcements;
class CloudClient;
class CutState;
class DesktopServices;
class MediaState;
class NotificationBus;
class OnDeviceTranscriber;
class ProjectSession;
class ServerJobs;
class Settings;
class TemporaryAudioFile;
class TranscriptionState;
struct CheckedAudioJoin;
struct ServerJobResult;
struct TakenServerResult;

class TranscriptionService : public QObject
{
    Q_OBJECT

public:
    // What transcription works with, handed in by the façade that owns the service; all of it
    // outlives the service.
    struct Dependencies
    {
        // The part this service writes.
        TranscriptionState &transcription;
        const MediaState &media;
        const CutState &cuts;
        const ProjectSession &project;
        // The edit the words land in.
        EditDocument &document;
        Announcements &announcements;
        Settings &settings;
        NotificationBus &notificationBus;
        DesktopServices &desktopServices;
        // The uploaded jobs: polled, stored and their results kept there.
        ServerJobs &serverJobs;
        // The network access, the account's key store and the client of the maker's service,
        // looked up on each use: the application may hand in shared ones after the service was
        // made.
        std::function<QNetworkAccessManager &()> network;
        std::function<AccountKeyStore &()> accountKeyStore;
        std::function<CloudClient &()> cloudClient;
        // The wait from an accepted upload to the first poll, between polls, and how long a
        // request may go without data moving.
        std::chrono::milliseconds firstPollDelay{15000};
        std::chrono::milliseconds pollInterval{8000};
        std::chrono::milliseconds serverRequestTimeout{60000};
    };

    explicit TranscriptionService(Dependencies uses, QObject *parent = nullptr);
    ~TranscriptionService() override;

    // ---- Assignable properties of the transcription part ----
    // Each stores the value and announces the part when it changed; none starts or stops work.
    void setIsTranscribing(bool value);
    void setShowTranscriptionModal(bool value);
    void setTranscriptionConfirmed(bool value);
    void setTranscriptionProjectId(std::optional<QUuid> value);
    void setShowTranscriptionErrorModal(bool value);
    void setTranscriptionErrorMessage(QString value);
    void setCurrentTranscriptionId(std::optional<QString> value);
    void setLowBandwidthMode(bool value);
    void setLastUploadSizeBytes(std::optional<qint64> value);

    // ---- What the user does ----

    // "Cancel" of a running transcription, on either road: stops the on-device run and drops
    // its result, or aborts the server road's join, upload or fetch (polling for an uploaded
    // job goes on); the words and cuts stay as they were. Returns at once: the work stops on
    // its threads.
    void cancelTranscription();
    // The upload was confirmed: the card turns to its progress, from the first stage when none
    // was reached yet.
    void confirmTranscription();
    // "Cancel" in the confirmation card: nothing was sent; the card closes and forgets its
    // project.
    void closeTranscriptionModal();
    // Closes the transcription-error card and forgets its message; the next failure waiting for
    // an answer takes its place.
    void dismissTranscriptionError();
    // "Try Again" of the transcription-error card: closes it, and polls again for the job whose
    // failure it showed, or asks once for the open project's result when it showed none.
    void retryAfterTranscriptionError();
    // The account's key or e-mail changed: a sign-out stops polling (the jobs stay stored), and
    // a sign-in polls every stored job of that account again.
    void onAccountChanged();

    // ---- The project's life ----

    // The project is being left: its on-device run stops and the server road's join, upload
    // or fetch is aborted, none of their results landing anywhere. Polling for an uploaded job
    // goes on: its result is kept for its project.
    void onProjectClosing();
    // A project was opened: a server result kept for it goes in, its stored job is polled again
    // when it was not, and the card shows that job's progress.
    void onProjectOpened();
    // A write of the project file at `url` ended: once the open project's file holds the words
    // of a kept result, the result's file and its job go.
    void onProjectSaved(const QUrl &url, bool written);
    // The program has started and the server jobs with it: the card shows the open project's
    // job, and temporary audio files left behind by an earlier run that ended abruptly are
    // removed.
    void startUp();

    // ---- Joining and distribution ----

    // Receives, on the main thread, the audio file to transcribe (absent on failure), where each
    // media file's audio lies in it (empty on failure) and the failure's message (absent on
    // success). The receiver owns the file and deletes it when done.
    using CombinedAudioCompletion = std::function<void(std::optional<QUrl> fileUrl,
                                                       QList<FileMappingEntry> fileMapping,
                                                       std::optional<QString> errorMessage)>;
    // Joins the audio of all media files end to end into one temporary M4A file off the main
    // thread, each file's audio exactly as long as the file; re-encoded to 16 kHz mono when
    // lowBandwidthMode is on once the join is done. A file that could not be read, or whose
    // length or sound track changed since it was added (probed again first, and checked again
    // once read), is left out of the file and the mapping, and the window names it and says
    // why; no entry of the mapping is longer than its file's recorded length. Calls `completion`
    // exactly once, unless `stop` was requested first: the join then stops and its result is
    // dropped.
    void createSingleCompressedAudioFile(CombinedAudioCompletion completion,
                                         std::stop_token stop = {});
    // Appends one dated line to the join's error log; never reports a failure. Any thread.
    static void recordPreciseTranscriptionError(const QString &message);
    // The join's error log, in the per-user application data folder.
    static QString preciseTranscriptionErrorLogPath();

    // Hands the words recognised on the combined audio to the media files of `fileMapping`,
    // file-relative, replacing their lists, and posts VelloraTranscriptionsUpdated.
    void distributeSingleFileTranscription(const QList<WhisperXWord> &words,
                                           const QList<WhisperXSegment> &segments,
                                           const QList<FileMappingEntry> &fileMapping);
    // A mapping from the media durations, for results whose own mapping is unknown.
    QList<FileMappingEntry> createFileMappingFromCurrentFiles() const;

    // ---- On-device road ----

    // Recognises all media audio on this machine and, once the run succeeds, replaces the words
    // (and the cuts made on them) of the files it could read; a file it could not read keeps
    // its words, and the window names it. cancelTranscription() or starting another run stops
    // this one and drops its result.
    void transcribeOnDevice();
    // Whether an on-device run is under way.
    bool isTranscribingOnDevice() const { return m_onDeviceRunning; }

    // ---- Server road ----

    // "Precise Transcribe": opens the confirmation when there are media files.
    void transcribeAllWithWhisperX();
    // "Start": joins the audio, uploads it and polls for the result. The words and cuts stay as
    // they are until a result is applied.
    void startTranscriptionWithConfirmation();
    // Polls for the job of `projectId` on its schedule (stored if it was not): the first poll
    // after the first delay, then one every interval.
    void startPollingForTranscription(const QUuid &projectId);
    // One poll for the job of `projectId`, unless one is under way.
    void pollForTranscription(const QUuid &projectId);
    // "Fetch Results" and "Try Again": asks once for the open project's result.
    void checkServerForTranscriptions();
    // Stops the server road of the open project: aborts the upload or fetch under way, ends the
    // job of that project (and of the card's) and closes the progress. Other jobs go on.
    void cancelServerTranscription();
    // Whether any job, or the job of `projectId`, is polled.
    bool isPollingForTranscription() const;
    bool isPollingForTranscription(const QUuid &projectId) const;
    // The one way a failure of the server road's join, upload or fetch reaches the user: that
    // run ends and the error card shows (after the failures shown before it are answered).
    // Polling, which belongs to an uploaded job (maybe of another project), goes on.
    void showTranscriptionError(const QString &message);
    // Size of the upload in MiB, from the media durations.
    double estimatedUploadSizeMB() const;

signals:
    // An on-device run put its words in the edit; the transcript is published for the account.
    void localTranscriptLanded();
    // A join read whole, unchanged while it read them, files the project recorded no bytes of
    // and found them measuring as the project saved them: what it read of each, to be recorded.
    void fileContentsRead(const QHash<QUuid, RecordedMediaContent> &contents);

private:
    void setTranscriptionStage(TranscriptionStage value);
    void setTranscriptionErrorIsAuthError(bool value);
    template <typename T> void store(T &field, T value);

    // Both roads show their run through the one isTranscribing flag. When a road ends its run
    // (the flag goes down) while the other road's run is under way, that run stops too, so that
    // nothing goes on that the window no longer shows.
    enum class Road { OnDevice, Server };
    void endTranscribing(Road ending);
    // Whether the server road is joining, uploading or fetching (polling is not counted).
    bool serverRoadBusy() const;
    // Aborts the server road's join, upload or fetch, and retires the job; polling goes on.
    // Returns whether a join or upload was under way.
    bool abortServerRequests();
    // Aborts them as the user's Cancel does: the run ends, and the progress closes when a join
    // or upload was under way. Returns whether one was.
    bool cancelServerRequests();
    // Tells the user, on the next turn, that leaving the project stopped its upload.
    void tellUploadStopped();

    Dependencies m_uses;

    // ---- On-device road ----

    void finishCombinedAudio(std::chrono::steady_clock::time_point started,
                             std::shared_ptr<TemporaryAudioFile> combined,
                             const CheckedAudioJoin &join,
                             const CombinedAudioCompletion &completion);
    // Stops the on-device run under way and drops its result.
    void stopOnDeviceRun();
    void failOnDeviceRun(const QString &message);
    void finishOnDeviceRun();
    // distributeSingleFileTranscription() landing the words as `landing` says.
    void landWords(const QList<WhisperXWord> &words,
                   const QList<WhisperXSegment> &segments,
                   const QList<FileMappingEntry> &fileMapping,
                   EditDocument::WordLanding landing);

    // Id of the newest on-device run; a result carrying another id is dropped.
    quint64 m_onDeviceRunId = 0;
    // Whether the run of m_onDeviceRunId is under way.
    bool m_onDeviceRunning = false;
    // The engine of the running on-device run; releasing it stops the recognition.
    std::shared_ptr<OnDeviceTranscriber> m_onDeviceTranscriber;
    // Stops the audio join of the running on-device run.
    std::stop_source m_onDeviceStop;

    // ---- Server road ----

    struct ServerTranscription;
    // Timers and the job under way; made on first use. Its end aborts what is still running
    // before anything else of this object goes.
    std::shared_ptr<ServerTranscription> m_serverTranscription;
    ServerTranscription &serverTranscription();
    void processAllFilesAsSingleCompressedFile(quint64 jobId);
    // Uploads the joined audio of job `jobId` with the key read for it.
    void uploadJoinedAudio(quint64 jobId,
                           const QString &audioPath,
                           const std::optional<QUuid> &projectId,
                           const std::optional<QString> &key);
    void sendFetchRequest(const QUuid &projectId, const QString &key);
    // A job's result: applied when its project is open, else kept for it.
    void applyPolledResult(const ServerJobResult &polled);
    // The progress card shows the job of the open project, if it has one.
    void showCardForOpenProject();
    void applyFetchedResult(const QUuid &projectId, const WhisperXResult &result);
    // The mapping saved with the upload of `projectId`: its job's, or the last upload's when
    // that was this project's.
    std::optional<QList<FileMappingEntry>> savedFileMappingFor(const QUuid &projectId) const;
    // The entries of `saved` that name media files of the open project, else the mapping from
    // the media durations.
    QList<FileMappingEntry>
    fileMappingForOpenProject(const std::optional<QList<FileMappingEntry>> &saved) const;
    // Replaces the words (and the cuts made on them) of the files of `mapping` by a server
    // result; the other files keep theirs.
    void replaceTranscriptWithServerResult(const WhisperXResult &result,
                                           const QList<FileMappingEntry> &mapping);
    // A result kept for the open project `projectId` goes in, once: after asking when the project
    // was saved after the result came.
    void applyKeptServerResult(const QUuid &projectId);
    void landKeptResult(const QUuid &projectId, const TakenServerResult &kept);
    // The project whose server result (kept, or polled while it was open) is in the edit but not
    // yet in its project file: its job stays stored until a save of the project holds it.
    std::optional<QUuid> m_keptAwaitingSave;
    // Ends the job of `projectId` that the user retired (a new Start, a Cancel).
    void retireJob(const QUuid &projectId);

    // ---- Errors ----

    // The job whose poll failed, and its project's name.
    struct JobFailure
    {
        QUuid projectId;
        QString projectName;
    };
    struct ShownError
    {
        QString message;
        bool isAuthError = false;
        std::optional<QUuid> jobProject;
    };
    void showTranscriptionErrorLater(const QString &message);
    // Shows the error card with `message`, or queues it behind the failure shown; `job` is the
    // job that failed.
    void presentTranscriptionError(const QString &message,
                                   const std::optional<JobFailure> &job = std::nullopt);
    void showError(const ShownError &error);
    // A new run closes the failure of an earlier run; a job's failure stays.
    void closeRunError();
    // Takes back the failures, shown or waiting, that `answered` says are over.
    void withdrawErrors(const std::function<bool(const ShownError &)> &answered);
    // Failures waiting for the one shown to be answered, oldest first, one per job.
    QList<ShownError> m_waitingErrors;
    // Whether the account was signed in when it last changed; none before it was known.
    std::optional<bool> m_signedIn;

    // The owner of this service's pool work (the audio join and its re-encode, and the
    // on-device recognition). Declared last so that it goes first: its end waits a bounded time
    // for the jobs, which the destructor has told to stop, before anything they report to is
    // gone.
    TaskScope m_tasks;
};

} // namespace vellora
