#pragma once

// The one state object of the editor: the media list, the words and gaps of each file, the cut
// regions and silences, the effective-cut cache, playhead, durations, transcription and project
// state, and the cut undo history. Lives on the main thread, as does every call into it.
//
// The state lives in parts, one per group of properties that views show together (media,
// transcripts, cuts, playback, transcription, project, cloud). Each part announces its group
// with its changed() signal after the values are stored, once per operation; a view connects to
// the parts it shows. Setters of state that operations derive are private. Operations of each
// subsystem are defined in that subsystem's folder (view_model_<subsystem>.cpp).

#include "cloud/cloud_state.h"
#include "model/announcements.h"
#include "model/cut_state.h"
#include "model/effective_cuts.h"
#include "model/media_state.h"
#include "model/playback_state.h"
#include "model/records.h"
#include "model/silence_detector.h"
#include "model/transcript_state.h"
#include "platform/task_scope.h"
#include "project/project_session.h"
#include "transcription/transcription_records.h"
#include "transcription/transcription_state.h"

#include <QHash>
#include <QList>
#include <QMimeData>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>
#include <QUndoStack>
#include <QUrl>
#include <QUuid>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

class QNetworkAccessManager;

namespace vellora {

class AccountKeyStore;
class BrowserSignIn;
class CloudClient;
class CloudService;
class DesktopServices;
class EditSession;
class ExportService;
class MediaLibrary;
class NotificationBus;
class OnDeviceTranscriber;
class ProjectStore;
class Settings;
class StartTimecodeRead;
class TemporaryAudioFile;
class TranscriptionService;
class WordTimeIndex;
struct AudioJoinOutcome;

namespace settings_key {
inline constexpr char kHighlightLead[] = "vellora_highlight_lead";
inline constexpr char kSnapCuts[] = "vellora_snap_cuts";
} // namespace settings_key

// The delays of the state object's debounced work. Tests shorten them.
struct ViewModelTimings
{
    std::chrono::milliseconds editedDurationDebounce{200};
    // What an assignment of hasUnsavedChanges = true passes to scheduleAutosave().
    double autosaveDelaySeconds = 0.8;
    // How long word-cut requests are collected after the latest one before they are applied.
    std::chrono::milliseconds wordCutCommitDelay{1500};
    // Server transcription: the wait from an accepted upload to the first poll, and between polls.
    std::chrono::milliseconds firstPollDelay{15000};
    std::chrono::milliseconds pollInterval{8000};
    // Server transcription: how long a request to the API server may go without data moving.
    std::chrono::milliseconds serverRequestTimeout{60000};
    // Cloud: the edit-version sync, and the time-outs of the service's requests.
    std::chrono::milliseconds versionSyncInterval{45000};
    std::chrono::milliseconds cloudRequestTimeout{60000};
    std::chrono::milliseconds publishTimeout{30000};
    // FCPXML export: how long it waits, over all files, for start-timecode reads still running
    // (right after an import or a load) before it writes those files as starting at 0. Longer
    // than a read may take, so by default the export is written when the reads are over. The
    // window stays responsive meanwhile.
    std::chrono::milliseconds startTimecodeWait{25000};
};

class VelloraViewModel : public QObject
{
    Q_OBJECT

public:
    using Timings = ViewModelTimings;

    VelloraViewModel(Settings &settings,
                     NotificationBus &bus,
                     DesktopServices &desktop,
                     Timings timings = {},
                     QObject *parent = nullptr);
    ~VelloraViewModel() override;

    Settings &settings() const { return m_settings; }
    NotificationBus &notificationBus() const { return m_bus; }
    DesktopServices &desktopServices() const { return m_desktop; }
    const Timings &timings() const { return m_timings; }
    // The announcements every service stores its part through.
    Announcements &announcements() { return m_announcements; }

    // ---- Services ----
    // Each subsystem's operations, background work and the part it writes. Views include the
    // header of the service they use.
    MediaLibrary &mediaLibrary() const { return *m_mediaLibrary; }
    EditSession &editSession() const { return *m_editSession; }
    TranscriptionService &transcriptionService() const { return *m_transcriptionService; }
    CloudService &cloudService() const { return *m_cloudService; }
    ExportService &exportService() const { return *m_exportService; }
    ProjectStore &projectStore() const { return *m_projectStore; }

    // ---- State, by part ----
    // Each part holds one group of properties that views show together and announces them with
    // its changed() signal, once per operation. Views connect to the parts they show.
    const MediaState &media() const { return m_media; }
    MediaState &media() { return m_media; }
    const TranscriptState &transcripts() const { return m_transcripts; }
    TranscriptState &transcripts() { return m_transcripts; }
    const CutState &cuts() const { return m_cuts; }
    CutState &cuts() { return m_cuts; }
    const PlaybackState &playback() const { return m_playback; }
    PlaybackState &playback() { return m_playback; }
    const TranscriptionState &transcription() const { return m_transcription; }
    TranscriptionState &transcription() { return m_transcription; }
    const ProjectSession &project() const { return m_project; }
    ProjectSession &project() { return m_project; }
    const CloudState &cloud() const { return m_cloud; }
    CloudState &cloud() { return m_cloud; }

    // ---- Assignable properties ----
    // A setter stores the value and announces its part when the value changed; some run an
    // observer afterwards, also for an equal value (persisted settings, autosave, cache
    // invalidation, silence recomputation).

    // Media: replacing the list also sets the total duration to the sum of the files'. A file
    // enters the project when its id joins the list: its start timecode is then read in the
    // background (files with facts only); a file that leaves stops its read.
    void setMediaFiles(QList<MediaFile> value);

    // Transcription
    void setIsTranscribing(bool value);
    void setShowTranscriptionModal(bool value);
    void setTranscriptionConfirmed(bool value);
    void setTranscriptionProjectId(std::optional<QUuid> value);
    void setShowTranscriptionErrorModal(bool value);
    void setTranscriptionErrorMessage(QString value);
    void setCurrentTranscriptionId(std::optional<QString> value);
    void setLowBandwidthMode(bool value);
    void setLastUploadSizeBytes(std::optional<qint64> value);

    // Cloud
    void setAiEditProcessingId(std::optional<QString> value);
    void setEditVersions(QList<AIEditVersion> value);
    void setActiveVersionProcessingId(std::optional<QString> value);
    void setNewVersionAvailable(bool value);
    void setPublishedTranscriptionId(std::optional<QString> value);

    // ---- Media import (view_model_media.cpp) ----

    // Asks for media files with the open panel and imports them, then starts the loudness
    // analysis of the new media set.
    void addFiles();
    // Imports the dropped local files that are video or audio; other items are skipped.
    void handleDrop(const QMimeData &data);
    // Imports one file into its place by creation date. A file that cannot be read as video or
    // audio is not added; an alert names it. Returns whether the file was added.
    bool addMediaFile(const QUrl &url);
    void clearAllFiles();

    // ---- Transcription (src/transcription/view_model_transcription.cpp) ----

    // Receives, on the main thread, the audio file to transcribe (absent on failure), where each
    // media file's audio lies in it (empty on failure) and the failure's message (absent on
    // success). The receiver owns the file and deletes it when done.
    using CombinedAudioCompletion = std::function<void(std::optional<QUrl> fileUrl,
                                                       QList<FileMappingEntry> fileMapping,
                                                       std::optional<QString> errorMessage)>;
    // Joins the audio of all media files end to end into one temporary M4A file off the main
    // thread, each file's audio exactly as long as the file; re-encoded to 16 kHz mono when
    // lowBandwidthMode is on once the join is done. Calls `completion` exactly once.
    void createSingleCompressedAudioFile(CombinedAudioCompletion completion);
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

    // Recognises all media audio on this machine and replaces the words (and the cuts) once the
    // run succeeds. Resetting isTranscribing or starting another run stops this one and drops
    // its result.
    void transcribeOnDevice();

    // -- Server transcription (src/transcription/view_model_server_transcription.cpp) --

    // Hands in the application's one network access manager and account key store, which
    // outlive this object; call before any request. Without them (tests) this object makes its
    // own on first use.
    void useSharedServices(QNetworkAccessManager &network, AccountKeyStore &keys);
    // The network access of the server road and the cloud operations.
    QNetworkAccessManager &network();
    // The signed-in account's key store, read by every request to the maker's service: the one
    // set here last, else the shared one, else one made over this object's settings.
    AccountKeyStore &accountKeyStore();
    void setAccountKeyStore(std::unique_ptr<AccountKeyStore> store);
    // "Precise Transcribe": opens the confirmation when there are media files.
    void transcribeAllWithWhisperX();
    // "Start": joins the audio, uploads it and polls for the result. The words and cuts stay as
    // they are until a result is applied.
    void startTranscriptionWithConfirmation();
    void startPollingForTranscription();
    void pollForTranscription();
    // "Fetch Results" and "Try Again": asks once for the open project's result.
    void checkServerForTranscriptions();
    // Stops the server road: aborts the upload or fetch under way, ends polling and closes the
    // progress. Also runs when isTranscribing is reset while the road is extracting, uploading
    // or fetching.
    void cancelServerTranscription();
    bool isPollingForTranscription() const;
    // The one way a failure of the server road reaches the user.
    void showTranscriptionError(const QString &message);
    // Size of the upload in MiB, from the media durations.
    double estimatedUploadSizeMB() const;

    // ---- Projects (ProjectStore) ----

    // Everything a project holds back to a fresh project's defaults, the undo history emptied.
    // Spans every part; the project store calls it when another project replaces the open one.
    void resetEditStateForProject();

    // ---- Exports (src/project/view_model_exports.cpp) ----

    void exportVideo();
    void exportAudio();
    void exportToFCP();
    void exportToPremiere();
    void exportToDaVinciResolve();
    void exportTranscript();
    // The edit as an FCPXML 1.8 document (Final Cut Pro, DaVinci Resolve); empty without media.
    // Start timecodes come from the reads made as the files entered the project; a file whose
    // read is still running is written as starting at 0 (the export commands wait for them).
    QString generateFCPXML();
    // The edit as an xmeml version 5 document (Premiere).
    QString generatePremiereXML();
    // Writes the edited-transcript report to `url` and reveals it; alerts on failure.
    void generateAndSaveTranscript(const QUrl &url);
    // The clock that dates the transcript report; the system clock (UTC) by default.
    void setReportClock(std::function<QDateTime()> clock);

    // ---- Cloud (src/cloud/view_model_cloud.cpp) ----

    // Answers of the service that arrive after another project was opened are dropped.
    void publishLocalTranscriptIfNeeded(bool force);
    void startVersionSync();
    bool isVersionSyncRunning() const;
    void refreshEditVersions();
    // Fetches the version's cuts and applies them; alerts "Couldn't Load Version" on failure.
    void applyEditVersion(const AIEditVersion &version);
    // "Fetch Results": polls the remembered run, else looks up the latest completed one. A run
    // the server reports failed falls back to the history at most once per call.
    void fetchAIEditResultsNow();
    void pollForAIEditResults();
    // Replaces every cut region with `regions` plus the silences between words; one undo step.
    void processAIEditResults(const QList<RepetitionRegion> &regions);
    // The network access of the cloud operations; made on first use.
    CloudClient &cloudClient();
    // The account's browser sign-in; made on first use. It lives as long as this object, so a
    // sign-in waiting for the browser outlives the panel that started it.
    BrowserSignIn &browserSignIn();

private:
    // Setters of state that operations derive.
    void setTotalDuration(double value);
    void setWaveform(std::optional<QList<float>> value);
    void setTranscriptionStage(TranscriptionStage value);
    void setTranscriptionErrorIsAuthError(bool value);

    // Announcements of one operation are held and sent once per part when the outermost batch
    // ends, so a loop over many items wakes each view once.
    class AnnouncementBatch : public Announcements::Batch
    {
    public:
        explicit AnnouncementBatch(VelloraViewModel &model) : Batch(model.m_announcements) {}
    };
    void announce(StatePart &part) { m_announcements.announce(part); }
    // Stores `value` and announces `part` when it differs from what was there (see Announcements).
    template <typename T>
    bool store(StatePart &part, T &field, T value, quint64 *revision = nullptr)
    {
        return m_announcements.store(part, field, std::move(value), revision);
    }

    void onTranscriptionConfirmedAssigned();

    Settings &m_settings;
    NotificationBus &m_bus;
    DesktopServices &m_desktop;
    Timings m_timings;

    // Shared with the services; declared before the parts it may hold announcements of.
    Announcements m_announcements;
    // The parts, declared before everything that may announce into them on destruction.
    MediaState m_media;
    TranscriptState m_transcripts;
    CutState m_cuts;
    PlaybackState m_playback;
    TranscriptionState m_transcription;
    ProjectSession m_project;
    CloudState m_cloud;

    // ---- State of media import ----

    // Moves the cut regions at or after `timelineSeconds` later by `length`, splitting one that
    // spans it, so every cut keeps removing the audio it removed before a file was inserted.
    void shiftCutsForInsertion(double timelineSeconds, double length);

    // Starts the start-timecode read of each file that joined the list (its id not in
    // `previousIds`) and stops those of files that left it.
    void followStartTimecodeReads(const QSet<QUuid> &previousIds);
    void finishStartTimecodeRead(const QUuid &fileId,
                                 const std::shared_ptr<StartTimecodeRead> &read,
                                 std::optional<QString> timecode);
    // The start-timecode reads not yet handed to their file's facts, by file id; a result whose
    // read is no longer here (its file left, or the project changed) is dropped.
    QHash<QUuid, std::shared_ptr<StartTimecodeRead>> m_timecodeReads;

    // ---- Shared services ----

    QNetworkAccessManager *m_sharedNetwork = nullptr;
    AccountKeyStore *m_sharedKeys = nullptr;
    // Made on first use when none was handed in; declared before the users of the network so
    // that their replies are aborted before it goes.
    std::unique_ptr<QNetworkAccessManager> m_ownNetwork;

    // ---- State of transcription ----

    // Id of the newest on-device run; a result carrying another id is dropped.
    quint64 m_onDeviceRunId = 0;
    // The engine of the running on-device run; releasing it stops the recognition.
    std::shared_ptr<OnDeviceTranscriber> m_onDeviceTranscriber;
    // Watches isTranscribing while an on-device run is under way.
    QMetaObject::Connection m_onDeviceCancelWatch;
    void finishCombinedAudio(std::chrono::steady_clock::time_point started,
                             std::shared_ptr<TemporaryAudioFile> combined,
                             const AudioJoinOutcome &outcome,
                             const CombinedAudioCompletion &completion);
    void failOnDeviceRun(const QString &message);
    void finishOnDeviceRun();
    // Empties the cut regions for a new transcript as one "Transcribe" undo step.
    void clearCutsForNewTranscript();

    // -- Server transcription --
    struct ServerTranscription;
    // Network access, timers and the job under way; made on first use. Its end aborts what is
    // still running before anything else of this object goes.
    std::shared_ptr<ServerTranscription> m_serverTranscription;
    ServerTranscription &serverTranscription();
    void processAllFilesAsSingleCompressedFile(quint64 jobId);
    void sendResultRequest(const QUuid &projectId, bool isPoll);
    void applyPolledResult(const QUuid &projectId,
                           const std::optional<QString> &transcriptionId,
                           const QJsonObject &transcription);
    void applyFetchedResult(const QUuid &projectId, const WhisperXResult &result);
    // The mapping saved with the upload of `projectId`, if the last upload was that project's.
    std::optional<QList<FileMappingEntry>> savedFileMappingFor(const QUuid &projectId) const;
    // The entries of `saved` that name media files of the open project, else the mapping from
    // the media durations.
    QList<FileMappingEntry>
    fileMappingForOpenProject(const std::optional<QList<FileMappingEntry>> &saved) const;
    // Replaces the open project's words (and the cuts made on them) by a server result.
    void replaceTranscriptWithServerResult(const WhisperXResult &result,
                                           const QList<FileMappingEntry> &mapping);
    void stopPolling();
    void showTranscriptionErrorLater(const QString &message);
    // A ready result of a project that was not open is kept (Settings) and applied once that
    // project is open again. The watch is made while this object is built and disconnected
    // before the rest of the object goes.
    struct KeptServerResultWatch;
    std::shared_ptr<KeptServerResultWatch> watchForKeptServerResults();
    std::shared_ptr<KeptServerResultWatch> m_keptServerResultWatch = watchForKeptServerResults();
    void applyKeptServerResult(const QUuid &projectId);

    // ---- State of the cloud operations ----
    struct CloudOperations;
    // The network access, the sync timer and the fall-back budget of "Fetch Results".
    std::shared_ptr<CloudOperations> m_cloudOps;
    // Goes before the key store it uses.
    std::shared_ptr<BrowserSignIn> m_browserSignIn;
    CloudOperations &cloudOperations();
    void lookupLatestCompletedAIEdit();

    // ---- State of projects and exports ----

    enum class ExportType { Video, Audio };
    // False, and logged, when there is nothing to export.
    bool hasMediaToExport() const;
    void performExport(const QUrl &url, ExportType type);
    // Writes a timeline document atomically; alerts "Export Failed" when that fails.
    void writeTimelineDocument(const QUrl &url, const QString &text);
    // Writes the FCPXML document to `url` once no start-timecode read runs any more, or the
    // timings' wait is over.
    void writeFcpxmlWhenTimecodesAreRead(const QUrl &url);
    // Writes the waiting FCPXML exports if nothing holds them any longer.
    void writeWaitingFcpxml(bool waitOver);
    QList<QUrl> m_fcpxmlWaiting;
    QTimer m_fcpxmlWaitTimer;

    std::function<QDateTime()> m_reportClock;

    // ---- Services ----
    // Made in this order in the constructor and gone in the reverse order, before the parts and
    // the shared network they use.
    std::unique_ptr<MediaLibrary> m_mediaLibrary;
    std::unique_ptr<EditSession> m_editSession;
    std::unique_ptr<TranscriptionService> m_transcriptionService;
    std::unique_ptr<CloudService> m_cloudService;
    std::unique_ptr<ExportService> m_exportService;
    std::unique_ptr<ProjectStore> m_projectStore;

    // ---- Background work ----

    // The owner of the pool work of this object (the audio join and its
    // re-encode, media exports, start-timecode reads). Declared last so that it goes first: its end
    // stops the jobs and waits a bounded time for them before anything they report to is gone.
    TaskScope m_tasks;
};

} // namespace vellora
