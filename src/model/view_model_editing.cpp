// Word-cut commits, word context and selection, gaps and gap trims, cut-edge drags: operations
// of VelloraViewModel. All run on the main thread; the cut rules themselves are the pure
// functions of cut_editing.h.

#include "model/cut_editing.h"
#include "model/timeline_words.h"
#include "model/vellora_view_model.h"
#include "platform/log.h"
#include "platform/notification_bus.h"
#include "project/project_store.h"

#include <QScopeGuard>
#include <QThread>

#include <algorithm>
#include <cmath>
#include <tuple>

namespace vellora {

namespace {

// Scans the list in order and returns the first word with this id, or nullptr when none has it;
// the pointer points into the list and holds only while that list is left unchanged.
const WordTimestamp *findWord(const QList<WordTimestamp> &words, const QUuid &wordId)
{
    for (const WordTimestamp &word : words) {
        if (word.id == wordId)
            return &word;
    }
    return nullptr;
}

// Position of the first media file with this id; nullopt when the id is not in the list.
std::optional<qsizetype> indexOfFile(const QList<MediaFile> &mediaFiles, const QUuid &fileId)
{
    for (qsizetype i = 0; i < mediaFiles.size(); ++i) {
        if (mediaFiles[i].id == fileId)
            return i;
    }
    return std::nullopt;
}

// Position of the first region with this id; nullopt when no region has it, for example after a
// region was split or removed under a new id.
std::optional<qsizetype> indexOfRegion(const QList<RepetitionRegion> &regions, const QUuid &id)
{
    for (qsizetype i = 0; i < regions.size(); ++i) {
        if (regions[i].id == id)
            return i;
    }
    return std::nullopt;
}

// Every manual region gets a fresh id and a last field of 1.0; the reason text is read as Latin-1.
RepetitionRegion manualRegion(double start, double end, const char *reason)
{
    return RepetitionRegion{QUuid::createUuid(), start, end, QString::fromLatin1(reason), 1.0};
}

} // namespace

// ---- Word-cut commits ----

void VelloraViewModel::enqueueWordCutCommits(const QHash<QUuid, bool> &changes)
{
    // Debug builds stop here off the main thread; the pending map and the timer are not guarded
    // for other threads.
    Q_ASSERT(QThread::currentThread() == thread());
    // A later wish for the same word overwrites an earlier one that is still pending, so only the
    // last state asked for is committed.
    for (auto it = changes.cbegin(); it != changes.cend(); ++it)
        m_pendingCutCommits.insert(it.key(), it.value());
    scheduleCutCommit();
}

void VelloraViewModel::scheduleCutCommit()
{
    // Wires the timeout only once; connecting on each call would run the apply once per earlier
    // call on a single timeout.
    if (!m_cutCommitTimerWired) {
        m_cutCommitTimer.setSingleShot(true);
        connect(&m_cutCommitTimer, &QTimer::timeout, this,
                &VelloraViewModel::applyPendingWordCutsNow);
        m_cutCommitTimerWired = true;
    }
    // Restarting drops the armed commit: a burst of edits ends in one batch.
    m_cutCommitTimer.start(m_timings.wordCutCommitDelay);
}

void VelloraViewModel::applyPendingWordCutsNow()
{
    // Stopping the timer keeps an early flush, such as the one undoCuts makes, from being followed
    // by a second, empty apply at the timeout.
    m_cutCommitTimer.stop();
    // Taking the map empties it, so edits made during or after this apply start a new batch.
    const QHash<QUuid, bool> batch = std::exchange(m_pendingCutCommits, {});
    if (!batch.isEmpty())
        applyWordCutBatch(batch);
}

void VelloraViewModel::applyWordCutBatch(const QHash<QUuid, bool> &batch)
{
    // The announcement batch is opened before the early return, so it also covers the empty case.
    AnnouncementBatch announcing(*this);
    if (batch.isEmpty())
        return;

    // Positions below index this timeline list; an id the timeline does not hold is skipped at the
    // next check.
    const std::shared_ptr<const TimelineWords> timeline =
        timelineWordsFor(m_timelineWords, m_media.m_mediaFiles, m_transcripts.m_transcriptions);
    const QList<TimelineWord> &list = timeline->list();

    // Every entry is judged against the cuts as they were before the batch. A word to keep
    // changes when the edited media lose it, whatever removes it (the rule the pane shows); a
    // word to cut changes unless they lose it and a cut region covers it, so that a cut also
    // stays when the silences are detected again.
    const QList<RepetitionRegion> effective = getEffectiveCutRegions(true);
    QList<WordCutEntry> entries;
    for (auto it = batch.cbegin(); it != batch.cend(); ++it) {
        const std::optional<qsizetype> position = timeline->positionOf(it.key());
        if (!position)
            continue;
        const TimelineWord &w = list[*position];
        // Worked cases: wanted cut, word removed only by a silence, no edit region on it: changed
        // is true, so the batch adds a manual cut. Wanted keep, word not removed: changed is false
        // and nothing is done.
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
    // A batch that changes nothing records no undo step, marks nothing unsaved and posts no
    // notification.
    if (changedIds.isEmpty())
        return;

    // The snapshot comes before the first change, so undoing the step brings back the cuts from
    // before the whole batch.
    snapshotCutsForUndo(changedIds.size() == 1 ? QStringLiteral("Cut Word")
                                               : QStringLiteral("Edit Cuts"));

    const qsizetype lastPosition = list.size() - 1;
    // A restored word must also stay clear of the cut buffer, which widens the cuts beside it
    // over the word.
    const double rate = projectFrameRate();
    // Buffer sizes are kept in frames and turned into seconds here; for example 3 frames at 30 fps
    // give 0.1 s.
    const double bufferBefore = static_cast<double>(m_cuts.m_cutBufferFramesBefore) / rate;
    const double bufferAfter = static_cast<double>(m_cuts.m_cutBufferFramesAfter) / rate;
    // Each run spans timeline positions start through end and shares one remove flag; a run with
    // no changed entry is left as it is.
    for (const WordCutRun &run : buildWordCutRuns(entries)) {
        if (!run.anyChange)
            continue;
        const TimelineWord &first = list[run.start];
        const TimelineWord &last = list[run.end];
        if (run.remove) {
            // Clearing the span first keeps the new region from overlapping older regions or
            // silences there.
            subtractSpanFromCuts(first.absStart, last.absEnd);
            QList<RepetitionRegion> regions = m_cuts.m_aiEditRegions;
            regions.append(manualRegion(first.absStart, last.absEnd, kManualCutReason));
            setAiEditRegions(std::move(regions));
        } else {
            // Restoring the first or last word of the timeline also keeps the audio before or
            // after it that no word covers.
            const double start = run.start == 0 ? 0 : first.absStart - bufferAfter;
            const double end = run.end == lastPosition
                                   ? std::max(last.absEnd, m_media.m_totalDuration)
                                   : last.absEnd + bufferBefore;
            subtractSpanFromCuts(start, end);
        }
        // Gaps next to the run's first and last words are brought in line with the new cuts; a
        // one-word run skips the second call, which would only repeat the first.
        synchronizeGaps(first.word, first.fileId, first.fileOffset);
        if (run.end != run.start)
            synchronizeGaps(last.word, last.fileId, last.fileOffset);
    }

    projectStore().setHasUnsavedChanges(true);
    recalcEditedDurationSoon();
    // Only the ids whose state changed are posted, in timeline order.
    m_bus.postTranscriptCutsChanged(changedIds);
}

void VelloraViewModel::subtractSpanFromCuts(double start, double end)
{
    // The span is taken out of both lists. The silence list is left alone when it is empty, which
    // saves a needless set.
    setAiEditRegions(subtractSpan(m_cuts.m_aiEditRegions, start, end));
    if (m_cuts.m_silenceRegions.isEmpty())
        return;
    setSilenceRegions(subtractSpan(m_cuts.m_silenceRegions, start, end));
}

// Checks only the edit regions, not silences or buffers; an unknown file or word counts as not
// cut. Adding the offset turns file time into timeline time.
bool VelloraViewModel::isWordCurrentlyCut(const QUuid &wordId,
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

// Unlike isWordCurrentlyCut this uses the effective cuts, the same ones applyWordCutBatch judges
// by, so a word a silence takes out is removed without being cut.
bool VelloraViewModel::isWordRemoved(const QUuid &wordId, const QUuid &fileId, double fileOffset)
{
    const auto words = m_transcripts.m_transcriptions.constFind(fileId);
    if (words == m_transcripts.m_transcriptions.cend())
        return false;
    const WordTimestamp *word = findWord(*words, wordId);
    return word && isTimelineSpanRemoved(word->startTime + fileOffset, word->endTime + fileOffset);
}

bool VelloraViewModel::isTimelineSpanRemoved(double timelineStart, double timelineEnd)
{
    return isSpanRemoved(getEffectiveCutRegions(true), timelineStart, timelineEnd);
}

// For each gap beside this word: when either of its neighbour words is cut, the gap is cut too;
// when neither is, a region that fits the gap exactly is dropped. Without gap data for the file it
// does nothing.
void VelloraViewModel::synchronizeGaps(const WordTimestamp &word,
                                       const QUuid &fileId,
                                       double fileOffset)
{
    const auto gaps = m_transcripts.m_gapRegions.constFind(fileId);
    if (gaps == m_transcripts.m_gapRegions.cend() || gaps->isEmpty())
        return;
    const auto words = m_transcripts.m_transcriptions.constFind(fileId);

    // Neighbours are judged against the cuts as they are now, this batch's changes included.
    QList<RepetitionRegion> regions = m_cuts.m_aiEditRegions;
    // A missing neighbour id, or a file with no transcript, counts as not cut.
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
        // Worked case: a gap at 2.0 to 2.4 in a file at offset 10 is 12.0 to 12.4 on the timeline;
        // with its previous word cut it gets a manual gap cut unless regions already cover it.
        if (neighbourCut(gap.previousWordId) || neighbourCut(gap.nextWordId)) {
            if (isGapCovered(regions, gs, ge))
                continue;
            regions.append(manualRegion(gs, ge, kManualGapCutReason));
            changedAny = true;
            qCDebug(Log::app, "Synchronized gap [%.3f - %.3f] as cut", gs, ge);
        } else {
            const double gapLength = gap.endTime - gap.startTime;
            // Only a region whose edges and length all match the gap within the tolerances goes,
            // so a wider cut that merely spans the gap stays.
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
    // Sorted and set once, and only when a gap changed, so an unchanged list sends no update.
    if (changedAny) {
        sortRegionsByStart(regions);
        setAiEditRegions(std::move(regions));
    }
}

// ---- Word context and selection ----

std::optional<VelloraViewModel::WordContext>
VelloraViewModel::wordContext(const QUuid &wordId) const
{
    // Scans every file's transcript; the first file that holds the word and is still in the media
    // list wins, and a transcript whose file left that list is skipped.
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

// Walks the file's words in order and selects from whichever of from and to comes first through
// the other, so the order of the two arguments does not matter. The range is added to the current
// selection. When only one end is found, the range runs to the transcript's end; when neither is,
// no word is added.
void VelloraViewModel::selectWordsInRange(const QUuid &from, const QUuid &to, const QUuid &fileId)
{
    AnnouncementBatch batch(*this);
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
    // A gap is selected only when the words on both of its sides were selected by this call, so a
    // gap missing a neighbour is never selected here.
    for (const GapRegion &gap : *gaps) {
        if (gap.previousWordId && gap.nextWordId && newlySelected.contains(*gap.previousWordId) &&
            newlySelected.contains(*gap.nextWordId))
            selectedGaps.insert(gap.id);
    }
    setSelectedGaps(std::move(selectedGaps));
}

// When any selected word or gap is still kept, every one of them is cut; only when all are already
// cut are they all kept again. For example, three selected words with one kept end up as three cut
// words.
void VelloraViewModel::toggleSelectedWords()
{
    AnnouncementBatch batch(*this);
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
        // The macro is opened at the first real change, so a toggle that changes nothing leaves no
        // empty undo step; it takes the name of that first change.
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
            // Each word gets its own snapshot inside the macro, since toggleWordCutInternal
            // records no undo step itself.
            snapshotCutsForUndo(QStringLiteral("Cut Word"));
            toggleWordCutInternal(context.word.id, false, false);
        }
        // The word toggles apply the gap rule, so each gap's state is read again here.
        for (const GapContext &context : std::as_const(gaps)) {
            if (isGapRemoved(context.gap, context.fileOffset) == cut)
                continue;
            openMacro(QStringLiteral("Gap Cut"));
            // toggleGapCut records its own snapshot, which also falls inside the open macro.
            toggleGapCut(context.gap.id);
        }
        if (macroOpen) {
            m_cutsUndoManager.endMacro();
            refreshUndoFlags();
        }
    }

    // The selection is cleared every time, including when nothing was toggled.
    setSelectedWords({});
    setSelectedGaps({});
}

// Returns false for a word no transcript holds. Only regions that overlap the word strictly count,
// so one that just touches its edge leaves it kept. With no overlap a manual cut is added for the
// word; otherwise the first overlapping region is removed and what it covers outside the word is
// put back.
bool VelloraViewModel::toggleWordCutInternal(const QUuid &wordId,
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
    } else {
        // Copied before removeAt, because the removal may leave the iterator pointing at another
        // region.
        const RepetitionRegion region = *overlapping;
        QList<RepetitionRegion> regions = m_cuts.m_aiEditRegions;
        regions.removeAt(overlapping - m_cuts.m_aiEditRegions.cbegin());
        setAiEditRegions(regions);
        const bool matchesWord = std::abs(region.startTime - s) < kToggleMatchTolerance &&
                                 std::abs(region.endTime - e) < kToggleMatchTolerance;
        if (!matchesWord) {
            // The region keeps what it covers outside the word.
            if (region.startTime < s - kToggleMatchTolerance) {
                // Worked case: a region 4.0 to 6.0 around a word at 5.0 to 5.5 is replaced by 4.0
                // to 5.0 and 5.5 to 6.0, each under a new id.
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

    // Gaps beside the word follow its new state, judged against the regions just set.
    synchronizeGaps(context->word, context->fileId, context->fileOffset);
    projectStore().setHasUnsavedChanges(true);
    if (!suppressRecalc)
        recalcEditedDurationSoon();
    if (!suppressNotification)
        m_bus.postTranscriptCutsChanged(QList<QUuid>{wordId});
    return true;
}

// Tests the edit regions only; a gap a silence covers still counts as kept here.
bool VelloraViewModel::isGapRemoved(const GapRegion &gap, double fileOffset) const
{
    return isGapCovered(m_cuts.m_aiEditRegions, gap.startTime + fileOffset,
                        gap.endTime + fileOffset);
}

// ---- Gaps and gap trimming ----

void VelloraViewModel::detectGaps(const QUuid &fileId, const QList<WordTimestamp> &words)
{
    AnnouncementBatch batch(*this);
    qCDebug(Log::app, "detectGaps called for fileId: %s with %ld words",
            qUtf8Printable(fileId.toString(QUuid::WithoutBraces)), static_cast<long>(words.size()));
    // Only this file's entry is replaced; every other file's gaps are kept.
    QHash<QUuid, QList<GapRegion>> all = m_transcripts.m_gapRegions;
    if (words.isEmpty()) {
        qCDebug(Log::app, "No words to detect gaps for");
        // An empty word list stores an empty gap list for the file instead of dropping the entry.
        all.insert(fileId, {});
        setGapRegions(std::move(all));
        return;
    }

    // Left empty when the file is not in the media list, and the detection gets no duration.
    std::optional<double> duration;
    if (const auto index = indexOfFile(m_media.m_mediaFiles, fileId))
        duration = m_media.m_mediaFiles.at(*index).duration;
    QList<GapRegion> gaps = detectGapsInWords(words, duration);
    const qsizetype count = gaps.size();
    all.insert(fileId, std::move(gaps));
    setGapRegions(std::move(all));
    qCDebug(Log::app, "Detected %ld gaps for file", static_cast<long>(count));
}

// Same search as wordContext: the first file holding the gap id that is still in the media list.
std::optional<VelloraViewModel::GapContext> VelloraViewModel::gapContext(const QUuid &gapId) const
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

std::optional<VelloraViewModel::TimelineRange>
VelloraViewModel::gapAbsoluteRange(const QUuid &gapId) const
{
    const auto context = gapContext(gapId);
    if (!context)
        return std::nullopt;
    // Both ends are moved by the file's offset, giving timeline seconds.
    return TimelineRange{context->fileOffset + context->gap.startTime,
                         context->fileOffset + context->gap.endTime};
}

void VelloraViewModel::toggleGapCut(const QUuid &gapId)
{
    AnnouncementBatch batch(*this);
    const auto range = gapAbsoluteRange(gapId);
    if (!range)
        return;

    // The match is sought in a copy, so the iterator stays valid for the erase below.
    QList<RepetitionRegion> regions = m_cuts.m_aiEditRegions;
    const auto match =
        std::find_if(regions.cbegin(), regions.cend(), [&](const RepetitionRegion &r) {
            // With the slack, a region exactly 0.01 s off is no match behind every file.
            return std::abs(r.startTime - range->start) <
                       kToggleMatchTolerance - kThresholdEpsilon &&
                   std::abs(r.endTime - range->end) < kToggleMatchTolerance - kThresholdEpsilon;
        });
    // Taken before either change, so one undo takes back this toggle.
    snapshotCutsForUndo(QStringLiteral("Gap Cut"));
    if (match != regions.cend()) {
        regions.erase(match);
        qCDebug(Log::app, "Removed gap cut at %f-%f", range->start, range->end);
    } else {
        regions.append(manualRegion(range->start, range->end, kManualGapCutReason));
        qCDebug(Log::app, "Added gap cut at %f-%f", range->start, range->end);
    }
    // Kept in start order, because an added region lands at the end.
    sortRegionsByStart(regions);
    setAiEditRegions(std::move(regions));
    projectStore().setHasUnsavedChanges(true);
    recalcEditedDurationSoon();
}

std::optional<RepetitionRegion> VelloraViewModel::gapTrimRegion(const QUuid &gapId) const
{
    const auto range = gapAbsoluteRange(gapId);
    if (!range)
        return std::nullopt;
    // The window is the gap widened on each side by the edge tolerance plus a small slack; the
    // first region with a gap-trim reason lying wholly inside it counts as the trim.
    const double lowest = range->start - kGapEdgeTolerance - kThresholdEpsilon;
    const double highest = range->end + kGapEdgeTolerance + kThresholdEpsilon;
    for (const RepetitionRegion &r : m_cuts.m_aiEditRegions) {
        if (isGapTrimReason(r.reason) && r.startTime >= lowest && r.endTime <= highest)
            return r;
    }
    return std::nullopt;
}

void VelloraViewModel::adjustGapTrimEdge(const QUuid &gapId,
                                         CutEdgePosition edge,
                                         double timelineSeconds,
                                         bool commit)
{
    AnnouncementBatch batch(*this);
    // Called on every move of a drag; the guard below ends the move on every path, including the
    // early return.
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
        // The first move on an untrimmed gap adds a trim over the whole gap and then moves one of
        // its edges.
        regions.append(manualRegion(range->start, range->end, kManualGapTrimReason));
        setAiEditRegions(std::move(regions));
        // The region was just appended, so it sits last in the list.
        index = m_cuts.m_aiEditRegions.size() - 1;
    }

    QList<RepetitionRegion> regions = m_cuts.m_aiEditRegions;
    RepetitionRegion &trim = regions[*index];
    const auto moved = movedTrimEdge(TrimEdges{trim.startTime, trim.endTime}, edge, timelineSeconds,
                                     range->start, range->end);
    // When movedTrimEdge gives no edges, the trim region is removed.
    if (moved) {
        trim.startTime = moved->start;
        trim.endTime = moved->end;
    } else {
        regions.removeAt(*index);
    }
    sortRegionsByStart(regions);
    setAiEditRegions(std::move(regions));

    // Moves before the commit leave the unsaved flag and the duration alone.
    if (commit) {
        projectStore().setHasUnsavedChanges(true);
        recalcEditedDurationSoon();
    }
}

// ---- Cut-edge drags ----

std::optional<qsizetype> VelloraViewModel::indexForAIRegion(const EffectiveCutInfo &info,
                                                            bool preferStart) const
{
    // The start edge edits the leading region of the merge, the end edge the one merged last.
    QList<QUuid> ids = info.sourceRegionIDs;
    // Ids are tried in order, and the first still among the edit regions wins.
    if (!preferStart)
        std::reverse(ids.begin(), ids.end());
    for (const QUuid &id : std::as_const(ids)) {
        if (const auto index = indexOfRegion(m_cuts.m_aiEditRegions, id))
            return index;
    }
    return std::nullopt;
}

void VelloraViewModel::adjustCutEdge(const QUuid &regionID,
                                     CutEdgePosition edge,
                                     double to,
                                     bool commit)
{
    AnnouncementBatch batch(*this);
    beginEdgeDragMove();
    const auto step =
        qScopeGuard([&] { endEdgeDragMove(commit, QStringLiteral("Move Cut Edge")); });
    // The handles show the buffered cuts; their infos are those of the buffered computation.
    getEffectiveCutRegions(true);
    const QHash<QUuid, EffectiveCutInfo> &infos = m_cuts.m_effectiveCutInfos[1];
    std::optional<EffectiveCutInfo> info;
    if (const auto found = infos.constFind(regionID); found != infos.cend())
        info = *found;
    std::optional<qsizetype> index;
    // beginEdgeDragMove has already filled the drag state, so this dereference has a value.
    EdgeDrag &drag = *m_edgeDrag;
    // A drag that goes on with the same handle keeps editing the same source region, even after
    // merging moves that region into a cut with another id.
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
    // Remembered so the next move of this drag edits the same region.
    drag.sourceId = m_cuts.m_aiEditRegions.at(*index).id;

    // The same rate the effective cuts convert the buffer with.
    const double rate = projectFrameRate();
    // The smallest gap between the edges: one frame, at least 0.0001 s, or 1 s when the rate is 1
    // or less. At 25 fps it is 0.04 s.
    const double frame = rate <= 1 ? 1.0 : std::max(1.0 / rate, 0.0001);
    constexpr double kMinEdgeChange = 0.0001;

    const RepetitionRegion region = m_cuts.m_aiEditRegions.at(*index);
    if (edge == CutEdgePosition::End) {
        // Worked case: a drag to 12.0 s with a 2-frame after-buffer at 25 fps gives an end of
        // 11.92, because the shown cut reaches 0.08 s past the region's end.
        double t = std::min(to, m_media.m_totalDuration);
        t = std::max(t, info->startTime + frame);
        double newEnd = t - static_cast<double>(m_cuts.m_cutBufferFramesAfter) / rate;
        newEnd = std::min(newEnd, m_media.m_totalDuration);
        newEnd = std::max(newEnd, region.startTime + frame);
        // Moves of less than 0.0001 s set nothing, so tiny jitter sends no update.
        if (std::abs(region.endTime - newEnd) >= kMinEdgeChange) {
            QList<RepetitionRegion> regions = m_cuts.m_aiEditRegions;
            regions[*index].endTime = newEnd;
            setAiEditRegions(std::move(regions));
        }
    } else {
        // Mirrors the end edge: clamped to 0 and one frame before the cut's end, then moved later
        // by the before-buffer.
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

    if (commit) {
        projectStore().setHasUnsavedChanges(true);
        // On commit the duration is recalculated at once, where the other edits ask for it soon.
        calculateEditedDuration();
    }
}

} // namespace vellora
