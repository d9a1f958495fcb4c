#include "model/kept_pieces.h"

#include <algorithm>
#include <cmath>

namespace vellora {

QList<KeptSegment> computeKeptSegments(double total, std::vector<RemovedSpan> removed)
{
    QList<KeptSegment> kept;
    if (!(total > 0) || !std::isfinite(total))
        return kept;
    std::erase_if(removed, [](const RemovedSpan &span) {
        return !std::isfinite(span.start) || !std::isfinite(span.end) || !(span.start < span.end);
    });
    std::sort(removed.begin(), removed.end(),
              [](const RemovedSpan &a, const RemovedSpan &b) { return a.start < b.start; });
    double cursor = 0;
    for (const RemovedSpan &span : removed) {
        const double start = std::clamp(span.start, 0.0, total);
        const double end = std::clamp(span.end, 0.0, total);
        if (cursor < start)
            kept.append({cursor, start, start - cursor});
        cursor = std::max(cursor, end);
    }
    if (cursor < total)
        kept.append({cursor, total, total - cursor});
    return kept;
}

QList<KeptSegment> computeKeptSegments(double total, const QList<RepetitionRegion> &cuts)
{
    std::vector<RemovedSpan> spans;
    spans.reserve(static_cast<size_t>(cuts.size()));
    for (const RepetitionRegion &cut : cuts)
        spans.push_back({cut.startTime, cut.endTime});
    return computeKeptSegments(total, std::move(spans));
}

QList<KeptSegment> computeKeptSegments(double total, const QList<SilenceRegion> &cuts)
{
    std::vector<RemovedSpan> spans;
    spans.reserve(static_cast<size_t>(cuts.size()));
    for (const SilenceRegion &cut : cuts)
        spans.push_back({cut.startTime, cut.endTime});
    return computeKeptSegments(total, std::move(spans));
}

std::vector<double> computeFileOffsets(const std::vector<double> &fileDurations)
{
    std::vector<double> offsets;
    offsets.reserve(fileDurations.size());
    double sum = 0;
    for (double duration : fileDurations) {
        offsets.push_back(sum);
        sum += duration;
    }
    return offsets;
}

std::vector<KeptPiece> splitAtFileBorders(const QList<KeptSegment> &segments,
                                          const std::vector<double> &fileDurations)
{
    std::vector<KeptPiece> pieces;
    const std::vector<double> offsets = computeFileOffsets(fileDurations);
    size_t file = 0;
    for (const KeptSegment &segment : segments) {
        if (!(segment.start < segment.end))
            continue;
        // Segments ascend, so the file index only moves forward.
        while (file < fileDurations.size() && offsets[file] + fileDurations[file] <= segment.start)
            ++file;
        for (size_t i = file; i < fileDurations.size() && offsets[i] < segment.end; ++i) {
            const double lo = std::max(segment.start, offsets[i]);
            const double hi = std::min(segment.end, offsets[i] + fileDurations[i]);
            if (lo < hi)
                pieces.push_back({static_cast<qsizetype>(i), lo - offsets[i], hi - offsets[i], lo});
        }
    }
    return pieces;
}

} // namespace vellora
