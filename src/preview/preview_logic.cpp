/*
 * Implements the player's plain decisions as free functions over the composition's pieces and as
 * small state holders. The composition keeps the kept ranges of usable files and accumulates their
 * lengths into player start times; writeEdl turns the same pieces into one EDL URL. The time maps
 * and segment lookup walk the pieces, summing lengths. The word finder remembers its last match
 * and walks locally before binary searching. The throttle, seek generations, scrub chain,
 * freeze-frame clearing and recovery limiter change only on their own calls.
 */
#include "preview/preview_logic.h"

#include <algorithm>
#include <cmath>

namespace vellora::preview {

// For example, kept lengths 2, 5 and 3 with the middle file unusable give playerStarts {0, 2} and
// playerDuration 5. Each piece.source must be a valid index into sources, since it is used
// unchecked.
Composition buildComposition(const std::vector<KeptRange> &kept,
                             const std::vector<CompositionSource> &sources)
{
    Composition composition;
    double cursor = 0;
    for (const KeptRange &piece : kept) {
        if (!sources[static_cast<size_t>(piece.source)].usable)
            continue;
        composition.pieces.push_back(piece);
        composition.playerStarts.push_back(cursor);
        cursor += piece.length();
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
    // The length prefix counts UTF-8 bytes, not QString characters, so it differs from path.size()
    // for non-ASCII paths. For example, "/a,b.mp4" with startTime 1 and a piece at offset 2 of
    // length 3 gives "%8%/a,b.mp4,start=3.000000,length=3.000000".
    const auto add = [&](const CompositionSource &source, double stamped, double length) {
        // The byte count lets any character (",", ";", "%", "!") stand in a path.
        const qsizetype bytes = source.path.toUtf8().size();
        if (!first)
            edl += QLatin1Char(';');
        first = false;
        edl += QLatin1Char('%') + QString::number(bytes) + QLatin1Char('%') + source.path +
               QStringLiteral(",start=") + cNumber(source.startTime + stamped) +
               QStringLiteral(",length=") + cNumber(length);
    };
    for (const KeptRange &piece : composition.pieces) {
        const CompositionSource &source = sources[static_cast<size_t>(piece.source)];
        // The player fills the time between a file's timestamps: where the sound plays away from
        // them, each stretch of the piece is played from where its sound is stamped. Pictures,
        // were there any, would keep their stamps.
        const SoundShifts none;
        // Files with video use no shifts, so each of their pieces becomes a single entry.
        const SoundShifts &shifts = source.hasVideo ? none : source.soundShifts;
        double from = piece.start;
        double earlier = 0;
        // The loop walks the shift boundaries, and the extra pass with i == shifts.size() emits
        // the tail up to piece.end. For example, a piece over 0..10 with one shift {from 4,
        // earlier 0.5} gives one entry at 0 of length 4 and one at 4.5 of length 6. A shift at or
        // before piece.start emits nothing, but its offset carries into the following stretch.
        for (size_t i = 0; i <= shifts.size() && from < piece.end; ++i) {
            const double to = i < shifts.size() ? std::min(shifts[i].from, piece.end) : piece.end;
            if (to > from) {
                add(source, from + earlier, to - from);
                from = to;
            }
            if (i < shifts.size())
                earlier = shifts[i].earlier;
        }
    }
    return edl;
}

// For example, pieces on the timeline at [0,2] and [5,8] map t=1 to 1, t=3 to 2, t=6 to 3 and t=10
// to 5. A piece's end is inclusive here, so t=2 gives 2 from the first piece.
double timelineToPlayerTime(const std::vector<KeptRange> &pieces, double t)
{
    double c = 0;
    for (const KeptRange &piece : pieces) {
        if (t < piece.timelineStart)
            return c;
        if (t <= piece.timelineStart + piece.length())
            return c + (t - piece.timelineStart);
        c += piece.length();
    }
    return c;
}

// With the same pieces, x=2 is not below the first length, so it gives the second piece's start,
// 5. x=4 gives 7, and x=5 or more gives 8.
double playerToTimelineTime(const std::vector<KeptRange> &pieces, double x)
{
    if (pieces.empty())
        return x;
    double c = 0;
    for (const KeptRange &piece : pieces) {
        if (x < c + piece.length())
            return piece.timelineStart + (x - c);
        c += piece.length();
    }
    return pieces.back().timelineStart + pieces.back().length();
}

// Pieces are half-open in player time; a negative x and any x at or past the total length both
// return -1.
qsizetype segmentAtPlayerTime(const std::vector<KeptRange> &pieces, double x)
{
    double c = 0;
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (x < c + pieces[i].length())
            return x >= c ? static_cast<qsizetype>(i) : -1;
        c += pieces[i].length();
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
    // The old index may lie past the end of the new list, and it has nothing to do with the new
    // words.
    m_ranges = std::make_shared<const std::vector<WordRange>>(std::move(ranges));
    m_lastIndex = 0;
}

void CurrentWordFinder::setRanges(const std::shared_ptr<const WordTimeline> &timeline)
{
    // The aliasing constructor points at the timeline's spans while sharing ownership of the
    // timeline, which stays alive as long as the finder keeps the ranges.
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
    // An out-of-range index, as after a shorter list, is clamped and the cached check skipped. An
    // index in range is tried first, since during playback t usually stays inside the same word.
    if (m_lastIndex < 0 || m_lastIndex >= n)
        m_lastIndex = std::clamp<qsizetype>(m_lastIndex, 0, n - 1);
    else if (holds(m_lastIndex, t))
        return at(m_lastIndex).id;

    // The walk goes forward past words ending at or before t, then back while t precedes the
    // start. Small steps of the playhead cost a move or two.
    while (m_lastIndex < n && t >= at(m_lastIndex).end)
        ++m_lastIndex;
    if (m_lastIndex == n)
        m_lastIndex = n - 1;
    while (m_lastIndex >= 1 && t < at(m_lastIndex).start)
        --m_lastIndex;
    if (holds(m_lastIndex, t))
        return at(m_lastIndex).id;

    // This search is reached after a far jump, or when t falls in a gap between words, where it
    // returns none and leaves m_lastIndex where the walk stopped.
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
    // The first call always publishes, because m_last is empty. With an interval of 1/30 s, a call
    // 0.01 s after the last publish moving by 0.1 is refused, while a move of 0.3 is published.
    if (m_last && now - *m_last < m_interval && std::abs(p - current) <= m_jump)
        return false;
    m_last = now;
    return true;
}

std::optional<qsizetype> pickSkip(const QList<RepetitionRegion> &cuts, double t, double lead)
{
    // A negative lead counts as 0, so the probe is never behind t.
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
        // The start is clamped to 0. For example, lead 0.2 and a cut over 3..4 give s = 2.8; at
        // now = 2.76 the 0.04 gap is below 0.05, so the cut is picked early.
        const double s = std::max(0.0, cuts[i].startTime - l);
        if (now < cuts[i].endTime && (std::abs(s - now) < 0.05 || s <= now))
            return i;
    }
    return std::nullopt;
}

std::vector<SeekGenerations::Completion> SeekGenerations::restart(quint64 generation)
{
    // The cap keeps a generation not yet issued from completing anything. For example, with 5
    // issued and 2 completed, restart(4) returns {3, false} and {4, false}; a following restart()
    // returns {5, true}.
    const quint64 upTo = std::min(generation, m_issued);
    std::vector<Completion> done;
    for (quint64 g = m_completed + 1; g <= upTo; ++g)
        done.push_back({g, g == m_issued});
    m_completed = std::max(m_completed, upTo);
    return done;
}

std::optional<double> ScrubChain::request(double target)
{
    // The target waiting from an earlier request is overwritten, so only the newest one runs next.
    if (m_inProgress) {
        m_pending = target;
        return std::nullopt;
    }
    m_inProgress = true;
    return target;
}

std::optional<double> ScrubChain::completed()
{
    // When a target is waiting, the chain stays in progress, because the caller is expected to
    // start that seek at once.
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
    // start must reset the count before each seek. With maxChecks 13, the 13th check clears even
    // without a new picture.
    ++m_checks;
    if (newPicture || m_checks >= m_maxChecks)
        return Step::Clear;
    return Step::CheckAgain;
}

bool RecoveryLimiter::allow(double now)
{
    // Times at least one window old are dropped first. With limit 3 and a 60 s window, recoveries
    // at 0, 10 and 20 are allowed, one at 30 is refused and not recorded, and one at 60 is allowed
    // because the one at 0 has expired.
    while (!m_times.empty() && now - m_times.front() >= m_window)
        m_times.pop_front();
    if (static_cast<int>(m_times.size()) >= m_limit)
        return false;
    m_times.push_back(now);
    return true;
}

} // namespace vellora::preview
