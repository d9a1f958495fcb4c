// The preview player on real libmpv (no video or audio output) over media made at test time.

#include "editor/timeline_scene.h"
#include "editor/transcript_editor.h"
#include "model/edit_session.h"
#include "preview/preview_area.h"
#include "preview_fixture.h"
#include "support/log_capture.h"
#include "support/media_import_wait.h"

#include <QFile>
#include <QLabel>
#include <QPointer>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <thread>

namespace vellora {
namespace {

using test::PreviewTest;
using test::waitUntil;

class PreviewPlayerTest : public PreviewTest
{};

TEST_F(PreviewPlayerTest, EditedBuildPlaysTheKeptTotalAndLandsExactSeeks)
{
    load({video("talk.mp4", 4.0), tone("voice.m4a", 3.0)});
    setCuts({{1.0, 2.0}, {4.5, 5.0}});
    InlinePreviewPlayer &player = makePlayer();
    ASSERT_TRUE(player.usingEditedComposition());
    const double kept = m_viewModel->media().totalDuration() - 1.5;
    EXPECT_NEAR(*player.player()->duration(), kept, 0.03);
    EXPECT_NEAR(player.buildDuration(), kept, 1e-6);

    // 5.5 s on the timeline lies past both cuts: 4.0 s of player time.
    QSignalSpy completed(&player, &InlinePreviewPlayer::seekCompleted);
    m_viewModel->editSession().transport().seekToTime(5.5);
    ASSERT_TRUE(completed.wait(10000));
    EXPECT_TRUE(completed.last().at(0).toBool());
    EXPECT_NEAR(*player.player()->timePosition(), 4.0, 0.03);
    EXPECT_FALSE(player.isSeeking());

    // Two seeks in quick succession: mpv merges them, the first completes unfinished.
    completed.clear();
    m_viewModel->editSession().transport().seekToTime(0.5);
    m_viewModel->editSession().transport().seekToTime(3.0);
    ASSERT_TRUE(waitUntil([&] { return completed.size() == 2; }));
    EXPECT_FALSE(completed.at(0).at(0).toBool());
    EXPECT_TRUE(completed.at(1).at(0).toBool());
    EXPECT_NEAR(*player.player()->timePosition(), 2.0, 0.03);
}

TEST_F(PreviewPlayerTest, ARestartLeftFromAnEarlierSeekDoesNotCompleteALaterOne)
{
    load({video("talk.mp4", 6.0)});
    InlinePreviewPlayer &player = makePlayer();
    MpvPlayer &mpv = *player.player();

    // The first seek lands while this thread handles no events, so the restart it sends waits
    // in the queue when the second seek goes out.
    m_viewModel->editSession().transport().seekToTime(4.0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    const auto landed = [&] {
        return mpv.flag("seeking") == false &&
               std::abs(mpv.timePosition().value_or(0) - 4.0) < 0.05;
    };
    while (!landed()) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the first seek never landed";
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // mpv answers a property read between its turns, so the restart of the landing is sent.
    ASSERT_TRUE(mpv.timePosition().has_value());

    std::optional<bool> stillSeeking;
    std::optional<double> reached;
    QObject::connect(&player, &InlinePreviewPlayer::seekCompleted, &player, [&](bool finished) {
        if (!finished || reached)
            return;
        stillSeeking = mpv.flag("seeking");
        reached = mpv.timePosition();
    });
    m_viewModel->editSession().transport().seekToTime(1.0);
    ASSERT_TRUE(waitUntil([&] { return reached.has_value(); }));
    EXPECT_EQ(stillSeeking, false);
    EXPECT_NEAR(*reached, 1.0, 0.05);
    EXPECT_FALSE(player.isSeeking());
}

TEST_F(PreviewPlayerTest, UneditedBuildNeverStaysInsideACut)
{
    load({video("talk.mp4", 4.0)});
    m_viewModel->editSession().transport().setIsAutoSkipEnabled(false);
    setCuts({{1.0, 2.0}});
    InlinePreviewPlayer &player = makePlayer();
    ASSERT_FALSE(player.usingEditedComposition());
    EXPECT_NEAR(*player.player()->duration(), m_viewModel->media().totalDuration(), 0.03);

    std::vector<double> positions;
    QObject::connect(&m_viewModel->playback(), &StatePart::changed, &player,
                     [&] { positions.push_back(m_viewModel->playback().playheadPosition()); });
    m_viewModel->editSession().transport().seekToTime(0.5);
    ASSERT_TRUE(waitUntil([&] { return !player.isSeeking(); }));
    player.togglePlayPause();
    ASSERT_TRUE(waitUntil([&] { return m_viewModel->playback().playheadPosition() > 2.4; }));
    for (double p : positions)
        EXPECT_FALSE(p > 1.1 && p < 1.9) << p;
}

TEST_F(PreviewPlayerTest, UneditedBuildSkipsTheCutsOnTheTimelineAfterAnUnreadableFile)
{
    // The first file cannot be read: the composition leaves it out, so player time runs 2 s
    // behind the timeline.
    const QString brokenPath = m_dir.filePath(QStringLiteral("broken.mp4"));
    QFile broken(brokenPath);
    ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
    broken.write("not a movie");
    broken.close();
    MediaFile unreadable;
    unreadable.id = QUuid::createUuid();
    unreadable.url = QUrl::fromLocalFile(brokenPath);
    unreadable.name = QStringLiteral("broken.mp4");
    unreadable.duration = 2.0;
    unreadable.isVideo = true;
    ASSERT_FALSE(probeMediaFacts(unreadable.url).has_value());
    load({unreadable, video("talk.mp4", 4.0)});
    m_viewModel->editSession().transport().setIsAutoSkipEnabled(false);
    setCuts({{3.0, 4.0}});
    InlinePreviewPlayer &player = makePlayer();
    ASSERT_FALSE(player.usingEditedComposition());

    std::vector<double> positions;
    QObject::connect(&m_viewModel->playback(), &StatePart::changed, &player,
                     [&] { positions.push_back(m_viewModel->playback().playheadPosition()); });
    m_viewModel->editSession().transport().seekToTime(2.2);
    ASSERT_TRUE(waitUntil([&] { return !player.isSeeking(); }));
    player.togglePlayPause();
    ASSERT_TRUE(waitUntil([&] { return m_viewModel->playback().playheadPosition() > 5.0; }))
        << "stuck at " << m_viewModel->playback().playheadPosition();
    // Never inside the cut, and never back before it once past it.
    bool pastTheCut = false;
    for (double p : positions) {
        EXPECT_FALSE(p > 3.1 && p < 3.9) << p;
        EXPECT_FALSE(pastTheCut && p < 3.9) << p;
        pastTheCut = pastTheCut || p >= 4.0;
    }
}

// At the end the picture, the playhead and the marked word all go back to the start and stay
// there, with or without a sound device, with or without sound in the video; an edit undone
// there keeps them together.
TEST_F(PreviewPlayerTest, PlayingToTheEndReturnsPictureWordAndPlayheadToTheStart)
{
    struct Case
    {
        const char *name;
        bool sound;
        PreviewPlayerOptions options;
    };
    for (const Case &c :
         {Case{"video, null output", true, headless()},
          Case{"video, no sound device", true, withoutSoundDevice()},
          Case{"video without sound, no sound device", false, withoutSoundDevice()}}) {
        SCOPED_TRACE(c.name);
        m_player.reset();
        load({c.sound ? video("short.mp4", 3.0) : silentVideo("mute.mp4", 3.0)});
        const QUuid fileId = m_viewModel->media().mediaFiles()[0].id;
        const QUuid first = QUuid::createUuid();
        const QUuid last = QUuid::createUuid();
        m_viewModel->editSession().document().setTranscriptions(
            {{fileId,
              {{first, QStringLiteral("one"), 0.0, 0.6},
               {last, QStringLiteral("two"), 2.0, 2.9}}}});
        EditDocument &document = m_viewModel->editSession().document();
        document.snapshotCutsForUndo(QStringLiteral("Cut"));
        setCuts({{1.0, 1.5}});
        InlinePreviewPlayer &player = makePlayer(c.options);
        player.togglePlayPause();
        ASSERT_TRUE(waitUntil([&] { return m_viewModel->playback().currentWordId() == last; }));
        ASSERT_TRUE(waitUntil([&] { return !player.isPlaying() && !player.isSeeking(); }));
        const auto together = [&] {
            const double playhead = m_viewModel->playback().playheadPosition();
            const std::optional<double> picture = player.player()->timePosition();
            return picture && playhead == 0 && std::abs(*picture) < 0.05 &&
                   m_viewModel->playback().currentWordId() == first;
        };
        ASSERT_TRUE(waitUntil(together))
            << "playhead " << m_viewModel->playback().playheadPosition() << ", picture "
            << player.player()->timePosition().value_or(-1);
        // They stay: the player holds still at the start instead of playing the edit again.
        EXPECT_EQ(player.player()->flag("pause"), true);

        // Ctrl+Z brings the cut back: the new build starts where the playhead stands.
        document.undoCuts();
        ASSERT_TRUE(
            waitUntil([&] { return player.buildSegments().size() == 1 && player.isReady(); }));
        EXPECT_TRUE(waitUntil(together))
            << "playhead " << m_viewModel->playback().playheadPosition() << ", picture "
            << player.player()->timePosition().value_or(-1);
        EXPECT_EQ(player.player()->flag("pause"), true);
    }
}

TEST_F(PreviewPlayerTest, PlaysAcrossAClipWhoseSoundEndsBeforeItsPicture)
{
    // 3 s of picture with 2.2 s of sound, then an ordinary clip.
    const MediaFile camera = videoWithShortAudio("camera.mp4", 3.0, 2.2);
    ASSERT_NEAR(camera.duration, 3.0, 0.05);
    load({camera, video("next.mp4", 2.0)});
    InlinePreviewPlayer &player = makePlayer();
    std::vector<double> positions;
    QObject::connect(&m_viewModel->playback(), &StatePart::changed, &player,
                     [&] { positions.push_back(m_viewModel->playback().playheadPosition()); });
    player.togglePlayPause();
    ASSERT_TRUE(waitUntil([&] { return m_viewModel->playback().playheadPosition() > 3.8; },
                          std::chrono::seconds(15)))
        << "stuck at " << m_viewModel->playback().playheadPosition()
        << ", playing: " << player.isPlaying();
    EXPECT_TRUE(player.isPlaying());
    // The playhead went forward all the way to the second clip.
    for (size_t i = 1; i < positions.size(); ++i)
        EXPECT_GE(positions[i], positions[i - 1]) << i;
}

TEST_F(PreviewPlayerTest, ABurstOfCutChangesRebuildsOnceAndKeepsTheTimelinePosition)
{
    load({video("talk.mp4", 6.0)});
    InlinePreviewPlayer &player = makePlayer();
    const int loads = player.loadCount();
    for (int i = 0; i < 5; ++i)
        setCuts({{0.2, 0.3 + 0.1 * i}});
    ASSERT_TRUE(waitUntil([&] { return player.loadCount() > loads; }));
    // One more cut change as a sentinel: any further build of the burst lands before its own.
    setCuts({{0.2, 0.7}, {5.0, 5.5}});
    ASSERT_TRUE(waitUntil([&] { return player.buildSegments().size() == 3 && player.isReady(); }));
    EXPECT_EQ(player.loadCount(), loads + 2);

    // Playing at about 3.3 s of the timeline, a cut before the playhead must not move the
    // preview onto other material.
    m_viewModel->editSession().transport().seekToTime(3.0);
    ASSERT_TRUE(waitUntil([&] { return !player.isSeeking(); }));
    player.togglePlayPause();
    ASSERT_TRUE(waitUntil([&] { return m_viewModel->playback().playheadPosition() > 3.3; }));
    setCuts({{0.5, 2.0}});
    QSignalSpy ready(&player, &InlinePreviewPlayer::buildReady);
    ASSERT_TRUE(ready.wait(10000));
    EXPECT_TRUE(player.isPlaying());
    const double playerTime = *player.player()->timePosition();
    const double timeline = preview::playerToTimelineTime(player.buildSegments(), playerTime);
    EXPECT_GT(timeline, 3.2);
    EXPECT_LT(timeline, 4.0);
}

// A file sorted in before the playhead moves the material under it on: the picture goes on
// showing the same moment of the same file, and the playhead moves with it.
TEST_F(PreviewPlayerTest, AFileSortedInBeforeThePlayheadMovesThePictureOnWithIt)
{
    ASSERT_TRUE(test::importMedia(
        *m_viewModel, QUrl::fromLocalFile(test::makeVideo(m_dir.filePath("talk.mp4"), 6.0))));
    InlinePreviewPlayer &player = makePlayer();
    m_viewModel->editSession().transport().seekToTime(3.0);
    ASSERT_TRUE(waitUntil([&] { return !player.isSeeking(); }));

    const QString earlier =
        test::makeMedia(m_dir.filePath("earlier.m4a"),
                        {"-f", "lavfi", "-i", "sine=frequency=330:duration=2", "-c:a", "aac",
                         "-metadata", "creation_time=2000-01-01T00:00:00Z"});
    QSignalSpy ready(&player, &InlinePreviewPlayer::buildReady);
    ASSERT_TRUE(test::importMedia(*m_viewModel, QUrl::fromLocalFile(earlier)));
    ASSERT_EQ(m_viewModel->media().mediaFiles()[0].name, "earlier.m4a");
    const double moved = 3.0 + m_viewModel->media().mediaFiles()[0].duration;
    EXPECT_NEAR(m_viewModel->playback().playheadPosition(), moved, 1e-6);
    ASSERT_TRUE(ready.count() > 0 || ready.wait(10000));
    ASSERT_TRUE(waitUntil([&] { return player.isReady() && !player.isSeeking(); }));
    const double timeline =
        preview::playerToTimelineTime(player.buildSegments(), *player.player()->timePosition());
    EXPECT_NEAR(timeline, moved, 0.05);
    EXPECT_NEAR(m_viewModel->playback().playheadPosition(), moved, 0.05);
}

TEST_F(PreviewPlayerTest, EverythingCutSaysThereIsNothingToPlayAndStaysPaused)
{
    load({video("talk.mp4", 3.0)});
    InlinePreviewPlayer &player = makePlayer();
    auto *message = player.findChild<QLabel *>(QStringLiteral("previewNothingToPlay"));
    ASSERT_NE(message, nullptr);
    EXPECT_FALSE(message->isVisibleTo(&player));
    EXPECT_FALSE(player.videoCovered());

    const int loads = player.loadCount();
    setCuts({{0.0, 3.0}});
    ASSERT_TRUE(waitUntil([&] { return player.videoCovered(); }));
    EXPECT_TRUE(message->isVisibleTo(&player));
    EXPECT_EQ(message->text(), QStringLiteral("Nothing to play"));
    EXPECT_EQ(player.loadCount(), loads);
    player.togglePlayPause();
    EXPECT_FALSE(player.isPlaying());

    // Something kept again: the picture comes back and Play plays.
    setCuts({{0.0, 1.0}});
    ASSERT_TRUE(waitUntil([&] { return player.isReady() && !player.videoCovered(); }));
    EXPECT_FALSE(message->isVisibleTo(&player));
    player.togglePlayPause();
    EXPECT_TRUE(player.isPlaying());
    ASSERT_TRUE(waitUntil([&] { return m_viewModel->playback().playheadPosition() > 1.3; }));
}

TEST_F(PreviewPlayerTest, AMutedPlayerIsUnmutedWithinASecond)
{
    load({video("talk.mp4", 6.0)});
    InlinePreviewPlayer &player = makePlayer();
    player.togglePlayPause();
    ASSERT_TRUE(waitUntil([&] { return m_viewModel->playback().playheadPosition() > 0.2; }));
    player.player()->setFlag("mute", true);
    player.player()->setNumber("volume", 50);
    // The two changes go out together, but a read may come between them: wait for both.
    EXPECT_TRUE(waitUntil(
        [&] {
            return player.player()->flag("mute") == false &&
                   player.player()->number("volume") == 100.0;
        },
        std::chrono::milliseconds(1500)));
}

TEST_F(PreviewPlayerTest, PathsWithEdlPunctuationPlay)
{
    load({video("take 1, part; two!%.mp4", 2.0), tone("voice, 2.m4a", 1.0)});
    InlinePreviewPlayer &player = makePlayer();
    EXPECT_NEAR(*player.player()->duration(), m_viewModel->media().totalDuration(), 0.05);
}

TEST_F(PreviewPlayerTest, MixedVideoAndAudioOnlyPlaysThroughWithAMovingPlayhead)
{
    // Audio-only first: the player reports no time there, the preview's own clock runs.
    load({tone("intro.m4a", 2.0), video("talk.mp4", 2.0)});
    m_viewModel->editSession().document().setTranscriptions(
        {{m_viewModel->media().mediaFiles()[0].id,
          {{QUuid::createUuid(), QStringLiteral("hello"), 0.8, 1.2}}}});
    setCuts({{0.3, 0.5}});
    InlinePreviewPlayer &player = makePlayer();
    player.togglePlayPause();
    std::vector<double> positions;
    QObject::connect(&m_viewModel->playback(), &StatePart::changed, &player,
                     [&] { positions.push_back(m_viewModel->playback().playheadPosition()); });
    ASSERT_TRUE(waitUntil([&] { return m_viewModel->playback().playheadPosition() > 1.0; },
                          std::chrono::seconds(5)));
    EXPECT_TRUE(m_viewModel->playback().currentWordId().has_value());
    ASSERT_TRUE(waitUntil([&] { return m_viewModel->playback().playheadPosition() > 3.0; },
                          std::chrono::seconds(8)));
    // The playhead moved in small steps through the audio-only file, never inside the cut.
    int duringAudio = 0;
    for (double p : positions) {
        duringAudio += p > 0.5 && p < 2.0;
        EXPECT_FALSE(p > 0.32 && p < 0.48) << p;
    }
    EXPECT_GT(duringAudio, 10);
}

// The words' ranges are kept across rebuilds for cut changes, and made again when new words land.
TEST_F(PreviewPlayerTest, TheCurrentWordFollowsANewTranscriptionAfterCutChanges)
{
    load({video("talk.mp4", 4.0)});
    const QUuid fileId = m_viewModel->media().mediaFiles()[0].id;
    m_viewModel->editSession().document().setTranscriptions(
        {{fileId, {{QUuid::createUuid(), QStringLiteral("hello"), 1.0, 3.0}}}});
    InlinePreviewPlayer &player = makePlayer();
    ASSERT_TRUE(waitUntil([&] { return player.isReady(); }));
    setCuts({{3.2, 3.6}});
    ASSERT_TRUE(waitUntil([&] { return player.buildSegments().size() == 2 && player.isReady(); }));

    // The same times under another id, as a transcription lands them.
    const QUuid second = QUuid::createUuid();
    m_viewModel->editSession().document().setTranscriptions(
        {{fileId, {{second, QStringLiteral("hello"), 1.0, 3.0}}}});
    m_bus.postTranscriptionsUpdated();
    player.togglePlayPause();
    ASSERT_TRUE(waitUntil([&] { return m_viewModel->playback().currentWordId() == second; },
                          std::chrono::seconds(10)));
}

// Right after words land or the media list changes, every view places a word where the edit
// session does: the transcript pane, the timeline's scene, and the preview, whose seek lands on
// the word the edit session names. The preview rebuilds its composition for new words only after
// a delay (here long), which must not hold back where it finds the words.
TEST_F(PreviewPlayerTest, EveryViewPlacesAWordWhereTheEditSessionDoesRightAfterAChange)
{
    const MediaFile talk = video("talk.mp4", 4.0);
    const MediaFile intro = tone("intro.m4a", 2.0);
    load({talk});
    EditSession &edits = m_viewModel->editSession();
    QUuid word = QUuid::createUuid();
    edits.document().setTranscriptions({{talk.id, {{word, QStringLiteral("hello"), 1.0, 3.0}}}});
    PreviewPlayerOptions options = headless();
    options.timings.wordsRebuildDelay = std::chrono::minutes(10);
    options.timings.cutRebuildDelay = std::chrono::minutes(10);
    InlinePreviewPlayer &player = makePlayer(options);
    TranscriptEditor pane(*m_viewModel, edits);
    TimelineSceneBuilder scenes;

    const auto landWords = [&](double start) {
        word = QUuid::createUuid();
        edits.document().landWords({{talk.id, {{word, QStringLiteral("hello"), start, start + 2}}}},
                                   EditDocument::WordLanding::Merge);
        m_bus.postTranscriptionsUpdated();
    };
    struct Change
    {
        const char *name;
        std::function<void()> apply;
    };
    const std::vector<Change> changes{
        {"words land", [&] { landWords(1.5); }},
        {"media added before",
         [&] {
             load({intro, talk});
         }},
        {"words land again", [&] { landWords(0.5); }},
        {"media reordered",
         [&] {
             load({talk, intro});
         }},
    };
    for (const Change &change : changes) {
        SCOPED_TRACE(change.name);
        change.apply();
        // One turn of the event loop: the views follow the change.
        QCoreApplication::processEvents();
        const std::optional<double> start = edits.transport().absoluteTime(word);
        ASSERT_TRUE(start);

        const auto shown = pane.coordinator().indexOf(word);
        ASSERT_TRUE(shown);
        EXPECT_EQ(pane.coordinator().words()[*shown].absStart, *start);
        const TimelineScene scene = scenes.build(*m_viewModel, edits);
        EXPECT_TRUE(
            std::binary_search(scene.wordStarts().cbegin(), scene.wordStarts().cend(), *start));

        EXPECT_EQ(edits.transport().wordId(*start + 0.2), word);
        ASSERT_TRUE(waitUntil([&] { return player.isReady() && !player.isSeeking(); }));
        edits.transport().seekToTime(*start + 0.2);
        ASSERT_TRUE(waitUntil([&] { return !player.isSeeking(); }));
        EXPECT_EQ(m_viewModel->playback().currentWordId(), word);
    }
}

TEST_F(PreviewPlayerTest, AFileThatKeepsFailingIsRebuiltAtMostThreeTimesAMinute)
{
    const MediaFile file = video("gone.mp4", 2.0);
    load({file});
    InlinePreviewPlayer &player = makePlayer();
    const int loads = player.loadCount();
    // The file vanishes after its probe: every load of the composition now ends in an error.
    ASSERT_TRUE(QFile::remove(file.url.toLocalFile()));
    test::LogCapture log;
    player.rebuild(true);
    ASSERT_TRUE(waitUntil([&] { return player.loadCount() == loads + 4; }));
    // The failure of the fourth load is refused a recovery: once that is said, no rebuild waits.
    ASSERT_TRUE(waitUntil([&] { return log.contains(QStringLiteral("not recovering again")); }));
    QCoreApplication::processEvents();
    EXPECT_EQ(player.loadCount(), loads + 4);
}

TEST_F(PreviewPlayerTest, PreviewAreaMakesAndDropsThePlayerWithTheMedia)
{
    PreviewArea area(*m_viewModel, m_viewModel->editSession(), headless());
    area.resize(480, 270);
    EXPECT_FALSE(area.dropPrompt()->isHidden());
    EXPECT_EQ(area.player(), nullptr);

    load({video("talk.mp4", 2.0)});
    ASSERT_TRUE(waitUntil([&] { return area.player() != nullptr; }));
    QPointer<InlinePreviewPlayer> player = area.player();
    ASSERT_TRUE(waitUntil([&] { return player->loadCount() > 0; }));
    EXPECT_TRUE(area.dropPrompt()->isHidden());

    // A new project empties the media: the player and its mpv handle go.
    m_viewModel->mediaLibrary().setMediaFiles({});
    ASSERT_TRUE(waitUntil([&] { return player.isNull(); }));
    EXPECT_FALSE(area.dropPrompt()->isHidden());
}

} // namespace
} // namespace vellora
