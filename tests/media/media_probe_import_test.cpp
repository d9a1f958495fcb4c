/*
 * Checks that probeMediaFile turns a container's creation_time tag into a UTC QDateTime, and gives
 * no time when the tag is absent. It also checks that it reports a stream's start offset in
 * seconds. Each test builds its inputs in a temporary directory with the media factory helpers,
 * then probes them.
 */
#include "media/media_probe.h"
#include "support/media_factory.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace vellora {
namespace {

TEST(MediaProbeImport, ReadsTheCreationTimeTag)
{
    QTemporaryDir dir;
    const QString tone = test::makeTone(dir.filePath("tone.m4a"), 0.5);
    struct Case
    {
        QString file;
        std::optional<QDateTime> expected;
    };
    // Fractional seconds in the m4a tag are expected to drop away. The mkv tag has none. The
    // untagged tone must give nullopt rather than some default time.
    const Case cases[] = {
        {test::makeMedia(dir.filePath("tagged.m4a"), {"-i", tone, "-c", "copy", "-metadata",
                                                      "creation_time=2021-03-04T05:06:07.000000Z"}),
         QDateTime(QDate(2021, 3, 4), QTime(5, 6, 7), Qt::UTC)},
        {test::makeMedia(dir.filePath("tagged.mkv"), {"-i", tone, "-c", "copy", "-metadata",
                                                      "creation_time=2019-12-31T23:59:59Z"}),
         QDateTime(QDate(2019, 12, 31), QTime(23, 59, 59), Qt::UTC)},
        {tone, std::nullopt},
    };
    for (const Case &c : cases) {
        auto probe = probeMediaFile(c.file);
        ASSERT_TRUE(probe) << probe.error().toStdString();
        EXPECT_EQ(probe->creationTime, c.expected) << c.file.toStdString();
    }
}

TEST(MediaProbeImport, ReadsTheStartTime)
{
    QTemporaryDir dir;
    // -output_ts_offset 3 shifts every timestamp by three seconds, so the probed start should read
    // 3.0.
    const QString shifted =
        test::makeMedia(dir.filePath("shifted.mkv"), {"-f", "lavfi", "-i", "sine=duration=1",
                                                      "-c:a", "flac", "-output_ts_offset", "3"});
    auto probe = probeMediaFile(shifted);
    ASSERT_TRUE(probe) << probe.error().toStdString();
    EXPECT_NEAR(probe->startTimeSeconds, 3.0, 0.01);

    auto plain = probeMediaFile(test::makeTone(dir.filePath("plain.m4a"), 0.5));
    ASSERT_TRUE(plain);
    // The looser 0.05 tolerance lets an unshifted AAC file's stated start sit slightly off zero.
    EXPECT_NEAR(plain->startTimeSeconds, 0.0, 0.05);
}

} // namespace
} // namespace vellora
