#include "preview/preview_logic.h"

#include <algorithm>
#include <cmath>

namespace vellora::preview {

Composition buildComposition(const QList<KeptSegment> &kept,
                             const std::vector<CompositionSource> &sources)
{
    std::vector<double> durations;
    durations.reserve(sources.size());
    for (const CompositionSource &source : sources)
        durations.push_back(source.duration);

    Composition composition;
    double cursor = 0;
    for (const KeptPiece &piece : splitAtFileBorders(kept, durations)) {
        if (!sources[static_cast<size_t>(piece.fileIndex)].usable)
            continue;
        const double length = piece.length();
        composition.pieces.push_back(
            {piece.fileIndex, piece.fileStart, length, piece.timelineStart, cursor});
        // Pieces that continue each other on the timeline form one stretch of the maps.
        if (!composition.segments.isEmpty() &&
            composition.segments.last().end == piece.timelineStart) {
            KeptSegment &last = composition.segments.last();
            last.end = piece.timelineStart + length;
            last.length = last.end - last.start;
        } else {
            composition.segments.append(
                {piece.timelineStart, piece.timelineStart + length, length});
        }
        cursor += length;
    }
    composition.playerDuration = cursor;
    return composition;
}

namespace {

// Seconds in the C locale with microsecond precision, whatever the process locale says.
QString cNumber(double seconds)
{
    return QString::number(seconds, 'f', 6);
}

} // namespace

QString writeEdl(const Composition &composition, const std::vector<CompositionSource> &sources)
{
    if (composition.pieces.empty())
        return {};
    QString edl = QStringLiteral("edl://");
    bool first = true;
    for (const CompositionPiece &piece : composition.pieces) {
        const CompositionSource &source = sources[static_cast<size_t>(piece.fileIndex)];
        // The byte count lets any character (",", ";", "%", "!") stand in a path.
        const qsizetype bytes = source.path.toUtf8().size();
        if (!first)
            edl += QLatin1Char(';');
        first = false;
        edl += QLatin1Char('%') + QString::number(bytes) + QLatin1Char('%') + source.path +
               QStringLiteral(",start=") + cNumber(source.startTime + piece.fileStart) +
               QStringLiteral(",length=") + cNumber(piece.length);
    }
    return edl;
}

double timelineToPlayerTime(const QList<KeptSegment> &segments, double t)
{
    double c = 0;
    for (const KeptSegment &segment : segments) {
        if (t < segment.start)
            return c;
        if (t <= segment.end)
            return c + (t - segment.start);
        c += segment.length;
    }
    return c;
}

double playerToTimelineTime(const QList<KeptSegment> &segments, double x)
{
    if (segments.isEmpty())
        return x;
    double c = 0;
    for (const KeptSegment &segment : segments) {
        if (x < c + segment.length)
            return segment.start + (x - c);
        c += segment.length;
    }
    return segments.last().end;
}

qsizetype segmentAtPlayerTime(const QList<KeptSegment> &segments, double x)
{
    double c = 0;
    for (qsizetype i = 0; i < segments.size(); ++i) {
        if (x < c + segments[i].length)
            return x >= c ? i : -1;
        c += segments[i].length;
    }
    return -1;
}

std::vector<WordRange> makeWordRanges(const QList<MediaFile> &mediaFiles,
                                      const QHash<QUuid, QList<WordTimestamp>> &transcriptions)
{
    return WordTimeline(0, mediaFiles, transcriptions).spansByStart();
}

void CurrentWordFinder::setRanges(std::vector<WordRange> ranges)
{
    m_ranges = std::make_shared<const std::vector<WordRange>>(std::move(ranges));
    m_lastIndex = 0;
}

void CurrentWordFinder::setRanges(const std::shared_ptr<const WordTimeline> &timeline)
{
    m_ranges = std::shared_ptr<const std::vector<WordRange>>(timeline, &timeline->spansByStart());
    m_lastIndex = 0;
}

std::optional<QUuid> CurrentWordFinder::find(double t)
{
    const auto n = static_cast<qsizetype>(m_ranges->size());
    if (n == 0)
        return std::nullopt;
    const auto at = [this](qsizetype i) -> const WordRange & {
        return (*m_ranges)[static_cast<size_t>(i)];
    };
    if (m_lastIndex < 0 || m_lastIndex >= n)
        m_lastIndex = std::clamp<qsizetype>(m_lastIndex, 0, n - 1);
    else if (holds(m_lastIndex, t))
        return at(m_lastIndex).id;

    while (m_lastIndex < n && t >= at(m_lastIndex).end)
        ++m_lastIndex;
    if (m_lastIndex == n)
        m_lastIndex = n - 1;
    while (m_lastIndex >= 1 && t < at(m_lastIndex).start)
        --m_lastIndex;
    if (holds(m_lastIndex, t))
        return at(m_lastIndex).id;

    qsizetype lo = 0;
    qsizetype hi = n - 1;
    while (lo <= hi) {
        const qsizetype mid = (lo + hi) / 2;
        if (t < at(mid).start) {
            hi = mid - 1;
        } else if (t >= at(mid).end) {
            lo = mid + 1;
        } else {
            m_lastIndex = mid;
            return at(mid).id;
        }
    }
    return std::nullopt;
}

bool PublishThrottle::shouldPublish(double now, double p, double current)
{
    if (m_last && now - *m_last < m_interval && std::abs(p - current) <= m_jump)
        return false;
    m_last = now;
    return true;
}

std::optional<qsizetype> pickSkip(const QList<RepetitionRegion> &cuts, double t, double lead)
{
    const double probe = t + std::max(0.0, lead);
    for (qsizetype i = 0; i < cuts.size(); ++i) {
        if (cuts[i].startTime <= probe && probe < cuts[i].endTime)
            return i;
    }
    return std::nullopt;
}

std::optional<qsizetype> pickBoundary(const QList<RepetitionRegion> &cuts, double now, double lead)
{
    const double l = std::max(0.0, lead);
    for (qsizetype i = 0; i < cuts.size(); ++i) {
        const double s = std::max(0.0, cuts[i].startTime - l);
        if (now < cuts[i].endTime && (std::abs(s - now) < 0.05 || s <= now))
            return i;
    }
    return std::nullopt;
}

std::vector<SeekGenerations::Completion> SeekGenerations::restart(quint64 generation)
{
    const quint64 upTo = std::min(generation, m_issued);
    std::vector<Completion> done;
    for (quint64 g = m_completed + 1; g <= upTo; ++g)
        done.push_back({g, g == m_issued});
    m_completed = std::max(m_completed, upTo);
    return done;
}

std::optional<double> ScrubChain::request(double target)
{
    if (m_inProgress) {
        m_pending = target;
        return std::nullopt;
    }
    m_inProgress = true;
    return target;
}

std::optional<double> ScrubChain::completed()
{
    m_inProgress = false;
    if (!m_pending)
        return std::nullopt;
    const double next = *m_pending;
    m_pending.reset();
    m_inProgress = true;
    return next;
}

FreezeFrameClearing::Step FreezeFrameClearing::check(bool newPicture)
{
    ++m_checks;
    if (newPicture || m_checks >= m_maxChecks)
        return Step::Clear;
    return Step::CheckAgain;
}

bool RecoveryLimiter::allow(double now)
{
    while (!m_times.empty() && now - m_times.front() >= m_window)
        m_times.pop_front();
    if (static_cast<int>(m_times.size()) >= m_limit)
        return false;
    m_times.push_back(now);
    return true;
}

} // namespace vellora::preview
