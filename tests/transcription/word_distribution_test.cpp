/*
 * Exercises distributeWords, which splits one recogniser transcript spanning several joined files
 * into per-file word lists, and the view-model path that stores those lists. Each word is assigned
 * by the middle of its time span to a mapping entry, clipped to that entry's edges and shifted to
 * file-relative time. Words with unusable times are dropped, and words outside every entry are
 * only counted. fileMappingFromDurations lays file durations end to end to build a mapping. The
 * fixture tests go through the transcription service to check which transcripts and pause regions
 * are replaced and which notifications fire.
 */
#include "model/edit_session.h"
#include "model/media_library.h"
#include "platform/notification_bus.h"
#include "state/vellora_view_model.h"
#include "support/scripted_desktop_services.h"
#include "support/test_util.h"
#include "transcription/transcription_service.h"
#include "transcription/word_distribution.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vellora {
namespace {

// Builds a test word with a fixed confidence, since only the text and times matter to
// distribution.
WhisperXWord word(const QString &text, std::optional<double> start, std::optional<double> end)
{
    return {text, start, end, 0.9};
}

TEST(WordDistribution, PercentSignComesFromTheFirstSegmentHoldingTheWordStart)
{
    struct Case
    {
        const char *name;
        QString word;
        QList<WhisperXSegment> segments;
        QString expected;
    };
    // The word always starts at 2 in a file spanning 0 to 10. A trailing % is added only when the
    // first segment whose span holds 2 (end included) has the word's text directly followed by %.
    // A later segment never counts, and a segment starting at 3 does not hold the word. A word
    // with no decimal digit, or already ending in %, is left alone, and non-ASCII decimal digits
    // count as digits.
    const Case cases[] = {
        {"restored", "50", {{"growth of 50% this year", 0, 5}}, "50%"},
        {"spaced sign", "50", {{"growth of 50 % this year", 0, 5}}, "50"},
        {"only a later segment has it",
         "50",
         {{"growth of 50 this year", 0, 5}, {"yes 50% again", 1, 6}},
         "50"},
        {"no containing segment", "50", {{"50%", 3, 5}}, "50"},
        {"start on the segment end", "50", {{"it was 50%", 0, 2}}, "50%"},
        {"already has a sign", "50%", {{"50%%", 0, 5}}, "50%"},
        {"no digit", "fifty", {{"fifty% of it", 0, 5}}, "fifty"},
        {"other decimal digits",
         QString::fromUtf8("٥٠"),
         {{QString::fromUtf8("٥٠%"), 0, 5}},
         QString::fromUtf8("٥٠%")},
    };
    const QUuid file = QUuid::createUuid();
    for (const Case &c : cases) {
        // With one word and one file entry, the entry must receive the word, so each case can
        // differ only in the word's text.
        const auto result = distributeWords({word(c.word, 2, 2.5)}, c.segments, {{file, 0, 10}});
        ASSERT_EQ(result.perEntry.size(), 1) << c.name;
        ASSERT_EQ(result.perEntry[0].second.size(), 1) << c.name;
        EXPECT_EQ(result.perEntry[0].second[0].word, c.expected) << c.name;
    }
}

// The recogniser's starts run early: a word belongs to the file that holds most of it, and
// never reaches past that file's edges.
TEST(WordDistribution, WordsArePlacedByTheirMiddleKeptInsideTheirFileAndMadeFileRelative)
{
    const QUuid a = QUuid::createUuid();
    const QUuid b = QUuid::createUuid();
    // The middle of each word decides its file. straddles (9.8 to 10.1) has middle 9.95, so it
    // stays in a with its end clipped to 10. opens (9.9 to 10.4) has middle 10.15, so it goes to
    // b, has its start clipped to 10 and becomes 0 to 0.4 relative to b.
    const QList<WhisperXWord> words{
        word("first", 1, 2),
        word("straddles", 9.8, 10.1),
        word("opens", 9.9, 10.4),
        word("boundary", 10.0, 10.5),
        word("noEnd", 11, std::nullopt),
        word("noStart", std::nullopt, 12),
        word("empty", 12, 12),
        word("reversed", 13, 12.5),
        word("nan", std::numeric_limits<double>::quiet_NaN(), 14),
        word("last", 24, 25),
        word("endsLate", 24.8, 25.1),
        word("outside", 24.9, 26),
    };
    const auto result = distributeWords(words, {}, {{a, 0, 10}, {b, 10, 25}});
    // The five words with a missing, equal, reversed or NaN time are dropped, which leaves seven
    // kept. Of those, outside has middle 25.45, past b's end of 25, so it is counted in
    // outsideCount and placed nowhere; the other six are placed.
    EXPECT_EQ(result.keptCount, 7);
    EXPECT_EQ(result.outsideCount, 1);
    // perEntry follows mapping order, with one pair per mapping entry.
    ASSERT_EQ(result.perEntry.size(), 2);
    EXPECT_EQ(result.perEntry[0].first, a);
    EXPECT_EQ(result.perEntry[1].first, b);

    struct Expected
    {
        const char *word;
        double start;
        double end;
    };
    const QList<Expected> expected[] = {
        {{"first", 1, 2}, {"straddles", 9.8, 10.0}},
        {{"opens", 0.0, 0.4}, {"boundary", 0.0, 0.5}, {"last", 14, 15}, {"endsLate", 14.8, 15}},
    };
    for (int f = 0; f < 2; ++f) {
        const auto &placed = result.perEntry[f].second;
        ASSERT_EQ(placed.size(), expected[f].size()) << f;
        for (qsizetype i = 0; i < placed.size(); ++i) {
            EXPECT_EQ(placed[i].word, expected[f][i].word) << f;
            EXPECT_NEAR(placed[i].startTime, expected[f][i].start, 1e-9)
                << placed[i].word.toStdString();
            EXPECT_NEAR(placed[i].endTime, expected[f][i].end, 1e-9)
                << placed[i].word.toStdString();
        }
    }
    const auto &first = result.perEntry[0].second;
    const auto &second = result.perEntry[1].second;
    // Each placed word gets a fresh, non-null id.
    EXPECT_NE(first[0].id, second[0].id);
    EXPECT_FALSE(first[0].id.isNull());
}

TEST(WordDistribution, FallbackMappingKeepsEveryFile)
{
    QList<MediaFile> files;
    for (double d : {12.5, 0.0, 30.0})
        files.append({QUuid::createUuid(), QUrl::fromLocalFile("/x.wav"), "x.wav", d, false, {}});
    // Entries are laid end to end from the durations, so the zero-length second file still gets an
    // entry, from 12.5 to 12.5.
    const auto mapping = fileMappingFromDurations(files);
    ASSERT_EQ(mapping.size(), 3);
    const double expected[][2] = {{0, 12.5}, {12.5, 12.5}, {12.5, 42.5}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(mapping[i].fileID, files[i].id);
        EXPECT_DOUBLE_EQ(mapping[i].startTime, expected[i][0]);
        EXPECT_DOUBLE_EQ(mapping[i].endTime, expected[i][1]);
    }
    // The empty middle span receives no word, even one starting exactly there.
    const auto result = distributeWords({word("w", 12.5, 13)}, {}, mapping);
    EXPECT_TRUE(result.perEntry[1].second.isEmpty());
    EXPECT_EQ(result.perEntry[2].second.size(), 1);
}

// The view model is built from the other members, and members are initialised in declaration
// order, so it is declared last.
class DistributionModelTest : public ::testing::Test
{
protected:
    test::TempSettings temp;
    NotificationBus bus;
    test::ScriptedDesktopServices desktop;
    VelloraViewModel model{temp.settings(), bus, desktop};
};

// A mapped file's list is replaced, and a mapped file with no word falling in it gets an empty
// list rather than being removed. A file absent from the mapping keeps its old words. Each call
// posts once on the bus and changes the transcripts part once.
TEST_F(DistributionModelTest, ReplacesMappedFilesOnlyAndAlwaysPosts)
{
    const QUuid mapped = QUuid::createUuid();
    const QUuid untouched = QUuid::createUuid();
    const QUuid emptied = QUuid::createUuid();
    const QList<WordTimestamp> old{{QUuid::createUuid(), "old", 0, 1}};
    model.editSession().document().setTranscriptions(
        {{mapped, old}, {untouched, old}, {emptied, old}});

    QSignalSpy posted(&bus, &NotificationBus::transcriptionsUpdated);
    QSignalSpy changed(&model.transcripts(), &StatePart::changed);
    model.transcriptionService().distributeSingleFileTranscription(
        {word("new", 1, 2)}, {}, {{mapped, 0, 5}, {emptied, 5, 10}});
    EXPECT_EQ(posted.count(), 1);
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(model.transcripts().transcriptions().value(mapped).size(), 1);
    EXPECT_EQ(model.transcripts().transcriptions().value(mapped)[0].word, "new");
    EXPECT_TRUE(model.transcripts().transcriptions().contains(emptied));
    EXPECT_TRUE(model.transcripts().transcriptions().value(emptied).isEmpty());
    EXPECT_EQ(model.transcripts().transcriptions().value(untouched)[0].word, "old");

    // Even an empty mapping, which replaces nothing, still posts.
    model.transcriptionService().distributeSingleFileTranscription({word("new", 1, 2)}, {}, {});
    EXPECT_EQ(posted.count(), 2);

    // Two entries for one file: the later list stays.
    model.transcriptionService().distributeSingleFileTranscription(
        {word("a", 1, 2), word("b", 6, 7)}, {}, {{mapped, 0, 5}, {mapped, 5, 10}});
    // a (middle 1.5) fills the first entry and b (middle 6.5) fills the second. Both are keyed by
    // mapped, so only b remains.
    ASSERT_EQ(model.transcripts().transcriptions().value(mapped).size(), 1);
    EXPECT_EQ(model.transcripts().transcriptions().value(mapped)[0].word, "b");
}

TEST_F(DistributionModelTest, NewWordsBringTheirPausesToTheTimeline)
{
    const MediaFile first{
        QUuid::createUuid(), QUrl::fromLocalFile("/a.wav"), "a.wav", 5, false, {}};
    const MediaFile second{
        QUuid::createUuid(), QUrl::fromLocalFile("/b.wav"), "b.wav", 5, false, {}};
    model.mediaLibrary().setMediaFiles({first, second});
    model.transcriptionService().distributeSingleFileTranscription(
        {word("a", 1, 2), word("b", 3, 4), word("c", 6, 7)}, {},
        {{first.id, 0, 5}, {second.id, 5, 10}});

    // Despite its name, this returns each stored gap's start and end for the file, in stored
    // order.
    const auto starts = [&](const QUuid &file) {
        std::vector<std::pair<double, double>> out;
        for (const GapRegion &gap : model.transcripts().gapRegions().value(file))
            out.emplace_back(gap.startTime, gap.endTime);
        return out;
    };
    using Spans = std::vector<std::pair<double, double>>;
    // Pauses are the file-relative spans with no word, running up to the file length set in the
    // media library. The first file has a at 1 to 2 and b at 3 to 4, which leaves 0 to 1, 2 to 3
    // and 4 to 5. c at 6 to 7 becomes 1 to 2 in the second file, which leaves 0 to 1 and 2 to 5.
    EXPECT_EQ(starts(first.id), (Spans{{0, 1}, {2, 3}, {4, 5}}));
    EXPECT_EQ(starts(second.id), (Spans{{0, 1}, {2, 5}}));

    // A new transcript without words for a file leaves it no pauses of the old one.
    model.transcriptionService().distributeSingleFileTranscription(
        {word("a", 1, 2)}, {}, {{first.id, 0, 5}, {second.id, 5, 10}});
    EXPECT_EQ(starts(first.id), (Spans{{0, 1}, {2, 5}}));
    // A file with no words gets no pause region at all, not one spanning its whole length.
    EXPECT_TRUE(starts(second.id).empty());
}

} // namespace
} // namespace vellora
