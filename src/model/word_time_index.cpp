#include "model/word_time_index.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vellora {

WordTimeIndex::WordTimeIndex(const QList<MediaFile> &mediaFiles,
                             const QHash<QUuid, QList<WordTimestamp>> &transcriptions)
{
    // The timeline offsets as the walks add them up: every file counts, words or not.
    QHash<QUuid, double> fileOffsets;
    double offset = 0;
    qsizetype order = 0;
    for (const MediaFile &file : mediaFiles) {
        const double fileOffset = offset;
        offset += file.duration;
        if (!fileOffsets.contains(file.id))
            fileOffsets.insert(file.id, fileOffset);
        const auto found = transcriptions.constFind(file.id);
        if (found == transcriptions.cend())
            continue;
        FileWords words;
        words.offset = fileOffset;
        words.duration = file.duration;
        words.byStart.reserve(size_t(found->size()));
        for (qsizetype i = 0; i < found->size(); ++i) {
            const WordTimestamp &word = found->at(i);
            const double start = fileOffset + word.startTime;
            const double end = fileOffset + word.endTime;
            // A word with an edge that is not a number contains no time.
            if (!std::isnan(start) && !std::isnan(end))
                words.byStart.push_back({start, end, i, word.id});
            const Midpoint midpoint{(start + end) / 2, start, end, order++, word.id};
            m_inOrder.push_back(midpoint);
            if (!std::isnan(midpoint.midpoint))
                m_midpoints.push_back(midpoint);
        }
        std::stable_sort(words.byStart.begin(), words.byStart.end(),
                         [](const TimedWord &a, const TimedWord &b) { return a.start < b.start; });
        words.maxEnds.reserve(words.byStart.size());
        double maxEnd = -std::numeric_limits<double>::infinity();
        for (const TimedWord &word : words.byStart) {
            maxEnd = std::max(maxEnd, word.end);
            words.maxEnds.push_back(maxEnd);
        }
        m_files.push_back(std::move(words));
    }
    std::sort(m_midpoints.begin(), m_midpoints.end(), [](const Midpoint &a, const Midpoint &b) {
        return a.midpoint < b.midpoint || (a.midpoint == b.midpoint && a.order < b.order);
    });
    const size_t count = m_midpoints.size();
    m_endsUpTo.resize(count);
    m_startsFrom.resize(count);
    double latestEnd = -std::numeric_limits<double>::infinity();
    for (size_t i = 0; i < count; ++i)
        m_endsUpTo[i] = latestEnd = std::max(latestEnd, m_midpoints[i].end);
    double earliestStart = std::numeric_limits<double>::infinity();
    for (size_t i = count; i-- > 0;)
        m_startsFrom[i] = earliestStart = std::min(earliestStart, m_midpoints[i].start);

    // A word's start comes from the first list, in the order of the map, that holds it and
    // whose file is in the media list; within a list the first word with the id.
    for (auto it = transcriptions.cbegin(); it != transcriptions.cend(); ++it) {
        const auto fileOffset = fileOffsets.constFind(it.key());
        if (fileOffset == fileOffsets.cend())
            continue;
        for (const WordTimestamp &word : it.value()) {
            if (!m_starts.contains(word.id))
                m_starts.insert(word.id, *fileOffset + word.startTime);
        }
    }
}

std::optional<QUuid> WordTimeIndex::wordAt(double timelineSeconds) const
{
    if (auto word = containingWord(timelineSeconds))
        return word;
    return nearestWord(timelineSeconds);
}

std::optional<double> WordTimeIndex::startOf(const QUuid &wordId) const
{
    const auto found = m_starts.constFind(wordId);
    if (found == m_starts.cend())
        return std::nullopt;
    return *found;
}

std::optional<QUuid> WordTimeIndex::containingWord(double x) const
{
    for (const FileWords &file : m_files) {
        if (!(file.offset <= x && x < file.offset + file.duration))
            continue;
        // The words starting at or before x, walked back from the latest while some word
        // among them still reaches beyond x.
        const auto after =
            std::upper_bound(file.byStart.cbegin(), file.byStart.cend(), x,
                             [](double time, const TimedWord &word) { return time < word.start; });
        const TimedWord *best = nullptr;
        for (auto j = after - file.byStart.cbegin() - 1; j >= 0 && file.maxEnds[size_t(j)] > x;
             --j) {
            const TimedWord &word = file.byStart[size_t(j)];
            if (x < word.end && (!best || word.stored < best->stored))
                best = &word;
        }
        if (best)
            return best->id;
    }
    return std::nullopt;
}

std::optional<QUuid> WordTimeIndex::nearestWord(double x) const
{
    if (m_inOrder.empty())
        return std::nullopt;
    // The walk keeps its first word when that one's distance is not a number, and a later
    // word replaces the best only when strictly nearer. A time that is not finite is rare
    // enough to walk.
    const double firstDistance = std::abs(m_inOrder.front().midpoint - x);
    if (std::isnan(firstDistance))
        return m_inOrder.front().id;
    if (!std::isfinite(x)) {
        const Midpoint *best = &m_inOrder.front();
        double bestDistance = firstDistance;
        for (const Midpoint &word : m_inOrder) {
            const double distance = std::abs(word.midpoint - x);
            if (distance < bestDistance) {
                best = &word;
                bestDistance = distance;
            }
        }
        return best->id;
    }
    // Distances grow, never shrink, away from x on either side, so the nearest words sit
    // next to x in the sorted table; equally near ones follow them outwards.
    const auto above =
        std::lower_bound(m_midpoints.cbegin(), m_midpoints.cend(), x,
                         [](const Midpoint &word, double time) { return word.midpoint < time; });
    const qsizetype split = above - m_midpoints.cbegin();
    const qsizetype count = qsizetype(m_midpoints.size());
    const auto distanceAt = [&](qsizetype i) {
        return std::abs(m_midpoints[size_t(i)].midpoint - x);
    };
    double bestDistance = std::numeric_limits<double>::infinity();
    if (split < count)
        bestDistance = std::min(bestDistance, distanceAt(split));
    if (split > 0)
        bestDistance = std::min(bestDistance, distanceAt(split - 1));
    const Midpoint *best = nullptr;
    const auto consider = [&](qsizetype i) {
        const Midpoint &word = m_midpoints[size_t(i)];
        if (!best || word.order < best->order)
            best = &word;
    };
    for (qsizetype i = split - 1; i >= 0 && distanceAt(i) == bestDistance; --i)
        consider(i);
    for (qsizetype i = split; i < count && distanceAt(i) == bestDistance; ++i)
        consider(i);
    return best ? std::optional(best->id) : std::nullopt;
}

WordTimeIndex::EdgeLimits WordTimeIndex::edgeLimits(double from, double to) const
{
    constexpr double kInfinity = std::numeric_limits<double>::infinity();
    const auto first =
        std::upper_bound(m_midpoints.cbegin(), m_midpoints.cend(), from,
                         [](double x, const Midpoint &word) { return x < word.midpoint; });
    const auto end =
        std::lower_bound(first, m_midpoints.cend(), to,
                         [](const Midpoint &word, double x) { return word.midpoint < x; });
    const size_t removedFrom = static_cast<size_t>(first - m_midpoints.cbegin());
    const size_t keptFrom = static_cast<size_t>(end - m_midpoints.cbegin());
    // The kept words before the cut (midpoint at or before its start) and after it (midpoint
    // at or after its end); the words in between are removed. The earliest start from the first
    // removed word on and the latest end up to the last one stand for the removed words' own:
    // where words do not overlap they are the same, and where they do, the bound is the
    // stricter one.
    const double keptEndBefore = removedFrom > 0 ? m_endsUpTo[removedFrom - 1] : -kInfinity;
    const double keptStartAfter =
        keptFrom < m_startsFrom.size() ? m_startsFrom[keptFrom] : kInfinity;
    const double laterStart =
        removedFrom < m_startsFrom.size() ? m_startsFrom[removedFrom] : kInfinity;
    const double earlierEnd = keptFrom > 0 ? m_endsUpTo[keptFrom - 1] : -kInfinity;

    EdgeLimits limits;
    // A kept word that reaches from one side of the cut past its other edge spans it: neither
    // edge moves outwards.
    limits.startEarliest = keptStartAfter < from ? from : std::min(from, keptEndBefore);
    limits.startLatest = std::max(from, laterStart);
    limits.endEarliest = std::min(to, earlierEnd);
    limits.endLatest = keptEndBefore > to ? to : std::max(to, keptStartAfter);
    if (first != end)
        limits.removedMidpoints = std::pair{first->midpoint, std::prev(end)->midpoint};
    return limits;
}

} // namespace vellora
