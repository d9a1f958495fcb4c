#include "editor/gap_bar_painter.h"
#include "editor/timeline_colors.h"
#include "editor/timeline_geometry.h"

#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QRandomGenerator>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace vellora::timeline {
namespace {

constexpr double kLaneTop = 30;

struct Pause
{
    double start = 0;
    double end = 0;
    std::optional<TimeSpan> trim;
};

// `count` pauses over `seconds` in the timeline's proportions: mostly short, some of them only
// just long enough for a bar (a pixel or two at the default zoom), every third trimmed, and the
// odd trim a sliver.
std::vector<Pause> pauses(double seconds, int count)
{
    QRandomGenerator random(29);
    std::vector<Pause> list;
    const double spacing = seconds / count;
    for (int i = 0; i < count; ++i) {
        const double start = i * spacing + random.bounded(spacing / 2);
        const double length = i % 4 == 0 ? 0.11 + random.bounded(0.09) : 0.2 + random.bounded(2.0);
        Pause pause{start, start + length, std::nullopt};
        if (i % 3 == 0)
            pause.trim = i % 2 == 0 ? TimeSpan{start + 0.05, start + length - 0.05}
                                    : TimeSpan{start + 0.02, start + 0.05};
        list.push_back(pause);
    }
    return list;
}

QImage blankLane(int width)
{
    QImage image(width, kTrackAreaHeight, QImage::Format_ARGB32_Premultiplied);
    image.fill(TimelineColors::laneBackground);
    return image;
}

// The bars as the timeline painted them before narrow bars were tallied: every bar and trim a
// rounded, antialiased shape.
QImage paintedRounded(const std::vector<Pause> &list, double zoom, int width)
{
    QImage image = blankLane(width);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing, true);
    for (const Pause &pause : list) {
        const GapBar bar = gapBar(0, pause.start, pause.end, pause.trim, zoom);
        QPainterPath path;
        path.addRoundedRect(bar.bar.translated(0, kLaneTop), kGapBarCornerRadius,
                            kGapBarCornerRadius);
        painter.fillPath(path, TimelineColors::gapBar);
        if (bar.trimmed) {
            QPainterPath trimmed;
            trimmed.addRoundedRect(bar.trimmed->translated(0, kLaneTop), kGapBarCornerRadius,
                                   kGapBarCornerRadius);
            painter.fillPath(trimmed, TimelineColors::gapTrimmed);
        }
    }
    return image;
}

QImage paintedNow(const std::vector<Pause> &list, double zoom, int width)
{
    QImage image = blankLane(width);
    QPainter painter(&image);
    GapBarPainter bars(painter, 0, width);
    for (const Pause &pause : list)
        bars.add(gapBar(0, pause.start, pause.end, pause.trim, zoom), kLaneTop);
    bars.finish();
    EXPECT_FALSE(painter.testRenderHint(QPainter::Antialiasing));
    return image;
}

// How far a pixel is from the bare lane, summed over its channels.
int distanceFromLane(const QImage &image, int x, int y)
{
    const QColor pixel = image.pixelColor(x, y);
    const QColor lane = TimelineColors::laneBackground;
    return std::abs(pixel.red() - lane.red()) + std::abs(pixel.green() - lane.green()) +
           std::abs(pixel.blue() - lane.blue());
}

// A pixel clearly painted in one image is painted in the other. Antialiasing leaves a column
// that a bar touches by a hundredth or so either bare or one step off the lane, as the edge
// happens to fall, so only clearly painted pixels (a quarter of a bar's width and more) count.
void expectSameColumnsPainted(const QImage &now, const QImage &before, int y)
{
    constexpr int kClearly = 6;
    for (int x = 0; x < now.width(); ++x) {
        const int a = distanceFromLane(now, x, y);
        const int b = distanceFromLane(before, x, y);
        EXPECT_TRUE(a > kClearly ? b > 0 : true) << "column " << x << " painted only now";
        EXPECT_TRUE(b > kClearly ? a > 0 : true) << "column " << x << " no longer painted";
    }
}

TEST(GapBarPainter, DefaultZoomPaintsThePixelsOfRoundedBars)
{
    // 200 s at zoom 10: bars from just over one pixel to twenty wide.
    const std::vector<Pause> list = pauses(200, 120);
    EXPECT_EQ(paintedNow(list, kDefaultZoom, 2000), paintedRounded(list, kDefaultZoom, 2000));
}

TEST(GapBarPainter, FitZoomCoversTheColumnsOfEveryBar)
{
    // Two hours in 1,200 px, every bar a pixel wide: 4,000 pauses, a few to a column, and 500,
    // most columns holding one bar or none.
    const double zoom = 1200.0 / 7200;
    int alone = 0;
    for (const int count : {4000, 500}) {
        SCOPED_TRACE(count);
        const std::vector<Pause> list = pauses(7200, count);
        const QImage now = paintedNow(list, zoom, 1200);
        const QImage rounded = paintedRounded(list, zoom, 1200);
        // Every row of the bar but the rounded tips at its ends.
        for (const int row : {3, 7, 10})
            expectSameColumnsPainted(now, rounded, static_cast<int>(kLaneTop + kGapBarTop) + row);
        // Where one pause alone reaches a column, its colour is the rounded bar's, within
        // rounding.
        std::vector<int> touching(1200, 0);
        for (const Pause &pause : list) {
            const GapBar bar = gapBar(0, pause.start, pause.end, pause.trim, zoom);
            QRectF reach = bar.bar;
            if (bar.trimmed)
                reach = reach.united(*bar.trimmed);
            // The last bar can reach past the lane's right edge.
            const int first = std::max(0, int(std::floor(reach.left())));
            const int last = std::min(int(touching.size()), int(std::ceil(reach.right())));
            for (int x = first; x < last; ++x)
                ++touching[std::size_t(x)];
        }
        const int y = static_cast<int>(kLaneTop + kGapBarTop) + 7;
        for (int x = 0; x < 1200; ++x) {
            if (touching[std::size_t(x)] != 1)
                continue;
            ++alone;
            const QColor a = now.pixelColor(x, y);
            const QColor b = rounded.pixelColor(x, y);
            EXPECT_LE(std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) +
                          std::abs(a.blue() - b.blue()),
                      6)
                << x;
        }
    }
    EXPECT_GT(alone, 100);
}

} // namespace
} // namespace vellora::timeline
