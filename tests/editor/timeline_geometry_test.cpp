#include "editor/timeline_geometry.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>

namespace vellora::timeline {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(TimelineGeometry, FitZoomAndClamp)
{
    struct Case
    {
        const char *name;
        double width, total, fit;
    };
    const Case fits[] = {
        {"30 minutes in 900", 900, 1800, 0.5},
        {"10 seconds in 900 is capped", 900, 10, 40},
        {"width of 1", 1, 100, 2.0},
        {"width below 1", 0.5, 100, 2.0},
        {"width not a number", kNaN, 100, 2.0},
        {"total of 0.1", 900, 0.1, 2.0},
        {"no media", 900, 0, 2.0},
        {"total not a number", 900, kNaN, 2.0},
        {"very long project", 100, 1e6, 0.05},
        {"infinite total", 900, kInf, 0.05},
        {"infinite width", kInf, 100, 40},
    };
    for (const Case &c : fits) {
        SCOPED_TRACE(c.name);
        EXPECT_DOUBLE_EQ(fitZoom(c.width, c.total), c.fit);
    }

    struct Clamp
    {
        double zoom, fit, result;
    };
    const Clamp clamps[] = {
        {10, 0.5, 10}, {0.2, 0.5, 0.5}, {0.5, 0.5, 0.5}, {60, 0.5, 60},
        {61, 0.5, 60}, {10, 40, 40},    {kNaN, 2, 2},    {kInf, 2, 60},
    };
    for (const Clamp &c : clamps) {
        SCOPED_TRACE(c.zoom);
        EXPECT_DOUBLE_EQ(clampZoom(c.zoom, c.fit), c.result);
    }
}

TEST(TimelineGeometry, TickStepAtItsBoundaries)
{
    const std::pair<double, int> cases[] = {
        {60, 1}, {30.001, 1}, {30, 2}, {15.001, 2}, {15, 5}, {10, 5},    {8.001, 5},
        {8, 10}, {4.001, 10}, {4, 15}, {2.001, 15}, {2, 30}, {0.05, 30}, {kNaN, 30},
    };
    for (const auto &[zoom, step] : cases) {
        SCOPED_TRACE(zoom);
        EXPECT_EQ(rulerTickStep(zoom), step);
    }
}

TEST(TimelineGeometry, TimeLabels)
{
    const std::pair<double, const char *> labels[] = {
        {0, "0s"},
        {45, "45s"},
        {59.9, "59s"},
        {60, "1m"},
        {65, "1m05s"},
        {90, "1m30s"},
        {3600, "60m"},
        {3725, "62m05s"},
        {kNaN, "0s"},
        {-5, "0s"},
        {kInf, "16666666666m40s"},
    };
    for (const auto &[t, text] : labels) {
        SCOPED_TRACE(t);
        EXPECT_EQ(formatTime(t), QString::fromLatin1(text));
    }
}

TEST(TimelineGeometry, RulerTicks)
{
    // 100 s at zoom 10: 5-second ticks 50 px apart, the last at 100 s.
    std::vector<RulerTick> ticks = rulerTicks(100, 10, 1000, 0, 1000);
    ASSERT_EQ(ticks.size(), 21u);
    EXPECT_DOUBLE_EQ(ticks[1].x, 50);
    EXPECT_DOUBLE_EQ(ticks.back().x, 1000);
    EXPECT_EQ(ticks.back().label, QStringLiteral("1m40s"));

    // No media: one tick at 0.
    ticks = rulerTicks(0, 10, 800, 0, 800);
    ASSERT_EQ(ticks.size(), 1u);
    EXPECT_EQ(ticks[0].label, QStringLiteral("0s"));

    // A band narrower than the timeline stops before width + 100.
    ticks = rulerTicks(100, 10, 300, 0, 300);
    ASSERT_FALSE(ticks.empty());
    EXPECT_DOUBLE_EQ(ticks.back().x, 350);

    // Two hours at zoom 60: only the ticks around the visible 1,200 px, each one second apart.
    ticks = rulerTicks(7200, 60, 432000, 216000, 217200);
    ASSERT_FALSE(ticks.empty());
    EXPECT_LE(ticks.size(), 23u);
    EXPECT_GE(ticks.front().x, 216000 - 60);
    EXPECT_LE(ticks.back().x, 217200 + 60);
    EXPECT_EQ(ticks.front().label, QStringLiteral("59m59s"));

    // Durations and zooms no timeline has do not stop the program.
    EXPECT_TRUE(rulerTicks(kNaN, 10, 800, 0, 800).size() == 1u);
    EXPECT_TRUE(rulerTicks(100, kNaN, 800, 0, 800).empty());
    EXPECT_TRUE(rulerTicks(kInf, 10, kInf, 0, 800).size() <= 20u);
}

// A label is centred two pixels right of its tick, but the first and the last stay whole
// inside the ruler.
TEST(TimelineGeometry, RulerLabelsStayInsideTheRuler)
{
    struct Case
    {
        double tickX, labelWidth, rulerWidth, left;
    };
    const Case cases[] = {
        {0, 12, 800, 0},     // "0s" at the start: not half off the left edge
        {100, 12, 800, 96},  // centred on x + 2
        {800, 20, 800, 780}, // the last tick at the end
        {0, 12, 8, 0},       // a ruler narrower than its label keeps the label's start
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tickX);
        EXPECT_DOUBLE_EQ(rulerLabelLeft(c.tickX, c.labelWidth, c.rulerWidth), c.left);
    }
}

TEST(TimelineGeometry, ScrubTargetsAreHeldToTheTimeline)
{
    struct Case
    {
        const char *name;
        double x, width, result;
        bool ruler;
    };
    const Case cases[] = {
        {"inside", 250, 1000, 25, false},
        {"left of the start", -40, 1000, 0, false},
        {"past the end", 5000, 1000, 100, false},
        {"not a number", kNaN, 1000, 0, false},
        {"ruler past its band", 5000, 1000, 100, true},
        {"ruler left of its band", -40, 1000, 0, true},
        {"ruler not a number", kNaN, 1000, 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const double t =
            c.ruler ? rulerScrubTime(c.x, c.width, 10, 100) : laneScrubTime(c.x, 10, 100);
        EXPECT_DOUBLE_EQ(t, c.result);
    }
    EXPECT_DOUBLE_EQ(laneScrubTime(300, 10, 0), 0);
}

TEST(TimelineGeometry, FollowAnchors)
{
    const std::pair<double, int> indices[] = {
        {0, 0},   {0.99, 0}, {1.0, 1},  {1.2, 1},        {2.8, 1},         {2.99, 1},
        {3.0, 2}, {-1, 0},   {kNaN, 0}, {kInf, INT_MAX}, {1e300, INT_MAX},
    };
    for (const auto &[t, index] : indices) {
        SCOPED_TRACE(t);
        EXPECT_EQ(followAnchorIndex(t), index);
    }
    const std::pair<double, int> counts[] = {
        {0, 2}, {10, 7}, {11.9, 7}, {kNaN, 2}, {kInf, INT_MAX}, {-10, 1},
    };
    for (const auto &[total, count] : counts) {
        SCOPED_TRACE(total);
        EXPECT_EQ(followAnchorCount(total), count);
    }

    // Three minutes at zoom 10 in 1,000 px: the timeline starts at the left edge and the anchor
    // cells are 20 px wide from there.
    const TrackLayout layout = trackLayout(1000, 180, 10);
    EXPECT_DOUBLE_EQ(layout.timelineWidth, 1800);
    EXPECT_DOUBLE_EQ(layout.contentWidth, 1800);
    // Cell 50 (100 s) is centred: its middle, 1010 px, in the middle of the viewport.
    EXPECT_DOUBLE_EQ(followScrollValue(layout, 50, 10, 1000), 510);
    EXPECT_DOUBLE_EQ(followScrollValue(layout, 0, 10, 1000), 0);
    EXPECT_DOUBLE_EQ(followScrollValue(layout, 91, 10, 1000), 800);
    // Ten seconds fitted at zoom 40 into 900 px: nothing to scroll, the whole timeline shows.
    const TrackLayout fitted = trackLayout(900, 10, 40);
    EXPECT_DOUBLE_EQ(fitted.contentWidth, 900);
    EXPECT_DOUBLE_EQ(followScrollValue(fitted, 5, 40, 900), 0);

    // No media: the panel's width, nothing to scroll.
    const TrackLayout empty = trackLayout(800, 0, 10);
    EXPECT_DOUBLE_EQ(empty.timelineWidth, 800);
    EXPECT_DOUBLE_EQ(empty.contentWidth, 800);
    EXPECT_DOUBLE_EQ(followScrollValue(empty, 1, 10, 800), 0);
}

TEST(TimelineGeometry, LanesOverlaysAndGapBars)
{
    const std::vector<Lane> lanes = layoutLanes({10, 5, 20}, 10);
    ASSERT_EQ(lanes.size(), 3u);
    const double xs[] = {0, 100, 150};
    const double widths[] = {100, 50, 200};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_DOUBLE_EQ(lanes[i].x, xs[i]);
        EXPECT_DOUBLE_EQ(lanes[i].width, widths[i]);
    }

    struct Case
    {
        const char *name;
        TimeSpan cut;
        std::size_t lane;
        std::optional<std::pair<double, double>> overlay;
    };
    const Case cases[] = {
        {"across the border, first piece", {8, 12}, 0, std::make_pair(80.0, 20.0)},
        {"across the border, second piece", {8, 12}, 1, std::make_pair(100.0, 20.0)},
        {"across the border, not in the third", {8, 12}, 2, std::nullopt},
        {"ending at the file's offset", {5, 10}, 1, std::nullopt},
        {"starting at the file's end", {10, 12}, 0, std::nullopt},
        {"narrower than a pixel", {3, 3.01}, 0, std::make_pair(30.0, 1.0)},
        {"past the last file's end", {30, 40}, 2, std::make_pair(300.0, 50.0)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto overlay = cutOverlayInLane(c.cut, lanes[c.lane], 10);
        ASSERT_EQ(overlay.has_value(), c.overlay.has_value());
        if (overlay) {
            EXPECT_DOUBLE_EQ(overlay->first, c.overlay->first);
            EXPECT_DOUBLE_EQ(overlay->second, c.overlay->second);
        }
    }

    EXPECT_FALSE(hasGapBar(0.1));
    EXPECT_TRUE(hasGapBar(0.11));
    EXPECT_FALSE(hasGapBar(kNaN));

    // A pause 2-3 s into the second file, its trim reaching 0.02 s past both edges.
    const GapBar bar = gapBar(10, 2, 3, TimeSpan{11.98, 13.02}, 10);
    EXPECT_DOUBLE_EQ(bar.bar.left(), 120);
    EXPECT_DOUBLE_EQ(bar.bar.width(), 10);
    EXPECT_DOUBLE_EQ(bar.bar.top(), kGapBarTop);
    EXPECT_DOUBLE_EQ(bar.bar.height(), 14);
    ASSERT_TRUE(bar.trimmed);
    EXPECT_NEAR(bar.trimmed->left(), 119.8, 1e-9);
    EXPECT_NEAR(bar.trimmed->width(), 10.4, 1e-9);
    EXPECT_FALSE(gapBar(10, 2, 3, std::nullopt, 10).trimmed);
    // Bars and trims are at least a pixel wide and lie inside the lane.
    EXPECT_DOUBLE_EQ(gapBar(0, 1, 1.01, TimeSpan{1, 1.001}, 10).trimmed->width(), 1);
    EXPECT_LE(bar.bar.bottom(), kLaneHeight);
}

TEST(TimelineGeometry, HandleWidths)
{
    struct Case
    {
        double covered, fraction, width;
    };
    const Case cases[] = {
        {8, kCutHandleFraction, 6},    {4, kCutHandleFraction, 4},   {40, kCutHandleFraction, 10},
        {100, kCutHandleFraction, 12}, {0.5, kCutHandleFraction, 1}, {kNaN, kCutHandleFraction, 1},
        {40, kGapHandleFraction, 8},   {10, kGapHandleFraction, 6},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.covered);
        EXPECT_DOUBLE_EQ(handleWidth(c.covered, c.fraction), c.width);
    }

    // An overlay 8 wide: both handles 6 wide, overlapping by 4.
    HandlePair pair = handlePair(QRectF(100, 0, 8, 80), kCutHandleFraction);
    EXPECT_EQ(pair.start, QRectF(100, 0, 6, 80));
    EXPECT_EQ(pair.end, QRectF(102, 0, 6, 80));
    EXPECT_DOUBLE_EQ(pair.start.intersected(pair.end).width(), 4);
    // An overlay 4 wide: both cover it whole.
    pair = handlePair(QRectF(100, 0, 4, 80), kCutHandleFraction);
    EXPECT_EQ(pair.start, QRectF(100, 0, 4, 80));
    EXPECT_EQ(pair.end, pair.start);
}

TEST(TimelineGeometry, LevelWaveAndGuardedConversions)
{
    EXPECT_DOUBLE_EQ(levelWaveAmplitude(0, 80), 4);
    double lowest = 0, highest = 0;
    for (int x = 0; x < 5000; ++x) {
        lowest = std::min(lowest, levelWaveAmplitude(x, 80));
        highest = std::max(highest, levelWaveAmplitude(x, 80));
    }
    EXPECT_GE(lowest, -0.1 * 80);
    EXPECT_LE(highest, 0.2 * 80);

    const std::pair<double, int> columns[] = {
        {1, 1}, {0.5, 0}, {100.9, 100}, {-3, 0}, {kNaN, 0}, {kInf, INT_MAX}, {1e300, INT_MAX},
    };
    for (const auto &[width, count] : columns) {
        SCOPED_TRACE(width);
        EXPECT_EQ(levelWaveColumns(width), count);
    }
    EXPECT_EQ(truncClamped(-kInf, -5, 5, 0), -5);
    EXPECT_EQ(truncClamped(kNaN, -5, 5, 3), 3);
    EXPECT_EQ(truncClamped(-2.7, -5, 5, 0), -2);
}

TEST(TimelineGeometry, EnvelopeWaveFollowsTheLoudnessOfTheFile)
{
    // 100 points per second: 1 s of digital silence, 1 s at -20 dB, 1 s at full scale.
    QList<AmplitudeSample> envelope;
    for (int i = 0; i < 300; ++i)
        envelope.append({i / 100.0, i < 100 ? 0.0f : i < 200 ? 0.1f : 1.0f});
    const double top = kWaveTopFraction * 80;
    struct WaveCase
    {
        const char *name;
        double from;
        double to;
        double amplitude;
    };
    for (const WaveCase &c : std::vector<WaveCase>{
             {"silence", 0.2, 0.5, 0},
             {"speech at -20 dB", 1.2, 1.5, top * 40 / 60},
             {"a column over silence and speech takes the loudest", 0.9, 1.1, top * 40 / 60},
             {"full scale", 2.5, 2.6, top},
             {"a column narrower than a point", 1.005, 1.006, top * 40 / 60},
             {"past the envelope's end", 3.5, 3.6, 0},
             {"before the file", -1, -0.5, 0},
         }) {
        EXPECT_NEAR(envelopeWaveAmplitude(envelope, c.from, c.to, 80), c.amplitude, 1e-4) << c.name;
    }
    // Below the floor shows nothing; an empty envelope (a file without audio) too.
    EXPECT_DOUBLE_EQ(envelopeWaveAmplitude({{0, 1e-4f}}, 0, 0.01, 80), 0);
    EXPECT_DOUBLE_EQ(envelopeWaveAmplitude({}, 0, 1, 80), 0);
}

TEST(TimelineGeometry, LookupOfWhatIsVisible)
{
    // Sorted by start; the second entry reaches past the third.
    const std::vector<double> starts{0, 10, 12, 30, 50};
    const std::vector<double> maxEnds = runningMax({5, 25, 14, 35, 55});
    EXPECT_EQ(maxEnds, (std::vector<double>{5, 25, 25, 35, 55}));

    struct Case
    {
        double from, to;
        std::size_t first, last;
    };
    const Case cases[] = {
        {20, 22, 1, 3}, // the long entry and the one it covers
        {36, 40, 0, 0}, // nothing there
        {-5, 1, 0, 1},  {54, 100, 4, 5}, {0, 100, 0, 5}, {100, 200, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.from);
        const auto [first, last] = overlappingRange(starts, maxEnds, c.from, c.to);
        EXPECT_EQ(first, c.first);
        EXPECT_EQ(last, c.last);
    }

    const std::vector<double> words{1, 2, 2, 3, 8};
    EXPECT_EQ(valuesWithin(words, 2, 3), std::make_pair(std::size_t{1}, std::size_t{4}));
    EXPECT_EQ(valuesWithin(words, 4, 7), std::make_pair(std::size_t{0}, std::size_t{0}));
    EXPECT_EQ(valuesWithin({}, 0, 10), std::make_pair(std::size_t{0}, std::size_t{0}));
}

} // namespace
} // namespace vellora::timeline
