#pragma once

// The rules by which the user's word, gap and trim edits become cut regions, as pure functions
// over plain values: the runs of a word-cut batch, removing a span from cut regions and
// silences, gap detection and the width rule of gap trims. Safe on any thread; the state object
// calls them on the main thread.

#include "model/records.h"

#include <QList>
#include <QUuid>

#include <optional>
#include <vector>

namespace vellora {

inline constexpr char kManualCutReason[] = "Manual cut";
inline constexpr char kManualGapCutReason[] = "Manual gap cut";
inline constexpr char kManualGapTrimReason[] = "Manual gap trim";
// Lower-case text that marks a region as a gap's cut or trim.
inline constexpr char kManualGapMarker[] = "manual gap";

// A region edge this close to a span's edge counts as touching it, not as overlapping it.
inline constexpr double kSpanTolerance = 0.0001;
// A word counts as cut only when a region covers more than this at one of its ends.
inline constexpr double kWordCutInset = 0.005;
// How close a region's edges must lie to a gap's edges to stand for the gap.
inline constexpr double kGapEdgeTolerance = 0.02;
// How close a region's length must be to a gap's for the gap rule to remove it.
inline constexpr double kGapLengthTolerance = 0.05;
// How close a region must match a word or a gap for a toggle to treat it as theirs.
inline constexpr double kToggleMatchTolerance = 0.01;
// The narrowest gap trim kept; a narrower one is removed.
inline constexpr double kMinGapTrimWidth = 0.02;
// Slack for comparing sums of seconds against a threshold. Without it the same gesture keeps a
// trim in one file and removes it in another, depending only on the file's offset
// (13.0 - 12.98 is below 0.02 in binary floating point, 3.0 - 2.98 is not).
inline constexpr double kThresholdEpsilon = 1e-9;

// One word of a word-cut batch, at its position in the timeline word list.
struct WordCutEntry
{
    qsizetype index = 0;
    QUuid wordId;
    // The target: true = cut, false = keep.
    bool remove = false;
    // The target differs from the word's state before the batch.
    bool changed = false;
};

// Consecutive words of a batch with the same target; `start` and `end` are inclusive positions
// in the timeline word list.
struct WordCutRun
{
    qsizetype start = 0;
    qsizetype end = 0;
    bool remove = false;
    bool anyChange = false;
};

// Sorts the entries by position (stable) and joins neighbours with the same target into runs.
QList<WordCutRun> buildWordCutRuns(QList<WordCutEntry> entries);

// The regions with the span [start, end] removed: a region that reaches into the span keeps its
// pieces outside it; the left piece keeps the region's id, the right piece gets a new one.
QList<RepetitionRegion>
subtractSpan(const QList<RepetitionRegion> &regions, double start, double end);
// The same for silences; both pieces of a cut silence get new ids.
QList<SilenceRegion> subtractSpan(const QList<SilenceRegion> &silences, double start, double end);

// Whether a word spanning [timelineStart, timelineEnd] counts as cut by `regions`.
bool isSpanCut(const QList<RepetitionRegion> &regions, double timelineStart, double timelineEnd);

// Whether the edited media lose a word spanning [timelineStart, timelineEnd]: the effective cuts
// (sorted by start, not overlapping, as computeEffectiveCuts() gives them) take more than half
// of it. A word without length is lost when a cut holds its time. This is the one rule by which
// the transcript pane strikes a word, the report leaves it out and counts it as removed, and a
// word edit decides whether it changes a word; isSpanCut() only says whether the cut regions
// the user made cover it.
bool isSpanRemoved(const QList<RepetitionRegion> &effectiveCuts,
                   double timelineStart,
                   double timelineEnd);

// Whether some region stands for the gap [timelineStart, timelineEnd], whatever its reason.
bool isGapCovered(const QList<RepetitionRegion> &regions, double timelineStart, double timelineEnd);
// Whether one region holds all of [timelineStart, timelineEnd]: a gap there is cut already, and
// a cut of its own would only be stored again.
bool isSpanInsideRegion(const QList<RepetitionRegion> &regions,
                        double timelineStart,
                        double timelineEnd);

// The pauses of one file: before its first word, between consecutive words (in start order) and,
// when the file's duration is known, after its last word. Every gap gets a new id.
QList<GapRegion> detectGapsInWords(QList<WordTimestamp> words, std::optional<double> fileDuration);

// Where a gap trim [start, end] ends up when its `edge` is moved to `target` inside the gap
// [gapStart, gapEnd]; nothing when the trim becomes too narrow to keep.
struct TrimEdges
{
    double start = 0;
    double end = 0;
};
std::optional<TrimEdges>
movedTrimEdge(TrimEdges trim, CutEdgePosition edge, double target, double gapStart, double gapEnd);

// Whether a region is a gap's cut or trim by its reason (case does not matter).
bool isGapTrimReason(const QString &reason);

// The gap trims of one cut list, looked up by a gap's timeline span in logarithmic time. Answers
// as VelloraViewModel::gapTrimRegion() does: the first region, in stored order, that is a gap's
// cut or trim and lies within the gap widened by kGapEdgeTolerance on each side. Built once per
// change of the cut list, so a view with thousands of pause bars reads each bar's trim cheaply.
class GapTrimIndex
{
public:
    GapTrimIndex() = default;
    explicit GapTrimIndex(const QList<RepetitionRegion> &regions);

    std::optional<RepetitionRegion> trimFor(double gapTimelineStart, double gapTimelineEnd) const;

private:
    struct Entry
    {
        double start = 0;
        double end = 0;
        qsizetype order = 0;
    };
    // Gap regions sorted by start; regions whose end lies before their start are kept apart,
    // since a search by start cannot bound them.
    std::vector<Entry> m_byStart;
    std::vector<Entry> m_reversed;
    QList<RepetitionRegion> m_regions;
};

// Stable sort by start time, the order every cut-list write of the gap operations leaves.
void sortRegionsByStart(QList<RepetitionRegion> &regions);

} // namespace vellora
