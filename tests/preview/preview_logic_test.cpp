#include "preview/preview_logic.h"

#include <gtest/gtest.h>

#include <vector>

namespace vellora::preview {
namespace {

TEST(TimeMaps, AtSeamsInsideCutsAndBeyondTheEnds)
{
    // Kept [2, 5] and [7, 10] of one file: player time 0..3 then 3..6.
    const std::vector<KeptRange> segments{{0, 2, 5, 2}, {0, 7, 10, 7}};
    struct Case
    {
        double timeline;
        double player;
    };
    for (const Case c : {Case{0, 0}, Case{2, 0}, Case{3, 1}, Case{5, 3}, Case{6, 3}, Case{7, 3},
                         Case{8.5, 4.5}, Case{10, 6}, Case{50, 6}})
        EXPECT_DOUBLE_EQ(timelineToPlayerTime(segments, c.timeline), c.player) << c.timeline;
    for (const Case c :
         {Case{2, 0}, Case{3, 1}, Case{7, 3}, Case{8.5, 4.5}, Case{10, 6}, Case{10, 60}})
        EXPECT_DOUBLE_EQ(playerToTimelineTime(segments, c.player), c.timeline) << c.player;
    EXPECT_DOUBLE_EQ(playerToTimelineTime({}, 4), 4);
    EXPECT_EQ(segmentAtPlayerTime(segments, 3), 1);
    EXPECT_EQ(segmentAtPlayerTime(segments, 6), -1);
}

TEST(Composition, PiecesSplitAtFileBordersAndUnusableFilesLeaveTheMaps)
{
    const std::vector<CompositionSource> sources{
        {QStringLiteral("/m/a.mp4"), 4, 1.5, true, true},
        {QStringLiteral("/m/b.m4a"), 0, 0, false, true},
        {QStringLiteral("/m/c.mp4"), 6, 0, true, false},
        {QStringLiteral("/m/d, e;f!g%h.mp4"), 5, 0, true, true},
    };
    // Kept [1, 6] and [9, 15]: [1, 4] of a, [4, 6] of c (unusable), [9, 10] of c, [10, 15] of d.
    const std::vector<double> durations{4, 0, 6, 5};
    const Composition c =
        buildComposition(keptRanges(std::vector<RemovedSpan>{{0, 1}, {6, 9}}, durations), sources);
    ASSERT_EQ(c.pieces.size(), 2u);
    EXPECT_EQ(c.pieces[0].source, 0);
    EXPECT_EQ(c.pieces[1].source, 3);
    ASSERT_EQ(c.playerStarts.size(), 2u);
    EXPECT_DOUBLE_EQ(c.playerStarts[1], 3);
    EXPECT_DOUBLE_EQ(c.playerDuration, 8);
    EXPECT_DOUBLE_EQ(c.pieces[1].timelineStart, 10);
    // Timeline 12 lies 2 s into d, which plays from player time 3.
    EXPECT_DOUBLE_EQ(timelineToPlayerTime(c.pieces, 12), 5);

    // The file's start time offsets each piece; paths carry their UTF-8 byte count.
    EXPECT_EQ(writeEdl(c, sources),
              QStringLiteral("edl://%8%/m/a.mp4,start=2.500000,length=3.000000;"
                             "%17%/m/d, e;f!g%h.mp4,start=0.000000,length=5.000000"));

    // Touching pieces from consecutive files play on without a jump in the maps.
    const Composition whole = buildComposition(keptRanges(std::vector<RemovedSpan>{}, {4, 0, 5}),
                                               {sources[0], sources[1], sources[3]});
    EXPECT_EQ(whole.pieces.size(), 2u);
    for (const double t : {3.5, 4.0, 4.5})
        EXPECT_DOUBLE_EQ(playerToTimelineTime(whole.pieces, timelineToPlayerTime(whole.pieces, t)),
                         t);
    EXPECT_TRUE(writeEdl(buildComposition({}, sources), sources).isEmpty());

    const QString accented = QStringLiteral("/m/\u00e9t\u00e9.mp4");
    EXPECT_TRUE(writeEdl(buildComposition({{0, 0, 1, 0}}, {{accented, 1, 0, true, true}}),
                         {{accented, 1, 0, true, true}})
                    .startsWith(QStringLiteral("edl://%12%")));
}

// The decoder and the export leave out a hole a file may not claim and put a piece its damaged
// clock stamped elsewhere where the sound around it is; the player follows the timestamps, so a
// file without pictures is played from where each stretch of a piece is stamped. Pictures keep
// their stamps.
TEST(Composition, SoundThatPlaysAwayFromItsStampsIsPlayedFromThem)
{
    // From 10 s on the sound plays 30 s before its stamps, from 20 s on 25 s before.
    const SoundShifts shifts{{10, 30}, {20, 25}};
    const std::vector<CompositionSource> sources{
        {QStringLiteral("/m/a.webm"), 40, 0.5, false, true, shifts},
        {QStringLiteral("/m/b.mp4"), 40, 0.5, true, true, shifts},
    };
    const auto entry = [](const char *file, double start, double length) {
        return QStringLiteral("%1,start=%2,length=%3")
            .arg(QLatin1String(file))
            .arg(start, 0, 'f', 6)
            .arg(length, 0, 'f', 6);
    };
    struct Case
    {
        KeptRange piece;
        QStringList entries;
    };
    const Case cases[] = {
        {{0, 2, 8, 0}, {entry("%9%/m/a.webm", 2.5, 6)}},
        {{0, 8, 12, 0}, {entry("%9%/m/a.webm", 8.5, 2), entry("%9%/m/a.webm", 40.5, 2)}},
        {{0, 5, 25, 0},
         {entry("%9%/m/a.webm", 5.5, 5), entry("%9%/m/a.webm", 40.5, 10),
          entry("%9%/m/a.webm", 45.5, 5)}},
        {{0, 22, 24, 0}, {entry("%9%/m/a.webm", 47.5, 2)}},
        {{1, 8, 12, 0}, {entry("%8%/m/b.mp4", 8.5, 4)}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.piece.start);
        Composition composition;
        composition.pieces = {c.piece};
        EXPECT_EQ(writeEdl(composition, sources), "edl://" + c.entries.join(';'));
    }
}

TEST(CurrentWord, HitsStepsJumpsPausesAndLead)
{
    const QUuid a = QUuid::createUuid(), b = QUuid::createUuid(), c = QUuid::createUuid(),
                d = QUuid::createUuid();
    MediaFile first{QUuid::createUuid(), {}, {}, 10, true, {}};
    MediaFile second{QUuid::createUuid(), {}, {}, 10, true, {}};
    QHash<QUuid, QList<WordTimestamp>> words;
    // Stored out of order with a tie: b and c both start at 1 and keep their stored order.
    words.insert(first.id, {{b, "b", 1, 1.5}, {c, "c", 1, 2}, {a, "a", 0, 0.5}});
    words.insert(second.id, {{d, "d", 0.5, 1}});
    CurrentWordFinder finder;
    const auto ranges = makeWordRanges({first, second}, words);
    ASSERT_EQ(ranges.size(), 4u);
    EXPECT_EQ(ranges[1].id, b);
    EXPECT_EQ(ranges[2].id, c);
    EXPECT_DOUBLE_EQ(ranges[3].start, 10.5);
    finder.setRanges(ranges);

    struct Step
    {
        double t;
        std::optional<QUuid> word;
    };
    const std::vector<Step> steps{
        {0.1, a}, {0.49, a},  {0.7, std::nullopt},  {1.2, b},           {1.7, c}, {10.7, d},
        {0.2, a}, {10.99, d}, {11.5, std::nullopt}, {-1, std::nullopt},
    };
    for (const Step &s : steps)
        EXPECT_EQ(finder.find(s.t), s.word) << s.t;
    // With a lead of 0.2 s the word at 0.4 + 0.2 is none; at 0.9 + 0.2 it is b.
    EXPECT_EQ(finder.find(0.4 + 0.2), std::nullopt);
    EXPECT_EQ(finder.find(0.9 + 0.2), b);
    CurrentWordFinder empty;
    EXPECT_EQ(empty.find(1), std::nullopt);
}

TEST(PublishThrottle, AboutThirtyTimesASecondButJumpsAtOnce)
{
    PublishThrottle throttle;
    double published = 0;
    int count = 0;
    // Ticks every 1/60 s for one second of playback.
    for (int i = 0; i <= 60; ++i) {
        const double now = i / 60.0;
        if (throttle.shouldPublish(now, now, published)) {
            published = now;
            ++count;
        }
    }
    EXPECT_GE(count, 20);
    EXPECT_LE(count, 31);
    // A jump of more than 0.25 s goes out on the next tick whatever the spacing.
    EXPECT_TRUE(throttle.shouldPublish(1.0 + 1 / 600.0, 5.0, published));
    EXPECT_FALSE(throttle.shouldPublish(1.0 + 2 / 600.0, 5.1, 5.0));
}

TEST(SkipPicks, CutsAtFiveAndTen)
{
    const QList<RepetitionRegion> cuts{{QUuid::createUuid(), 5, 7, "a", 1},
                                       {QUuid::createUuid(), 10, 12, "b", 1}};
    EXPECT_EQ(pickBoundary(cuts, 9.98, 0), 1);
    EXPECT_EQ(pickBoundary(cuts, 10.2, 0), 1);
    EXPECT_EQ(pickBoundary(cuts, 12.3, 0), std::nullopt);
    EXPECT_EQ(pickBoundary(cuts, 4.9, 0), std::nullopt);
    EXPECT_EQ(pickBoundary(cuts, 4.9, 0.2), 0);
    EXPECT_EQ(pickSkip(cuts, 6, 0), 0);
    EXPECT_EQ(pickSkip(cuts, 7, 0), std::nullopt);
    EXPECT_EQ(pickSkip(cuts, 9.9, 0.1), 1);
    EXPECT_EQ(pickSkip(cuts, 9.9, -1), std::nullopt);
}

TEST(SeekGenerations, TwoQuickSeeksCompleteTheFirstUnfinished)
{
    SeekGenerations seeks;
    const quint64 first = seeks.begin();
    const quint64 second = seeks.begin();
    EXPECT_TRUE(seeks.inFlight());
    const auto done = seeks.restart();
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(done[0].generation, first);
    EXPECT_FALSE(done[0].finished);
    EXPECT_EQ(done[1].generation, second);
    EXPECT_TRUE(done[1].finished);
    EXPECT_FALSE(seeks.inFlight());
    EXPECT_TRUE(seeks.restart().empty());
    seeks.begin();
    seeks.clear();
    EXPECT_TRUE(seeks.restart().empty());
}

TEST(SeekGenerations, ARestartThatOnlyTheFirstSeekReachedLeavesTheSecondWaiting)
{
    SeekGenerations seeks;
    const quint64 first = seeks.begin();
    const quint64 second = seeks.begin();
    const auto early = seeks.restart(first);
    ASSERT_EQ(early.size(), 1u);
    EXPECT_EQ(early[0].generation, first);
    EXPECT_FALSE(early[0].finished);
    EXPECT_TRUE(seeks.inFlight());
    // A stale restart again, from before either seek: nothing completes.
    EXPECT_TRUE(seeks.restart(first).empty());
    EXPECT_TRUE(seeks.restart(0).empty());
    const auto own = seeks.restart(second);
    ASSERT_EQ(own.size(), 1u);
    EXPECT_EQ(own[0].generation, second);
    EXPECT_TRUE(own[0].finished);
    EXPECT_FALSE(seeks.inFlight());
}

TEST(ScrubChain, TargetsOneToFourSeekToOneThenFour)
{
    ScrubChain chain;
    std::vector<double> sought;
    for (double target : {1.0, 2.0, 3.0, 4.0}) {
        if (auto now = chain.request(target))
            sought.push_back(*now);
    }
    while (auto next = chain.completed())
        sought.push_back(*next);
    EXPECT_EQ(sought, (std::vector<double>{1, 4}));
    EXPECT_FALSE(chain.inProgress());
}

TEST(FreezeFrame, ClearsAtTheNewPictureOrAfterThirteenChecks)
{
    FreezeFrameClearing clearing;
    clearing.start();
    EXPECT_EQ(clearing.check(false), FreezeFrameClearing::Step::CheckAgain);
    EXPECT_EQ(clearing.check(true), FreezeFrameClearing::Step::Clear);
    clearing.start();
    int checks = 1;
    while (clearing.check(false) == FreezeFrameClearing::Step::CheckAgain)
        ++checks;
    EXPECT_EQ(checks, 13);
}

TEST(RecoveryLimiter, AtMostThreeAMinute)
{
    RecoveryLimiter limiter;
    EXPECT_TRUE(limiter.allow(0));
    EXPECT_TRUE(limiter.allow(1));
    EXPECT_TRUE(limiter.allow(2));
    EXPECT_FALSE(limiter.allow(3));
    EXPECT_FALSE(limiter.allow(59.9));
    EXPECT_TRUE(limiter.allow(60));
    EXPECT_FALSE(limiter.allow(60.5));
}

} // namespace
} // namespace vellora::preview
