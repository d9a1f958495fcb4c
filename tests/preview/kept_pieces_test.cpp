/*
 * Tests keptRanges, which turns removed spans and the durations of consecutive files into kept
 * pieces, each naming its file index, its start and end in that file's own seconds, and where it
 * starts on the timeline, and computeFileOffsets, which gives each file's timeline start. The
 * spans helper flattens one-file results to pairs so a table can compare them.
 */
#include "model/kept_pieces.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace vellora {
namespace {

using Spans = std::vector<std::pair<double, double>>;

// The ranges of one file that starts the timeline: its seconds are timeline seconds.
Spans spans(const std::vector<KeptRange> &ranges)
{
    Spans out;
    for (const KeptRange &r : ranges) {
        EXPECT_EQ(r.source, 0);
        EXPECT_DOUBLE_EQ(r.timelineStart, r.start);
        out.emplace_back(r.start, r.end);
    }
    return out;
}

TEST(KeptSegments, TableOfCuts)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case
    {
        const char *name;
        double total;
        std::vector<RemovedSpan> cuts;
        Spans kept;
    };
    // Each row is one file of total seconds. In "unsorted and outside the timeline", [-3, 1] only
    // removes [0, 1] and [8, 12] only removes [8, 10], so [1, 4] and [5, 8] stay.
    const std::vector<Case> cases{
        {"no cuts", 10, {}, {{0, 10}}},
        {"everything cut", 10, {{0, 4}, {4, 10}}, {}},
        {"overlapping", 10, {{2, 5}, {4, 7}}, {{0, 2}, {7, 10}}},
        {"nested", 10, {{2, 8}, {3, 4}}, {{0, 2}, {8, 10}}},
        {"touching", 10, {{2, 4}, {4, 6}}, {{0, 2}, {6, 10}}},
        {"zero-length removes nothing", 10, {{5, 5}}, {{0, 10}}},
        {"reversed removes nothing", 10, {{12, 10}}, {{0, 10}}},
        {"unsorted and outside the timeline", 10, {{8, 12}, {-3, 1}, {4, 5}}, {{1, 4}, {5, 8}}},
        {"not a number removes nothing", 10, {{nan, 3}}, {{0, 10}}},
        {"empty timeline", 0, {}, {}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(spans(keptRanges(c.cuts, {c.total})), c.kept) << c.name;
    // No files at all also leaves nothing kept.
    EXPECT_TRUE(keptRanges(std::vector<RemovedSpan>{}, {}).empty());
}

// Offsets are 0, 4 and 4, so kept [3, 10] crosses the border at 4: [3, 4] stays in file 0, and the
// rest is file 2's [0, 6] from timeline 4.
TEST(KeptSegments, SplitAtFileBordersAndSkipsZeroLengthFiles)
{
    // Files of 4, 0 and 6 seconds; kept [1, 2] and [3, 10].
    const auto pieces = keptRanges(std::vector<RemovedSpan>{{0, 1}, {2, 3}}, {4, 0, 6});
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[0].source, 0);
    EXPECT_DOUBLE_EQ(pieces[0].start, 1);
    EXPECT_DOUBLE_EQ(pieces[0].end, 2);
    EXPECT_EQ(pieces[1].source, 0);
    EXPECT_DOUBLE_EQ(pieces[1].start, 3);
    EXPECT_DOUBLE_EQ(pieces[1].end, 4);
    EXPECT_DOUBLE_EQ(pieces[1].timelineStart, 3);
    // The zero-length file is never chosen; the next one starts at its own 0.
    EXPECT_EQ(pieces[2].source, 2);
    EXPECT_DOUBLE_EQ(pieces[2].start, 0);
    EXPECT_DOUBLE_EQ(pieces[2].end, 6);
    EXPECT_DOUBLE_EQ(pieces[2].timelineStart, 4);

    // Each offset is the sum of the durations before it: 0, 0 + 4, 4 + 0.
    EXPECT_EQ(computeFileOffsets({4, 0, 6}), (std::vector<double>{0, 4, 4}));
}

TEST(KeptSegments, ThousandsOfPiecesOverThreeFilesCoverTheKeptTotal)
{
    std::vector<RemovedSpan> cuts;
    // Cut i removes [3.6i + 1, 3.6i + 1.5]; the last, i = 1999, ends at 7197.9, so all 1000
    // removed seconds fall inside the 7200.
    for (int i = 0; i < 2000; ++i)
        cuts.push_back({i * 3.6 + 1.0, i * 3.6 + 1.5});
    const std::vector<KeptRange> whole = keptRanges(cuts, {7200});
    const std::vector<KeptRange> pieces = keptRanges(cuts, {2400, 2400, 2400});
    double keptTotal = 0;
    for (const KeptRange &s : whole)
        keptTotal += s.length();
    double pieceTotal = 0;
    for (const KeptRange &p : pieces) {
        EXPECT_GE(p.start, 0);
        // Pieces are in file seconds, so none may pass a file's 2400; the 1e-9 allows for
        // floating-point rounding.
        EXPECT_LE(p.end, 2400 + 1e-9);
        pieceTotal += p.length();
    }
    EXPECT_NEAR(keptTotal, 7200 - 2000 * 0.5, 1e-6);
    EXPECT_NEAR(pieceTotal, keptTotal, 1e-6);
    // The border at 2400 s splits a kept stretch; the one at 4800 s lies inside a cut.
    EXPECT_EQ(pieces.size(), whole.size() + 1);
}

} // namespace
} // namespace vellora
