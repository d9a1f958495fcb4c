#pragma once

// The geometry of the timeline panel as pure functions of plain inputs: zoom limits, ruler ticks
// and labels, lane and overlay rectangles, gap bars, handle rectangles, scrub targets, the
// follow anchor and the lookup of what lies in a visible span. The widgets only paint what these
// return. Any thread.
//
// A timeline time t (seconds) lies at x = t * zoom from the timeline's left edge; zoom is in
// pixels per second. Every conversion of a double to an integer here is guarded: not-a-number,
// infinities and values beyond the integer's range never reach a cast.

#include "model/records.h"

#include <QList>
#include <QRectF>
#include <QString>

#include <optional>
#include <utility>
#include <vector>

namespace vellora::timeline {

inline constexpr double kDefaultZoom = 10;
inline constexpr double kMaxZoom = 60;
// The lowest and highest zoom that fitting the whole timeline may give.
inline constexpr double kMinFitZoom = 0.05;
inline constexpr double kMaxFitZoom = 40;
// fitZoom without a usable width or duration.
inline constexpr double kFallbackFitZoom = 2.0;
// Seconds of timeline per follow anchor cell.
inline constexpr double kFollowStep = 2.0;
// Pauses up to this long get no bar.
inline constexpr double kMinGapBarDuration = 0.1;
// Pixels a handle drag must move before it changes anything.
inline constexpr double kHandleDragThreshold = 10;
// Handle width as a share of what it covers.
inline constexpr double kCutHandleFraction = 0.25;
inline constexpr double kGapHandleFraction = 0.2;

// Row heights of the track area, top to bottom.
inline constexpr int kRulerHeight = 30;
inline constexpr int kLaneHeight = 80;
inline constexpr int kWordStripHeight = 16;
inline constexpr int kTrackAreaHeight = 128;
inline constexpr int kPlayheadWidth = 2;
// The gap bar inside its lane: its height and its top below the lane's top.
inline constexpr double kGapBarHeight = 14;
inline constexpr double kGapBarTop = 60;
inline constexpr double kGapBarCornerRadius = 3;

// `value` truncated toward zero and held within [lo, hi]; `fallback` when it is not a number.
long long truncClamped(double value, long long lo, long long hi, long long fallback);

// The zoom at which the whole timeline fits `viewportWidth`.
double fitZoom(double viewportWidth, double totalDuration);
// `zoom` raised to `fit` and capped at kMaxZoom; a zoom that is not a number becomes `fit`.
double clampZoom(double zoom, double fit);

// Seconds between two ruler ticks at `zoom`.
int rulerTickStep(double zoom);
// Ruler label: "45s", "1m", "1m05s".
QString formatTime(double seconds);

struct RulerTick
{
    double x = 0;
    double seconds = 0;
    QString label;
};
// The ticks of a ruler `width` wide whose x lies within [visibleLeft, visibleRight]: one every
// rulerTickStep(zoom) seconds from 0 while t <= totalDuration and t * zoom < width + 100.
std::vector<RulerTick> rulerTicks(
    double totalDuration, double zoom, double width, double visibleLeft, double visibleRight);

// Left edge of a ruler label `labelWidth` wide: centred on (tickX + 2), but held inside the
// ruler's [0, rulerWidth] so that the first and last labels show whole.
double rulerLabelLeft(double tickX, double labelWidth, double rulerWidth);

// Scrub target on the lane area: x / zoom held within [0, totalDuration]; NaN gives 0.
double laneScrubTime(double x, double zoom, double totalDuration);
// Scrub target on the ruler: x first held within the band's [0, width].
double rulerScrubTime(double x, double width, double zoom, double totalDuration);

// Follow: the anchor cell a playhead time scrolls to (nearest whole step, halves away from
// zero, never negative), and how many cells the anchor row has.
int followAnchorIndex(double playheadSeconds, double step = kFollowStep);
int followAnchorCount(double totalDuration, double step = kFollowStep);

// Horizontal layout of the track area's content: the timeline rows are `timelineWidth` wide
// (never narrower than the viewport) and start at the content's left edge. The follow anchor
// cells, `kFollowStep` seconds each, count from that same edge.
struct TrackLayout
{
    double timelineWidth = 0;
    double contentWidth = 0;
};
TrackLayout trackLayout(double viewportWidth, double totalDuration, double zoom);
// The horizontal scroll value that centres anchor cell `index` in a viewport of `viewportWidth`,
// as far as the content allows.
double followScrollValue(const TrackLayout &layout,
                         int index,
                         double zoom,
                         double viewportWidth,
                         double step = kFollowStep);

struct Lane
{
    double fileStart = 0;
    double duration = 0;
    double x = 0;
    double width = 0;
};
// One lane per file, end to end in the order given.
std::vector<Lane> layoutLanes(const std::vector<double> &durations, double zoom);

struct TimeSpan
{
    double start = 0;
    double end = 0;
};

// The piece of a cut inside one lane: nullopt when the cut does not overlap the file (touching
// is not overlapping). x is from the timeline's left edge; the width is at least 1.
std::optional<std::pair<double, double>>
cutOverlayInLane(const TimeSpan &cut, const Lane &lane, double zoom);

// A gap bar and the trimmed part drawn on it, relative to the lane's top and the timeline's left.
struct GapBar
{
    QRectF bar;
    std::optional<QRectF> trimmed;
};
// Whether a pause of `gapDuration` seconds gets a bar: only above kMinGapBarDuration.
bool hasGapBar(double gapDuration);
GapBar
gapBar(double fileStart, double gapStart, double gapEnd, std::optional<TimeSpan> trim, double zoom);

// The two edge handles over a rectangle: start flush left, end flush right, each
// min(max(w * fraction, 6), 12, w) wide (w at least 1). Where they overlap the end handle is on
// top.
struct HandlePair
{
    QRectF start;
    QRectF end;
};
double handleWidth(double coveredWidth, double fraction);
HandlePair handlePair(const QRectF &covered, double fraction);

// The synthetic level wave's half height at column x of a lane `height` high: the placeholder
// while the file's loudness is still being measured.
double levelWaveAmplitude(int x, double height);
// The lane's wave from its file's loudness envelope (points in time order, seconds from the
// file's start, each standing for the 10 ms that follow it): the half height over the file time
// [fromSeconds, toSeconds) of a lane `height` high, from the loudest point there on a decibel
// scale, kWaveFloorDb and below nothing, full scale kWaveTopFraction of the height. A span
// narrower than one point takes the point that holds its start.
inline constexpr double kWaveFloorDb = -60;
inline constexpr double kWaveTopFraction = 0.45;
double envelopeWaveAmplitude(const QList<AmplitudeSample> &envelope,
                             double fromSeconds,
                             double toSeconds,
                             double height);
// Columns of the wave of a lane `width` wide: the width truncated, 0 when not finite or negative.
int levelWaveColumns(double width);

// Lookup in a list sorted by start: `starts` ascending and `maxEnds[i]` the largest end of
// entries 0..i. Returns [first, last) holding every entry that can overlap [from, to]; entries
// inside may still not overlap and are filtered by the caller.
std::pair<std::size_t, std::size_t> overlappingRange(const std::vector<double> &starts,
                                                     const std::vector<double> &maxEnds,
                                                     double from,
                                                     double to);
// The running maximum of `ends`.
std::vector<double> runningMax(const std::vector<double> &ends);
// [first, last) of the sorted `values` that lie within [from, to].
std::pair<std::size_t, std::size_t>
valuesWithin(const std::vector<double> &values, double from, double to);

} // namespace vellora::timeline
