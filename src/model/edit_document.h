#pragma once

// The edit document of the open project: words, pauses, selection, cut regions, silences and
// restored words, the settings that shape the cuts, and their one undo history. Every change goes
// through a named operation that records its undo step, announces once and moves the unsaved
// mark. Main thread.
//
// It is the only writer of the transcripts part and of the cut lists and settings of the cuts
// part.

#include "model/announcements.h"
#include "model/effective_cuts.h"
#include "model/records.h"
#include "model/word_cut_queue.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QUndoStack>
#include <QUuid>

#include <chrono>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace vellora {

namespace settings_key {
inline constexpr char kSnapCuts[] = "vellora_snap_cuts";
} // namespace settings_key

class CutState;
class CutsSnapshotCommand;
class EditTables;
class MediaState;
class NotificationBus;
class Settings;
class TranscriptState;
class Transport;

class EditDocument : public QObject
{
    Q_OBJECT

public:
    // What the document works with, handed in by its owner; all of it outlives the document.
    struct Dependencies
    {
        // The parts this document writes.
        TranscriptState &transcripts;
        CutState &cuts;
        // Read: the media list and its loudness envelopes.
        const MediaState &media;
        // What follows from the document, and the playhead a new document rewinds.
        EditTables &tables;
        Transport &transport;
        Announcements &announcements;
        Settings &settings;
        NotificationBus &notificationBus;
        // How long word-cut requests wait for the next one before they are applied.
        std::chrono::milliseconds wordCutCommitDelay{1500};
    };

    explicit EditDocument(const Dependencies &uses, QObject *parent = nullptr);
    ~EditDocument() override;

    // ---- Assignable parts ----
    // The words, pauses and cut lists are the document's: outside this class only the tests'
    // set-up assigns them (the layout test holds that); the program goes through landWords(),
    // replaceDocument() and the cut operations. A setter stores the value and announces its
    // part when the value changed.

    void setTranscriptions(QHash<QUuid, QList<WordTimestamp>> value);
    void setGapRegions(QHash<QUuid, QList<GapRegion>> value);
    void setAiEditRegions(QList<RepetitionRegion> value);
    void setSilenceRegions(QList<SilenceRegion> value);
    void setSelectedWords(QSet<QUuid> value);
    void setSelectedGaps(QSet<QUuid> value);

    // ---- The settings that shape the cuts ----
    // The settings the project keeps (silence threshold and length, padding, blip removal and
    // the shortest kept section) are each an undo step, "Silence Threshold", "Minimum Silence",
    // "Padding", "Remove Blips" or "Auto-Cut Short Sections", merged with the step before of
    // the same name, so a slider's drag is one step. Snapping is the user's preference.

    void setSilenceThreshold(float value);
    void setMinimumSilenceDuration(double value);
    void setRemoveBlipsDuration(double value);
    void setMinKeepDuration(double value);
    void setCutBufferFramesBefore(qint64 value);
    void setCutBufferFramesAfter(qint64 value);
    // Kept in the settings.
    void setSnapCutsToAudioDips(bool value);

    // ---- The undo history ----

    QUndoStack &cutsUndoManager() { return m_cutsUndoManager; }
    // Records one undo step holding the cut lists as they are once the word cuts still waiting
    // are applied; call before changing them.
    void snapshotCutsForUndo(const QString &actionName);
    // Undoes or redoes one cut step; one announcement of the cuts. A word cut still waiting
    // for its commit is applied first: it is the latest edit. The one undo history of the
    // document: the menu and the transcript pane both come here.
    void undoCuts();
    void redoCuts();
    // Empties the undo history: its steps hold cut lists of a timeline that is gone. The
    // project stays unsaved if it was: the step it was saved at is gone with the history.
    void clearCutsHistory();

    // ---- Operations on the cuts ----

    // The cut-count row's Clear: every cut region and restored word goes, as the undo step
    // "Clear Cuts".
    void clearAIEdits();
    // The silence row's Clear: the detected silences go, as the undo step "Clear Silences".
    void clearSilences();
    // Puts `regions` in place of the cut regions as the undo step `actionName`.
    void replaceCutRegions(const QString &actionName, QList<RepetitionRegion> regions);
    // The silences found in the loudness envelopes with the current settings, as the undo step
    // "Detect Silences" (within a setting's step when a setting changed them).
    void computeSilenceRegionsFromStoredData();
    // The media list was replaced: the silences found in the old one go, outside the history (as
    // the media change itself); dropped silences mark the project unsaved.
    void dropSilencesOfOldMedia();
    // Media inserted at `timelineSeconds` push the timeline on by `length`: the cut regions,
    // silences and restored words at or after it move `length` later, and one across it is
    // split there. All of them move alike wherever the document keeps them: its lists, every
    // step of the undo history (undone ones too) and an edge drag under way, so undo and redo
    // go on over the new timeline. Outside the history, as the media change itself.
    void shiftCutsForInsertion(double timelineSeconds, double length);
    // The loudness `envelopes` of media inserted since the silences were detected have landed:
    // each silence list that holds detected silences, the document's and those of the steps of
    // the undo history, gets the silences found in them with the threshold and minimum it was
    // detected with, so what the user asked for covers the new media too. Outside the history.
    void detectSilencesOfInsertedMedia(const QList<AmplitudeEnvelope> &envelopes);

    // ---- Words landing from a transcription ----

    enum class WordLanding {
        // The words replace those of the files they name; other files keep theirs.
        Merge,
        // As Merge, and the cuts and restores on the files whose words are replaced go too (a
        // cut reaching into another file keeps its part there), as the undo step "Transcribe"
        // (the words themselves are not undone: Undo gives back the cuts).
        MergeAndClearCuts,
    };
    // One operation: the words by file, the pauses between them found again, the edited
    // duration, and the project marked unsaved. Returns how many cuts were removed or shortened.
    qsizetype landWords(QHash<QUuid, QList<WordTimestamp>> words, WordLanding landing);
    // Rebuilds the pauses of one file from its words. No undo step: the pauses follow the
    // words, which change outside the history; a change marks the project unsaved.
    void detectGaps(const QUuid &fileId, const QList<WordTimestamp> &words);

    // ---- The whole document ----

    // What a project holds of the edit: what a load puts in place, and a new project's defaults.
    // The silence settings are absent when the project keeps none; the open ones stay then.
    struct Contents
    {
        QHash<QUuid, QList<WordTimestamp>> transcriptions;
        QHash<QUuid, QList<GapRegion>> gapRegions;
        QList<RepetitionRegion> aiEditRegions;
        QList<SilenceRegion> silenceRegions;
        QList<RestoredSpan> restoredSpans;
        bool isAutoSkipEnabled = true;
        qint64 cutBufferFramesBefore = 0;
        qint64 cutBufferFramesAfter = 0;
        double removeBlipsDuration = 0;
        double minKeepDuration = 0;
        std::optional<float> silenceThreshold;
        std::optional<double> minimumSilenceDuration;
    };
    // The replace-everything step of a load and of a new project: `contents` in place of the
    // open document, selection, current word and playhead back to the start, the undo history
    // emptied and the project clean. One announcement per part.
    void replaceDocument(Contents contents);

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

    // ---- Word cuts, selection, pauses and cut-edge drags ----

    // The word cuts and restores asked for in the transcript, applied as one undo step per
    // batch.
    WordCutQueue &wordCuts() { return m_wordCuts; }
    // A word is cut when a cut region covers it by more than 5 ms at one end.
    bool isWordCurrentlyCut(const QUuid &wordId, const QUuid &fileId, double fileOffset) const;

    // Where a word lives: its file, the file's position in the media list and its timeline
    // offset.
    struct WordContext
    {
        QUuid fileId;
        qsizetype fileIndex = 0;
        double fileOffset = 0;
        WordTimestamp word;
    };
    // Where a pause lives, as for a word.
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
    std::optional<WordContext> wordContext(const QUuid &wordId) const;
    std::optional<GapContext> gapContext(const QUuid &gapId) const;
    std::optional<TimelineRange> gapAbsoluteRange(const QUuid &gapId) const;

    // Adds the words of one file from `from` to `to` (either order) and the pauses between them
    // to the selection.
    void selectWordsInRange(const QUuid &from, const QUuid &to, const QUuid &fileId);
    // Cuts everything selected when anything selected is kept, else restores everything; one
    // undo step. Empties both selections.
    void toggleSelectedWords();

    // Cuts a whole pause, or removes the region that stands for it; undo step "Gap Cut".
    void toggleGapCut(const QUuid &gapId);
    // The pause's cut or trim region, if it has one.
    std::optional<RepetitionRegion> gapTrimRegion(const QUuid &gapId) const;
    // Moves one edge of the pause's trim region to `timelineSeconds`, creating the region first.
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

signals:
    // After each change of the undo history or of its saved point: whether the project holds
    // changes not yet saved. The project store keeps the mark and arms the autosave from it.
    void unsavedChangesMarked(bool unsaved);

private:
    // Setters of state that operations derive.
    void setRestoredSpans(QList<RestoredSpan> value);
    void setCanUndoCuts(bool value);
    void setCanRedoCuts(bool value);

    // Stores `value` and announces `part` when it differs from what was there (see Announcements).
    template <typename T>
    bool store(StatePart &part, T &field, T value, quint64 *revision = nullptr);

    // A setting the project keeps: `value` into `field`, then `follow`, as the mergeable undo
    // step `actionName`.
    template <typename T>
    void
    recordSetting(const QString &actionName, T &field, T value, void (EditDocument::*follow)());
    void onSilenceSettingAssigned();
    void onCutShapingSettingAssigned();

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
        double removeBlipsDuration = 0;
        double minKeepDuration = 0;

        friend bool operator==(const CutSettings &, const CutSettings &) = default;
    };
    CutSettings cutSettings() const;
    void restoreCutSettings(const CutSettings &settings);

    // What an undo step holds: the cut lists, the restored words and the settings.
    struct CutsSnapshot
    {
        QList<RepetitionRegion> regions;
        QList<SilenceRegion> silences;
        QList<RestoredSpan> restored;
        CutSettings settings;

        friend bool operator==(const CutsSnapshot &, const CutsSnapshot &) = default;
    };
    // Held copies share the lists' data: an unchanged list compares equal at once.
    CutsSnapshot cutsSnapshot() const;
    // Puts `snapshot` in place and returns what it replaced.
    CutsSnapshot swapCutsSnapshot(CutsSnapshot snapshot);

    // An undo step being recorded: the document as it was before the step's change. Only
    // openStep() makes one, and a step is pushed only with one, so no step is recorded before
    // the word cuts asked for ahead of it.
    class OpenedStep
    {
    public:
        CutsSnapshot before;

    private:
        explicit OpenedStep(CutsSnapshot snapshot) : before(std::move(snapshot)) {}
        friend class EditDocument;
    };
    // Applies the word cuts still waiting out their commit delay, as their own step, and opens
    // the next step on the document they leave. Every operation that records a step opens it
    // here before it reads the cuts it changes.
    OpenedStep openStep();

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
    // The steps alive in the undo history, each registered by itself, so an operation outside
    // the history can change what they hold.
    std::vector<CutsSnapshotCommand *> m_recordedSteps;
    // The silences of `envelopes` under `thresholdDb` for at least `minimumDuration`, the words
    // taken out.
    QList<SilenceRegion> silencesIn(const QList<AmplitudeEnvelope> &envelopes,
                                    float thresholdDb,
                                    double minimumDuration) const;
    // Runs `change` on the document's cut lists and on those every step holds, and stores the
    // document's when `change` changed them; answers whether it did.
    bool changeEveryCutsSnapshot(const std::function<bool(CutsSnapshot &)> &change);

    TranscriptState &m_transcripts;
    CutState &m_cuts;
    const MediaState &m_media;
    EditTables &m_tables;
    Transport &m_transport;
    Announcements &m_announcements;
    Settings &m_settings;
    NotificationBus &m_notificationBus;

    QUndoStack m_cutsUndoManager;

    // ---- Word cuts, pauses and edge drags ----

    void applyWordCutBatch(const WordCutQueue::Batch &batch);
    void subtractSpanFromCuts(double start, double end);
    void synchronizeGaps(const WordTimestamp &word, const QUuid &fileId, double fileOffset);
    void toggleWordCut(const WordContext &context);
    // Cuts a whole pause or removes the region that stands for it, recording no step; false
    // when the pause is not found.
    bool flipGapCut(const QUuid &gapId);
    bool isGapRemoved(const GapRegion &gap, double fileOffset) const;
    // Marks [start, end] restored: no effective cut reaches into it until a cut covers it.
    void addRestoredSpan(double start, double end);
    // A cut over [start, end] takes the restored words there back.
    void dropRestoredSpans(double start, double end);
    std::optional<qsizetype> indexForAIRegion(const EffectiveCutInfo &info, bool preferStart) const;
    void pushCutsUndoStep(const QString &actionName, OpenedStep step, bool mergeable = false);

    // An edge drag is one undo step, recorded when it ends: the document before its first
    // movement, and the regions its latest movement left, so that a change from elsewhere between
    // two movements starts a new step instead of being undone with the drag.
    struct EdgeDrag
    {
        OpenedStep step;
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

    // Declared after the undo stack: a batch it applies while going records a step there.
    WordCutQueue m_wordCuts;
};

} // namespace vellora
