#pragma once

// What stays of the timeline after the effective cuts, and where each kept stretch lies in the
// media files. Pure functions of plain inputs, shared by the preview and the exporter so that
// both play and render the same material; safe on any thread.

#include "model/records.h"

#include <QList>

#include <vector>

namespace vellora {

// One kept stretch of the timeline, in timeline seconds; `length` is always end - start.
struct KeptSegment
{
    double start = 0;
    double end = 0;
    double length = 0;

    friend bool operator==(const KeptSegment &, const KeptSegment &) = default;
};

// A removed stretch of the timeline, in timeline seconds. One whose end does not lie after its
// start removes nothing.
struct RemovedSpan
{
    double start = 0;
    double end = 0;
};

// What stays of [0, total) after `removed`, in ascending order, never overlapping and never
// touching (touching or overlapping removals act as one). Removals may come in any order and
// reach outside [0, total); a non-finite bound removes nothing. Empty when nothing stays or
// `total` is not a positive finite number.
QList<KeptSegment> computeKeptSegments(double total, std::vector<RemovedSpan> removed);
QList<KeptSegment> computeKeptSegments(double total, const QList<RepetitionRegion> &cuts);
QList<KeptSegment> computeKeptSegments(double total, const QList<SilenceRegion> &cuts);

// The timeline offset of each file: the summed durations of the files before it.
std::vector<double> computeFileOffsets(const std::vector<double> &fileDurations);

// One piece of a kept segment inside one media file.
struct KeptPiece
{
    // Index into the file list the pieces were split over.
    qsizetype fileIndex = 0;
    // Seconds from the start of the file (its first sample is 0).
    double fileStart = 0;
    double fileEnd = 0;
    // Where the piece starts on the timeline.
    double timelineStart = 0;

    double length() const { return fileEnd - fileStart; }
};

// `segments` (ascending, as computeKeptSegments returns them) cut at the borders of the files
// lying end to end with `fileDurations`. Parts beyond the last file, and zero-length files,
// yield no piece. Linear in the number of segments and files.
std::vector<KeptPiece> splitAtFileBorders(const QList<KeptSegment> &segments,
                                          const std::vector<double> &fileDurations);

} // namespace vellora
