#pragma once

// What stays of the edit's media files under the effective cuts, as the kept ranges the preview
// plays, the media export renders and the timeline documents describe. Pure functions of plain
// inputs, so that all three work from the same ranges; safe on any thread.

#include "media/kept_range.h"
#include "model/records.h"

#include <QList>

#include <vector>

namespace vellora {

// A removed stretch of the timeline, in timeline seconds. One whose end does not lie after its
// start removes nothing.
struct RemovedSpan
{
    double start = 0;
    double end = 0;
};

// What stays of the files lying end to end with `fileDurations` after `removed`, in timeline
// order and cut at the borders of the files: ranges of one file never overlap or touch (touching
// or overlapping removals act as one). Removals may come in any order and reach outside the
// timeline; a non-finite bound removes nothing. Zero-length files yield no range. Empty when
// nothing stays or the files' total is not a positive finite number. O(n log n) in the removals
// and linear in the files.
std::vector<KeptRange> keptRanges(std::vector<RemovedSpan> removed,
                                  const std::vector<double> &fileDurations);
// The same for the effective cuts (timeline seconds).
std::vector<KeptRange> keptRanges(const QList<RepetitionRegion> &cuts,
                                  const std::vector<double> &fileDurations);

// The timeline offset of each file: the summed durations of the files before it.
std::vector<double> computeFileOffsets(const std::vector<double> &fileDurations);

} // namespace vellora
