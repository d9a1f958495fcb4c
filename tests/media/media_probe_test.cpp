#include "media/media_probe.h"
#include "support/media_factory.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace vellora {
namespace {

class MediaProbeTest : public ::testing::Test
{
protected:
    QTemporaryDir dir;
    QString path(const QString &name) const { return dir.filePath(name); }
};

TEST_F(MediaProbeTest, ReportsDurationVideoAndFrameRate)
{
    struct Case
    {
        QString rate;
        double expected;
    };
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

TEST_F(MediaProbeTest, AudioWithCoverArtIsNotVideo)
{
    const QString tone = test::makeTone(path("tone.m4a"), 1.5);
    const QString cover = test::makeMedia(
        path("cover.png"), {"-f", "lavfi", "-i", "color=c=red:s=64x64", "-frames:v", "1"});
    const QString withCover = test::makeMedia(
        path("with_cover.mp3"), {"-i", tone, "-i", cover, "-map", "0:a", "-map", "1:v", "-c:v",
                                 "png", "-disposition:v", "attached_pic"});
    ASSERT_FALSE(withCover.isEmpty());
    auto probe = probeMediaFile(withCover);
    ASSERT_TRUE(probe) << probe.error().toStdString();
    EXPECT_FALSE(probe->hasVideo);
    EXPECT_TRUE(probe->hasAudio);
    EXPECT_EQ(probe->nominalFrameRate, 0);
    EXPECT_NEAR(probe->durationSeconds, 1.5, 0.1);
}

TEST_F(MediaProbeTest, UnreadableAndMissingFilesFail)
{
    QFile junk(path("junk.mp4"));
    ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
    junk.write("this is not a media file at all");
    junk.close();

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
    EXPECT_FALSE(probeMediaFile(playlist.fileName()));
}

} // namespace
} // namespace vellora
