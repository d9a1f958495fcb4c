#pragma once

// The preview player's decisions, kept apart from the player engine and the widgets so that
// they can be tested alone: the composition of kept ranges and its EDL text, the two time maps,
// the current-word search, the playhead publish throttle, the live-skip picks, the seek
// generation counter, the scrub chain, the freeze-frame clearing and the recovery cap. Plain
// values; each object is used from one thread (the main thread in the player).

#include "model/kept_pieces.h"
#include "model/records.h"
#include "model/word_timeline.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QUuid>

#include <deque>
#include <memory>
#include <optional>
#include <vector>

namespace vellora::preview {

// ---- Composition ----

// What the composition needs to know of one media file.
struct CompositionSource
{
    // Absolute local path.
    QString path;
    // Length on the timeline, seconds.
    double duration = 0;
    // The file's own timestamp of its first sample; EDL offsets count in file timestamps.
    double startTime = 0;
    bool hasVideo = false;
    // False when the file could not be probed: it is left out of the composition.
    bool usable = true;
    // Where the file's sound plays away from its timestamps, which the player follows: the
    // pieces of a file without pictures are played from where their sound is stamped.
    SoundShifts soundShifts{};
};

struct Composition
{
    // The kept ranges of the usable files, in play order: the pieces the player plays back to
    // back. The time maps run over them.
    std::vector<KeptRange> pieces;
    // Where each piece starts in player time.
    std::vector<double> playerStarts;
    double playerDuration = 0;
};

// The composition of `kept` (as keptRanges() returns them over the files of `sources`); the
// unedited build passes the ranges of the whole timeline. Files that are not usable are left
// out, and the time maps skip their material.
Composition buildComposition(const std::vector<KeptRange> &kept,
                             const std::vector<CompositionSource> &sources);

// The composition as an "edl://" URL: each piece "%<bytes>%<path>,start=S,length=L" with S the
// file's start time plus the piece's file offset, numbers in the C locale, joined by ";".
// Empty when there are no pieces.
QString writeEdl(const Composition &composition, const std::vector<CompositionSource> &sources);

// ---- Time maps (over the pieces of the current build) ----

// Timeline seconds to player time: a time inside a removed stretch maps to where the next piece
// begins, before the first to 0, after the last to the total kept length.
double timelineToPlayerTime(const std::vector<KeptRange> &pieces, double timelineSeconds);
// Player time to timeline seconds: a seam maps to the next piece's start; at or beyond the total
// length to the last piece's end. An empty list passes the time unchanged.
double playerToTimelineTime(const std::vector<KeptRange> &pieces, double playerSeconds);
// Index of the piece holding player time `playerSeconds`, or -1.
qsizetype segmentAtPlayerTime(const std::vector<KeptRange> &pieces, double playerSeconds);

// ---- Current word ----

using WordRange = WordSpan;

// Every word of every file on the timeline, sorted by start (stable), cut words included: the
// word snapshot's spans by start.
std::vector<WordRange> makeWordRanges(const QList<MediaFile> &mediaFiles,
                                      const QHash<QUuid, QList<WordTimestamp>> &transcriptions);

// Finds the word whose range holds a time: a step or two from the previous match during
// playback, a binary search after a jump.
class CurrentWordFinder
{
public:
    void setRanges(std::vector<WordRange> ranges);
    // The spans of the edit session's word snapshot, shared with it.
    void setRanges(const std::shared_ptr<const WordTimeline> &timeline);
    // The word holding `timelineSeconds` (start <= t < end), or none when no word holds it.
    std::optional<QUuid> find(double timelineSeconds);
    qsizetype lastIndex() const { return m_lastIndex; }

private:
    bool holds(qsizetype i, double t) const
    {
        return (*m_ranges)[static_cast<size_t>(i)].start <= t &&
               t < (*m_ranges)[static_cast<size_t>(i)].end;
    }
    std::shared_ptr<const std::vector<WordRange>> m_ranges =
        std::make_shared<const std::vector<WordRange>>();
    qsizetype m_lastIndex = 0;
};

// ---- Playhead publish throttle ----

// Publishes at most every `interval` seconds of wall-clock time, except that a move of more
// than `jump` seconds is published at once.
class PublishThrottle
{
public:
    explicit PublishThrottle(double interval = 1.0 / 30, double jump = 0.25)
        : m_interval(interval), m_jump(jump)
    {}
    // Whether position `p` should be published at wall-clock time `now`, given the published
    // value `current`; records the publish when it should.
    bool shouldPublish(double now, double p, double current);

private:
    double m_interval;
    double m_jump;
    std::optional<double> m_last;
};

// ---- Live skipping ----

// The first cut holding `timelineSeconds + lead` (start <= t < end), in list order.
std::optional<qsizetype>
pickSkip(const QList<RepetitionRegion> &cuts, double timelineSeconds, double lead);
// The boundary rule: the first cut whose end lies after `now` and whose start (moved `lead`
// earlier, not below 0) lies before `now` or within 0.05 s of it.
std::optional<qsizetype> pickBoundary(const QList<RepetitionRegion> &cuts, double now, double lead);

// ---- Exact seeks ----

// The player merges seeks queued behind each other and reports one restart for all of them:
// each seek takes a generation, and a restart completes every seek issued so far, only the
// latest with `finished` true.
class SeekGenerations
{
public:
    quint64 begin() { return ++m_issued; }
    struct Completion
    {
        quint64 generation = 0;
        bool finished = false;
    };
    // The seeks a restart completes, oldest first; empty when none was waiting.
    std::vector<Completion> restart() { return restart(m_issued); }
    // The same for a restart that only the seeks up to `generation` have reached; the later
    // ones wait for a restart of their own.
    std::vector<Completion> restart(quint64 generation);
    // Forgets the waiting seeks (a new build replaces the item they were for).
    void clear() { m_completed = m_issued; }
    bool inFlight() const { return m_completed != m_issued; }

private:
    quint64 m_issued = 0;
    quint64 m_completed = 0;
};

// ---- Scrubbing ----

// At most one scrub seek runs; of the targets that arrive meanwhile only the latest waits.
class ScrubChain
{
public:
    // The target to seek to now, or none when a seek runs and `target` waits.
    std::optional<double> request(double target);
    // The running seek completed: the waiting target to seek to next, if any.
    std::optional<double> completed();
    bool inProgress() const { return m_inProgress; }
    void reset()
    {
        m_inProgress = false;
        m_pending.reset();
    }

private:
    bool m_inProgress = false;
    std::optional<double> m_pending;
};

// ---- Freeze frame ----

// Decides, check by check, when the freeze frame shown during a seek goes: at the first check
// that finds a new picture, and at the latest at the `maxChecks`th check.
class FreezeFrameClearing
{
public:
    explicit FreezeFrameClearing(int maxChecks = 13) : m_maxChecks(maxChecks) {}
    enum class Step { Clear, CheckAgain };
    void start() { m_checks = 0; }
    Step check(bool newPicture);

private:
    int m_maxChecks;
    int m_checks = 0;
};

// ---- Recovery cap ----

// Allows at most `limit` recoveries in any `window` seconds, so a file that keeps failing
// cannot rebuild the player without end.
class RecoveryLimiter
{
public:
    explicit RecoveryLimiter(int limit = 3, double window = 60) : m_limit(limit), m_window(window)
    {}
    // Whether a recovery may run at `now` (seconds of a monotonic clock); records it if so.
    bool allow(double now);

private:
    int m_limit;
    double m_window;
    std::deque<double> m_times;
};

} // namespace vellora::preview
