/*
 * Checks that track probing reports a video's width, height and exact 30000/1001 frame rate, an
 * identity transform when unrotated, a quarter-turn transform once rotate metadata is copied in,
 * no video for a sound-only file, and a failure for a file that does not exist.
 */
#include "media/track_probe.h"
#include "support/media_factory.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>

namespace vellora {
namespace {

TEST(TrackProbe, ReadsSizeRateOrientationAndChannels)
{
    QTemporaryDir dir;
    const QString plain = test::makeVideo(dir.filePath("v.mp4"), 1.0, "30000/1001", 320, 180);
    const QString rotated = test::makeMedia(
        dir.filePath("r.mp4"), {"-i", plain, "-c", "copy", "-metadata:s:v:0", "rotate=90"});
    const QString tone = test::makeTone(dir.filePath("t.m4a"), 1.0);

    auto video = probeTracks(plain);
    ASSERT_TRUE(video) << video.error().toStdString();
    ASSERT_TRUE(video->video && video->audio);
    EXPECT_EQ(video->video->width, 320);
    EXPECT_EQ(video->video->height, 180);
    EXPECT_NEAR(video->video->frameRate(), 30000.0 / 1001, 1e-9);
    EXPECT_DOUBLE_EQ(video->video->transformA, 1);
    EXPECT_DOUBLE_EQ(video->video->transformB, 0);
    EXPECT_EQ(video->audio->channels, 1);

    auto turned = probeTracks(rotated);
    ASSERT_TRUE(turned && turned->video);
    // Only the size of the angle is checked, so a quarter turn in either direction passes.
    EXPECT_NEAR(std::abs(std::atan2(turned->video->transformB, turned->video->transformA)),
                M_PI / 2, 1e-6);

    auto audio = probeTracks(tone);
    ASSERT_TRUE(audio);
    EXPECT_FALSE(audio->video);
    ASSERT_TRUE(audio->audio);

    EXPECT_FALSE(probeTracks(dir.filePath("missing.mp4")));
}

} // namespace
} // namespace vellora
