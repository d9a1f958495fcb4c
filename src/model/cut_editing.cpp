/*
 * Turns the user's word, gap and trim edits into cut-region arithmetic through stateless functions
 * over value lists. Word-cut batches are grouped into runs and spans are subtracted from regions.
 * Coverage tests decide whether a word or gap counts as cut. Gaps are found between sorted words.
 * GapTrimIndex answers repeated gap-trim lookups from one sorted pass over a cut list.
 */
#include "model/cut_editing.h"

#include <algorithm>
#include <cmath>

namespace vellora {

// A run grows only when the target matches and the index is exactly one past the run's end.
// Entries 3 cut, 4 cut, 6 cut and 7 keep give [3,4] cut, [6,6] cut and [7,7] keep. A repeated
// index starts a new run.
QList<WordCutRun> buildWordCutRuns(QList<WordCutEntry> entries)
{
    std::stable_sort(
        entries.begin(), entries.end(),
        [](const WordCutEntry &a, const WordCutEntry &b) { return a.index < b.index; });
    QList<WordCutRun> runs;
    for (const WordCutEntry &entry : entries) {
        if (!runs.isEmpty() && runs.last().remove == entry.remove &&
            entry.index == runs.last().end + 1) {
            runs.last().end = entry.index;
            runs.last().anyChange = runs.last().anyChange || entry.changed;
        } else {
            runs.append(WordCutRun{entry.index, entry.index, entry.remove, entry.changed});
        }
    }
    return runs;
}

namespace {

// A region that only touches the span within kSpanTolerance is kept whole. A region lying inside
// the span yields nothing. For region [1,5] and span [2,3], the pieces are [1,2] and [3,5].
template <typename Region, typename MakePiece>
QList<Region>
subtractSpanFrom(const QList<Region> &regions, double start, double end, MakePiece makePiece)
{
    QList<Region> out;
    out.reserve(regions.size());
    for (const Region &r : regions) {
        if (r.endTime <= start + kSpanTolerance || r.startTime >= end - kSpanTolerance) {
            out.append(r);
            continue;
        }
        // A leftover narrower than kSpanTolerance is dropped, not kept as a sliver.
        if (r.startTime < start - kSpanTolerance)
            out.append(makePiece(r, r.startTime, start, true));
        if (r.endTime > end + kSpanTolerance)
            out.append(makePiece(r, end, r.endTime, false));
    }
    return out;
}

} // namespace

QList<RepetitionRegion>
subtractSpan(const QList<RepetitionRegion> &regions, double start, double end)
{
    return subtractSpanFrom(regions, start, end,
                            [](const RepetitionRegion &r, double s, double e, bool left) {
                                // Only one piece can keep the old id, so the ids stay unique when
                                // both pieces exist.
                                return RepetitionRegion{left ? r.id : QUuid::createUuid(), s, e,
                                                        r.reason, r.confidence};
                            });
}

QList<SilenceRegion> subtractSpan(const QList<SilenceRegion> &silences, double start, double end)
{
    return subtractSpanFrom(silences, start, end,
                            [](const SilenceRegion &, double s, double e, bool) {
                                return SilenceRegion{QUuid::createUuid(), s, e};
                            });
}

bool isSpanCut(const QList<RepetitionRegion> &regions, double timelineStart, double timelineEnd)
{
    // The word shrinks by kWordCutInset at each end before the overlap test. For word [1.0,1.5], a
    // region ending at 1.004 does not cut it, but one ending at 1.01 does.
    const double s = timelineStart + kWordCutInset;
    const double e = timelineEnd - kWordCutInset;
    return std::any_of(regions.cbegin(), regions.cend(),
                       [&](const RepetitionRegion &r) { return r.startTime < e && r.endTime > s; });
}

bool isGapCovered(const QList<RepetitionRegion> &regions, double timelineStart, double timelineEnd)
{
    return std::any_of(regions.cbegin(), regions.cend(), [&](const RepetitionRegion &r) {
        // Both edges must lie within kGapEdgeTolerance. Overlap alone or a shared length is not
        // enough.
        return std::abs(r.startTime - timelineStart) < kGapEdgeTolerance &&
               std::abs(r.endTime - timelineEnd) < kGapEdgeTolerance;
    });
}

bool isSpanInsideRegion(const QList<RepetitionRegion> &regions,
                        double timelineStart,
                        double timelineEnd)
{
    return std::any_of(regions.cbegin(), regions.cend(), [&](const RepetitionRegion &r) {
        return r.startTime <= timelineStart + kSpanTolerance &&
               r.endTime >= timelineEnd - kSpanTolerance;
    });
}

QList<GapRegion> detectGapsInWords(QList<WordTimestamp> words, std::optional<double> fileDuration)
{
    QList<GapRegion> gaps;
    if (words.isEmpty())
        return gaps;
    // Words are sorted by start, so the gaps come out in time order.
    std::stable_sort(
        words.begin(), words.end(),
        [](const WordTimestamp &a, const WordTimestamp &b) { return a.startTime < b.startTime; });

    const WordTimestamp &first = words.first();
    if (first.startTime > 0)
        gaps.append(
            GapRegion::make(QUuid::createUuid(), 0, first.startTime, std::nullopt, first.id));

    for (qsizetype i = 1; i < words.size(); ++i) {
        const WordTimestamp &previous = words[i - 1];
        const WordTimestamp &next = words[i];
        // Overlapping or touching neighbours leave no gap.
        if (previous.endTime < next.startTime)
            gaps.append(GapRegion::make(QUuid::createUuid(), previous.endTime, next.startTime,
                                        previous.id, next.id));
    }

    const WordTimestamp &last = words.last();
    if (fileDuration && *fileDuration - last.endTime > 0)
        gaps.append(GapRegion::make(QUuid::createUuid(), last.endTime, *fileDuration, last.id,
                                    std::nullopt));
    return gaps;
}

std::optional<TrimEdges>
movedTrimEdge(TrimEdges trim, CutEdgePosition edge, double target, double gapStart, double gapEnd)
{
    TrimEdges moved = trim;
    if (edge == CutEdgePosition::Start)
        moved.start = std::max(gapStart, std::min(target, trim.end - kMinGapTrimWidth));
    else
        moved.end = std::min(gapEnd, std::max(target, trim.start + kMinGapTrimWidth));
    // Clamping to the gap bound can squeeze the trim below the minimum. The epsilon lets a width
    // computed as 0.0199999… still count as 0.02.
    if (moved.end - moved.start < kMinGapTrimWidth - kThresholdEpsilon)
        return std::nullopt;
    return moved;
}

void sortRegionsByStart(QList<RepetitionRegion> &regions)
{
    std::stable_sort(regions.begin(), regions.end(),
                     [](const RepetitionRegion &a, const RepetitionRegion &b) {
                         return a.startTime < b.startTime;
                     });
}

bool isGapTrimReason(const QString &reason)
{
    return reason.toLower().contains(QLatin1String(kManualGapMarker));
}

// Each entry remembers its position in `regions`, so trimFor() can prefer the earliest stored
// region.
GapTrimIndex::GapTrimIndex(const QList<RepetitionRegion> &regions) : m_regions(regions)
{
    for (qsizetype i = 0; i < regions.size(); ++i) {
        const RepetitionRegion &r = regions[i];
        // A NaN edge never passes the bounds test.
        if (std::isnan(r.startTime) || std::isnan(r.endTime) || !isGapTrimReason(r.reason))
            continue;
        (r.endTime < r.startTime ? m_reversed : m_byStart).push_back({r.startTime, r.endTime, i});
    }
    std::stable_sort(m_byStart.begin(), m_byStart.end(),
                     [](const Entry &a, const Entry &b) { return a.start < b.start; });
}

std::optional<RepetitionRegion> GapTrimIndex::trimFor(double gapTimelineStart,
                                                      double gapTimelineEnd) const
{
    // The lookup window is the gap widened by kGapEdgeTolerance and kThresholdEpsilon on both
    // sides.
    const double lowest = gapTimelineStart - kGapEdgeTolerance - kThresholdEpsilon;
    const double highest = gapTimelineEnd + kGapEdgeTolerance + kThresholdEpsilon;
    std::optional<qsizetype> best;
    const auto consider = [&](const Entry &e) {
        if (e.start >= lowest && e.end <= highest && (!best || e.order < *best))
            best = e.order;
    };
    // A region within the bounds starts between them, since it ends after it starts.
    auto it = std::lower_bound(m_byStart.begin(), m_byStart.end(), lowest,
                               [](const Entry &e, double value) { return e.start < value; });
    // The scan stops at the first start beyond `highest`. Each candidate must also end within the
    // window.
    for (; it != m_byStart.end() && it->start <= highest; ++it)
        consider(*it);
    for (const Entry &e : m_reversed)
        consider(e);
    if (!best)
        return std::nullopt;
    // The result is the full region from the stored list, not the index entry.
    return m_regions.at(*best);
}

bool isSpanRemoved(const QList<RepetitionRegion> &effectiveCuts,
                   double timelineStart,
                   double timelineEnd)
{
    // The cuts do not overlap, so their ends ascend with their starts.
    auto cut =
        std::partition_point(effectiveCuts.cbegin(), effectiveCuts.cend(),
                             [&](const RepetitionRegion &r) { return r.endTime <= timelineStart; });
    // A span of zero length, or with an end not after its start, is lost when the found cut starts
    // at or before it. Point 2.0 is lost to cut [2.0,3.0].
    if (!(timelineEnd > timelineStart))
        return cut != effectiveCuts.cend() && cut->startTime <= timelineStart;
    double covered = 0;
    for (; cut != effectiveCuts.cend() && cut->startTime < timelineEnd; ++cut)
        covered += std::min(cut->endTime, timelineEnd) - std::max(cut->startTime, timelineStart);
    // More than half is required. Word [1,2] under cut [1.5,3] is covered by exactly 0.5, so it is
    // kept.
    return covered * 2 > timelineEnd - timelineStart;
}

} // namespace vellora
