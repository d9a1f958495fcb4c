/*
 * Tests probeMediaFile on generated files. It covers duration, whether audio and video are
 * present, the nominal frame rate as an exact ratio, and each track's size, rotation and channel
 * count. It also checks that non-media or missing paths fail. A fixture gives each test its own
 * temporary directory, and every input is made through the media factory helpers before it is
 * probed.
 */
#include "media/media_probe.h"
#include "support/media_factory.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>

namespace vellora {
namespace {

class MediaProbeTest : public ::testing::Test
{
protected:
    QTemporaryDir dir;
    // Paths resolve inside the fixture's directory, which QTemporaryDir removes with the fixture
    // after each test.
    QString path(const QString &name) const { return dir.filePath(name); }
};

TEST_F(MediaProbeTest, ReportsDurationVideoAndFrameRate)
{
    struct Case
    {
        QString rate;
        double expected;
    };
    // With a 1e-6 tolerance the NTSC case passes only if the rate comes back as the exact ratio
    // 30000/1001 (29.97003...). A rounded 29.97 would be off by 3e-5.
    for (const Case &c : {Case{"25", 25.0}, Case{"30000/1001", 30000.0 / 1001}}) {
        const QString file = test::makeVideo(path("v.mp4"), 2.0, c.rate);
        auto probe = probeMediaFile(file);
        ASSERT_TRUE(probe) << probe.error().toStdString();
        EXPECT_TRUE(probe->hasVideo);
        EXPECT_TRUE(probe->hasAudio);
        EXPECT_NEAR(probe->durationSeconds, 2.0, 0.05);
        EXPECT_NEAR(probe->nominalFrameRate, c.expected, 1e-6) << c.rate.toStdString();
    }
}

TEST_F(MediaProbeTest, ReadsTrackSizeOrientationAndChannels)
{
    const QString plain = test::makeVideo(path("v.mp4"), 1.0, "30000/1001", 320, 180);
    const QString rotated =
        test::makeMedia(path("r.mp4"), {"-i", plain, "-c", "copy", "-metadata:s:v:0", "rotate=90"});
    const QString stereo = test::makeMedia(
        path("s.m4a"), {"-f", "lavfi", "-i", "sine=duration=1", "-ac", "2", "-c:a", "aac"});

    auto video = probeMediaFile(plain);
    ASSERT_TRUE(video) << video.error().toStdString();
    ASSERT_TRUE(video->videoTrack && video->audioTrack);
    EXPECT_EQ(video->videoTrack->width, 320);
    EXPECT_EQ(video->videoTrack->height, 180);
    EXPECT_NEAR(video->nominalFrameRate, 30000.0 / 1001, 1e-9);
    // transformA and transformB act as the cosine and sine of the track's rotation, so an
    // unrotated track reads A = 1, B = 0.
    EXPECT_DOUBLE_EQ(video->videoTrack->transformA, 1);
    EXPECT_DOUBLE_EQ(video->videoTrack->transformB, 0);
    EXPECT_EQ(video->audioTrack->channels, 1);

    auto turned = probeMediaFile(rotated);
    ASSERT_TRUE(turned && turned->videoTrack);
    // atan2(B, A) recovers the angle. Its absolute value is compared, so a reading of either +90
    // or -90 degrees passes.
    EXPECT_NEAR(
        std::abs(std::atan2(turned->videoTrack->transformB, turned->videoTrack->transformA)),
        M_PI / 2, 1e-6);

    auto audio = probeMediaFile(stereo);
    ASSERT_TRUE(audio) << audio.error().toStdString();
    EXPECT_FALSE(audio->videoTrack);
    ASSERT_TRUE(audio->audioTrack);
    EXPECT_EQ(audio->audioTrack->channels, 2);
}

TEST_F(MediaProbeTest, AudioWithCoverArtIsNotVideo)
{
    const QString tone = test::makeTone(path("tone.m4a"), 1.5);
    const QString cover = test::makeMedia(
        path("cover.png"), {"-f", "lavfi", "-i", "color=c=red:s=64x64", "-frames:v", "1"});
    // The png still is mapped as a second stream and marked attached_pic, which is how cover art
    // sits beside the audio in an mp3.
    const QString withCover = test::makeMedia(
        path("with_cover.mp3"), {"-i", tone, "-i", cover, "-map", "0:a", "-map", "1:v", "-c:v",
                                 "png", "-disposition:v", "attached_pic"});
    ASSERT_FALSE(withCover.isEmpty());
    auto probe = probeMediaFile(withCover);
    ASSERT_TRUE(probe) << probe.error().toStdString();
    EXPECT_FALSE(probe->hasVideo);
    EXPECT_FALSE(probe->videoTrack);
    EXPECT_TRUE(probe->hasAudio);
    // Cover art gives no frame rate: with no real video track the rate stays 0.
    EXPECT_EQ(probe->nominalFrameRate, 0);
    EXPECT_NEAR(probe->durationSeconds, 1.5, 0.1);
}

TEST_F(MediaProbeTest, UnreadableAndMissingFilesFail)
{
    QFile junk(path("junk.mp4"));
    ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
    junk.write("this is not a media file at all");
    junk.close();

    // A file holding text and a path that does not exist must both come back as an error rather
    // than as a probe result.
    EXPECT_FALSE(probeMediaFile(junk.fileName()));
    EXPECT_FALSE(probeMediaFile(path("missing.mp4")));
}

TEST_F(MediaProbeTest, OpensOnlyLocalFiles)
{
    // A playlist naming another protocol must not make the demuxer open it.
    QFile playlist(path("list.m3u8"));
    ASSERT_TRUE(playlist.open(QIODevice::WriteOnly));
    playlist.write("#EXTM3U\n#EXTINF:1,\nhttp://127.0.0.1:9/never.ts\n#EXT-X-ENDLIST\n");
    playlist.close();
    // The probe must fail outright instead of following the playlist's http entry.
    EXPECT_FALSE(probeMediaFile(playlist.fileName()));
}

} // namespace
} // namespace vellora
