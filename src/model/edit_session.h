#pragma once

// The edit of the open project: words, pauses, selection, cut regions and silences, their undo, the
// effective cuts and the playhead. A service of the state object, owned by VelloraViewModel. Main
// thread.
//
// It is the only writer of the transcripts, cuts and playback parts, and of the edited duration
// and loudness envelopes of the media part.

#include "model/announcements.h"
#include "model/effective_cuts.h"
#include "model/records.h"
#include "model/silence_detector.h"
#include "platform/task_scope.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>
#include <QUndoStack>
#include <QUuid>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace vellora {

class CutState;
class MediaState;
class PlaybackState;
class TimelineWords;
class TranscriptState;
class VelloraViewModel;
class WordTimeIndex;

// The effective cuts of one revision of their inputs (cutRegionCacheVersion()): the removed
// ranges and, by cut id, the inputs each came from. Immutable once published; readers share it.
struct PublishedCuts
{
    quint64 revision = 0;
    QList<RepetitionRegion> regions;
    QHash<QUuid, EffectiveCutInfo> infos;
};

class EditSession : public QObject
{
    Q_OBJECT

public:
    explicit EditSession(VelloraViewModel &model, QObject *parent = nullptr);
    ~EditSession() override;

    // ---- Assignable properties ----
    // A setter stores the value and announces its part when the value changed; some run an
    // observer afterwards, also for an equal value (persisted settings, cache invalidation,
    // silence recomputation).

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

    // The effective cuts of the inputs as they are now, with or without the cut buffer (the
    // buffered ones are what the timeline's edges show): computed on the first read after an
    // input changed and published as one value for that revision. Reading changes nothing.
    std::shared_ptr<const PublishedCuts> effectiveCuts(bool applyBuffer) const;
    // The removed ranges everything downstream reads: effectiveCuts(applyBuffer)->regions.
    QList<RepetitionRegion> getEffectiveCutRegions(bool applyBuffer) const;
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
    // Operations that empty the whole project set it to 0 along with the total.
    void setEditedDuration(double value);

    // ---- Cut undo and clearing ----

    QUndoStack &cutsUndoManager() { return m_cutsUndoManager; }
    // Records one undo step holding the current cut lists; call before changing them.
    void snapshotCutsForUndo(const QString &actionName);
    // Undoes or redoes one cut step; one announcement of the cuts. A word cut still waiting
    // for its commit is applied first: it is the latest edit. The one undo history of the
    // document: the menu and the transcript pane both come here.
    void undoCuts();
    void redoCuts();
    // The cut-count row's Clear: every cut region goes, as the undo step "Clear Cuts".
    void clearAIEdits();
    // The silence row's Clear: the detected silences go, as the undo step "Clear Silences".
    void clearSilences();
    // Puts `regions` in place of the cut regions as the undo step `actionName`.
    void replaceCutRegions(const QString &actionName, QList<RepetitionRegion> regions);
    // Empties the cut undo history: its steps hold cut lists of a timeline that is gone. The
    // project stays unsaved if it was: the step it was saved at is gone with the history.
    void clearCutsHistory();

    // ---- Words landing from a transcription ----

    enum class WordLanding {
        // The words replace those of the files they name; other files keep theirs.
        Merge,
        // The words replace every file's words.
        Replace,
        // As Replace, and the cuts made on the old words go too, as the undo step "Transcribe"
        // (the words themselves are not undone: Undo gives back the cuts).
        ReplaceAndClearCuts,
    };
    // One operation: the words by file, the pauses between them found again, the edited
    // duration, and the project marked unsaved.
    void landWords(QHash<QUuid, QList<WordTimestamp>> words, WordLanding landing);

    // ---- The whole document ----

    // What a project holds of the edit: what a load puts in place, and a new project's defaults.
    // The silence settings are absent when the project keeps none; the open ones stay then.
    struct Document
    {
        QHash<QUuid, QList<WordTimestamp>> transcriptions;
        QHash<QUuid, QList<GapRegion>> gapRegions;
        QList<RepetitionRegion> aiEditRegions;
        QList<SilenceRegion> silenceRegions;
        bool isAutoSkipEnabled = true;
        qint64 cutBufferFramesBefore = 0;
        qint64 cutBufferFramesAfter = 0;
        std::optional<float> silenceThreshold;
        std::optional<double> minimumSilenceDuration;
    };
    // The replace-everything step of a load and of a new project: `document` in place of the
    // open one, selection, current word and playhead back to the start, the undo history
    // emptied and the project clean. One announcement per part.
    void replaceDocument(Document document);

    // Cuts at or after `timelineSeconds` move `length` later, and one across it is split, as
    // media inserted there push the timeline on. The undo history is emptied: its steps hold
    // cut lists on the timeline as it was.
    void shiftCutsForInsertion(double timelineSeconds, double length);

    // ---- The unsaved mark ----
    // The project is unsaved while the undo history stands away from the step it was saved at,
    // or after a change the history does not hold (the media list, words landing, the silence
    // settings).

    void markChangedOutsideHistory();
    // A save of the document as it is now starts: until it is written, the step it was saved
    // at before is no longer what the file holds.
    void markSaveStarted();
    // The document as it is now is what the project file holds.
    void markSaved();

    // ---- Playhead and word lookup ----

    void seekToTime(double time);
    void scrubToTime(double time);
    std::optional<QUuid> wordId(double timelineSeconds) const;
    std::optional<double> absoluteTime(const QUuid &wordId) const;

    // ---- Word cuts, selection, gaps and cut-edge drags ----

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
    // The target of a word cut still waiting for its commit (true = cut), if one waits: what
    // the document will hold for the word once the batch is applied.
    std::optional<bool> pendingWordCut(const QUuid &wordId) const;
    bool hasPendingWordCuts() const { return !m_pendingCutCommits.isEmpty(); }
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

    // Whether both word tables are built from the current media list and words.
    bool wordTablesAreCurrent() const;
    // The word tables the effective cuts' snapping reads: the current ones, once built.
    std::shared_ptr<const WordTimeIndex> wordsForSnapping() const;

    // ---- Loudness and silences ----

    void invalidateSilenceAnalysis();
    void analyzeAudioAmplitude();
    void ensureAmplitudeData(std::function<void()> completion = {});
    void computeSilenceRegionsFromStoredData();
    // `silences` with the spans of all recognised words taken out.
    QList<SilenceRegion> protectWords(const QList<SilenceRegion> &silences) const;
    void detectSilence();
    // The project is being left: its loudness analysis stops, and what waited for it (a silence
    // detection) is not carried over to the next project.
    void onProjectClosing();

private:
    // Setters of state that operations derive.
    void setCanUndoCuts(bool value);
    void setCanRedoCuts(bool value);
    void setIsDetectingSilence(bool value);

    // Stores `value` and announces `part` when it differs from what was there (see Announcements).
    template <typename T>
    bool store(StatePart &part, T &field, T value, quint64 *revision = nullptr);
    template <typename T> bool storePlayback(T &field, T value);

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
    void refreshUnsavedMark();

    // The settings the project keeps that shape the cuts; an undo step holds them with the
    // lists.
    struct CutSettings
    {
        qint64 bufferFramesBefore = 0;
        qint64 bufferFramesAfter = 0;
        float silenceThreshold = 0;
        double minimumSilenceDuration = 0;

        friend bool operator==(const CutSettings &, const CutSettings &) = default;
    };
    CutSettings cutSettings() const;
    void restoreCutSettings(const CutSettings &settings);

    // Runs `change` as the operation `actionName`: when the outermost operation changed the cut
    // lists or settings, one undo step holding them as they were. A `mergeable` step takes in
    // the next one of the same name (a slider's drag is one step). Announcements go once, at
    // its end.
    void recordOperation(const QString &actionName,
                         const std::function<void()> &change,
                         bool mergeable = false);
    int m_operationDepth = 0;
    bool m_changedOutsideHistory = false;

    friend class CutsSnapshotCommand;

    // The word tables of the playhead's lookups, built on the first lookup after the media
    // list or the words changed.
    struct WordTimeTables;
    mutable std::shared_ptr<WordTimeTables> m_wordTimeTables;
    const WordTimeIndex &wordTimeIndex() const;
    // The words in timeline order that word-cut commits read, rebuilt on the first commit after
    // the media list or the words changed (timeline_words.h).
    std::shared_ptr<const TimelineWords> m_timelineWords;
    // Both word tables walk every word, which a long project feels on the main thread: once the
    // media list and the words have stayed unchanged for a moment after a change (an open, a
    // transcription landing in steps), they are built in the pool, and taken when they land if
    // the lists are still the ones they were built from. A use before then builds them.
    void prepareWordTables();
    QTimer m_wordTablesTimer;
    // The lists the build under way reads.
    std::optional<std::pair<QList<MediaFile>, QHash<QUuid, QList<WordTimestamp>>>>
        m_preparingWordTables;

    VelloraViewModel &m_model;
    // The parts this service writes; they live in the façade and outlive it.
    MediaState &m_media;
    TranscriptState &m_transcripts;
    CutState &m_cuts;
    PlaybackState &m_playback;

    // The published value of each flag; a read for a newer revision replaces it.
    mutable std::shared_ptr<const PublishedCuts> m_publishedCuts[2];
    mutable std::weak_ptr<const WordTimeIndex> m_publishedCutsWords[2];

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
                          QList<SilenceRegion> silences,
                          std::optional<CutSettings> settings = std::nullopt,
                          bool mergeable = false);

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

    // ---- State of the loudness analysis ----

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

    // The owner of this service's pool work (the loudness analysis). Declared last so that it
    // goes first: its end stops the jobs and waits a bounded time for them before anything they
    // report to is gone.
    TaskScope m_tasks;
};

} // namespace vellora
