// The video surface draws a video whose picture is timed to its sound without holding the
// window's thread (run under Xvfb by the test command: the render API needs a real GL context).

#include "preview/mpv_player.h"
#include "preview/mpv_video_widget.h"
#include "support/media_factory.h"
#include "support/test_util.h"

#include <QElapsedTimer>
#include <QOpenGLContext>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <vector>

namespace vellora {
namespace {

using namespace std::chrono_literals;
using test::waitUntil;

// The real surface, timing on the main thread each paint that draws a new frame of the playing
// video: the whole of the widget's paint, so a wait anywhere in it counts.
class TimedSurface : public MpvVideoWidget
{
public:
    using MpvVideoWidget::MpvVideoWidget;

    bool measuring = false;
    std::vector<double> framePaintMs;

protected:
    void paintGL() override
    {
        QElapsedTimer timer;
        timer.start();
        const quint64 before = framesDrawn();
        MpvVideoWidget::paintGL();
        if (measuring && framesDrawn() > before)
            framePaintMs.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
    }
};

// The longest interval between the ticks of a fast timer on the main thread: how long the
// window could not answer at worst.
class GapWatch
{
public:
    GapWatch()
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(2);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            m_longestMs = std::max(m_longestMs, static_cast<double>(m_clock.nsecsElapsed()) / 1e6);
            m_clock.restart();
        });
        m_clock.start();
        m_timer.start();
    }
    double longestMs() const { return m_longestMs; }

private:
    QTimer m_timer;
    QElapsedTimer m_clock;
    double m_longestMs = 0;
};

TEST(VideoSurfaceTiming, PlayingVideoTimedToItsSoundNeverHoldsTheMainThread)
{
    if (QOpenGLContext probe; !probe.create())
        GTEST_SKIP() << "No OpenGL context can be made on this display: the render API needs "
                        "one (run under Xvfb).";
    QTemporaryDir dir;
    // Ten frames a second: each frame lasts longer than the head start mpv gives the renderer by
    // default, so a renderer that waits for the display time waits the whole head start.
    const QString path =
        test::makeVideo(dir.filePath(QStringLiteral("timed.mp4")), 30.0, QStringLiteral("10"));
    ASSERT_FALSE(path.isEmpty());

    // Sound goes to a null output, which keeps real time: the picture is still timed to it.
    MpvPlayerOptions options;
    options.videoOutput = QStringLiteral("libmpv");
    options.audioOutput = QStringLiteral("null");
    auto player = std::make_unique<MpvPlayer>(options);
    ASSERT_TRUE(player->valid());
    auto surface = std::make_unique<TimedSurface>(*player);
    surface->resize(320, 240);
    surface->show();
    ASSERT_TRUE(waitUntil([&] { return surface->rendering(); }, 30s))
        << "a GL context exists but mpv made no render context on it";

    ASSERT_TRUE(player->loadFile(path, 0, true));
    ASSERT_TRUE(waitUntil([&] { return surface->framesDrawn() > 0; }, 30s));

    // Playing until 40 new frames are drawn: four seconds of video, out of enough that frames a
    // loaded machine drops cannot run the file out first.
    constexpr std::size_t kFrames = 40;
    GapWatch gaps;
    surface->measuring = true;
    ASSERT_TRUE(player->setPaused(false));
    ASSERT_TRUE(waitUntil([&] { return surface->framePaintMs.size() >= kFrames; }, 60s));
    surface->measuring = false;
    const double longestGapMs = gaps.longestMs();

    // The figure that matters is how many frame paints held the thread for about the head start
    // or more. A renderer that waits for the display time does so on nearly every frame; one
    // that does not pays only for drawing a 320x240 frame, a few milliseconds, which even a
    // heavily loaded machine rarely stretches past 30 ms: a quarter of the frames leaves
    // ample room both ways.
    std::vector<double> paints = surface->framePaintMs;
    std::sort(paints.begin(), paints.end());
    const auto held =
        std::count_if(paints.begin(), paints.end(), [](double ms) { return ms > 30; });
    std::cout << "[ figures  ] frame paints: " << paints.size() << ", median "
              << paints[paints.size() / 2] << " ms, longest " << paints.back()
              << " ms, over 30 ms: " << held << "; longest main-thread gap while playing "
              << longestGapMs << " ms\n";
    EXPECT_LT(held * 4, static_cast<long>(paints.size()))
        << "frame paints held the main thread (median " << paints[paints.size() / 2] << " ms)";

    // Taking the surface down while the video plays: its render context goes before the handle.
    QElapsedTimer teardown;
    teardown.start();
    surface.reset();
    const double surfaceMs = static_cast<double>(teardown.nsecsElapsed()) / 1e6;
    teardown.restart();
    player.reset();
    std::cout << "[ figures  ] teardown while playing: render context " << surfaceMs
              << " ms, then the handle " << static_cast<double>(teardown.nsecsElapsed()) / 1e6
              << " ms\n";
}

} // namespace
} // namespace vellora
