#pragma once

// What stays of one media file in one stretch of the edit: the one description of kept time
// that the preview, the media export and the timeline documents take from the effective cuts,
// and that the render consumes. A plain value; any thread.

namespace vellora {

// A kept stretch of one source file, in the seconds the edit model holds. Only the render's frame
// grid (gridSpans) turns it into another unit.
struct KeptRange
{
    // Index into the list of files the edit was split over (the render's sources).
    int source = 0;
    // Seconds from the start of the source (its first sample is 0).
    double start = 0;
    double end = 0;
    // Where the range starts on the timeline of every file end to end, before any cut.
    double timelineStart = 0;

    double length() const { return end - start; }

    friend bool operator==(const KeptRange &, const KeptRange &) = default;
};

} // namespace vellora
