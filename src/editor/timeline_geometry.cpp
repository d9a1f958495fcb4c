/*
 * Pure geometry and time arithmetic for the timeline panel. It turns durations, zoom and pixel
 * positions into ticks, labels, rectangles, scroll values and index ranges. The functions keep no
 * state, so they may be called in any order. Every double-to-integer step goes through
 * truncClamped. The lookups at the end work as a pair: runningMax builds the non-decreasing
 * maxEnds that overlappingRange needs beside ascending starts.
 */
#include "editor/timeline_geometry.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>

namespace vellora::timeline {

namespace {

// Label texts count seconds up to here; beyond it a label is held at this value.
constexpr long long kMaxLabelSeconds = 1'000'000'000'000LL;

double finiteOr(double value, double fallback)
{
    return std::isfinite(value) ? value : fallback;
}

} // namespace

long long truncClamped(double value, long long lo, long long hi, long long fallback)
{
    if (std::isnan(value))
        return fallback;
    // Compared as doubles first, so an infinity or a value past the range never reaches the
    // cast: below a bound's double the truncated value fits the integer type.
    if (value <= static_cast<double>(lo))
        return lo;
    if (value >= static_cast<double>(hi))
        return hi;
    return static_cast<long long>(std::trunc(value));
}

double fitZoom(double viewportWidth, double totalDuration)
{
    // Written as !(x > 1) so that NaN is rejected too. For example, 800 pixels over 400 seconds
    // gives 2 px/s, over 10 seconds the 80 is capped at 40, and over 3600 seconds 0.22 stays.
    if (!(viewportWidth > 1))
        return kFallbackFitZoom;
    if (!(totalDuration > 0.1))
        return kFallbackFitZoom;
    double z = viewportWidth / totalDuration;
    if (z <= kMinFitZoom)
        z = kMinFitZoom;
    if (z > kMaxFitZoom)
        z = kMaxFitZoom;
    return z;
}

double clampZoom(double zoom, double fit)
{
    if (std::isnan(zoom))
        return fit;
    double z = zoom;
    // The floor is applied before the cap, so the cap wins if fit ever exceeds kMaxZoom. Plus
    // infinity ends at kMaxZoom and minus infinity at fit.
    if (z <= fit)
        z = fit;
    if (z > kMaxZoom)
        z = kMaxZoom;
    return z;
}

// For any zoom above 1 each band keeps ticks at least 30 pixels apart: at zoom 10 the step is 5 s
// (50 px), and at 2.5 it is 15 s (37.5 px).
int rulerTickStep(double zoom)
{
    if (zoom > 30)
        return 1;
    if (zoom > 15)
        return 2;
    if (zoom > 8)
        return 5;
    if (zoom > 4)
        return 10;
    if (zoom > 2)
        return 15;
    return 30;
}

QString formatTime(double seconds)
{
    // Negative and NaN times read as "0s", and minutes never roll into hours: 45.9 gives "45s",
    // 120 gives "2m" and 3725 gives "62m05s".
    const long long n = truncClamped(seconds, 0, kMaxLabelSeconds, 0);
    if (n < 60)
        return QStringLiteral("%1s").arg(n);
    const long long m = n / 60;
    const long long r = n % 60;
    if (r == 0)
        return QStringLiteral("%1m").arg(m);
    return QStringLiteral("%1m%2s").arg(m).arg(r, 2, 10, QLatin1Char('0'));
}

std::vector<RulerTick>
rulerTicks(double totalDuration, double zoom, double width, double visibleLeft, double visibleRight)
{
    std::vector<RulerTick> ticks;
    // Zero, negative, NaN or infinite zoom gives no ticks, which also keeps spacing from being 0
    // in the divisions below.
    if (!(zoom > 0) || !std::isfinite(zoom))
        return ticks;
    const int step = rulerTickStep(zoom);
    const double spacing = step * zoom;
    const double total = finiteOr(std::max(totalDuration, 0.0), 0);
    const double bound = width + 100;
    if (!(bound > 0))
        return ticks;

    // Largest k with k * step <= total, and with k * spacing < width + 100.
    const long long lastByDuration = truncClamped(std::floor(total / step), 0, LLONG_MAX / 2, 0);
    long long lastByWidth = truncClamped(std::ceil(bound / spacing) - 1, 0, LLONG_MAX / 2, 0);
    while (lastByWidth > 0 && static_cast<double>(lastByWidth) * spacing >= bound)
        --lastByWidth;
    // A label reaches about this far either side of its tick.
    constexpr double kLabelReach = 60;
    const long long firstVisible =
        truncClamped(std::ceil((visibleLeft - kLabelReach) / spacing), 0, LLONG_MAX / 2, 0);
    // The fallback and floor are -1 so that a visible right edge left of 0, or NaN, leaves last
    // below firstVisible (at least 0), and the loop does not run.
    const long long lastVisible =
        truncClamped(std::floor((visibleRight + kLabelReach) / spacing), -1, LLONG_MAX / 2, -1);
    // Example: width 700 at zoom 10 (step 5, spacing 50) over 120 s, visible [0, 400]. The
    // duration allows 24, the width 15, and visibility floor(460 / 50) = 9, so there are ten ticks
    // at 0, 5 … 45 s.
    const long long last = std::min({lastByDuration, lastByWidth, lastVisible});
    for (long long k = firstVisible; k <= last; ++k) {
        const double t = static_cast<double>(k) * step;
        ticks.push_back(RulerTick{t * zoom, t, formatTime(t)});
    }
    return ticks;
}

double rulerLabelLeft(double tickX, double labelWidth, double rulerWidth)
{
    // A 20-pixel label at tick 0 is centred at -8 and held at 0. A 30-pixel label at 695 on a 700
    // ruler is held at 670. The max comes last, so a label wider than the ruler starts at 0.
    const double centred = tickX + 2 - labelWidth / 2;
    return std::max(0.0, std::min(centred, rulerWidth - labelWidth));
}

double laneScrubTime(double x, double zoom, double totalDuration)
{
    const double total = totalDuration > 0 ? totalDuration : 0;
    // Zoom 0 makes t infinite, which the clamp turns into 0 or the total, while 0/0 gives NaN and
    // so 0. Example: x 250 at zoom 10 over 120 s gives 25 s, and x 2000 gives 120.
    const double t = x / zoom;
    if (std::isnan(t))
        return 0;
    return std::max(0.0, std::min(t, total));
}

double rulerScrubTime(double x, double width, double zoom, double totalDuration)
{
    const double held = std::isnan(x) ? 0 : std::max(0.0, std::min(x, width));
    return laneScrubTime(held, zoom, totalDuration);
}

int followAnchorIndex(double playheadSeconds, double step)
{
    // Example: 5 s / 2 = 2.5 rounds to cell 3 and 4.9 s to cell 2; negative or NaN times give cell
    // 0.
    return static_cast<int>(truncClamped(std::round(playheadSeconds / step), 0, INT_MAX, 0));
}

int followAnchorCount(double totalDuration, double step)
{
    // The bound INT_MAX - 2 keeps the + 2 within int. The two extra cells cover the partial last
    // cell and followAnchorIndex rounding up: 121 s gives 62 cells, and a playhead at 121 s maps
    // to round(60.5) = 61.
    const long long cells = truncClamped(totalDuration / step, INT_MIN, INT_MAX - 2, 0) + 2;
    return static_cast<int>(std::max(1LL, cells));
}

TrackLayout trackLayout(double viewportWidth, double totalDuration, double zoom)
{
    TrackLayout layout;
    const double viewport = finiteOr(std::max(viewportWidth, 0.0), 0);
    const double timeline = finiteOr(std::max(totalDuration, 0.0) * zoom, 0);
    layout.timelineWidth = std::max(viewport, timeline);
    layout.contentWidth = layout.timelineWidth;
    return layout;
}

double followScrollValue(
    const TrackLayout &layout, int index, double zoom, double viewportWidth, double step)
{
    const double cellWidth = step * zoom;
    const double centre = (index + 0.5) * cellWidth;
    // Never negative and never NaN (std::max keeps the 0.0 against NaN), as std::clamp needs lo <=
    // hi. Example: cell 30 at zoom 10 is 20 px wide and centred at 610. In an 800 viewport over
    // 1200 of content this gives 210.
    const double maximum = std::max(0.0, layout.contentWidth - viewportWidth);
    const double value = centre - viewportWidth / 2;
    if (std::isnan(value))
        return 0;
    return std::clamp(value, 0.0, maximum);
}

std::vector<Lane> layoutLanes(const std::vector<double> &durations, double zoom)
{
    std::vector<Lane> lanes;
    lanes.reserve(durations.size());
    double offset = 0;
    for (double duration : durations) {
        // Each lane starts where the previous one ended: durations {30, 45} at zoom 10 give x 0
        // (300 wide) and x 300 (450 wide, fileStart 30).
        lanes.push_back(Lane{offset, duration, offset * zoom, duration * zoom});
        offset += duration;
    }
    return lanes;
}

std::optional<std::pair<double, double>>
cutOverlayInLane(const TimeSpan &cut, const Lane &lane, double zoom)
{
    // Example: a lane at 30 s, 45 s long, x 300, zoom 10. A cut [70, 90] is clipped to the local
    // span [40, 45], which gives x 700 and width 50.
    if (!(cut.start < lane.fileStart + lane.duration && cut.end > lane.fileStart))
        return std::nullopt;
    const double localStart = std::max(cut.start - lane.fileStart, 0.0);
    const double localEnd = std::min(cut.end - lane.fileStart, lane.duration);
    const double width = std::max((localEnd - localStart) * zoom, 1.0);
    return std::make_pair(lane.x + localStart * zoom, width);
}

bool hasGapBar(double gapDuration)
{
    return gapDuration > kMinGapBarDuration;
}

GapBar
gapBar(double fileStart, double gapStart, double gapEnd, std::optional<TimeSpan> trim, double zoom)
{
    const double absStart = fileStart + gapStart;
    const double width = std::max(((fileStart + gapEnd) - absStart) * zoom, 1.0);
    GapBar bar;
    bar.bar = QRectF(absStart * zoom, kGapBarTop, width, kGapBarHeight);
    if (trim) {
        const double trimWidth = std::max((trim->end - trim->start) * zoom, 1.0);
        // The trim is in timeline seconds, placed against the bar's start and not clipped to it.
        // Example: a file at 30 s with gap [2, 3.5] at zoom 10 gives a bar at x 320, 15 wide; a
        // trim [32.5, 33.5] starts at 325, 10 wide.
        bar.trimmed = QRectF(bar.bar.left() + (trim->start - absStart) * zoom, kGapBarTop,
                             trimWidth, kGapBarHeight);
    }
    return bar;
}

double handleWidth(double coveredWidth, double fraction)
{
    const double w1 = coveredWidth > 1 ? coveredWidth : 1;
    // At fraction 0.25, 100 px gives 12, 30 px gives 7.5, and 4 px gives 4 (the 6-pixel minimum is
    // capped by the width).
    return std::min(std::min(std::max(w1 * fraction, 6.0), 12.0), w1);
}

HandlePair handlePair(const QRectF &covered, double fraction)
{
    const double w1 = covered.width() > 1 ? covered.width() : 1;
    const double width = handleWidth(covered.width(), fraction);
    HandlePair pair;
    pair.start = QRectF(covered.left(), covered.top(), width, covered.height());
    pair.end = QRectF(covered.left() + w1 - width, covered.top(), width, covered.height());
    return pair;
}

double levelWaveAmplitude(int x, double height)
{
    const double xd = x;
    // Depends only on x, so the placeholder is the same on every repaint. At x 0 every sine is 0,
    // so a lane 80 high gets 0.2 * 0.25 * 80 = 4 pixels.
    return ((0.1 * std::sin(0.1 * xd) + (0.3 * std::sin(0.05 * xd) + 0.2 * std::sin(0.02 * xd))) +
            0.2) *
           0.25 * height;
}

double envelopeWaveAmplitude(const QList<AmplitudeSample> &envelope,
                             double fromSeconds,
                             double toSeconds,
                             double height)
{
    auto it = std::partition_point(envelope.cbegin(), envelope.cend(),
                                   [&](const AmplitudeSample &s) { return s.time < fromSeconds; });
    float loudest = 0;
    bool any = false;
    for (; it != envelope.cend() && it->time < toSeconds; ++it) {
        loudest = std::max(loudest, it->amplitude);
        any = true;
    }
    if (!any) {
        // No point starts inside: the one before holds the span.
        const auto holding =
            std::partition_point(envelope.cbegin(), envelope.cend(),
                                 [&](const AmplitudeSample &s) { return s.time <= fromSeconds; });
        // Past the envelope's end (decoding stopped early) there is nothing to show.
        constexpr double kPointSpan = 0.02;
        if (holding == envelope.cbegin() || fromSeconds - std::prev(holding)->time > kPointSpan)
            return 0;
        loudest = std::prev(holding)->amplitude;
    }
    if (!(loudest > 0))
        return 0;
    const double level = 20 * std::log10(static_cast<double>(loudest));
    // Example: a loudest value of 0.1 is -20 dB, a fraction of 40 / 60, so a lane 80 high gets
    // 0.667 * 0.45 * 80 = 24 px. A value of 0.001 (-60 dB) or below gives 0, and values above 1
    // stay at full scale.
    const double fraction = std::clamp((level - kWaveFloorDb) / -kWaveFloorDb, 0.0, 1.0);
    return fraction * kWaveTopFraction * height;
}

int levelWaveColumns(double width)
{
    return static_cast<int>(truncClamped(width, 0, INT_MAX, 0));
}

std::pair<std::size_t, std::size_t> overlappingRange(const std::vector<double> &starts,
                                                     const std::vector<double> &maxEnds,
                                                     double from,
                                                     double to)
{
    // Entries before first have every end below from, and from last on every start lies past to;
    // touching counts on both sides. Example: starts {0, 5, 10} with maxEnds {4, 20, 20} over [6,
    // 8] gives [1, 2).
    const auto first = std::lower_bound(maxEnds.cbegin(), maxEnds.cend(), from) - maxEnds.cbegin();
    const auto last = std::upper_bound(starts.cbegin(), starts.cend(), to) - starts.cbegin();
    if (last <= first)
        return {0, 0};
    return {static_cast<std::size_t>(first), static_cast<std::size_t>(last)};
}

std::vector<double> runningMax(const std::vector<double> &ends)
{
    std::vector<double> out;
    out.reserve(ends.size());
    double highest = -std::numeric_limits<double>::infinity();
    for (double end : ends) {
        if (end > highest)
            highest = end;
        out.push_back(highest);
    }
    return out;
}

std::pair<std::size_t, std::size_t>
valuesWithin(const std::vector<double> &values, double from, double to)
{
    const auto first = std::lower_bound(values.cbegin(), values.cend(), from) - values.cbegin();
    const auto last = std::upper_bound(values.cbegin(), values.cend(), to) - values.cbegin();
    if (last <= first)
        return {0, 0};
    return {static_cast<std::size_t>(first), static_cast<std::size_t>(last)};
}

} // namespace vellora::timeline
