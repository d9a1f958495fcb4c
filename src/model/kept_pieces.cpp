/*
 * Turns removed timeline spans into what each media file keeps. The first overload drops spans it
 * cannot use, sorts the rest by start and walks the timeline with a cursor, handing each gap
 * before a removal to a lambda that splits it at file borders; the second overload only turns cut
 * regions into spans for it.
 */
#include "model/kept_pieces.h"

#include <algorithm>
#include <cmath>

namespace vellora {

std::vector<KeptRange> keptRanges(std::vector<RemovedSpan> removed,
                                  const std::vector<double> &fileDurations)
{
    std::vector<KeptRange> kept;
    const std::vector<double> offsets = computeFileOffsets(fileDurations);
    const size_t files = fileDurations.size();
    // Files {10, 5} give offsets {0, 10} and a total of 15.
    const double total = files == 0 ? 0 : offsets.back() + fileDurations.back();
    // The negated test also turns away a NaN total.
    if (!(total > 0) || !std::isfinite(total))
        return kept;
    std::erase_if(removed, [](const RemovedSpan &span) {
        return !std::isfinite(span.start) || !std::isfinite(span.end) || !(span.start < span.end);
    });
    std::sort(removed.begin(), removed.end(),
              [](const RemovedSpan &a, const RemovedSpan &b) { return a.start < b.start; });

    // Kept stretches of the timeline come in ascending order, so the file index only moves
    // forward.
    size_t file = 0;
    // Each piece holds the file index, its bounds less the file's offset, and its timeline start.
    const auto keep = [&](double lo, double hi) {
        while (file < files && offsets[file] + fileDurations[file] <= lo)
            ++file;
        for (size_t i = file; i < files && offsets[i] < hi; ++i) {
            const double start = std::max(lo, offsets[i]);
            const double end = std::min(hi, offsets[i] + fileDurations[i]);
            if (start < end)
                kept.push_back({static_cast<int>(i), start - offsets[i], end - offsets[i], start});
        }
    };
    double cursor = 0;
    for (const RemovedSpan &span : removed) {
        const double start = std::clamp(span.start, 0.0, total);
        const double end = std::clamp(span.end, 0.0, total);
        if (cursor < start)
            keep(cursor, start);
        // The max keeps the cursor from moving back: after [2, 8], a span [3, 5] starts behind the
        // cursor, keeps nothing and leaves it at 8.
        cursor = std::max(cursor, end);
    }
    if (cursor < total)
        keep(cursor, total);
    return kept;
}

std::vector<KeptRange> keptRanges(const QList<RepetitionRegion> &cuts,
                                  const std::vector<double> &fileDurations)
{
    std::vector<RemovedSpan> spans;
    spans.reserve(static_cast<size_t>(cuts.size()));
    for (const RepetitionRegion &cut : cuts)
        spans.push_back({cut.startTime, cut.endTime});
    return keptRanges(std::move(spans), fileDurations);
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

} // namespace vellora
