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
class TemporaryAudioFile;
class TimelineWords;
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

    // Playback
    void setPlayheadPosition(double value);
    void setIsScrubbing(bool value);
    void setIsAutoSkipEnabled(bool value);
    void setAutoScrollEnabled(bool value);
    void setCurrentWordId(std::optional<QUuid> value);
    void setPreviewLatencyCompensation(double value);
    void setHighlightLeadSeconds(double value);

    // Transcripts
    void setTranscriptions(QHash<QUuid, QList<WordTimestamp>> value);
    void setGapRegions(QHash<QUuid, QList<GapRegion>> value);
    void setSelectedWords(QSet<QUuid> value);
    void setSelectedGaps(QSet<QUuid> value);

    // Cuts and the settings that shape them
    void setAiEditRegions(QList<RepetitionRegion> value);
    void setSilenceRegions(QList<SilenceRegion> value);
    void setSilenceThreshold(float value);
    void setMinimumSilenceDuration(double value);
    void setRemoveBlipsDuration(double value);
    void setMinKeepDuration(double value);
    void setCutBufferFramesBefore(qint64 value);
    void setCutBufferFramesAfter(qint64 value);
    void setSnapCutsToAudioDips(bool value);
    // Loudness envelopes of the media (normally from the analysis); invalidates the effective
    // cuts, which snap to them.
    void setAudioAmplitudeData(QList<AmplitudeEnvelope> value);

    // ---- Effective cuts ----

    // The removed ranges everything downstream reads, cached per flag until an input changes.
    QList<RepetitionRegion> getEffectiveCutRegions(bool applyBuffer);
    // Moves the cache version; the next read recomputes. Announces nothing by itself.
    void invalidateCutRegionCache();
    // The inputs of the effective cuts as they are now; a computation elsewhere runs on this.
    EffectiveCutInputs effectiveCutInputs(bool applyBuffer) const;
    // The nominal frame rate of the first video file (from its facts), or 30.
    double projectFrameRate() const;
    double snapToEnergyDip(double timelineSeconds) const;

    // ---- Edited duration ----

    void calculateEditedDuration();
    void recalcEditedDurationSoon();

    // ---- Cut undo and clearing ----

    QUndoStack &cutsUndoManager() { return m_cutsUndoManager; }
    // Records one undo step holding the current cut lists; call before changing them.
    void snapshotCutsForUndo(const QString &actionName);
    // Undoes or redoes one cut step; one announcement of the cuts.
    void undoCuts();
    void redoCuts();
    void clearAIEdits();

    // ---- Playhead and word lookup ----

    void seekToTime(double time);
    void scrubToTime(double time);
    std::optional<QUuid> wordId(double timelineSeconds) const;
    std::optional<double> absoluteTime(const QUuid &wordId) const;

    // ---- Word cuts, selection, gaps and cut-edge drags (view_model_editing.cpp) ----

    // Where a word lives: its file, the file's position in the media list and its timeline
    // offset.
    struct WordContext
    {
        QUuid fileId;
        qsizetype fileIndex = 0;
        double fileOffset = 0;
        WordTimestamp word;
    };
    // Where a gap lives, as for a word.
    struct GapContext
    {
        QUuid fileId;
        qsizetype fileIndex = 0;
        double fileOffset = 0;
        GapRegion gap;
    };
    struct TimelineRange
    {
        double start = 0;
        double end = 0;
    };

    // Collects the target state of each word (true = cut, false = keep; the latest target of a
    // word wins) and applies them together once no request has arrived for the commit delay.
    // An empty map only postpones the pending batch. Main thread.
    void enqueueWordCutCommits(const QHash<QUuid, bool> &changes);
    // Applies the word-cut requests still waiting for the debounce, at once, against the words
    // loaded now. Saving, switching or closing the project and quitting call it first, so that
    // no request is lost or applied to another project's words.
    void applyPendingWordCutsNow();
    // A word is cut when a cut region covers it by more than 5 ms at one end.
    bool isWordCurrentlyCut(const QUuid &wordId, const QUuid &fileId, double fileOffset) const;
    // Whether the edited media lose the word (or the span of timeline seconds): the buffered
    // effective cuts take more than half of it (isSpanRemoved()). What the transcript pane
    // strikes, the report leaves out and a word edit changes.
    bool isWordRemoved(const QUuid &wordId, const QUuid &fileId, double fileOffset);
    bool isTimelineSpanRemoved(double timelineStart, double timelineEnd);
    std::optional<WordContext> wordContext(const QUuid &wordId) const;
    // Adds the words of one file from `from` to `to` (either order) and the gaps between them to
    // the selection.
    void selectWordsInRange(const QUuid &from, const QUuid &to, const QUuid &fileId);
    // Cuts everything selected when anything selected is kept, else restores everything; one
    // undo step. Empties both selections.
    void toggleSelectedWords();

    // Rebuilds the gaps of one file from its words.
    void detectGaps(const QUuid &fileId, const QList<WordTimestamp> &words);
    // Cuts a whole gap, or removes the region that stands for it; undo step "Gap Cut".
    void toggleGapCut(const QUuid &gapId);
    std::optional<GapContext> gapContext(const QUuid &gapId) const;
    std::optional<TimelineRange> gapAbsoluteRange(const QUuid &gapId) const;
    // The gap's cut or trim region, if it has one.
    std::optional<RepetitionRegion> gapTrimRegion(const QUuid &gapId) const;
    // Moves one edge of the gap's trim region to `timelineSeconds`, creating the region first.
    // Live steps (`commit` false) only redraw; the committing step marks the project unsaved.
    // The whole drag, from its first step to the committing one, is one undo step.
    void adjustGapTrimEdge(const QUuid &gapId,
                           CutEdgePosition edge,
                           double timelineSeconds,
                           bool commit);

    // Moves one edge of the effective cut `regionID` (as last computed, buffered position in
    // timeline seconds) by editing the cut region it came from. Live steps (`commit` false)
    // only change the regions; the committing step marks the project unsaved and updates the
    // edited duration. The whole drag, from its first step to the committing one, is one undo
    // step.
    void adjustCutEdge(const QUuid &regionID, CutEdgePosition edge, double to, bool commit);

    // ---- Loudness and silences (view_model_silence.cpp) ----

    void invalidateSilenceAnalysis();
    void analyzeAudioAmplitude();
    void ensureAmplitudeData(std::function<void()> completion = {});
    void computeSilenceRegionsFromStoredData();
    // `silences` with the spans of all recognised words taken out.
    QList<SilenceRegion> protectWords(const QList<SilenceRegion> &silences) const;
    void detectSilence();

    // ---- Shared services of the server road and the cloud operations ----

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

    // ---- Projects (ProjectStore) ----

    // Everything a project holds back to a fresh project's defaults, the undo history emptied.
    // Spans every part; the project store calls it when another project replaces the open one.
    void resetEditStateForProject();

private:
    // Setters of state that operations derive.
    void setEditedDuration(double value);
    void setCanUndoCuts(bool value);
    void setCanRedoCuts(bool value);
    void setIsDetectingSilence(bool value);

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
    template <typename T> bool storePlayback(T &field, T value)
    {
        return store(m_playback, field, std::move(value));
    }

    void onHighlightLeadSecondsAssigned();
    void onSnapCutsToAudioDipsAssigned();
    void onSilenceThresholdAssigned();
    void onMinimumSilenceDurationAssigned();
    void onRemoveBlipsDurationAssigned();
    void onMinKeepDurationAssigned();
    void onCutBufferFramesBeforeAssigned();
    void onCutBufferFramesAfterAssigned();
    void onAiEditRegionsAssigned();
    void onSilenceRegionsAssigned();
    void onCutShapingSettingAssigned();

    double removedDuration();
    double editedLength(double removed) const;
    void refreshUndoFlags();

    friend class CutsSnapshotCommand;

    // The word tables of the playhead's lookups, built on the first lookup after the media
    // list or the words changed (view_model_playhead.cpp).
    struct WordTimeTables;
    mutable std::shared_ptr<WordTimeTables> m_wordTimeTables;
    const WordTimeIndex &wordTimeIndex() const;
    // The words in timeline order that word-cut commits read, rebuilt on the first commit after
    // the media list or the words changed (timeline_words.h).
    std::shared_ptr<const TimelineWords> m_timelineWords;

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

    struct CachedCuts
    {
        quint64 version = 0;
        QList<RepetitionRegion> regions;
    };
    std::optional<CachedCuts> m_cutRegionCache[2];

    QUndoStack m_cutsUndoManager;
    QTimer m_editedDurationTimer;

    // ---- State of the word cuts, gaps and edge drags ----

    void scheduleCutCommit();
    void applyWordCutBatch(const QHash<QUuid, bool> &batch);
    void subtractSpanFromCuts(double start, double end);
    void synchronizeGaps(const WordTimestamp &word, const QUuid &fileId, double fileOffset);
    bool toggleWordCutInternal(const QUuid &wordId, bool suppressRecalc, bool suppressNotification);
    bool isGapRemoved(const GapRegion &gap, double fileOffset) const;
    std::optional<qsizetype> indexForAIRegion(const EffectiveCutInfo &info, bool preferStart) const;
    void pushCutsUndoStep(const QString &actionName,
                          QList<RepetitionRegion> regions,
                          QList<SilenceRegion> silences);

    // An edge drag is one undo step, recorded when it ends: the regions before its first
    // movement, and those its latest movement left, so that a change from elsewhere between two
    // movements starts a new step instead of being undone with the drag.
    struct EdgeDrag
    {
        QList<RepetitionRegion> before;
        QList<RepetitionRegion> after;
        // The cut the view drags by the id it drew, and the stored region its edge moves: when
        // the edge crosses another cut the merge takes that cut's id, and the drag goes on
        // with the same region.
        QUuid cutId;
        CutEdgePosition edge = CutEdgePosition::Start;
        QUuid sourceId;
    };
    std::optional<EdgeDrag> m_edgeDrag;
    void beginEdgeDragMove();
    void endEdgeDragMove(bool commit, const QString &actionName);

    // Word-cut targets not yet applied, by word id; main thread only, so no lock.
    QHash<QUuid, bool> m_pendingCutCommits;
    QTimer m_cutCommitTimer;
    bool m_cutCommitTimerWired = false;

    // ---- State of loudness analysis ----

    // One loudness analysis of one media list. Requests made while it runs for the current
    // list wait for it rather than starting another.
    struct AmplitudeRun
    {
        quint64 generation = 0;
        QList<QUuid> fileIds;
        std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
        std::vector<std::function<void()>> completions;
    };
    void finishAmplitudeRun(const std::shared_ptr<AmplitudeRun> &run, AmplitudeAnalysis analysis);

    // Moves with every change of the media list; results of an analysis of an earlier list are
    // dropped.
    quint64 m_mediaGeneration = 0;
    // The analysis of the current media list while it runs.
    std::shared_ptr<AmplitudeRun> m_amplitudeRun;

    // ---- Shared services ----

    QNetworkAccessManager *m_sharedNetwork = nullptr;
    AccountKeyStore *m_sharedKeys = nullptr;
    // Made on first use when none was handed in; declared before the users of the network so
    // that their replies are aborted before it goes.
    std::unique_ptr<QNetworkAccessManager> m_ownNetwork;
    // Set by setAccountKeyStore.
    std::unique_ptr<AccountKeyStore> m_ownKeys;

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

    // The owner of the pool work of this object (loudness analysis, the audio join and its
    // re-encode). Declared last so that it goes first: its end
    // stops the jobs and waits a bounded time for them before anything they report to is gone.
    TaskScope m_tasks;
};

} // namespace vellora
