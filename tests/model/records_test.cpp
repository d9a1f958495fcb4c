/*
 * Tests of the plain record types and the resource lookup: which fields decide equality, the text
 * form of transcription stages, gap durations, file offsets on the timeline and the built-in logo.
 */
#include "model/records.h"
#include "model/resources.h"

#include <gtest/gtest.h>

namespace vellora {
namespace {

TEST(Records, MediaFilesAreEqualByIdAlone)
{
    const QUuid id = QUuid::createUuid();
    // Both files share one id but differ in every other field, and they still compare equal: only
    // the id decides.
    MediaFile a{id, QUrl::fromLocalFile("/a.mp4"), "a.mp4", 10, true, {}};
    MediaFile b{id, QUrl::fromLocalFile("/b.mov"), "b.mov", 5.5, false, {}};
    EXPECT_EQ(a, b);
    b.id = QUuid::createUuid();
    EXPECT_NE(a, b);
}

TEST(Records, RegionsCompareEveryField)
{
    const RepetitionRegion base{QUuid::createUuid(), 1, 2, "Manual cut", 1.0};
    RepetitionRegion other = base;
    EXPECT_EQ(base, other);
    // Changing only the reason breaks equality, so regions, unlike media files, compare every
    // field.
    other.reason = "Manual gap cut";
    EXPECT_NE(base, other);
    other = base;
    other.confidence = 0.9;
    EXPECT_NE(base, other);

    const SilenceRegion silence{QUuid::createUuid(), 1, 2};
    SilenceRegion moved = silence;
    moved.endTime = 2.5;
    EXPECT_NE(silence, moved);
}

TEST(Records, TranscriptionStageTexts)
{
    EXPECT_EQ(transcriptionStageFromText("uploading"), TranscriptionStage::Uploading);
    // Parsing is case-sensitive: only the exact stored text maps to a stage, and empty text maps
    // to none.
    EXPECT_EQ(transcriptionStageFromText("Uploading"), std::nullopt);
    EXPECT_EQ(transcriptionStageFromText(""), std::nullopt);
    QStringList texts;
    for (TranscriptionStage stage : allTranscriptionStages())
        texts << transcriptionStageText(stage);
    EXPECT_EQ(texts, QStringList({"idle", "extractingAudio", "uploading", "transcribing"}));
}

TEST(Records, GapDurationAndFileOffsets)
{
    EXPECT_DOUBLE_EQ(GapRegion::make(QUuid::createUuid(), 2.0, 2.75, {}, {}).duration, 0.75);

    const QList<MediaFile> files{{QUuid::createUuid(), {}, "a", 10, false, {}},
                                 {QUuid::createUuid(), {}, "b", 5.5, false, {}}};
    EXPECT_EQ(fileOffset(files, 0), 0);
    EXPECT_EQ(fileOffset(files, 1) + 1.0, 11.0);
    // Index 2 is one past the last file and gives the total of all durations, 10 + 5.5 = 15.5.
    EXPECT_EQ(fileOffset(files, 2), 15.5);
}

TEST(Resources, LogoIsBuiltIn)
{
    EXPECT_FALSE(velloraLogo().isNull());
    EXPECT_EQ(velloraLogo().size(), QSize(256, 256));
    // An unknown name yields an empty path, not a fallback.
    EXPECT_TRUE(resourcePath("missing", "png").isEmpty());
}

} // namespace
} // namespace vellora
