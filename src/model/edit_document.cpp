#include "model/edit_document.h"

#include "model/cut_editing.h"
#include "model/cut_state.h"
#include "model/edit_tables.h"
#include "model/media_state.h"
#include "model/silence_detector.h"
#include "model/state_part.h"
#include "model/transcript_state.h"
#include "model/transport.h"
#include "model/word_timeline.h"
#include "platform/log.h"
#include "platform/notification_bus.h"
#include "platform/settings.h"

#include <QScopeGuard>
#include <QUndoCommand>

#include <algorithm>
#include <cmath>
#include <map>
#include <tuple>
#include <utility>

namespace vellora {

EditDocument::EditDocument(const Dependencies &uses, QObject *parent)
    : QObject(parent), m_transcripts(uses.transcripts), m_cuts(uses.cuts), m_media(uses.media),
      m_tables(uses.tables), m_transport(uses.transport), m_announcements(uses.announcements),
      m_settings(uses.settings), m_notificationBus(uses.notificationBus),
      m_wordCuts(uses.wordCutCommitDelay, [this](const WordCutQueue::Batch &batch) {
          Announcements::Batch announcing(m_announcements);
          applyWordCutBatch(batch);
          refreshUndoFlags();
      })
{
    // The stored preference is read without writing it back.
    m_cuts.m_snapCutsToAudioDips = m_settings.boolValue(settings_key::kSnapCuts).value_or(true);

    connect(&m_cutsUndoManager, &QUndoStack::indexChanged, this, &EditDocument::refreshUndoFlags);
    connect(&m_cutsUndoManager, &QUndoStack::indexChanged, this, &EditDocument::refreshUnsavedMark);
    // A word cut waiting for its commit is an edit Undo takes back.
    connect(&m_wordCuts, &WordCutQueue::pendingChanged, this, &EditDocument::refreshUndoFlags);
}

EditDocument::~EditDocument()
{
    // The stack's own destructor clears it and announces the change, which would reach this
    // object after its later members are gone; it goes quietly, and first.
    QObject::disconnect(&m_cutsUndoManager, nullptr, this, nullptr);
    m_cutsUndoManager.clear();
}

template <typename T>
bool EditDocument::store(StatePart &part, T &field, T value, quint64 *revision)
{
    return m_announcements.store(part, field, std::move(value), revision);
}

// ---- Assignable parts ----

void EditDocument::setTranscriptions(QHash<QUuid, QList<WordTimestamp>> value)
{
    store(m_transcripts, m_transcripts.m_transcriptions, std::move(value),
          &m_transcripts.m_wordsRevision);
}

void EditDocument::setGapRegions(QHash<QUuid, QList<GapRegion>> value)
{
    store(m_transcripts, m_transcripts.m_gapRegions, std::move(value),
          &m_transcripts.m_gapsRevision);
}

void EditDocument::setAiEditRegions(QList<RepetitionRegion> value)
{
    // The cache goes stale before views hear of the change, so a view that reads the effective
    // cuts while handling the announcement already gets the new ones.
    m_tables.invalidateCutRegionCache();
    store(m_cuts, m_cuts.m_aiEditRegions, std::move(value));
}

void EditDocument::setSilenceRegions(QList<SilenceRegion> value)
{
    m_tables.invalidateCutRegionCache();
    store(m_cuts, m_cuts.m_silenceRegions, std::move(value));
}

void EditDocument::setRestoredSpans(QList<RestoredSpan> value)
{
    if (store(m_cuts, m_cuts.m_restoredSpans, std::move(value)))
        m_tables.invalidateCutRegionCache();
}

void EditDocument::setCanUndoCuts(bool value)
{
    store(m_cuts, m_cuts.m_canUndoCuts, value);
}

void EditDocument::setCanRedoCuts(bool value)
{
    store(m_cuts, m_cuts.m_canRedoCuts, value);
}

void EditDocument::setSelectedWords(QSet<QUuid> value)
{
    store(m_transcripts, m_transcripts.m_selectedWords, std::move(value),
          &m_transcripts.m_selectionRevision);
}

void EditDocument::setSelectedGaps(QSet<QUuid> value)
{
    store(m_transcripts, m_transcripts.m_selectedGaps, std::move(value),
          &m_transcripts.m_selectionRevision);
}

// ---- The settings that shape the cuts ----

template <typename T>
void EditDocument::recordSetting(const QString &actionName,
                                 T &field,
                                 T value,
                                 void (EditDocument::*follow)())
{
    recordOperation(
        actionName,
        [&] {
            store(m_cuts, field, value);
            (this->*follow)();
        },
        true);
}

void EditDocument::setSilenceThreshold(float value)
{
    recordSetting(QStringLiteral("Silence Threshold"), m_cuts.m_silenceThreshold, value,
                  &EditDocument::onSilenceSettingAssigned);
}

void EditDocument::setMinimumSilenceDuration(double value)
{
    recordSetting(QStringLiteral("Minimum Silence"), m_cuts.m_minimumSilenceDuration, value,
                  &EditDocument::onSilenceSettingAssigned);
}

void EditDocument::setRemoveBlipsDuration(double value)
{
    recordSetting(QStringLiteral("Remove Blips"), m_cuts.m_removeBlipsDuration, value,
                  &EditDocument::onCutShapingSettingAssigned);
}

void EditDocument::setMinKeepDuration(double value)
{
    recordSetting(QStringLiteral("Auto-Cut Short Sections"), m_cuts.m_minKeepDuration, value,
                  &EditDocument::onCutShapingSettingAssigned);
}

void EditDocument::setCutBufferFramesBefore(qint64 value)
{
    recordSetting(QStringLiteral("Padding"), m_cuts.m_cutBufferFramesBefore, value,
                  &EditDocument::onCutShapingSettingAssigned);
}

void EditDocument::setCutBufferFramesAfter(qint64 value)
{
    recordSetting(QStringLiteral("Padding"), m_cuts.m_cutBufferFramesAfter, value,
                  &EditDocument::onCutShapingSettingAssigned);
}

void EditDocument::setSnapCutsToAudioDips(bool value)
{
    store(m_cuts, m_cuts.m_snapCutsToAudioDips, value);
    m_settings.setBool(settings_key::kSnapCuts, m_cuts.m_snapCutsToAudioDips);
    m_tables.invalidateCutRegionCache();
    m_tables.recalcEditedDurationSoon();
}

void EditDocument::onSilenceSettingAssigned()
{
    // The silences follow the settings, within the setting's own step.
    if (!m_media.audioAmplitudeData().isEmpty())
        computeSilenceRegionsFromStoredData();
}

void EditDocument::onCutShapingSettingAssigned()
{
    Announcements::Batch batch(m_announcements);
    m_tables.invalidateCutRegionCache();
    m_tables.calculateEditedDuration();
}

// ---- Cut undo and clearing ----

// One undo step: the cut lists, restored words and settings as they were when the step was
// recorded. Undoing puts them back and keeps what it replaced, which redoing puts back in turn.
class CutsSnapshotCommand : public QUndoCommand
{
public:
    CutsSnapshotCommand(EditDocument &document,
                        const QString &actionName,
                        EditDocument::CutsSnapshot snapshot,
                        bool mergeable)
        : QUndoCommand(actionName), m_document(document), m_snapshot(std::move(snapshot)),
          m_mergeable(mergeable)
    {
        m_document.m_recordedSteps.push_back(this);
    }
    ~CutsSnapshotCommand() override { std::erase(m_document.m_recordedSteps, this); }
    CutsSnapshotCommand(const CutsSnapshotCommand &) = delete;
    CutsSnapshotCommand &operator=(const CutsSnapshotCommand &) = delete;

    // What the step holds: the lists before it while it is done, after it once undone.
    EditDocument::CutsSnapshot &snapshot() { return m_snapshot; }

    void undo() override { swapLists(); }

    int id() const override { return m_mergeable ? kMergeableId : -1; }

    bool mergeWith(const QUndoCommand *other) override
    {
        // This step already holds the state before both.
        return other->id() == kMergeableId && other->text() == text();
    }

    void redo() override
    {
        // The stack runs redo() when the step is pushed, before the caller's change: nothing
        // to restore yet.
        if (m_pushed) {
            m_pushed = false;
            return;
        }
        swapLists();
    }

private:
    void swapLists()
    {
        Announcements::Batch batch(m_document.m_announcements);
        m_snapshot = m_document.swapCutsSnapshot(std::move(m_snapshot));
        m_document.m_tables.recalcEditedDurationSoon();
        m_document.m_notificationBus.postTranscriptCutsChanged();
    }

    static constexpr int kMergeableId = 1;

    EditDocument &m_document;
    EditDocument::CutsSnapshot m_snapshot;
    bool m_mergeable = false;
    bool m_pushed = true;
};

EditDocument::CutSettings EditDocument::cutSettings() const
{
    return CutSettings{m_cuts.m_cutBufferFramesBefore, m_cuts.m_cutBufferFramesAfter,
                       m_cuts.m_silenceThreshold,      m_cuts.m_minimumSilenceDuration,
                       m_cuts.m_removeBlipsDuration,   m_cuts.m_minKeepDuration};
}

void EditDocument::restoreCutSettings(const CutSettings &settings)
{
    // Without the setters' observers: the silences of the step come back with it.
    store(m_cuts, m_cuts.m_cutBufferFramesBefore, settings.bufferFramesBefore);
    store(m_cuts, m_cuts.m_cutBufferFramesAfter, settings.bufferFramesAfter);
    store(m_cuts, m_cuts.m_silenceThreshold, settings.silenceThreshold);
    store(m_cuts, m_cuts.m_minimumSilenceDuration, settings.minimumSilenceDuration);
    store(m_cuts, m_cuts.m_removeBlipsDuration, settings.removeBlipsDuration);
    store(m_cuts, m_cuts.m_minKeepDuration, settings.minKeepDuration);
    m_tables.invalidateCutRegionCache();
}

EditDocument::CutsSnapshot EditDocument::cutsSnapshot() const
{
    return CutsSnapshot{m_cuts.m_aiEditRegions, m_cuts.m_silenceRegions, m_cuts.m_restoredSpans,
                        cutSettings()};
}

EditDocument::CutsSnapshot EditDocument::swapCutsSnapshot(CutsSnapshot snapshot)
{
    Announcements::Batch batch(m_announcements);
    CutsSnapshot replaced = cutsSnapshot();
    restoreCutSettings(snapshot.settings);
    setAiEditRegions(std::move(snapshot.regions));
    setSilenceRegions(std::move(snapshot.silences));
    setRestoredSpans(std::move(snapshot.restored));
    return replaced;
}

EditDocument::OpenedStep EditDocument::openStep()
{
    // A word cut still waiting was asked for before this step: it lands first, as its own step,
    // so that Undo takes the steps back in the order they were asked for and this step's change
    // (a Clear, say) sees it. Within a batch being applied nothing waits.
    m_wordCuts.applyNow();
    return OpenedStep(cutsSnapshot());
}

void EditDocument::snapshotCutsForUndo(const QString &actionName)
{
    pushCutsUndoStep(actionName, openStep());
}

void EditDocument::pushCutsUndoStep(const QString &actionName, OpenedStep step, bool mergeable)
{
    m_cutsUndoManager.push(
        new CutsSnapshotCommand(*this, actionName, std::move(step.before), mergeable));
    refreshUndoFlags();
}

void EditDocument::beginEdgeDragMove()
{
    // A word cut waiting is applied when the step opens, and changes the regions: the drag starts
    // anew after it.
    if (m_edgeDrag && !m_wordCuts.hasPending() && m_edgeDrag->after == m_cuts.m_aiEditRegions)
        return;
    OpenedStep step = openStep();
    m_edgeDrag = EdgeDrag{std::move(step), m_cuts.m_aiEditRegions, {}, {}, {}};
}

void EditDocument::endEdgeDragMove(bool commit, const QString &actionName)
{
    if (!commit) {
        m_edgeDrag->after = m_cuts.m_aiEditRegions;
        return;
    }
    OpenedStep step = std::move(std::exchange(m_edgeDrag, std::nullopt)->step);
    // Drags leave the detected silences and the restored words alone.
    if (step.before.regions != m_cuts.m_aiEditRegions) {
        CutsSnapshot now = cutsSnapshot();
        now.regions = std::move(step.before.regions);
        step.before = std::move(now);
        pushCutsUndoStep(actionName, std::move(step));
    }
}

void EditDocument::undoCuts()
{
    Announcements::Batch batch(m_announcements);
    // A word cut still waiting out its commit delay is the latest edit: it is applied first, so
    // undo takes it back rather than the edit before it.
    m_wordCuts.applyNow();
    if (m_cutsUndoManager.canUndo())
        m_cutsUndoManager.undo();
}

void EditDocument::redoCuts()
{
    Announcements::Batch batch(m_announcements);
    // As for undo: a word cut still waiting is the latest edit. Applied, it records a step,
    // which ends the redo history, as any new edit does.
    m_wordCuts.applyNow();
    if (m_cutsUndoManager.canRedo())
        m_cutsUndoManager.redo();
}

void EditDocument::refreshUndoFlags()
{
    // A word cut waiting for its commit is an edit Undo takes back.
    setCanUndoCuts(m_cutsUndoManager.canUndo() || m_wordCuts.hasPending());
    setCanRedoCuts(m_cutsUndoManager.canRedo());
}

void EditDocument::clearCutsHistory()
{
    Announcements::Batch batch(m_announcements);
    if (!m_cutsUndoManager.isClean())
        m_changedOutsideHistory = true;
    m_cutsUndoManager.clear();
    refreshUndoFlags();
}

void EditDocument::recordOperation(const QString &actionName,
                                   const std::function<void()> &change,
                                   bool mergeable)
{
    Announcements::Batch batch(m_announcements);
    if (m_operationDepth > 0) {
        change();
        return;
    }
    OpenedStep step = openStep();
    ++m_operationDepth;
    {
        const auto leave = qScopeGuard([this] { --m_operationDepth; });
        change();
    }
    if (step.before == cutsSnapshot())
        return;
    pushCutsUndoStep(actionName, std::move(step), mergeable);
    m_tables.calculateEditedDuration();
    m_notificationBus.postTranscriptCutsChanged();
}

void EditDocument::clearAIEdits()
{
    qCInfo(Log::ai, "Clearing all AI edits");
    // The restores went against cuts that are gone: the transcript starts afresh.
    recordOperation(QStringLiteral("Clear Cuts"), [this] {
        setAiEditRegions({});
        setRestoredSpans({});
    });
    qCDebug(Log::ai, "AI edits cleared. Transcript is now in fresh state.");
}

void EditDocument::clearSilences()
{
    recordOperation(QStringLiteral("Clear Silences"), [this] { setSilenceRegions({}); });
}

void EditDocument::replaceCutRegions(const QString &actionName, QList<RepetitionRegion> regions)
{
    recordOperation(actionName, [&] { setAiEditRegions(std::move(regions)); });
}

qsizetype EditDocument::landWords(QHash<QUuid, QList<WordTimestamp>> words, WordLanding landing)
{
    Announcements::Batch batch(m_announcements);
    qsizetype clearedCuts = 0;
    if (landing == WordLanding::MergeAndClearCuts &&
        (!m_cuts.m_aiEditRegions.isEmpty() || !m_cuts.m_restoredSpans.isEmpty())) {
        const QList<RepetitionRegion> before = m_cuts.m_aiEditRegions;
        // The cuts and restores on the files that get new words were made on the words being
        // replaced, but they are the user's work: one undo step brings them back. Those on a
        // file the result left out stand on words it keeps.
        recordOperation(QStringLiteral("Transcribe"), [&] {
            double offset = 0;
            for (const MediaFile &file : std::as_const(m_media.mediaFiles())) {
                if (words.contains(file.id)) {
                    setAiEditRegions(
                        subtractSpan(m_cuts.m_aiEditRegions, offset, offset + file.duration));
                    dropRestoredSpans(offset, offset + file.duration);
                }
                offset += file.duration;
            }
        });
        QHash<QUuid, RepetitionRegion> kept;
        for (const RepetitionRegion &region : std::as_const(m_cuts.m_aiEditRegions))
            kept.insert(region.id, region);
        for (const RepetitionRegion &region : before)
            clearedCuts += kept.value(region.id) != region;
        if (clearedCuts > 0)
            qCInfo(Log::app,
                   "The new transcript cleared %ld cut(s) made on the previous one; Undo restores "
                   "them",
                   static_cast<long>(clearedCuts));
    }
    QHash<QUuid, QList<WordTimestamp>> all = m_transcripts.m_transcriptions;
    for (auto it = words.begin(); it != words.end(); ++it)
        all.insert(it.key(), std::move(it.value()));
    setTranscriptions(std::move(all));
    // The pauses between the new words, which the timeline shows as trim bars.
    for (const MediaFile &file : std::as_const(m_media.mediaFiles()))
        detectGaps(file.id, m_transcripts.m_transcriptions.value(file.id));
    m_tables.calculateEditedDuration();
    markChangedOutsideHistory();
    return clearedCuts;
}

void EditDocument::replaceDocument(Contents document)
{
    Announcements::Batch batch(m_announcements);
    // Requests still waiting name words of the document that goes.
    m_wordCuts.discard();
    m_edgeDrag.reset();
    // Stored without the setters' observers: nothing is detected again or written to the
    // settings, and the project is clean afterwards.
    store(m_transcripts, m_transcripts.m_transcriptions, std::move(document.transcriptions),
          &m_transcripts.m_wordsRevision);
    store(m_transcripts, m_transcripts.m_gapRegions, std::move(document.gapRegions),
          &m_transcripts.m_gapsRevision);
    store(m_transcripts, m_transcripts.m_selectedWords, QSet<QUuid>{},
          &m_transcripts.m_selectionRevision);
    store(m_transcripts, m_transcripts.m_selectedGaps, QSet<QUuid>{},
          &m_transcripts.m_selectionRevision);
    m_tables.invalidateCutRegionCache();
    store(m_cuts, m_cuts.m_aiEditRegions, std::move(document.aiEditRegions));
    store(m_cuts, m_cuts.m_silenceRegions, std::move(document.silenceRegions));
    store(m_cuts, m_cuts.m_restoredSpans, std::move(document.restoredSpans));
    store(m_cuts, m_cuts.m_cutBufferFramesBefore, document.cutBufferFramesBefore);
    store(m_cuts, m_cuts.m_cutBufferFramesAfter, document.cutBufferFramesAfter);
    store(m_cuts, m_cuts.m_removeBlipsDuration, document.removeBlipsDuration);
    store(m_cuts, m_cuts.m_minKeepDuration, document.minKeepDuration);
    if (document.silenceThreshold)
        store(m_cuts, m_cuts.m_silenceThreshold, *document.silenceThreshold);
    if (document.minimumSilenceDuration)
        store(m_cuts, m_cuts.m_minimumSilenceDuration, *document.minimumSilenceDuration);
    m_transport.rewind(document.isAutoSkipEnabled);
    // Steps hold the previous project's cut lists; undone here they would replace this one's.
    m_changedOutsideHistory = false;
    m_cutsUndoManager.clear();
    refreshUndoFlags();
    refreshUnsavedMark();
    m_tables.calculateEditedDuration();
}

namespace {

// The times of `spans` once `length` seconds are inserted at `at`: a span at or after it moves on
// by `length`, one across it is split there. The piece after the split takes the id
// `pieceIds` gives its span's id, the same in every list a shift moves, so a step's cut and the
// document's stay one cut. Answers whether a span moved.
template <typename Span>
bool moveOnForInsertion(QList<Span> &spans, double at, double length, QHash<QUuid, QUuid> &pieceIds)
{
    const auto moves = [&](const Span &span) { return span.endTime > at; };
    if (std::none_of(spans.cbegin(), spans.cend(), moves))
        return false;
    QList<Span> moved;
    moved.reserve(spans.size() + 1);
    for (const Span &span : std::as_const(spans)) {
        if (!moves(span)) {
            moved.append(span);
            continue;
        }
        Span after = span;
        after.startTime = std::max(span.startTime, at) + length;
        after.endTime = span.endTime + length;
        if (span.startTime < at) {
            // The part before the new media stays; the rest follows its audio.
            Span before = span;
            before.endTime = at;
            moved.append(before);
            if constexpr (requires { after.id; }) {
                auto piece = pieceIds.find(span.id);
                if (piece == pieceIds.end())
                    piece = pieceIds.insert(span.id, QUuid::createUuid());
                after.id = *piece;
            }
        }
        moved.append(after);
    }
    spans = std::move(moved);
    return true;
}

} // namespace

bool EditDocument::changeEveryCutsSnapshot(const std::function<bool(CutsSnapshot &)> &change)
{
    Announcements::Batch batch(m_announcements);
    for (CutsSnapshotCommand *step : m_recordedSteps)
        change(step->snapshot());
    CutsSnapshot now = cutsSnapshot();
    if (!change(now))
        return false;
    swapCutsSnapshot(std::move(now));
    return true;
}

void EditDocument::shiftCutsForInsertion(double timelineSeconds, double length)
{
    Announcements::Batch batch(m_announcements);
    // Cut regions, silences and restored words are the document's only timeline seconds: words
    // and pauses lie in their file's seconds and go with it.
    QHash<QUuid, QUuid> pieceIds;
    const auto moveOn = [&](auto &spans) {
        return moveOnForInsertion(spans, timelineSeconds, length, pieceIds);
    };
    const auto moveSnapshotOn = [&](CutsSnapshot &snapshot) {
        const bool regions = moveOn(snapshot.regions);
        const bool silences = moveOn(snapshot.silences);
        const bool restored = moveOn(snapshot.restored);
        return regions || silences || restored;
    };
    if (m_edgeDrag) {
        moveSnapshotOn(m_edgeDrag->step.before);
        moveOn(m_edgeDrag->after);
    }
    const bool moved = changeEveryCutsSnapshot(moveSnapshotOn);
    if (moved)
        markChangedOutsideHistory();
}

void EditDocument::detectSilencesOfInsertedMedia(const QList<AmplitudeEnvelope> &envelopes)
{
    Announcements::Batch batch(m_announcements);
    if (envelopes.isEmpty())
        return;
    // Found once for each pair of settings the lists were detected with.
    std::map<std::pair<float, double>, QList<SilenceRegion>> foundBySettings;
    const auto silencesFor = [&](const CutSettings &settings) -> const QList<SilenceRegion> & {
        const std::pair<float, double> key{settings.silenceThreshold,
                                           settings.minimumSilenceDuration};
        auto found = foundBySettings.find(key);
        if (found == foundBySettings.end())
            found =
                foundBySettings.emplace(key, silencesIn(envelopes, key.first, key.second)).first;
        return found->second;
    };
    const bool added = changeEveryCutsSnapshot([&](CutsSnapshot &snapshot) {
        // An empty list was never detected, or was cleared: the user asked for none.
        if (snapshot.silences.isEmpty())
            return false;
        const QList<SilenceRegion> &found = silencesFor(snapshot.settings);
        if (found.isEmpty())
            return false;
        snapshot.silences.append(found);
        std::stable_sort(snapshot.silences.begin(), snapshot.silences.end(),
                         [](const SilenceRegion &a, const SilenceRegion &b) {
                             return a.startTime < b.startTime;
                         });
        return true;
    });
    if (!added)
        return;
    markChangedOutsideHistory();
    m_tables.recalcEditedDurationSoon();
    m_notificationBus.postTranscriptCutsChanged();
    qCInfo(Log::app, "Found the silences of %ld inserted file(s) with the detection's settings",
           static_cast<long>(envelopes.size()));
}

// ---- The unsaved mark ----

void EditDocument::markChangedOutsideHistory()
{
    m_changedOutsideHistory = true;
    refreshUnsavedMark();
}

void EditDocument::markSaveStarted()
{
    // Undoing back to the step saved before must not count as saved while the file is being
    // written with this one.
    if (!m_cutsUndoManager.isClean())
        m_cutsUndoManager.resetClean();
}

void EditDocument::markSaved()
{
    m_changedOutsideHistory = false;
    m_cutsUndoManager.setClean();
    refreshUnsavedMark();
}

void EditDocument::refreshUnsavedMark()
{
    emit unsavedChangesMarked(m_changedOutsideHistory || !m_cutsUndoManager.isClean());
}

// ---- Word cuts, selection, gaps and cut-edge drags ----
// The cut rules themselves are the pure functions of cut_editing.h.

namespace {

std::optional<qsizetype> indexOfFile(const QList<MediaFile> &mediaFiles, const QUuid &fileId)
{
    for (qsizetype i = 0; i < mediaFiles.size(); ++i) {
        if (mediaFiles[i].id == fileId)
            return i;
    }
    return std::nullopt;
}

std::optional<qsizetype> indexOfRegion(const QList<RepetitionRegion> &regions, const QUuid &id)
{
    for (qsizetype i = 0; i < regions.size(); ++i) {
        if (regions[i].id == id)
            return i;
    }
    return std::nullopt;
}

RepetitionRegion manualRegion(double start, double end, const char *reason)
{
    return RepetitionRegion{QUuid::createUuid(), start, end, QString::fromLatin1(reason), 1.0};
}

} // namespace

// ---- Word-cut commits ----

void EditDocument::applyWordCutBatch(const WordCutQueue::Batch &batch)
{
    Announcements::Batch announcing(m_announcements);
    if (batch.isEmpty())
        return;

    // The snapshot stays alive while the batch changes the cuts.
    const std::shared_ptr<const WordTimeline> snapshot = m_tables.wordTimeline();
    const TimelineWords &timeline = snapshot->words();
    const QList<TimelineWord> &list = timeline.list();

    // Every entry is judged against the cuts as they were before the batch. A word to keep
    // changes when the edited media lose it, whatever removes it (the rule the pane shows); a
    // word to cut changes unless they lose it and a cut region covers it, so that a cut also
    // stays when the silences are detected again.
    const QList<RepetitionRegion> effective = m_tables.getAppliedEffectiveCutRegions(true);
    QList<WordCutEntry> entries;
    for (auto it = batch.cbegin(); it != batch.cend(); ++it) {
        const std::optional<qsizetype> position = timeline.positionOf(it.key());
        if (!position)
            continue;
        const TimelineWord &w = list[*position];
        const bool removed = isSpanRemoved(effective, w.absStart, w.absEnd);
        const bool changed =
            it.value() ? !removed || !isSpanCut(m_cuts.m_aiEditRegions, w.absStart, w.absEnd)
                       : removed;
        entries.append(WordCutEntry{*position, it.key(), it.value(), changed});
    }
    // Timeline order, so that the changed ids come out the same for the same batch.
    std::sort(entries.begin(), entries.end(),
              [](const WordCutEntry &a, const WordCutEntry &b) { return a.index < b.index; });

    QList<QUuid> changedIds;
    for (const WordCutEntry &entry : entries) {
        if (entry.changed)
            changedIds.append(entry.wordId);
    }
    if (changedIds.isEmpty())
        return;

    OpenedStep step = openStep();
    const qsizetype lastPosition = list.size() - 1;
    for (const WordCutRun &run : buildWordCutRuns(entries)) {
        if (!run.anyChange)
            continue;
        const TimelineWord &first = list[run.start];
        const TimelineWord &last = list[run.end];
        if (run.remove) {
            subtractSpanFromCuts(first.absStart, last.absEnd);
            QList<RepetitionRegion> regions = m_cuts.m_aiEditRegions;
            regions.append(manualRegion(first.absStart, last.absEnd, kManualCutReason));
            setAiEditRegions(std::move(regions));
            dropRestoredSpans(first.absStart, last.absEnd);
        } else {
            // Restoring the first or last word of the timeline also keeps the audio before or
            // after it that no word covers. The cuts beside the words keep their bounds: the
            // restored span keeps their padding and snapped edges off the words.
            const double start = run.start == 0 ? 0 : first.absStart;
            const double end = run.end == lastPosition
                                   ? std::max(last.absEnd, m_media.totalDuration())
                                   : last.absEnd;
            subtractSpanFromCuts(start, end);
            addRestoredSpan(start, end);
        }
        synchronizeGaps(*first.word, first.fileId, first.fileOffset);
        if (run.end != run.start)
            synchronizeGaps(*last.word, last.fileId, last.fileOffset);
    }
    // A batch that changed nothing the document holds (a restore of a word without length,
    // which a restored span cannot hold) is no step and leaves the project as saved. The pane
    // still hears of its words, which it showed as asked while they waited.
    if (step.before == cutsSnapshot()) {
        m_notificationBus.postTranscriptCutsChanged(changedIds);
        return;
    }
    pushCutsUndoStep(changedIds.size() == 1 ? QStringLiteral("Cut Word")
                                            : QStringLiteral("Edit Cuts"),
                     std::move(step));

    m_tables.recalcEditedDurationSoon();
    m_notificationBus.postTranscriptCutsChanged(changedIds);
}

void EditDocument::addRestoredSpan(double start, double end)
{
    if (!(end > start))
        return;
    // A span already restored over the same time is replaced, so restoring the same word again
    // and again keeps one span.
    QList<RestoredSpan> spans = m_cuts.m_restoredSpans;
    spans.removeIf([&](const RestoredSpan &s) { return s.startTime >= start && s.endTime <= end; });
    spans.append({start, end});
    setRestoredSpans(std::move(spans));
}

void EditDocument::dropRestoredSpans(double start, double end)
{
    QList<RestoredSpan> spans;
    for (const RestoredSpan &span : std::as_const(m_cuts.m_restoredSpans)) {
        if (span.endTime <= start || span.startTime >= end) {
            spans.append(span);
            continue;
        }
        if (span.startTime < start)
            spans.append({span.startTime, start});
        if (span.endTime > end)
            spans.append({end, span.endTime});
    }
    setRestoredSpans(std::move(spans));
}

void EditDocument::subtractSpanFromCuts(double start, double end)
{
    setAiEditRegions(subtractSpan(m_cuts.m_aiEditRegions, start, end));
    if (m_cuts.m_silenceRegions.isEmpty())
        return;
    setSilenceRegions(subtractSpan(m_cuts.m_silenceRegions, start, end));
}

bool EditDocument::isWordCurrentlyCut(const QUuid &wordId,
                                      const QUuid &fileId,
                                      double fileOffset) const
{
    const auto words = m_transcripts.m_transcriptions.constFind(fileId);
    if (words == m_transcripts.m_transcriptions.cend())
        return false;
    const WordTimestamp *word = findWord(*words, wordId);
    if (!word)
        return false;
    return isSpanCut(m_cuts.m_aiEditRegions, word->startTime + fileOffset,
                     word->endTime + fileOffset);
}

void EditDocument::synchronizeGaps(const WordTimestamp &word,
                                   const QUuid &fileId,
                                   double fileOffset)
{
    const auto gaps = m_transcripts.m_gapRegions.constFind(fileId);
    if (gaps == m_transcripts.m_gapRegions.cend() || gaps->isEmpty())
        return;
    const auto words = m_transcripts.m_transcriptions.constFind(fileId);

    // Neighbours are judged against the cuts as they are now, this batch's changes included.
    QList<RepetitionRegion> regions = m_cuts.m_aiEditRegions;
    const auto neighbourCut = [&](const std::optional<QUuid> &neighbourId) {
        if (!neighbourId || words == m_transcripts.m_transcriptions.cend())
            return false;
        const WordTimestamp *neighbour = findWord(*words, *neighbourId);
        return neighbour && isSpanCut(regions, neighbour->startTime + fileOffset,
                                      neighbour->endTime + fileOffset);
    };

    bool changedAny = false;
    for (const GapRegion &gap : *gaps) {
        if (gap.previousWordId != word.id && gap.nextWordId != word.id)
            continue;
        const double gs = gap.startTime + fileOffset;
        const double ge = gap.endTime + fileOffset;
        if (neighbourCut(gap.previousWordId) || neighbourCut(gap.nextWordId)) {
            if (isGapCovered(regions, gs, ge) || isSpanInsideRegion(regions, gs, ge))
                continue;
            regions.append(manualRegion(gs, ge, kManualGapCutReason));
            changedAny = true;
            qCDebug(Log::app, "Synchronized gap [%.3f - %.3f] as cut", gs, ge);
        } else {
            const double gapLength = gap.endTime - gap.startTime;
            const qsizetype removed = regions.removeIf([&](const RepetitionRegion &r) {
                return std::abs(r.startTime - gs) < kGapEdgeTolerance &&
                       std::abs(r.endTime - ge) < kGapEdgeTolerance &&
                       std::abs((r.endTime - r.startTime) - gapLength) < kGapLengthTolerance;
            });
            if (removed > 0) {
                changedAny = true;
                qCDebug(Log::app, "Synchronized gap [%.3f - %.3f] as kept", gs, ge);
            }
        }
    }
    if (changedAny) {
        sortRegionsByStart(regions);
        setAiEditRegions(std::move(regions));
    }
}

// ---- Word context and selection ----

std::optional<EditDocument::WordContext> EditDocument::wordContext(const QUuid &wordId) const
{
    for (auto it = m_transcripts.m_transcriptions.cbegin();
         it != m_transcripts.m_transcriptions.cend(); ++it) {
        const WordTimestamp *word = findWord(it.value(), wordId);
        if (!word)
            continue;
        const auto index = indexOfFile(m_media.mediaFiles(), it.key());
        if (!index)
            continue;
        return WordContext{it.key(), *index, fileOffset(m_media.mediaFiles(), *index), *word};
    }
    return std::nullopt;
}

void EditDocument::selectWordsInRange(const QUuid &from, const QUuid &to, const QUuid &fileId)
{
    Announcements::Batch batch(m_announcements);
    const auto words = m_transcripts.m_transcriptions.constFind(fileId);
    if (words == m_transcripts.m_transcriptions.cend())
        return;

    QSet<QUuid> selected = m_transcripts.m_selectedWords;
    QSet<QUuid> newlySelected;
    bool inRange = false;
    for (const WordTimestamp &word : *words) {
        const bool isEnd = word.id == from || word.id == to;
        if (!inRange && !isEnd)
            continue;
        selected.insert(word.id);
        newlySelected.insert(word.id);
        if (inRange && isEnd)
            break;
        // A range from a word to itself is that one word.
        if (from == to)
            break;
        inRange = true;
    }
    setSelectedWords(std::move(selected));

    const auto gaps = m_transcripts.m_gapRegions.constFind(fileId);
    if (gaps == m_transcripts.m_gapRegions.cend())
        return;
    QSet<QUuid> selectedGaps = m_transcripts.m_selectedGaps;
    for (const GapRegion &gap : *gaps) {
        if (gap.previousWordId && gap.nextWordId && newlySelected.contains(*gap.previousWordId) &&
            newlySelected.contains(*gap.nextWordId))
            selectedGaps.insert(gap.id);
    }
    setSelectedGaps(std::move(selectedGaps));
}

void EditDocument::toggleSelectedWords()
{
    Announcements::Batch batch(m_announcements);
    // One toggle is one undo step, however many words and gaps it changes.
    OpenedStep step = openStep();
    QList<WordContext> words;
    QList<GapContext> gaps;
    bool anyKept = false;
    for (const QUuid &id : std::as_const(m_transcripts.m_selectedWords)) {
        if (auto context = wordContext(id)) {
            anyKept = anyKept ||
                      !isWordCurrentlyCut(context->word.id, context->fileId, context->fileOffset);
            words.append(*context);
        }
    }
    for (const QUuid &id : std::as_const(m_transcripts.m_selectedGaps)) {
        if (auto context = gapContext(id)) {
            anyKept = anyKept || !isGapRemoved(context->gap, context->fileOffset);
            gaps.append(*context);
        }
    }

    if (!words.isEmpty() || !gaps.isEmpty()) {
        const bool cut = anyKept;
        // Timeline order, so that the same selection always gives the same regions.
        std::sort(words.begin(), words.end(), [](const WordContext &a, const WordContext &b) {
            return std::tie(a.fileIndex, a.word.startTime) <
                   std::tie(b.fileIndex, b.word.startTime);
        });
        std::sort(gaps.begin(), gaps.end(), [](const GapContext &a, const GapContext &b) {
            return std::tie(a.fileIndex, a.gap.startTime) < std::tie(b.fileIndex, b.gap.startTime);
        });

        bool wordsToggled = false;
        bool gapsToggled = false;
        for (const WordContext &context : std::as_const(words)) {
            if (isWordCurrentlyCut(context.word.id, context.fileId, context.fileOffset) == cut)
                continue;
            toggleWordCut(context);
            wordsToggled = true;
        }
        // The word toggles apply the gap rule, so each gap's state is read again here.
        for (const GapContext &context : std::as_const(gaps)) {
            if (isGapRemoved(context.gap, context.fileOffset) == cut)
                continue;
            // A gap a cut holds already is removed with it; a cut of its own would count twice.
            if (cut && isSpanInsideRegion(m_cuts.m_aiEditRegions,
                                          context.fileOffset + context.gap.startTime,
                                          context.fileOffset + context.gap.endTime))
                continue;
            gapsToggled = flipGapCut(context.gap.id) || gapsToggled;
        }
        if (wordsToggled || gapsToggled)
            pushCutsUndoStep(wordsToggled ? QStringLiteral("Cut Word") : QStringLiteral("Gap Cut"),
                             std::move(step));
    }

    setSelectedWords({});
    setSelectedGaps({});
}

void EditDocument::toggleWordCut(const WordContext &context)
{
    const double s = context.fileOffset + context.word.startTime;
    const double e = context.fileOffset + context.word.endTime;

    const auto overlapping =
        std::find_if(m_cuts.m_aiEditRegions.cbegin(), m_cuts.m_aiEditRegions.cend(),
                     [&](const RepetitionRegion &r) { return r.startTime < e && r.endTime > s; });
    if (overlapping == m_cuts.m_aiEditRegions.cend()) {
        QList<RepetitionRegion> regions = m_cuts.m_aiEditRegions;
        regions.append(manualRegion(s, e, kManualCutReason));
        setAiEditRegions(std::move(regions));
        dropRestoredSpans(s, e);
    } else {
        addRestoredSpan(s, e);
        const RepetitionRegion region = *overlapping;
        QList<RepetitionRegion> regions = m_cuts.m_aiEditRegions;
        regions.removeAt(overlapping - m_cuts.m_aiEditRegions.cbegin());
        setAiEditRegions(regions);
        const bool matchesWord = std::abs(region.startTime - s) < kToggleMatchTolerance &&
                                 std::abs(region.endTime - e) < kToggleMatchTolerance;
        if (!matchesWord) {
            // The region keeps what it covers outside the word.
            if (region.startTime < s - kToggleMatchTolerance) {
                regions.append(RepetitionRegion{QUuid::createUuid(), region.startTime, s,
                                                region.reason, region.confidence});
                setAiEditRegions(regions);
            }
            if (region.endTime > e + kToggleMatchTolerance) {
                regions.append(RepetitionRegion{QUuid::createUuid(), e, region.endTime,
                                                region.reason, region.confidence});
                setAiEditRegions(regions);
            }
        }
    }

    synchronizeGaps(context.word, context.fileId, context.fileOffset);
    m_tables.recalcEditedDurationSoon();
    m_notificationBus.postTranscriptCutsChanged(QList<QUuid>{context.word.id});
}

bool EditDocument::isGapRemoved(const GapRegion &gap, double fileOffset) const
{
    return isGapCovered(m_cuts.m_aiEditRegions, gap.startTime + fileOffset,
                        gap.endTime + fileOffset);
}

// ---- Gaps and gap trimming ----

void EditDocument::detectGaps(const QUuid &fileId, const QList<WordTimestamp> &words)
{
    Announcements::Batch batch(m_announcements);
    qCDebug(Log::app, "detectGaps called for fileId: %s with %ld words",
            qUtf8Printable(fileId.toString(QUuid::WithoutBraces)), static_cast<long>(words.size()));
    // The pauses follow from the words, which changed outside the history: undoing them alone
    // would leave pauses that disagree with the words. Pauses found again where they were keep
    // their ids and change nothing.
    const auto replaceGaps = [&](QList<GapRegion> gaps) {
        const auto same = [](const GapRegion &a, const GapRegion &b) {
            return a.startTime == b.startTime && a.endTime == b.endTime &&
                   a.previousWordId == b.previousWordId && a.nextWordId == b.nextWordId;
        };
        const auto held = m_transcripts.m_gapRegions.constFind(fileId);
        if (held != m_transcripts.m_gapRegions.cend() &&
            std::equal(held->cbegin(), held->cend(), gaps.cbegin(), gaps.cend(), same))
            return;
        QHash<QUuid, QList<GapRegion>> all = m_transcripts.m_gapRegions;
        all.insert(fileId, std::move(gaps));
        setGapRegions(std::move(all));
        markChangedOutsideHistory();
    };
    if (words.isEmpty()) {
        qCDebug(Log::app, "No words to detect gaps for");
        replaceGaps({});
        return;
    }

    std::optional<double> duration;
    if (const auto index = indexOfFile(m_media.mediaFiles(), fileId))
        duration = m_media.mediaFiles().at(*index).duration;
    QList<GapRegion> gaps = detectGapsInWords(words, duration);
    const qsizetype count = gaps.size();
    replaceGaps(std::move(gaps));
    qCDebug(Log::app, "Detected %ld gaps for file", static_cast<long>(count));
}

std::optional<EditDocument::GapContext> EditDocument::gapContext(const QUuid &gapId) const
{
    for (auto it = m_transcripts.m_gapRegions.cbegin(); it != m_transcripts.m_gapRegions.cend();
         ++it) {
        const auto gap = std::find_if(it->cbegin(), it->cend(),
                                      [&](const GapRegion &g) { return g.id == gapId; });
        if (gap == it->cend())
            continue;
        const auto index = indexOfFile(m_media.mediaFiles(), it.key());
        if (!index)
            continue;
        return GapContext{it.key(), *index, fileOffset(m_media.mediaFiles(), *index), *gap};
    }
    return std::nullopt;
}

std::optional<EditDocument::TimelineRange> EditDocument::gapAbsoluteRange(const QUuid &gapId) const
{
    const auto context = gapContext(gapId);
    if (!context)
        return std::nullopt;
    return TimelineRange{context->fileOffset + context->gap.startTime,
                         context->fileOffset + context->gap.endTime};
}

void EditDocument::toggleGapCut(const QUuid &gapId)
{
    Announcements::Batch batch(m_announcements);
    OpenedStep step = openStep();
    if (flipGapCut(gapId))
        pushCutsUndoStep(QStringLiteral("Gap Cut"), std::move(step));
}

bool EditDocument::flipGapCut(const QUuid &gapId)
{
    const auto range = gapAbsoluteRange(gapId);
    if (!range)
        return false;

    QList<RepetitionRegion> regions = m_cuts.m_aiEditRegions;
    const auto match =
        std::find_if(regions.cbegin(), regions.cend(), [&](const RepetitionRegion &r) {
            // With the slack, a region exactly 0.01 s off is no match behind every file.
            return std::abs(r.startTime - range->start) <
                       kToggleMatchTolerance - kThresholdEpsilon &&
                   std::abs(r.endTime - range->end) < kToggleMatchTolerance - kThresholdEpsilon;
        });
    if (match != regions.cend()) {
        regions.erase(match);
        qCDebug(Log::app, "Removed gap cut at %f-%f", range->start, range->end);
    } else {
        regions.append(manualRegion(range->start, range->end, kManualGapCutReason));
        qCDebug(Log::app, "Added gap cut at %f-%f", range->start, range->end);
    }
    sortRegionsByStart(regions);
    setAiEditRegions(std::move(regions));
    m_tables.recalcEditedDurationSoon();
    return true;
}

std::optional<RepetitionRegion> EditDocument::gapTrimRegion(const QUuid &gapId) const
{
    const auto range = gapAbsoluteRange(gapId);
    if (!range)
        return std::nullopt;
    const double lowest = range->start - kGapEdgeTolerance - kThresholdEpsilon;
    const double highest = range->end + kGapEdgeTolerance + kThresholdEpsilon;
    for (const RepetitionRegion &r : std::as_const(m_cuts.m_aiEditRegions)) {
        if (isGapTrimReason(r.reason) && r.startTime >= lowest && r.endTime <= highest)
            return r;
    }
    return std::nullopt;
}

void EditDocument::adjustGapTrimEdge(const QUuid &gapId,
                                     CutEdgePosition edge,
                                     double timelineSeconds,
                                     bool commit)
{
    Announcements::Batch batch(m_announcements);
    beginEdgeDragMove();
    const auto step = qScopeGuard([&] { endEdgeDragMove(commit, QStringLiteral("Trim Pause")); });
    const auto range = gapAbsoluteRange(gapId);
    if (!range)
        return;

    std::optional<qsizetype> index;
    if (const auto trim = gapTrimRegion(gapId))
        index = indexOfRegion(m_cuts.m_aiEditRegions, trim->id);
    if (!index) {
        // The first move on an untrimmed gap trims from the whole gap.
        QList<RepetitionRegion> regions = m_cuts.m_aiEditRegions;
        regions.append(manualRegion(range->start, range->end, kManualGapTrimReason));
        setAiEditRegions(std::move(regions));
        index = m_cuts.m_aiEditRegions.size() - 1;
    }

    QList<RepetitionRegion> regions = m_cuts.m_aiEditRegions;
    RepetitionRegion &trim = regions[*index];
    const auto moved = movedTrimEdge(TrimEdges{trim.startTime, trim.endTime}, edge, timelineSeconds,
                                     range->start, range->end);
    if (moved) {
        trim.startTime = moved->start;
        trim.endTime = moved->end;
    } else {
        regions.removeAt(*index);
    }
    sortRegionsByStart(regions);
    setAiEditRegions(std::move(regions));

    if (commit)
        m_tables.recalcEditedDurationSoon();
}

// ---- Cut-edge drags ----

std::optional<qsizetype> EditDocument::indexForAIRegion(const EffectiveCutInfo &info,
                                                        bool preferStart) const
{
    // The start edge edits the leading region of the merge, the end edge the one merged last.
    QList<QUuid> ids = info.sourceRegionIDs;
    if (!preferStart)
        std::reverse(ids.begin(), ids.end());
    for (const QUuid &id : std::as_const(ids)) {
        if (const auto index = indexOfRegion(m_cuts.m_aiEditRegions, id))
            return index;
    }
    return std::nullopt;
}

void EditDocument::adjustCutEdge(const QUuid &regionID,
                                 CutEdgePosition edge,
                                 double to,
                                 bool commit)
{
    Announcements::Batch batch(m_announcements);
    beginEdgeDragMove();
    const auto step =
        qScopeGuard([&] { endEdgeDragMove(commit, QStringLiteral("Move Cut Edge")); });
    // The handles show the buffered cuts; their infos are those of the buffered computation.
    const std::shared_ptr<const PublishedCuts> cuts = m_tables.appliedEffectiveCuts(true);
    const QHash<QUuid, EffectiveCutInfo> &infos = cuts->infos;
    std::optional<EffectiveCutInfo> info;
    if (const auto found = infos.constFind(regionID); found != infos.cend())
        info = *found;
    std::optional<qsizetype> index;
    EdgeDrag &drag = *m_edgeDrag;
    if (drag.cutId == regionID && drag.edge == edge && !drag.sourceId.isNull()) {
        index = indexOfRegion(m_cuts.m_aiEditRegions, drag.sourceId);
        if (index && (!info || !info->sourceRegionIDs.contains(drag.sourceId))) {
            // The region now lies in a cut under another id: that cut bounds the edge.
            info.reset();
            for (const EffectiveCutInfo &candidate : infos) {
                if (candidate.sourceRegionIDs.contains(drag.sourceId)) {
                    info = candidate;
                    break;
                }
            }
        }
    }
    if (!info)
        return;
    if (!index)
        index = indexForAIRegion(*info, edge == CutEdgePosition::Start);
    if (!index)
        return;
    drag.cutId = regionID;
    drag.edge = edge;
    drag.sourceId = m_cuts.m_aiEditRegions.at(*index).id;

    // The same rate the effective cuts convert the buffer with.
    const double rate = m_tables.projectFrameRate();
    const double frame = rate <= 1 ? 1.0 : std::max(1.0 / rate, 0.0001);
    constexpr double kMinEdgeChange = 0.0001;

    const RepetitionRegion region = m_cuts.m_aiEditRegions.at(*index);
    if (edge == CutEdgePosition::End) {
        double t = std::min(to, m_media.totalDuration());
        t = std::max(t, info->startTime + frame);
        double newEnd = t - static_cast<double>(m_cuts.m_cutBufferFramesAfter) / rate;
        newEnd = std::min(newEnd, m_media.totalDuration());
        newEnd = std::max(newEnd, region.startTime + frame);
        if (std::abs(region.endTime - newEnd) >= kMinEdgeChange) {
            QList<RepetitionRegion> regions = m_cuts.m_aiEditRegions;
            regions[*index].endTime = newEnd;
            setAiEditRegions(std::move(regions));
        }
    } else {
        double t = std::max(to, 0.0);
        t = std::min(t, info->endTime - frame);
        double newStart = t + static_cast<double>(m_cuts.m_cutBufferFramesBefore) / rate;
        newStart = std::max(newStart, 0.0);
        newStart = std::min(newStart, region.endTime - frame);
        if (std::abs(region.startTime - newStart) >= kMinEdgeChange) {
            QList<RepetitionRegion> regions = m_cuts.m_aiEditRegions;
            regions[*index].startTime = newStart;
            setAiEditRegions(std::move(regions));
        }
    }

    if (commit)
        m_tables.calculateEditedDuration();
}

// ---- Silences ----

void EditDocument::dropSilencesOfOldMedia()
{
    // The project keeps the silences, so dropping them leaves it unsaved.
    if (m_cuts.m_silenceRegions.isEmpty())
        return;
    setSilenceRegions({});
    markChangedOutsideHistory();
}

QList<SilenceRegion> EditDocument::silencesIn(const QList<AmplitudeEnvelope> &envelopes,
                                              float thresholdDb,
                                              double minimumDuration) const
{
    return protectWords(findSilenceRegions(envelopes, thresholdDb, minimumDuration),
                        m_media.mediaFiles(), m_transcripts.m_transcriptions, minimumDuration);
}

void EditDocument::computeSilenceRegionsFromStoredData()
{
    Announcements::Batch batch(m_announcements);
    if (m_media.audioAmplitudeData().isEmpty())
        return;
    QList<SilenceRegion> found = silencesIn(m_media.audioAmplitudeData(), m_cuts.m_silenceThreshold,
                                            m_cuts.m_minimumSilenceDuration);
    // Its own step when the user detects; part of the setting's step when a setting changed.
    recordOperation(QStringLiteral("Detect Silences"),
                    [&] { setSilenceRegions(std::move(found)); });
    m_tables.calculateEditedDuration();
    qCDebug(Log::app, "Recomputed %ld silence regions (threshold: %fdB, min: %fs, word-protected)",
            static_cast<long>(m_cuts.m_silenceRegions.size()),
            static_cast<double>(m_cuts.m_silenceThreshold), m_cuts.m_minimumSilenceDuration);
}

} // namespace vellora
