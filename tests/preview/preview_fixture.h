#pragma once

// A state object over real media made at test time, and a preview player on it with real
// libmpv. Main thread.

#include "model/edit_session.h"
#include "model/media_facts.h"
#include "model/media_library.h"
#include "platform/notification_bus.h"
#include "preview/inline_preview_player.h"
#include "state/vellora_view_model.h"
#include "support/media_factory.h"
#include "support/scripted_desktop_services.h"
#include "support/test_util.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace vellora::test {

class PreviewTest : public ::testing::Test
{
protected:
    PreviewTest()
    {
        ViewModelTimings timings;
        timings.autosaveDelaySeconds = 600;
        m_viewModel =
            std::make_unique<VelloraViewModel>(m_settings.settings(), m_bus, m_desktop, timings);
    }

    // A media record of a file made in the temporary folder.
    MediaFile media(const QString &path, bool isVideo)
    {
        MediaFile file;
        file.id = QUuid::createUuid();
        file.url = QUrl::fromLocalFile(path);
        file.name = QFileInfo(path).fileName();
        file.duration = ffprobeDuration(path);
        file.isVideo = isVideo;
        file.facts = probeMediaFacts(file.url);
        return file;
    }
    MediaFile video(const QString &name, double seconds)
    {
        return media(makeVideo(m_dir.filePath(name), seconds), true);
    }
    // A camera-like file whose sound stops before its picture.
    MediaFile videoWithShortAudio(const QString &name, double videoSeconds, double audioSeconds)
    {
        const QString path = test::makeMedia(
            m_dir.filePath(name),
            {"-f", "lavfi", "-i",
             QStringLiteral("testsrc2=size=320x240:rate=25:duration=%1").arg(videoSeconds), "-f",
             "lavfi", "-i",
             QStringLiteral("sine=frequency=330:sample_rate=48000:duration=%1").arg(audioSeconds),
             "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac"});
        return media(path, true);
    }
    // A video without sound.
    MediaFile silentVideo(const QString &name, double seconds)
    {
        const QString path = test::makeMedia(
            m_dir.filePath(name),
            {"-f", "lavfi", "-i",
             QStringLiteral("testsrc2=size=320x240:rate=25:duration=%1").arg(seconds), "-c:v",
             "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
        return media(path, true);
    }
    MediaFile tone(const QString &name, double seconds)
    {
        return media(makeTone(m_dir.filePath(name), seconds), false);
    }
    void load(const QList<MediaFile> &files) { m_viewModel->mediaLibrary().setMediaFiles(files); }
    void setCuts(const QList<std::pair<double, double>> &spans)
    {
        QList<RepetitionRegion> regions;
        for (const auto &[start, end] : spans)
            regions.append({QUuid::createUuid(), start, end, QStringLiteral("Manual cut"), 1.0});
        m_viewModel->editSession().document().setAiEditRegions(regions);
    }
    static PreviewPlayerOptions headless()
    {
        PreviewPlayerOptions options;
        options.engine.videoOutput = QStringLiteral("null");
        options.engine.audioOutput = QStringLiteral("null");
        options.timings.cutRebuildDelay = std::chrono::milliseconds(60);
        options.timings.wordsRebuildDelay = std::chrono::milliseconds(20);
        return options;
    }
    // No sound output can be opened: ALSA is asked for a device that does not exist, which is
    // what a machine without a sound card answers, on any machine.
    static PreviewPlayerOptions withoutSoundDevice()
    {
        PreviewPlayerOptions options = headless();
        options.engine.audioOutput = QStringLiteral("alsa");
        options.engine.audioDevice = QStringLiteral("alsa/vellora-no-such-device");
        return options;
    }
    // Makes the player and waits for its first build.
    InlinePreviewPlayer &makePlayer(PreviewPlayerOptions options = headless())
    {
        m_player = std::make_unique<InlinePreviewPlayer>(*m_viewModel, m_viewModel->editSession(),
                                                         options);
        m_player->resize(480, 270);
        EXPECT_TRUE(waitUntil([&] { return m_player->isReady() && !m_player->isSeeking(); }));
        return *m_player;
    }

    QTemporaryDir m_dir;
    TempSettings m_settings;
    NotificationBus m_bus;
    ScriptedDesktopServices m_desktop;
    std::unique_ptr<VelloraViewModel> m_viewModel;
    std::unique_ptr<InlinePreviewPlayer> m_player;
};

} // namespace vellora::test
