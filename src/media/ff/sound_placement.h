#pragma once

// Where each second of a file's sound plays on the file's timeline: the one rule by which the
// length, the decoder (and so the words and the envelope) and the export place the sound, so
// that each of them hears a second at the same place. Plain values; a SoundClock belongs to the
// one reader (and thread) that uses it.

#include "media/sound_shift.h"

#include <QString>

#include <optional>
#include <utility>
#include <vector>

namespace vellora::ff {

// Spans of a file's clock, in seconds: [first, second).
using ClockSpans = std::vector<std::pair<double, double>>;

// A step forward in a sound's clock longer than this is no hole a recorder or a lost piece of
// the file leaves, unless pictures cover it or the file's bytes hold the time it claims: see
// SoundPlacement.
inline constexpr double kShortHoleSeconds = 8;
// Finer steps between a sound's frames are the rounding of timestamps.
inline constexpr double kHoleSeconds = 0.05;

// The stretches of a sound's packets (runs the clock steps between) placed on the sound's own
// clock. A step ahead of the clock is a pause and keeps its place, with these exceptions, where
// the sound after it goes on where the sound before it left off:
// - the clock steps back after the short stretch that follows it: the stretch is a piece of the
//   file stamped elsewhere by damage, and belongs where the sound around it is;
// - in a file held to what its packets cover (`bounded`: its bytes are few for the time its
//   clock claims), a step longer than a short hole that no pictures cover, or a short one that
//   would make the silence of such steps more than the sound heard so far and one short hole.
// A step back is damage too: what follows is placed after what came before.
class SoundPlacement
{
public:
    // Not read: a reader places the sound by its clock (see SoundClock).
    SoundPlacement() = default;
    SoundPlacement(const ClockSpans &runs, const ClockSpans &pictureSpans, bool bounded);

    bool isRead() const { return m_read; }
    // Where the sound plays away from its stamps, each shift's `from` on the sound's clock
    // where it plays; empty where the stamps place it all.
    SoundShifts shifts() const;
    // Seconds from the first stretch's start to where the last placed stretch ends.
    double placedSeconds() const;

    // Where the sound stamped `streamSeconds` plays, on the sound's clock; where the file stamps
    // one time twice (its clock stepped back), the place nearer to `reached` (where the reader's
    // sound so far ends). Unread, the stamp itself.
    double place(double streamSeconds, double reached) const;

private:
    struct Run
    {
        double start = 0;
        double end = 0;
        double placed = 0;
    };
    std::vector<Run> m_runs;
    bool m_read = false;
    // The stretch the last answer came from: readers go through the stretches in order.
    mutable size_t m_cursor = 0;
};

// One reader's use of the rule. Given the placement the file's length was measured with: where
// that did not read the packets (the file's bytes hold the time it claims), the clock places
// the sound, short holes and steps back judged as they come, and at the first long step ahead
// that no pictures cover the sound's packets are read to judge it as SoundPlacement does.
class SoundClock
{
public:
    SoundClock() = default;
    SoundClock(QString path, int stream, SoundPlacement placement, ClockSpans pictureSpans);

    // Where the sound stamped `streamSeconds` plays, on the sound's clock, for a reader that
    // starts there (after a seek) expecting it near `near`.
    double place(double streamSeconds, double near) const;
    // The silence that goes before the sound stamped `streamSeconds` for a reader whose sound so
    // far would go on at `expected` on the stream's clock and reaches `reached` where it plays.
    // Where the sound plays before `reached`, it goes on from there: none.
    double silenceBefore(double streamSeconds, double expected, double reached);

private:
    QString m_path;
    int m_stream = -1;
    SoundPlacement m_placement;
    ClockSpans m_pictureSpans;
    bool m_walked = false;
};

// Whether one of `pictureSpans` covers the time from `from` to `to`.
bool picturesCover(const ClockSpans &pictureSpans, double from, double to);

} // namespace vellora::ff
