// The preview's video surface on a real GL context (run under Xvfb by the test command).

#include "app/main_window.h"
#include "model/edit_session.h"
#include "preview/mpv_video_widget.h"
#include "preview/preview_area.h"
#include "preview_fixture.h"

#include <QDir>
#include <QImage>
#include <QSignalSpy>
#include <QSplitter>
#include <QWindow>

#include <gtest/gtest.h>

namespace vellora {
namespace {

using test::PreviewTest;
using test::waitUntil;

// Share of pixels that are not near black.
double litShare(const QImage &image)
{
    if (image.isNull())
        return 0;
    qint64 lit = 0;
    for (int y = 0; y < image.height(); y += 4) {
        for (int x = 0; x < image.width(); x += 4)
            lit += qGray(image.pixel(x, y)) > 24;
    }
    return static_cast<double>(lit) / ((image.height() / 4 + 1) * (image.width() / 4 + 1));
}

QString outputPath(const char *name)
{
    return QDir(QStringLiteral(VELLORA_TEST_OUTPUT_DIR)).filePath(QString::fromLatin1(name));
}

class PreviewSurfaceTest : public PreviewTest
{
protected:
    // A shown player drawing through the GL surface, once it has drawn its first frame.
    void showDrawingPlayer()
    {
        PreviewPlayerOptions options = headless();
        options.engine.videoOutput = QStringLiteral("libmpv");
        m_player = std::make_unique<InlinePreviewPlayer>(*m_viewModel, m_viewModel->editSession(),
                                                         options);
        m_player->resize(480, 270);
        m_player->show();
        ASSERT_NE(m_player->videoWidget(), nullptr) << "no GL context";
        ASSERT_TRUE(waitUntil(
            [&] { return m_player->isReady() && m_player->videoWidget()->framesDrawn() > 0; }));
    }
};

TEST_F(PreviewSurfaceTest, RendersFramesAndShowsAFreezeFrameDuringASeek)
{
    load({video("pattern.mp4", 4.0)});
    ASSERT_NO_FATAL_FAILURE(showDrawingPlayer());
    const QImage frame = m_player->videoWidget()->grabFramebuffer();
    EXPECT_GT(litShare(frame), 0.5);
    frame.save(outputPath("preview_frame.png"));

    m_viewModel->editSession().transport().seekToTime(2.5);
    EXPECT_TRUE(m_player->freezeFrameShown());
    EXPECT_TRUE(waitUntil([&] { return !m_player->isSeeking() && !m_player->freezeFrameShown(); }));
    EXPECT_NEAR(*m_player->player()->timePosition(), 2.5, 0.05);

    // Destroying the view frees the render context before the handle.
    m_player.reset();
}

TEST_F(PreviewSurfaceTest, SoundWithoutPictureShowsBlackNotAnotherClipsLastFrame)
{
    load({video("pattern.mp4", 2.0), tone("voice.m4a", 3.0)});
    ASSERT_NO_FATAL_FAILURE(showDrawingPlayer());
    EXPECT_GT(litShare(m_player->grab().toImage()), 0.5);

    // Playing on from the picture into the sound-only file.
    m_player->togglePlayPause();
    ASSERT_TRUE(waitUntil([&] { return m_viewModel->playback().playheadPosition() > 2.5; }));
    EXPECT_LT(litShare(m_player->grab().toImage()), 0.02);
    m_player->togglePlayPause();

    // Back on the picture, then another project with sound only: the player stays and plays
    // the new composition.
    m_viewModel->editSession().transport().seekToTime(1.0);
    ASSERT_TRUE(waitUntil([&] {
        return !m_player->isSeeking() && !m_player->freezeFrameShown() &&
               litShare(m_player->grab().toImage()) > 0.5;
    }));
    QSignalSpy ready(m_player.get(), &InlinePreviewPlayer::buildReady);
    load({tone("other.m4a", 2.0)});
    ASSERT_TRUE(ready.wait(20000));
    EXPECT_LT(litShare(m_player->grab().toImage()), 0.02);
}

TEST_F(PreviewSurfaceTest, WindowShowsTheDropPromptThenThePreviewPlaying)
{
    MainWindow window(*m_viewModel);
    window.resize(1280, 800);
    window.show();
    auto *area = qobject_cast<PreviewArea *>(window.previewSlot());
    ASSERT_NE(area, nullptr);
    ASSERT_TRUE(
        waitUntil([&] { return window.windowHandle() && window.windowHandle()->isExposed(); }));
    EXPECT_FALSE(area->dropPrompt()->isHidden());
    ASSERT_TRUE(window.grab().save(outputPath("main_window_drop_prompt.png")));
    // The video surface arriving with the first media must not make the window anew: a new
    // native window is placed anew by the window manager, away from where the user put it.
    const WId nativeWindow = window.winId();
    // Real video, no sound device.
    PreviewPlayerOptions options = headless();
    options.engine.videoOutput = QStringLiteral("libmpv");
    area->setPlayerOptions(options);

    load({video("Interview.mp4", 6.0)});
    ASSERT_TRUE(waitUntil([&] { return area->player() != nullptr; }));
    InlinePreviewPlayer *player = area->player();
    ASSERT_TRUE(waitUntil([&] {
        return player->loadCount() > 0 && player->videoWidget() &&
               player->videoWidget()->framesDrawn() > 0;
    }));
    player->togglePlayPause();
    ASSERT_TRUE(waitUntil([&] { return m_viewModel->playback().playheadPosition() > 1.0; }));
    const QImage shot = window.grab().toImage();
    ASSERT_TRUE(shot.save(outputPath("main_window_preview.png")));
    EXPECT_GT(litShare(player->grab().toImage()), 0.3);
    EXPECT_EQ(window.winId(), nativeWindow);
}

} // namespace
} // namespace vellora
