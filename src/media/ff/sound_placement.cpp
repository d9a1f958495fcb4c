/*
 * Places a sound's packet stretches on its own clock, keeping or closing the gaps between them,
 * and maps any stamp to where it plays. The constructor walks the stretches once; place then looks
 * stamps up through the result, trying first the stretch the last answer came from, and shifts and
 * placedSeconds summarise it. SoundClock keeps one reader's placement: unread, it trusts the
 * stamps until the first step of more than kShortHoleSeconds that no pictures cover, then reads
 * the packets once, unbounded.
 */
#include "media/ff/sound_placement.h"

#include "media/ff/media_length.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vellora::ff {

bool picturesCover(const ClockSpans &pictureSpans, double from, double to)
{
    return std::any_of(pictureSpans.begin(), pictureSpans.end(), [&](const auto &span) {
        // The kHoleSeconds slack on both edges keeps timestamp rounding from breaking coverage.
        return span.first <= from + kHoleSeconds && span.second >= to - kHoleSeconds;
    });
}

SoundPlacement::SoundPlacement(const ClockSpans &runs, const ClockSpans &pictureSpans, bool bounded)
    : m_read(true)
{
    m_runs.reserve(runs.size());
    // reached is where the previous stretch ends once placed; sound counts seconds heard so far;
    // silence counts only kept gaps that no pictures cover.
    double reached = 0;
    double sound = 0;
    double silence = 0;
    for (size_t i = 0; i < runs.size(); ++i) {
        const auto [start, end] = runs[i];
        double placed = start;
        if (i > 0) {
            const double step = start - runs[i - 1].second;
            // A short stretch followed by a step back is taken as damage and gets no gap, whatever
            // its step.
            const bool island = i + 1 < runs.size() && runs[i + 1].first < start - kHoleSeconds &&
                                end - start <= kShortHoleSeconds;
            const bool covered = picturesCover(pictureSpans, runs[i - 1].second, start);
            double held = 0;
            // Example, bounded and no pictures: runs [0,10) and [12,20) give step 2, and silence
            // 0+2 ≤ 8+10, so the gap is held and the second run is placed at 12.
            if (step > kHoleSeconds && !island) {
                if (covered)
                    held = step;
                else if (!bounded)
                    held = step;
                else if (step <= kShortHoleSeconds && silence + step <= kShortHoleSeconds + sound)
                    held = step;
            }
            if (!covered)
                silence += held;
            // A step back or a dropped gap leaves held at 0, so the stretch starts where the last
            // one ended.
            placed = reached + held;
        }
        m_runs.push_back({start, end, placed});
        sound += std::max(0.0, end - start);
        reached = placed + std::max(0.0, end - start);
    }
}

double SoundPlacement::placedSeconds() const
{
    if (m_runs.empty())
        return 0;
    return m_runs.back().placed + (m_runs.back().end - m_runs.back().start) - m_runs.front().start;
}

SoundShifts SoundPlacement::shifts() const
{
    SoundShifts shifts;
    double earlier = 0;
    for (const Run &run : m_runs) {
        const double shift = run.start - run.placed;
        // Only changes of shift are recorded, so stretches placed like their neighbours add no
        // entry.
        if (std::abs(shift - earlier) > 1e-6) {
            shifts.push_back({run.placed, shift});
            earlier = shift;
        }
    }
    return shifts;
}

double SoundPlacement::place(double streamSeconds, double reached) const
{
    if (m_runs.empty())
        return streamSeconds;
    const auto distance = [&](const Run &run) {
        const double away = std::max({0.0, run.start - streamSeconds, streamSeconds - run.end});
        // Decoded frames may start a little off their packets (an encoder's lead-in).
        return away <= kHoleSeconds ? 0.0 : away;
    };
    const auto placedIn = [&](const Run &run) { return run.placed + (streamSeconds - run.start); };
    // Read in order, the answer is this stretch or the next.
    for (size_t i = m_cursor; i < std::min(m_runs.size(), m_cursor + 2); ++i) {
        if (streamSeconds >= m_runs[i].start - kHoleSeconds && streamSeconds < m_runs[i].end) {
            m_cursor = i;
            return placedIn(m_runs[i]);
        }
    }
    size_t best = 0;
    double bestDistance = std::numeric_limits<double>::infinity();
    double bestOff = std::numeric_limits<double>::infinity();
    // Nearest stretch wins; where a stamp falls inside several stretches, the one placed nearest
    // reached wins.
    for (size_t i = 0; i < m_runs.size(); ++i) {
        const double away = distance(m_runs[i]);
        const double off = std::abs(placedIn(m_runs[i]) - reached);
        if (away < bestDistance || (away == bestDistance && off < bestOff)) {
            best = i;
            bestDistance = away;
            bestOff = off;
        }
    }
    m_cursor = best;
    return placedIn(m_runs[best]);
}

SoundClock::SoundClock(QString path, int stream, SoundPlacement placement, ClockSpans pictureSpans)
    : m_path(std::move(path)), m_stream(stream), m_placement(std::move(placement)),
      m_pictureSpans(std::move(pictureSpans)), m_walked(m_placement.isRead())
{}

double SoundClock::place(double streamSeconds, double near) const
{
    return m_placement.isRead() ? m_placement.place(streamSeconds, near) : streamSeconds;
}

double SoundClock::silenceBefore(double streamSeconds, double expected, double reached)
{
    const double step = streamSeconds - expected;
    // The packets are read at most once per clock, even when reading fails.
    if (!m_walked && step > kShortHoleSeconds &&
        !picturesCover(m_pictureSpans, expected, streamSeconds)) {
        m_walked = true;
        if (auto runs = readSoundRuns(m_path, m_stream))
            m_placement = SoundPlacement(*runs, m_pictureSpans, false);
    }
    // Unread, the file's bytes hold the time its clock claims: the clock places the sound.
    const double ahead =
        m_placement.isRead() ? m_placement.place(streamSeconds, reached) - reached : step;
    // Negative or tiny gaps mean the sound goes on from reached with no silence.
    return ahead > kHoleSeconds ? ahead : 0;
}

} // namespace vellora::ff
