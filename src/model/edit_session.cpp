#include "model/edit_session.h"

#include "model/cut_editing.h"
#include "model/cut_state.h"
#include "model/media_state.h"
#include "model/playback_state.h"
#include "model/state_part.h"
#include "model/transcript_state.h"
#include "model/word_time_index.h"
#include "model/word_timeline.h"
#include "platform/log.h"
#include "platform/notification_bus.h"
#include "platform/settings.h"

#include <QPointer>
#include <QScopeGuard>
#include <QThread>
#include <QUndoCommand>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <tuple>

namespace vellora {

namespace {

// How long the media list and the words stay unchanged before their snapshot is built: an open
// or a transcription sets them several times in a row.
constexpr std::chrono::milliseconds kWordTimelineQuietTime{250};

} // namespace

EditSession::EditSession(const Dependencies &uses, QObject *parent)
    : QObject(parent), m_media(uses.media), m_transcripts(uses.transcripts), m_cuts(uses.cuts),
      m_playback(uses.playback), m_announcements(uses.announcements), m_settings(uses.settings),
      m_notificationBus(uses.notificationBus), m_wordCutCommitDelay(uses.wordCutCommitDelay)
{
    // Stored preferences are read without running their observers: nothing is written back.
    m_playback.m_highlightLeadSeconds =
        m_settings.doubleValue(settings_key::kHighlightLead).value_or(0);
    m_cuts.m_snapCutsToAudioDips = m_settings.boolValue(settings_key::kSnapCuts).value_or(true);

    m_editedDurationTimer.setSingleShot(true);
    m_editedDurationTimer.setInterval(uses.editedDurationDebounce);
    connect(&m_editedDurationTimer, &QTimer::timeout, this,
            [this] { setEditedDuration(editedLength(removedDuration())); });

    connect(&m_cutsUndoManager, &QUndoStack::indexChanged, this, &EditSession::refreshUndoFlags);
    connect(&m_cutsUndoManager, &QUndoStack::indexChanged, this, &EditSession::refreshUnsavedMark);
    m_wordTimelineTimer.setSingleShot(true);
    m_wordTimelineTimer.setInterval(kWordTimelineQuietTime);
    connect(&m_wordTimelineTimer, &QTimer::timeout, this, &EditSession::prepareWordTimeline);
    connectToParts({&m_media, &m_transcripts}, this, [this] { m_wordTimelineTimer.start(); });
}

EditSession::~EditSession()
{
    // The stack's own destructor clears it and announces the change, which would reach this
    // object after its later members are gone; it goes quietly, and first.
    QObject::disconnect(&m_cutsUndoManager, nullptr, this, nullptr);
    m_cutsUndoManager.clear();
}

template <typename T> bool EditSession::store(StatePart &part, T &field, T value, quint64 *revision)
{
    return m_announcements.store(part, field, std::move(value), revision);
}

template <typename T> bool EditSession::storePlayback(T &field, T value)
{
    return store(m_playback, field, std::move(value));
}

// ---- Assignable properties ----

void EditSession::setEditedDuration(double value)
{
    store(m_media, m_media.m_editedDuration, value);
}

void EditSession::setPlayheadPosition(double value)
{
    storePlayback(m_playback.m_playheadPosition, value);
}

void EditSession::setIsScrubbing(bool value)
{
    storePlayback(m_playback.m_isScrubbing, value);
}

void EditSession::setIsAutoSkipEnabled(bool value)
{
    storePlayback(m_playback.m_isAutoSkipEnabled, value);
}

void EditSession::setAutoScrollEnabled(bool value)
{
    storePlayback(m_playback.m_autoScrollEnabled, value);
}

void EditSession::setTranscriptions(QHash<QUuid, QList<WordTimestamp>> value)
{
    store(m_transcripts, m_transcripts.m_transcriptions, std::move(value),
          &m_transcripts.m_wordsRevision);
}

void EditSession::setGapRegions(QHash<QUuid, QList<GapRegion>> value)
{
    store(m_transcripts, m_transcripts.m_gapRegions, std::move(value),
          &m_transcripts.m_gapsRevision);
}

void EditSession::setAiEditRegions(QList<RepetitionRegion> value)
{
    // The cache goes stale before views hear of the change, so a view that reads the effective
    // cuts while handling the announcement already gets the new ones.
    onAiEditRegionsAssigned();
    store(m_cuts, m_cuts.m_aiEditRegions, std::move(value));
}

void EditSession::setRestoredSpans(QList<RestoredSpan> value)
{
    if (store(m_cuts, m_cuts.m_restoredSpans, std::move(value)))
        invalidateCutRegionCache();
}

void EditSession::setCanUndoCuts(bool value)
{
    store(m_cuts, m_cuts.m_canUndoCuts, value);
}

void EditSession::setCanRedoCuts(bool value)
{
    store(m_cuts, m_cuts.m_canRedoCuts, value);
}

void EditSession::setSelectedWords(QSet<QUuid> value)
{
    store(m_transcripts, m_transcripts.m_selectedWords, std::move(value),
          &m_transcripts.m_selectionRevision);
}

void EditSession::setSelectedGaps(QSet<QUuid> value)
{
    store(m_transcripts, m_transcripts.m_selectedGaps, std::move(value),
          &m_transcripts.m_selectionRevision);
}

void EditSession::setPreviewLatencyCompensation(double value)
{
    if (storePlayback(m_playback.m_previewLatencyCompensation, value))
        emit m_playback.settingsChanged();
}

void EditSession::setHighlightLeadSeconds(double value)
{
    if (storePlayback(m_playback.m_highlightLeadSeconds, value))
        emit m_playback.settingsChanged();
    onHighlightLeadSecondsAssigned();
}

void EditSession::setCurrentWordId(std::optional<QUuid> value)
{
    storePlayback(m_playback.m_currentWordId, value);
}

void EditSession::setSilenceThreshold(float value)
{
    recordOperation(
        QStringLiteral("Silence Threshold"),
        [&] {
            store(m_cuts, m_cuts.m_silenceThreshold, value);
            onSilenceThresholdAssigned();
        },
        true);
}

void EditSession::setSilenceRegions(QList<SilenceRegion> value)
{
    // The cache goes stale before views hear of the change, so a view that reads the effective
    // cuts while handling the announcement already gets the new ones.
    onSilenceRegionsAssigned();
    store(m_cuts, m_cuts.m_silenceRegions, std::move(value));
}

void EditSession::setIsDetectingSilence(bool value)
{
    store(m_cuts, m_cuts.m_isDetectingSilence, value);
}

void EditSession::setMinimumSilenceDuration(double value)
{
    recordOperation(
        QStringLiteral("Minimum Silence"),
        [&] {
            store(m_cuts, m_cuts.m_minimumSilenceDuration, value);
            onMinimumSilenceDurationAssigned();
        },
        true);
}

void EditSession::setRemoveBlipsDuration(double value)
{
    store(m_cuts, m_cuts.m_removeBlipsDuration, value);
    onRemoveBlipsDurationAssigned();
}

void EditSession::setMinKeepDuration(double value)
{
    store(m_cuts, m_cuts.m_minKeepDuration, value);
    onMinKeepDurationAssigned();
}

void EditSession::setCutBufferFramesBefore(qint64 value)
{
    recordOperation(
        QStringLiteral("Padding"),
        [&] {
            store(m_cuts, m_cuts.m_cutBufferFramesBefore, value);
            onCutBufferFramesBeforeAssigned();
        },
        true);
}

void EditSession::setCutBufferFramesAfter(qint64 value)
{
    recordOperation(
        QStringLiteral("Padding"),
        [&] {
            store(m_cuts, m_cuts.m_cutBufferFramesAfter, value);
            onCutBufferFramesAfterAssigned();
        },
        true);
}

void EditSession::setSnapCutsToAudioDips(bool value)
{
    store(m_cuts, m_cuts.m_snapCutsToAudioDips, value);
    onSnapCutsToAudioDipsAssigned();
}

// ---- Observers ----

void EditSession::onHighlightLeadSecondsAssigned()
{
    m_settings.setDouble(settings_key::kHighlightLead, m_playback.m_highlightLeadSeconds);
}

void EditSession::onSnapCutsToAudioDipsAssigned()
{
    m_settings.setBool(settings_key::kSnapCuts, m_cuts.m_snapCutsToAudioDips);
    invalidateCutRegionCache();
    recalcEditedDurationSoon();
}

void EditSession::onSilenceThresholdAssigned()
{
    if (!m_media.m_audioAmplitudeData.isEmpty())
        computeSilenceRegionsFromStoredData();
}

void EditSession::onMinimumSilenceDurationAssigned()
{
    onSilenceThresholdAssigned();
}

void EditSession::onCutShapingSettingAssigned()
{
    Announcements::Batch batch(m_announcements);
    invalidateCutRegionCache();
    calculateEditedDuration();
}

void EditSession::onRemoveBlipsDurationAssigned()
{
    onCutShapingSettingAssigned();
}

void EditSession::onMinKeepDurationAssigned()
{
    onCutShapingSettingAssigned();
}

void EditSession::onCutBufferFramesBeforeAssigned()
{
    onCutShapingSettingAssigned();
}

void EditSession::onCutBufferFramesAfterAssigned()
{
    onCutShapingSettingAssigned();
}

void EditSession::onAiEditRegionsAssigned()
{
    invalidateCutRegionCache();
}

void EditSession::onSilenceRegionsAssigned()
{
    invalidateCutRegionCache();
}

void EditSession::setAudioAmplitudeData(QList<AmplitudeEnvelope> value)
{
    m_media.m_audioAmplitudeData = std::move(value);
    invalidateCutRegionCache();
    // The timeline draws the envelopes as its lanes' waves.
    m_announcements.announce(m_media);
}

// ---- Effective cuts ----

void EditSession::invalidateCutRegionCache()
{
    // Unsigned arithmetic wraps from the largest value to 0.
    ++m_cuts.m_cutRegionCacheVersion;
}

EffectiveCutInputs EditSession::effectiveCutInputs(bool applyBuffer) const
{
    EffectiveCutInputs in;
    in.aiEditRegions = m_cuts.m_aiEditRegions;
    in.silenceRegions = m_cuts.m_silenceRegions;
    in.removeBlipsDuration = m_cuts.m_removeBlipsDuration;
    in.minKeepDuration = m_cuts.m_minKeepDuration;
    in.cutBufferFramesBefore = m_cuts.m_cutBufferFramesBefore;
    in.cutBufferFramesAfter = m_cuts.m_cutBufferFramesAfter;
    in.applyBuffer = applyBuffer;
    // Only a buffer needs the frame rate; probing is skipped otherwise.
    const bool needsRate =
        applyBuffer && (m_cuts.m_cutBufferFramesBefore != 0 || m_cuts.m_cutBufferFramesAfter != 0);
    in.frameRate = needsRate ? projectFrameRate() : bufferFrameRate(0);
    in.snapCutsToAudioDips = m_cuts.m_snapCutsToAudioDips;
    in.audioAmplitudeData = m_media.m_audioAmplitudeData;
    in.totalDuration = m_media.m_totalDuration;
    in.restoredSpans = m_cuts.m_restoredSpans;
    in.words = wordsForSnapping();
    return in;
}

std::shared_ptr<const PublishedCuts> EditSession::effectiveCuts(bool applyBuffer) const
{
    std::shared_ptr<const PublishedCuts> &published = m_publishedCuts[applyBuffer ? 1 : 0];
    const quint64 revision = m_cuts.m_cutRegionCacheVersion;
    // The words snapping keeps are part of the inputs; the weak pointer keeps its tables'
    // identity without keeping the tables.
    std::weak_ptr<const WordTimeIndex> &usedWords = m_publishedCutsWords[applyBuffer ? 1 : 0];
    const std::shared_ptr<const WordTimeIndex> words = wordsForSnapping();
    const bool sameWords = !usedWords.owner_before(words) && !words.owner_before(usedWords);
    if (published && published->revision == revision && sameWords)
        return published;
    usedWords = words;

    EffectiveCuts cuts = computeEffectiveCuts(effectiveCutInputs(applyBuffer));
    auto value = std::make_shared<PublishedCuts>();
    value->revision = revision;
    value->regions = std::move(cuts.regions);
    value->infos.reserve(cuts.infos.size());
    for (EffectiveCutInfo &info : cuts.infos) {
        const QUuid id = info.id;
        value->infos.insert(id, std::move(info));
    }

    const EffectiveCutStats &s = cuts.stats;
    qCDebug(Log::app,
            "getEffectiveCutRegions: original=%ld, afterBlips=%ld (removed %ld), afterMerge=%ld "
            "(%ld merges), final=%ld (autoAdded %ld)",
            static_cast<long>(s.original), static_cast<long>(s.afterBlips),
            static_cast<long>(s.blipsRemoved), static_cast<long>(s.afterMerge),
            static_cast<long>(s.merges), static_cast<long>(s.final),
            static_cast<long>(s.autoAdded));

    published = std::move(value);
    return published;
}

QList<RepetitionRegion> EditSession::getEffectiveCutRegions(bool applyBuffer) const
{
    return effectiveCuts(applyBuffer)->regions;
}

double EditSession::projectFrameRate() const
{
    // The first video file decides, by the rate probed when it entered the project.
    for (const MediaFile &file : std::as_const(m_media.m_mediaFiles)) {
        if (file.isVideo)
            return bufferFrameRate(file.facts ? file.facts->frameRate : 0);
    }
    return bufferFrameRate(0);
}

double EditSession::snapToEnergyDip(double timelineSeconds) const
{
    return vellora::snapToEnergyDip(timelineSeconds, m_cuts.m_snapCutsToAudioDips,
                                    m_media.m_audioAmplitudeData, m_media.m_totalDuration);
}

// ---- Edited duration ----

namespace {

double editedLengthOf(double total, double removed)
{
    const double edited = total - removed;
    return std::isnan(edited) || edited < 0 ? 0 : edited;
}

} // namespace

double EditSession::removedDuration()
{
    double removed = 0;
    for (const RepetitionRegion &cut : getEffectiveCutRegions(true))
        removed += cut.endTime - cut.startTime;
    return removed;
}

double EditSession::editedLength(double removed) const
{
    return editedLengthOf(m_media.m_totalDuration, removed);
}

void EditSession::calculateEditedDuration()
{
    Announcements::Batch batch(m_announcements);
    const double removed = removedDuration();
    setEditedDuration(editedLength(removed));
    qCDebug(Log::app, "Duration calculation: Total=%fs, Cuts=%fs, Edited=%fs",
            m_media.m_totalDuration, removed, m_media.m_editedDuration);
}

void EditSession::recalcEditedDurationSoon()
{
    // Restarting the timer drops the pending run: a burst ends in one recomputation.
    m_editedDurationTimer.start();
}

// ---- Cut undo and clearing ----

// One undo step: the cut lists, restored words and settings as they were when the step was
// recorded. Undoing puts them back and keeps what it replaced, which redoing puts back in turn.
class CutsSnapshotCommand : public QUndoCommand
{
public:
    CutsSnapshotCommand(EditSession &session,
                        const QString &actionName,
                        EditSession::CutsSnapshot snapshot,
                        bool mergeable)
        : QUndoCommand(actionName), m_session(session), m_snapshot(std::move(snapshot)),
          m_mergeable(mergeable)
    {}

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
        Announcements::Batch batch(m_session.m_announcements);
        m_snapshot = m_session.swapCutsSnapshot(std::move(m_snapshot));
        m_session.recalcEditedDurationSoon();
        m_session.m_notificationBus.postTranscriptCutsChanged();
    }

    static constexpr int kMergeableId = 1;

    EditSession &m_session;
    EditSession::CutsSnapshot m_snapshot;
    bool m_mergeable = false;
    bool m_pushed = true;
};

EditSession::CutSettings EditSession::cutSettings() const
{
    return CutSettings{m_cuts.m_cutBufferFramesBefore, m_cuts.m_cutBufferFramesAfter,
                       m_cuts.m_silenceThreshold, m_cuts.m_minimumSilenceDuration};
}

void EditSession::restoreCutSettings(const CutSettings &settings)
{
    // Without the setters' observers: the silences of the step come back with it.
    store(m_cuts, m_cuts.m_cutBufferFramesBefore, settings.bufferFramesBefore);
    store(m_cuts, m_cuts.m_cutBufferFramesAfter, settings.bufferFramesAfter);
    store(m_cuts, m_cuts.m_silenceThreshold, settings.silenceThreshold);
    store(m_cuts, m_cuts.m_minimumSilenceDuration, settings.minimumSilenceDuration);
    invalidateCutRegionCache();
}

EditSession::CutsSnapshot EditSession::cutsSnapshot() const
{
    return CutsSnapshot{m_cuts.m_aiEditRegions, m_cuts.m_silenceRegions, m_cuts.m_restoredSpans,
                        cutSettings()};
}

EditSession::CutsSnapshot EditSession::swapCutsSnapshot(CutsSnapshot snapshot)
{
    Announcements::Batch batch(m_announcements);
    CutsSnapshot replaced = cutsSnapshot();
    restoreCutSettings(snapshot.settings);
    setAiEditRegions(std::move(snapshot.regions));
    setSilenceRegions(std::move(snapshot.silences));
    setRestoredSpans(std::move(snapshot.restored));
    return replaced;
}

void EditSession::snapshotCutsForUndo(const QString &actionName)
{
    pushCutsUndoStep(actionName, cutsSnapshot());
}

void EditSession::pushCutsUndoStep(const QString &actionName, CutsSnapshot before, bool mergeable)
{
    m_cutsUndoManager.push(
        new CutsSnapshotCommand(*this, actionName, std::move(before), mergeable));
    refreshUndoFlags();
}

void EditSession::beginEdgeDragMove()
{
    if (!m_edgeDrag || m_edgeDrag->after != m_cuts.m_aiEditRegions)
        m_edgeDrag = EdgeDrag{m_cuts.m_aiEditRegions, m_cuts.m_aiEditRegions, {}, {}, {}};
}

void EditSession::endEdgeDragMove(bool commit, const QString &actionName)
{
    if (!commit) {
        m_edgeDrag->after = m_cuts.m_aiEditRegions;
        return;
    }
    QList<RepetitionRegion> before = std::exchange(m_edgeDrag, std::nullopt)->before;
    // Drags leave the detected silences and the restored words alone.
    if (before != m_cuts.m_aiEditRegions) {
        CutsSnapshot snapshot = cutsSnapshot();
        snapshot.regions = std::move(before);
        pushCutsUndoStep(actionName, std::move(snapshot));
    }
}

void EditSession::undoCuts()
{
    Announcements::Batch batch(m_announcements);
    // A word cut still waiting out its commit delay is the latest edit: it is applied first, so
    // undo takes it back rather than the edit before it.
    applyPendingWordCutsNow();
    if (m_cutsUndoManager.canUndo())
        m_cutsUndoManager.undo();
}

void EditSession::redoCuts()
{
    Announcements::Batch batch(m_announcements);
    // As for undo: a word cut still waiting is the latest edit. Applied, it records a step,
    // which ends the redo history, as any new edit does.
    applyPendingWordCutsNow();
    if (m_cutsUndoManager.canRedo())
        m_cutsUndoManager.redo();
}

void EditSession::refreshUndoFlags()
{
    // A word cut waiting for its commit is an edit Undo takes back.
    setCanUndoCuts(m_cutsUndoManager.canUndo() || !m_pendingCutCommits.isEmpty());
    setCanRedoCuts(m_cutsUndoManager.canRedo());
}

void EditSession::clearCutsHistory()
{
    Announcements::Batch batch(m_announcements);
    if (!m_cutsUndoManager.isClean())
        m_changedOutsideHistory = true;
    m_cutsUndoManager.clear();
    refreshUndoFlags();
}

void EditSession::recordOperation(const QString &actionName,
                                  const std::function<void()> &change,
                                  bool mergeable)
{
    Announcements::Batch batch(m_announcements);
    if (m_operationDepth > 0) {
        change();
        return;
    }
    CutsSnapshot before = cutsSnapshot();
    ++m_operationDepth;
    {
        const auto leave = qScopeGuard([this] { --m_operationDepth; });
        change();
    }
    if (before == cutsSnapshot())
        return;
    pushCutsUndoStep(actionName, std::move(before), mergeable);
    calculateEditedDuration();
    m_notificationBus.postTranscriptCutsChanged();
}

void EditSession::clearAIEdits()
{
    qCInfo(Log::ai, "Clearing all AI edits");
    // The restores went against cuts that are gone: the transcript starts afresh.
    recordOperation(QStringLiteral("Clear Cuts"), [this] {
        setAiEditRegions({});
        setRestoredSpans({});
    });
    qCDebug(Log::ai, "AI edits cleared. Transcript is now in fresh state.");
}

void EditSession::clearSilences()
{
    recordOperation(QStringLiteral("Clear Silences"), [this] { setSilenceRegions({}); });
}

void EditSession::replaceCutRegions(const QString &actionName, QList<RepetitionRegion> regions)
{
    recordOperation(actionName, [&] { setAiEditRegions(std::move(regions)); });
}

void EditSession::landWords(QHash<QUuid, QList<WordTimestamp>> words, WordLanding landing)
{
    Announcements::Batch batch(m_announcements);
    if (landing == WordLanding::ReplaceAndClearCuts &&
        (!m_cuts.m_aiEditRegions.isEmpty() || !m_cuts.m_restoredSpans.isEmpty())) {
        const qsizetype count = m_cuts.m_aiEditRegions.size();
        // The cuts and restores were made on the words being replaced, but they are the user's
        // work: one undo step brings them back.
        recordOperation(QStringLiteral("Transcribe"), [this] {
            setAiEditRegions({});
            setRestoredSpans({});
        });
        qCInfo(Log::app,
               "The new transcript cleared %ld cut(s) made on the previous one; Undo restores "
               "them",
               static_cast<long>(count));
    }
    QHash<QUuid, QList<WordTimestamp>> all = landing == WordLanding::Merge
                                                 ? m_transcripts.m_transcriptions
                                                 : QHash<QUuid, QList<WordTimestamp>>{};
    for (auto it = words.begin(); it != words.end(); ++it)
        all.insert(it.key(), std::move(it.value()));
    setTranscriptions(std::move(all));
    // The pauses between the new words, which the timeline shows as trim bars.
    for (const MediaFile &file : std::as_const(m_media.m_mediaFiles))
        detectGaps(file.id, m_transcripts.m_transcriptions.value(file.id));
    calculateEditedDuration();
    markChangedOutsideHistory();
}

void EditSession::replaceDocument(Document document)
{
    Announcements::Batch batch(m_announcements);
    // Requests still waiting name words of the document that goes.
    m_cutCommitTimer.stop();
    m_pendingCutCommits.clear();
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
    invalidateCutRegionCache();
    store(m_cuts, m_cuts.m_aiEditRegions, std::move(document.aiEditRegions));
    store(m_cuts, m_cuts.m_silenceRegions, std::move(document.silenceRegions));
    store(m_cuts, m_cuts.m_restoredSpans, std::move(document.restoredSpans));
    store(m_cuts, m_cuts.m_cutBufferFramesBefore, document.cutBufferFramesBefore);
    store(m_cuts, m_cuts.m_cutBufferFramesAfter, document.cutBufferFramesAfter);
    if (document.silenceThreshold)
        store(m_cuts, m_cuts.m_silenceThreshold, *document.silenceThreshold);
    if (document.minimumSilenceDuration)
        store(m_cuts, m_cuts.m_minimumSilenceDuration, *document.minimumSilenceDuration);
    storePlayback(m_playback.m_isAutoSkipEnabled, document.isAutoSkipEnabled);
    storePlayback(m_playback.m_currentWordId, std::optional<QUuid>{});
    storePlayback(m_playback.m_playheadPosition, 0.0);
    // Steps hold the previous project's cut lists; undone here they would replace this one's.
    m_changedOutsideHistory = false;
    m_cutsUndoManager.clear();
    refreshUndoFlags();
    refreshUnsavedMark();
    calculateEditedDuration();
}

void EditSession::shiftCutsForInsertion(double timelineSeconds, double length)
{
    Announcements::Batch batch(m_announcements);
    QList<RepetitionRegion> shifted;
    shifted.reserve(m_cuts.m_aiEditRegions.size() + 1);
    bool moved = false;
    for (const RepetitionRegion &region : std::as_const(m_cuts.m_aiEditRegions)) {
        if (region.startTime >= timelineSeconds) {
            shifted.append({region.id, region.startTime + length, region.endTime + length,
                            region.reason, region.confidence});
            moved = true;
        } else if (region.endTime > timelineSeconds) {
            // The part before the new media stays; the rest follows its audio.
            shifted.append(
                {region.id, region.startTime, timelineSeconds, region.reason, region.confidence});
            shifted.append({QUuid::createUuid(), timelineSeconds + length, region.endTime + length,
                            region.reason, region.confidence});
            moved = true;
        } else {
            shifted.append(region);
        }
    }
    QList<RestoredSpan> restored;
    for (const RestoredSpan &span : std::as_const(m_cuts.m_restoredSpans)) {
        if (span.startTime >= timelineSeconds) {
            restored.append({span.startTime + length, span.endTime + length});
            moved = true;
        } else if (span.endTime > timelineSeconds) {
            restored.append({span.startTime, timelineSeconds});
            restored.append({timelineSeconds + length, span.endTime + length});
            moved = true;
        } else {
            restored.append(span);
        }
    }
    if (!moved)
        return;
    setAiEditRegions(std::move(shifted));
    setRestoredSpans(std::move(restored));
    clearCutsHistory();
    markChangedOutsideHistory();
}

// ---- The unsaved mark ----

void EditSession::markChangedOutsideHistory()
{
    m_changedOutsideHistory = true;
    refreshUnsavedMark();
}

void EditSession::markSaveStarted()
{
    // Undoing back to the step saved before must not count as saved while the file is being
    // written with this one.
    if (!m_cutsUndoManager.isClean())
        m_cutsUndoManager.resetClean();
}

void EditSession::markSaved()
{
    m_changedOutsideHistory = false;
    m_cutsUndoManager.setClean();
    refreshUnsavedMark();
}

void EditSession::refreshUnsavedMark()
{
    emit unsavedChangesMarked(m_changedOutsideHistory || !m_cutsUndoManager.isClean());
}

// ---- Playhead and word lookup ----

namespace {

double clampToTimeline(double t, double totalDuration)
{
    double c = t > 0 ? t : 0;
    if (totalDuration < c)
        c = totalDuration;
    return c;
}

} // namespace

void EditSession::seekToTime(double time)
{
    Announcements::Batch batch(m_announcements);
    const double c = clampToTimeline(time, m_media.m_totalDuration);
    setPlayheadPosition(c);
    if (auto word = wordId(c))
        setCurrentWordId(word);
    qCDebug(Log::app, "ViewModel seekToTime: %f (original: %f)", c, time);
    m_notificationBus.postSeekToTime(c);
}

void EditSession::scrubToTime(double time)
{
    Announcements::Batch batch(m_announcements);
    const double c = clampToTimeline(time, m_media.m_totalDuration);
    setPlayheadPosition(c);
    if (auto word = wordId(c))
        setCurrentWordId(word);
    m_notificationBus.postScrubToTime(c);
}

// ---- Where the words lie on the timeline ----

std::shared_ptr<const WordTimeIndex> EditSession::wordsForSnapping() const
{
    // The snapshot of the words as they are now, so that the cuts never snap to words that
    // have moved; the cut cache sees a new snapshot as a change of its inputs. Without
    // envelopes nothing snaps, and the snapshot is left to its build in the pool.
    if (!m_cuts.m_snapCutsToAudioDips || m_media.m_audioAmplitudeData.isEmpty())
        return nullptr;
    const std::shared_ptr<const WordTimeline> timeline = wordTimeline();
    return std::shared_ptr<const WordTimeIndex>(timeline, &timeline->index());
}

std::shared_ptr<const WordTimeline> EditSession::wordTimeline() const
{
    if (!wordTimelineIsCurrent()) {
        m_wordTimeline = std::make_shared<const WordTimeline>(
            ++m_wordTimelineRevision, m_media.m_mediaFiles, m_transcripts.m_transcriptions);
    }
    return m_wordTimeline;
}

bool EditSession::wordTimelineIsCurrent() const
{
    return m_wordTimeline &&
           m_wordTimeline->isBuiltFrom(m_media.m_mediaFiles, m_transcripts.m_transcriptions);
}

void EditSession::prepareWordTimeline()
{
    const QList<MediaFile> &files = m_media.m_mediaFiles;
    const QHash<QUuid, QList<WordTimestamp>> &words = m_transcripts.m_transcriptions;
    if (wordTimelineIsCurrent() ||
        (m_preparingWordTimeline && m_preparingWordTimeline->first.isSharedWith(files) &&
         m_preparingWordTimeline->second.isSharedWith(words)))
        return;
    m_preparingWordTimeline.emplace(files, words);
    // The revision is taken here: one built later on the main thread for the same lists gets a
    // higher one, and this one is then dropped.
    const quint64 revision = ++m_wordTimelineRevision;
    // The job holds copies that share the lists' data: the main thread's later changes detach
    // its own lists and leave these alone.
    m_tasks.run(
        [revision, files, words](std::stop_token) {
            return std::make_shared<const WordTimeline>(revision, files, words);
        },
        [this](std::shared_ptr<const WordTimeline> built) {
            if (!built->isBuiltFrom(m_media.m_mediaFiles, m_transcripts.m_transcriptions))
                return;
            m_preparingWordTimeline.reset();
            if (!wordTimelineIsCurrent())
                m_wordTimeline = std::move(built);
        });
}

std::optional<QUuid> EditSession::wordId(double x) const
{
    return wordTimeline()->index().wordAt(x);
}

std::optional<double> EditSession::absoluteTime(const QUuid &wordId) const
{
    return wordTimeline()->index().startOf(wordId);
}

// ---- Word cuts, selection, gaps and cut-edge drags ----
// The cut rules themselves are the pure functions of cut_editing.h.

namespace {

const WordTimestamp *findWord(const QList<WordTimestamp> &words, const QUuid &wordId)
{
    for (const WordTimestamp &word : words) {
        if (word.id == wordId)
            return &word;
    }
    return nullptr;
}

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

void EditSession::enqueueWordCutCommits(const QHash<QUuid, bool> &changes)
{
    Q_ASSERT(QThread::currentThread() == thread());
    for (auto it = changes.cbegin(); it != changes.cend(); ++it)
        m_pendingCutCommits.insert(it.key(), it.value());
    scheduleCutCommit();
    refreshUndoFlags();
}

void EditSession::scheduleCutCommit()
{
    if (!m_cutCommitTimerWired) {
        m_cutCommitTimer.setSingleShot(true);
        connect(&m_cutCommitTimer, &QTimer::timeout, this, &EditSession::applyPendingWordCutsNow);
        m_cutCommitTimerWired = true;
    }
    // Restarting drops the armed commit: a burst of edits ends in one batch.
    m_cutCommitTimer.start(m_wordCutCommitDelay);
}

void EditSession::applyPendingWordCutsNow()
{
    m_cutCommitTimer.stop();
    const QHash<QUuid, bool> batch = std::exchange(m_pendingCutCommits, {});
    if (batch.isEmpty())
        return;
    Announcements::Batch announcing(m_announcements);
    applyWordCutBatch(batch);
    refreshUndoFlags();
}

std::optional<bool> EditSession::pendingWordCut(const QUuid &wordId) const
{
    const auto found = m_pendingCutCommits.constFind(wordId);
    if (found == m_pendingCutCommits.cend())
        return std::nullopt;
    return *found;
}

void EditSession::applyWordCutBatch(const QHash<QUuid, bool> &batch)
{
    Announcements::Batch announcing(m_announcements);
    if (batch.isEmpty())
        return;

    // The snapshot stays alive while the batch changes the cuts.
    const std::shared_ptr<const WordTimeline> snapshot = wordTimeline();
    const TimelineWords &timeline = snapshot->words();
    const QList<TimelineWord> &list = timeline.list();

    // Every entry is judged against the cuts as they were before the batch. A word to keep
    // changes when the edited media lose it, whatever removes it (the rule the pane shows); a
    // word to cut changes unless they lose it and a cut region covers it, so that a cut also
    // stays when the silences are detected again.
    const QList<RepetitionRegion> effective = getEffectiveCutRegions(true);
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

    CutsSnapshot before = cutsSnapshot();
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
                                   ? std::max(last.absEnd, m_media.m_totalDuration)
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
    if (before == cutsSnapshot()) {
        m_notificationBus.postTranscriptCutsChanged(changedIds);
        return;
    }
    pushCutsUndoStep(changedIds.size() == 1 ? QStringLiteral("Cut Word")
                                            : QStringLiteral("Edit Cuts"),
                     std::move(before));

    recalcEditedDurationSoon();
    m_notificationBus.postTranscriptCutsChanged(changedIds);
}

void EditSession::addRestoredSpan(double start, double end)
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

void EditSession::dropRestoredSpans(double start, double end)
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

void EditSession::subtractSpanFromCuts(double start, double end)
{
    setAiEditRegions(subtractSpan(m_cuts.m_aiEditRegions, start, end));
    if (m_cuts.m_silenceRegions.isEmpty())
        return;
    setSilenceRegions(subtractSpan(m_cuts.m_silenceRegions, start, end));
}

bool EditSession::isWordCurrentlyCut(const QUuid &wordId,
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

bool EditSession::isWordRemoved(const QUuid &wordId, const QUuid &fileId, double fileOffset)
{
    const auto words = m_transcripts.m_transcriptions.constFind(fileId);
    if (words == m_transcripts.m_transcriptions.cend())
        return false;
    const WordTimestamp *word = findWord(*words, wordId);
    return word && isTimelineSpanRemoved(word->startTime + fileOffset, word->endTime + fileOffset);
}

bool EditSession::isTimelineSpanRemoved(double timelineStart, double timelineEnd)
{
    return isSpanRemoved(getEffectiveCutRegions(true), timelineStart, timelineEnd);
}

void EditSession::synchronizeGaps(const WordTimestamp &word, const QUuid &fileId, double fileOffset)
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
            if (isGapCovered(regions, gs, ge))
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

std::optional<EditSession::WordContext> EditSession::wordContext(const QUuid &wordId) const
{
    for (auto it = m_transcripts.m_transcriptions.cbegin();
         it != m_transcripts.m_transcriptions.cend(); ++it) {
        const WordTimestamp *word = findWord(it.value(), wordId);
        if (!word)
            continue;
        const auto index = indexOfFile(m_media.m_mediaFiles, it.key());
        if (!index)
            continue;
        return WordContext{it.key(), *index, fileOffset(m_media.m_mediaFiles, *index), *word};
    }
    return std::nullopt;
}

void EditSession::selectWordsInRange(const QUuid &from, const QUuid &to, const QUuid &fileId)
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

void EditSession::toggleSelectedWords()
{
    Announcements::Batch batch(m_announcements);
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

        // One toggle is one undo step, however many words and gaps it changes.
        bool macroOpen = false;
        const auto openMacro = [&](const QString &name) {
            if (!macroOpen) {
                m_cutsUndoManager.beginMacro(name);
                macroOpen = true;
            }
        };
        for (const WordContext &context : std::as_const(words)) {
            if (isWordCurrentlyCut(context.word.id, context.fileId, context.fileOffset) == cut)
                continue;
            openMacro(QStringLiteral("Cut Word"));
            snapshotCutsForUndo(QStringLiteral("Cut Word"));
            toggleWordCutInternal(context.word.id, false, false);
        }
        // The word toggles apply the gap rule, so each gap's state is read again here.
        for (const GapContext &context : std::as_const(gaps)) {
            if (isGapRemoved(context.gap, context.fileOffset) == cut)
                continue;
            openMacro(QStringLiteral("Gap Cut"));
            toggleGapCut(context.gap.id);
        }
        if (macroOpen) {
            m_cutsUndoManager.endMacro();
            refreshUndoFlags();
        }
    }

    setSelectedWords({});
    setSelectedGaps({});
}

bool EditSession::toggleWordCutInternal(const QUuid &wordId,
                                        bool suppressRecalc,
                                        bool suppressNotification)
{
    const auto context = wordContext(wordId);
    if (!context)
        return false;
    const double s = context->fileOffset + context->word.startTime;
    const double e = context->fileOffset + context->word.endTime;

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

    synchronizeGaps(context->word, context->fileId, context->fileOffset);
    if (!suppressRecalc)
        recalcEditedDurationSoon();
    if (!suppressNotification)
        m_notificationBus.postTranscriptCutsChanged(QList<QUuid>{wordId});
    return true;
}

bool EditSession::isGapRemoved(const GapRegion &gap, double fileOffset) const
{
    return isGapCovered(m_cuts.m_aiEditRegions, gap.startTime + fileOffset,
                        gap.endTime + fileOffset);
}

// ---- Gaps and gap trimming ----

void EditSession::detectGaps(const QUuid &fileId, const QList<WordTimestamp> &words)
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
    if (const auto index = indexOfFile(m_media.m_mediaFiles, fileId))
        duration = m_media.m_mediaFiles.at(*index).duration;
    QList<GapRegion> gaps = detectGapsInWords(words, duration);
    const qsizetype count = gaps.size();
    replaceGaps(std::move(gaps));
    qCDebug(Log::app, "Detected %ld gaps for file", static_cast<long>(count));
}

std::optional<EditSession::GapContext> EditSession::gapContext(const QUuid &gapId) const
{
    for (auto it = m_transcripts.m_gapRegions.cbegin(); it != m_transcripts.m_gapRegions.cend();
         ++it) {
        const auto gap = std::find_if(it->cbegin(), it->cend(),
                                      [&](const GapRegion &g) { return g.id == gapId; });
        if (gap == it->cend())
            continue;
        const auto index = indexOfFile(m_media.m_mediaFiles, it.key());
        if (!index)
            continue;
        return GapContext{it.key(), *index, fileOffset(m_media.m_mediaFiles, *index), *gap};
    }
    return std::nullopt;
}

std::optional<EditSession::TimelineRange> EditSession::gapAbsoluteRange(const QUuid &gapId) const
{
    const auto context = gapContext(gapId);
    if (!context)
        return std::nullopt;
    return TimelineRange{context->fileOffset + context->gap.startTime,
                         context->fileOffset + context->gap.endTime};
}

void EditSession::toggleGapCut(const QUuid &gapId)
{
    Announcements::Batch batch(m_announcements);
    const auto range = gapAbsoluteRange(gapId);
    if (!range)
        return;

    QList<RepetitionRegion> regions = m_cuts.m_aiEditRegions;
    const auto match =
        std::find_if(regions.cbegin(), regions.cend(), [&](const RepetitionRegion &r) {
            // With the slack, a region exactly 0.01 s off is no match behind every file.
            return std::abs(r.startTime - range->start) <
                       kToggleMatchTolerance - kThresholdEpsilon &&
                   std::abs(r.endTime - range->end) < kToggleMatchTolerance - kThresholdEpsilon;
        });
    snapshotCutsForUndo(QStringLiteral("Gap Cut"));
    if (match != regions.cend()) {
        regions.erase(match);
        qCDebug(Log::app, "Removed gap cut at %f-%f", range->start, range->end);
    } else {
        regions.append(manualRegion(range->start, range->end, kManualGapCutReason));
        qCDebug(Log::app, "Added gap cut at %f-%f", range->start, range->end);
    }
    sortRegionsByStart(regions);
    setAiEditRegions(std::move(regions));
    recalcEditedDurationSoon();
}

std::optional<RepetitionRegion> EditSession::gapTrimRegion(const QUuid &gapId) const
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

void EditSession::adjustGapTrimEdge(const QUuid &gapId,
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
        recalcEditedDurationSoon();
}

// ---- Cut-edge drags ----

std::optional<qsizetype> EditSession::indexForAIRegion(const EffectiveCutInfo &info,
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

void EditSession::adjustCutEdge(const QUuid &regionID, CutEdgePosition edge, double to, bool commit)
{
    Announcements::Batch batch(m_announcements);
    beginEdgeDragMove();
    const auto step =
        qScopeGuard([&] { endEdgeDragMove(commit, QStringLiteral("Move Cut Edge")); });
    // The handles show the buffered cuts; their infos are those of the buffered computation.
    const std::shared_ptr<const PublishedCuts> cuts = effectiveCuts(true);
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
    const double rate = projectFrameRate();
    const double frame = rate <= 1 ? 1.0 : std::max(1.0 / rate, 0.0001);
    constexpr double kMinEdgeChange = 0.0001;

    const RepetitionRegion region = m_cuts.m_aiEditRegions.at(*index);
    if (edge == CutEdgePosition::End) {
        double t = std::min(to, m_media.m_totalDuration);
        t = std::max(t, info->startTime + frame);
        double newEnd = t - static_cast<double>(m_cuts.m_cutBufferFramesAfter) / rate;
        newEnd = std::min(newEnd, m_media.m_totalDuration);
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
        calculateEditedDuration();
}

// ---- Loudness analysis and silence detection ----

void EditSession::invalidateSilenceAnalysis()
{
    // An analysis still running measures a media list that no longer exists: stop it. Its
    // result is dropped when it arrives, and whoever waited for it is served afresh then.
    ++m_mediaGeneration;
    if (m_amplitudeRun) {
        m_amplitudeRun->cancel->store(true);
        m_amplitudeRun.reset();
    }
    setAudioAmplitudeData({});
    // The silences were found in media that changed: they go, outside the history, since the
    // media change they follow is no undo step either; the project keeps them, so it is
    // unsaved.
    if (!m_cuts.m_silenceRegions.isEmpty()) {
        setSilenceRegions({});
        markChangedOutsideHistory();
    }
}

void EditSession::onProjectClosing()
{
    ++m_mediaGeneration;
    if (m_amplitudeRun) {
        m_amplitudeRun->completions.clear();
        m_amplitudeRun->cancel->store(true);
        m_amplitudeRun.reset();
    }
    setIsDetectingSilence(false);
}

void EditSession::analyzeAudioAmplitude()
{
    if (m_media.m_mediaFiles.isEmpty())
        return;
    if (!m_media.m_audioAmplitudeData.isEmpty()) {
        computeSilenceRegionsFromStoredData();
        return;
    }
    setIsDetectingSilence(true);
    ensureAmplitudeData([self = QPointer<EditSession>(this)] {
        if (!self)
            return;
        self->setIsDetectingSilence(false);
        self->computeSilenceRegionsFromStoredData();
    });
}

void EditSession::ensureAmplitudeData(std::function<void()> completion)
{
    if (m_media.m_mediaFiles.isEmpty() || !m_media.m_audioAmplitudeData.isEmpty()) {
        if (completion)
            completion();
        return;
    }
    if (m_amplitudeRun && m_amplitudeRun->generation == m_mediaGeneration) {
        if (completion)
            m_amplitudeRun->completions.push_back(std::move(completion));
        return;
    }

    qCInfo(Log::app, "Analyzing audio amplitude envelope");
    QList<AmplitudeAnalysisFile> files;
    auto run = std::make_shared<AmplitudeRun>();
    run->generation = m_mediaGeneration;
    for (const MediaFile &file : std::as_const(m_media.m_mediaFiles)) {
        files.append({file.id, file.url, file.name, file.duration});
        run->fileIds.append(file.id);
    }
    if (completion)
        run->completions.push_back(std::move(completion));
    m_amplitudeRun = run;

    // The pool work sees only the copied list and the cancel flag, which both an invalidation
    // and the end of this object's task scope raise; the result comes back on the main thread.
    std::shared_ptr<std::atomic<bool>> cancel = run->cancel;
    m_tasks.run(
        [files, cancel](std::stop_token stop) {
            std::stop_callback onStop(stop, [cancel] { cancel->store(true); });
            return analyzeAmplitudes(files, cancel.get());
        },
        [this, run](AmplitudeAnalysis analysis) { finishAmplitudeRun(run, std::move(analysis)); });
}

void EditSession::finishAmplitudeRun(const std::shared_ptr<AmplitudeRun> &run,
                                     AmplitudeAnalysis analysis)
{
    Announcements::Batch batch(m_announcements);
    if (m_amplitudeRun == run)
        m_amplitudeRun.reset();
    std::vector<std::function<void()>> completions = std::move(run->completions);

    QList<QUuid> currentIds;
    for (const MediaFile &file : std::as_const(m_media.m_mediaFiles))
        currentIds.append(file.id);
    // Only an invalidation cancels a run, so a cancelled run is always one of an earlier list.
    if (analysis.cancelled || run->generation != m_mediaGeneration || run->fileIds != currentIds) {
        qCDebug(Log::app, "Dropped the amplitude analysis of an earlier media list");
        for (std::function<void()> &completion : completions)
            ensureAmplitudeData(std::move(completion));
        return;
    }

    const auto stored = static_cast<long>(analysis.envelopes.size());
    setAudioAmplitudeData(std::move(analysis.envelopes));
    qCInfo(Log::app, "Audio amplitude analysis complete (%ld files)", stored);
    recalcEditedDurationSoon();
    for (std::function<void()> &completion : completions)
        completion();
}

void EditSession::computeSilenceRegionsFromStoredData()
{
    Announcements::Batch batch(m_announcements);
    if (m_media.m_audioAmplitudeData.isEmpty())
        return;
    const QList<SilenceRegion> found = findSilenceRegions(
        m_media.m_audioAmplitudeData, m_cuts.m_silenceThreshold, m_cuts.m_minimumSilenceDuration);
    // Its own step when the user detects; part of the setting's step when a setting changed.
    recordOperation(QStringLiteral("Detect Silences"),
                    [&] { setSilenceRegions(protectWords(found)); });
    calculateEditedDuration();
    qCDebug(Log::app, "Recomputed %ld silence regions (threshold: %fdB, min: %fs, word-protected)",
            static_cast<long>(m_cuts.m_silenceRegions.size()),
            static_cast<double>(m_cuts.m_silenceThreshold), m_cuts.m_minimumSilenceDuration);
}

QList<SilenceRegion> EditSession::protectWords(const QList<SilenceRegion> &silences) const
{
    return vellora::protectWords(silences, m_media.m_mediaFiles, m_transcripts.m_transcriptions,
                                 m_cuts.m_minimumSilenceDuration);
}

void EditSession::detectSilence()
{
    qCDebug(Log::app, "Detect silence called");
    analyzeAudioAmplitude();
}

} // namespace vellora
