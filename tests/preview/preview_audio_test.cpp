// The preview keeps the sound on across reloads of its composition, never waits for mpv while
// doing so, keeps the sound's clock through pieces without sound, and plays on and says so when
// no sound output can be opened; on real libmpv (no video output) over media made at test time.

#include "preview/preview_area.h"
#include "preview_fixture.h"
#include "support/log_capture.h"
#include "support/main_thread_watchdog.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <iostream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace vellora {
namespace {

using test::PreviewTest;
using test::waitUntil;

using namespace std::chrono_literals;

class PreviewAudioTest : public PreviewTest
{
protected:
    // The furthest the published playhead gets while the test runs.
    void trackFurthestPlayhead()
    {
        QObject::connect(&m_viewModel->playback(), &StatePart::changed, m_player.get(), [this] {
            m_furthest = std::max(m_furthest, m_viewModel->playback().playheadPosition());
        });
    }

    double m_furthest = 0;
};

TEST_F(PreviewAudioTest, WithoutASoundOutputPlaybackRunsFromAVideoIntoAnAudioOnlyClipToTheEnd)
{
    // A video whose sound stops before its picture, then an audio-only clip, no cuts.
    load({videoWithShortAudio("camera.mp4", 2.0, 1.6), tone("voice.m4a", 2.0)});
    InlinePreviewPlayer &player = makePlayer(withoutSoundDevice());
    trackFurthestPlayhead();
    m_viewModel->editSession().transport().seekToTime(1.0);
    ASSERT_TRUE(waitUntil([&] { return !player.isSeeking(); }));
    player.togglePlayPause();
    ASSERT_TRUE(player.isPlaying());
    // Playback ends only near the end of the audio-only clip (mpv says it ended once the last
    // sound is in the output's buffer), and then goes back to the start.
    ASSERT_TRUE(waitUntil([&] { return !player.isPlaying(); }, 30s));
    EXPECT_GT(m_furthest, 3.3) << "playback stopped where the picture ends";
    EXPECT_TRUE(waitUntil([&] { return m_viewModel->playback().playheadPosition() == 0; }));
}

TEST_F(PreviewAudioTest, TheWindowSaysOnceThatThereIsNoSoundOutput)
{
    PreviewPlayerOptions options = withoutSoundDevice();
    options.timings.soundNoticeDuration = 200ms;
    PreviewArea area(*m_viewModel, m_viewModel->editSession(), options);
    area.resize(480, 270);
    QLabel *notice = area.soundNotice();
    ASSERT_NE(notice, nullptr);
    EXPECT_FALSE(notice->isVisibleTo(&area));

    test::LogCapture log;
    const auto said = [&log] {
        int times = 0;
        for (const test::LoggedMessage &message : log.messages())
            times += message.text.contains(QStringLiteral("No sound output could be opened"));
        return times;
    };
    load({video("talk.mp4", 2.0)});
    ASSERT_TRUE(waitUntil([&] { return notice->isVisibleTo(&area); }, 20s));
    EXPECT_TRUE(notice->text().contains(QStringLiteral("without sound")))
        << notice->text().toStdString();
    EXPECT_GE(notice->y(), 0);
    EXPECT_LE(notice->geometry().right(), area.width());
    // It goes by itself; another project, on a new player, finds the same and says nothing more.
    ASSERT_TRUE(waitUntil([&] { return !notice->isVisibleTo(&area); }));
    m_viewModel->mediaLibrary().setMediaFiles({});
    ASSERT_TRUE(waitUntil([&] { return area.player() == nullptr; }));
    load({video("again.mp4", 2.0)});
    ASSERT_TRUE(waitUntil([&] { return said() == 2; }, 20s));
    QCoreApplication::processEvents();
    EXPECT_FALSE(notice->isVisibleTo(&area));
}

TEST_F(PreviewAudioTest, AVideoWhoseSoundEndsEarlyPlaysItsSoundlessEndInRealTime)
{
    // 4 s of picture with 2 s of sound, then an audio-only clip at another sample rate.
    load({videoWithShortAudio("camera.mp4", 4.0, 2.0), tone("voice.m4a", 2.0)});
    InlinePreviewPlayer &player = makePlayer();
    m_viewModel->editSession().transport().seekToTime(1.5);
    ASSERT_TRUE(waitUntil([&] { return !player.isSeeking(); }));

    // Where the picture is, and when: mpv reports the time of each frame it shows.
    QElapsedTimer clock;
    std::vector<std::pair<double, double>> frames;
    QObject::connect(
        player.player(), &MpvPlayer::timePositionChanged, &player, [&](double seconds) {
            frames.emplace_back(static_cast<double>(clock.nsecsElapsed()) / 1e9, seconds);
        });
    clock.start();
    player.togglePlayPause();
    ASSERT_TRUE(waitUntil([&] { return !frames.empty() && frames.back().second > 3.9; }, 30s));
    const auto reached = [&](double seconds) {
        return *std::find_if(frames.begin(), frames.end(),
                             [seconds](const auto &frame) { return frame.second >= seconds; });
    };
    // A stretch of the soundless end, from a frame after the sound stops to one near the end.
    const auto [from, fromTime] = reached(2.1);
    const auto [to, toTime] = reached(3.9);
    const double wall = to - from;
    const double media = toTime - fromTime;
    std::cout << "[ figures  ] soundless stretch: " << media << " s of picture in " << wall
              << " s\n";
    // A loaded machine can only play slower than real time; hurrying after the next clip's sound
    // plays faster.
    EXPECT_GT(wall, 0.85 * media) << "the picture hurried through its soundless end";
}

TEST_F(PreviewAudioTest, SoundTurnedDownBeforeABurstOfReloadsIsOnAgainOnceTheLastIsReady)
{
    load({video("talk.mp4", 6.0)});
    InlinePreviewPlayer &player = makePlayer();
    MpvPlayer &mpv = *player.player();
    // Paused: no playback tick checks the sound, only the loads do.
    ASSERT_FALSE(player.isPlaying());
    mpv.setFlag("mute", true);
    mpv.setNumber("volume", 40);
    const int loads = player.loadCount();
    for (int i = 0; i < 4; ++i) {
        player.rebuild(true);
        QCoreApplication::processEvents();
    }
    ASSERT_TRUE(waitUntil([&] { return player.loadCount() == loads + 4 && player.isReady(); }));
    EXPECT_TRUE(waitUntil([&] { return mpv.flag("mute") == false; }));
    EXPECT_TRUE(waitUntil([&] { return mpv.number("volume") == 100.0; }));
}

// mpv's pcm output writes to audiodump.wav in the working folder. When that is a FIFO nobody
// reads, opening the output holds mpv's core in the open, the way a sound device that hangs
// would: a window that asks mpv anything and waits for the answer stops with it.
class StuckOutput
{
public:
    explicit StuckOutput(const QString &folder) : m_path(QDir(folder).filePath("audiodump.wav"))
    {
        // A write after the reader has gone must fail, not end the process.
        std::signal(SIGPIPE, SIG_IGN);
        m_made = ::mkfifo(m_path.toLocal8Bit().constData(), 0600) == 0;
        m_reader = std::thread([this] { read(); });
    }
    ~StuckOutput()
    {
        m_release = true;
        m_stop = true;
        m_reader.join();
        // An open still waiting for a reader completes, so that mpv can be destroyed.
        if (const int fd = ::open(m_path.toLocal8Bit().constData(), O_RDONLY | O_NONBLOCK); fd >= 0)
            ::close(fd);
    }
    bool made() const { return m_made; }
    // Nobody reads from now on: the next time mpv opens its output it stays in the open.
    void hold()
    {
        m_release = false;
        while (!m_closed)
            std::this_thread::yield();
    }
    void release() { m_release = true; }
    // A thread of this process waits in opening a file for writing (openat with O_WRONLY |
    // O_CREAT | O_TRUNC, as fopen "wb" does).
    static bool someoneStuckOpening()
    {
        const QDir tasks(QStringLiteral("/proc/self/task"));
        for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QFile file(tasks.filePath(task + QStringLiteral("/syscall")));
            if (!file.open(QIODevice::ReadOnly))
                continue;
            const QList<QByteArray> fields = file.readAll().split(' ');
            if (fields.size() > 3 && fields[0] == "257" && fields[3] == "0x241")
                return true;
        }
        return false;
    }

private:
    void read()
    {
        int fd = -1;
        char buffer[65536];
        while (!m_stop) {
            if (!m_release) {
                if (fd >= 0)
                    ::close(fd);
                fd = -1;
                m_closed = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                continue;
            }
            m_closed = false;
            if (fd < 0)
                fd = ::open(m_path.toLocal8Bit().constData(), O_RDONLY | O_NONBLOCK);
            if (fd < 0 || ::read(fd, buffer, sizeof buffer) <= 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (fd >= 0)
            ::close(fd);
    }

    QString m_path;
    bool m_made = false;
    std::atomic<bool> m_release{true};
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_closed{false};
    std::thread m_reader;
};

TEST_F(PreviewAudioTest, EditsWhileMpvIsStuckLeaveTheWindowTurning)
{
    load({video("talk.mp4", 3.0), tone("voice.m4a", 3.0)});
    const QString previousFolder = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(m_dir.path()));
    StuckOutput output(m_dir.path());
    ASSERT_TRUE(output.made());
    PreviewPlayerOptions options = headless();
    options.engine.audioOutput = QStringLiteral("pcm");
    InlinePreviewPlayer &player = makePlayer(options);

    // A watchdog off the main thread: a turn of the event loop that never ends would keep mpv
    // stuck and this test with it; it releases mpv after a wait that no load explains.
    test::MainThreadWatchdog watchdog(std::chrono::seconds(5), [&output] { output.release(); });

    output.hold();
    bool held = false;
    // Naming another device makes mpv open its output again (the preview's sound has one format
    // across files, so moving between them does not).
    for (const char *device : {"pcm/first", "pcm/second", "pcm/third"}) {
        player.player()->setText("audio-device", QString::fromLatin1(device));
        held =
            waitUntil([] { return StuckOutput::someoneStuckOpening(); }, std::chrono::seconds(10));
        if (held)
            break;
    }
    // Edits keep coming while mpv is stuck: each reload must leave the window turning.
    for (int i = 0; held && !watchdog.fired() && i < 8; ++i) {
        player.rebuild(true);
        const int now = watchdog.beats();
        waitUntil([&] { return watchdog.beats() > now + 5; });
    }
    const bool turnedWhileStuck = !watchdog.fired();
    output.release();
    EXPECT_TRUE(turnedWhileStuck) << "the window waited for mpv";
    EXPECT_TRUE(waitUntil([&] { return player.isReady(); }, std::chrono::seconds(20)));
    m_player.reset();
    QDir::setCurrent(previousFolder);
    // Whether mpv reopens its output on this seek is its own choice; without the hold there was
    // nothing to wait for, which says nothing either way.
    if (!held)
        GTEST_SKIP() << "mpv never got stuck opening its output";
}

} // namespace
} // namespace vellora
