/*
 * Tests the model's cut-editing helpers through tables of cases: joining word cut entries into
 * runs, subtracting a span from repetition and silence regions, deciding when a word counts as cut
 * or removed, finding a gap's trim, detecting gaps around words and clamping a dragged trim edge.
 * Each table is walked in a loop that tags each failure with the case's name or times. Regions are
 * reduced to Span pairs so that expectations compare times alone, and ids, reasons and confidence
 * get separate checks.
 */
#include "model/cut_editing.h"

#include <gtest/gtest.h>

namespace vellora {
namespace {

// Holds times only, so a region of any type can be compared with the expected pieces. Equality is
// exact, which suits times that are copied through unchanged.
struct Span
{
    double start;
    double end;
    friend bool operator==(const Span &, const Span &) = default;
};

void PrintTo(const Span &s, std::ostream *os)
{
    *os << "[" << s.start << ", " << s.end << "]";
}

// Keeps the regions in their order, so the tests also check the order in which a helper returns
// its pieces.
template <typename Region> std::vector<Span> spans(const QList<Region> &regions)
{
    std::vector<Span> out;
    for (const Region &r : regions)
        out.push_back({r.startTime, r.endTime});
    return out;
}

// Runs are compared as (start, end, remove, anyChange) tuples. In the first case the entries are
// joined in index order, and the run has anyChange set even though one entry lacks it, so any
// entry in the run raises the flag.
TEST(CutEditing, RunsJoinNeighboursWithTheSameTarget)
{
    struct RunCase
    {
        const char *name;
        QList<WordCutEntry> entries;
        std::vector<std::tuple<qsizetype, qsizetype, bool, bool>> runs;
    };
    // One id is shared by every entry, so only the indices and flags differ.
    const QUuid id;
    const std::vector<RunCase> cases{
        {"adjacent cuts in any order make one run",
         {{5, id, true, true}, {3, id, true, true}, {4, id, true, false}},
         {{3, 5, true, true}}},
        {"a hole splits the run",
         {{3, id, true, true}, {5, id, true, true}},
         {{3, 3, true, true}, {5, 5, true, true}}},
        {"a different target splits the run",
         {{3, id, true, true}, {4, id, false, true}, {5, id, true, false}},
         {{3, 3, true, true}, {4, 4, false, true}, {5, 5, true, false}}},
        {"a run without a change is marked so",
         {{0, id, false, false}, {1, id, false, false}},
         {{0, 1, false, false}}},
        {"nothing", {}, {}},
    };
    for (const RunCase &c : cases) {
        std::vector<std::tuple<qsizetype, qsizetype, bool, bool>> got;
        for (const WordCutRun &r : buildWordCutRuns(c.entries))
            got.emplace_back(r.start, r.end, r.remove, r.anyChange);
        EXPECT_EQ(got, c.runs) << c.name;
    }
}

// The edge cases pin the tolerance between 0.00005 and 0.0002: a region that reaches 0.00005 into
// the span is kept whole, and one that reaches 0.0002 is trimmed to the edge. A region covering
// [1, 4] splits into [1, 2] and [3, 4].
TEST(CutEditing, SubtractingASpanKeepsThePiecesOutsideIt)
{
    struct SubtractCase
    {
        const char *name;
        Span region;
        std::vector<Span> pieces;
        bool leftKeepsId;
    };
    // The span is [2, 3].
    const std::vector<SubtractCase> cases{
        {"before, touching", {1, 2}, {{1, 2}}, true},
        {"ends within the tolerance after the span's start", {1, 2.00005}, {{1, 2.00005}}, true},
        {"ends just past the tolerance", {1, 2.0002}, {{1, 2}}, true},
        {"after, starting within the tolerance", {2.99995, 4}, {{2.99995, 4}}, true},
        {"inside the widened span", {1.99995, 3.00005}, {}, false},
        {"covers both sides", {1, 4}, {{1, 2}, {3, 4}}, true},
        {"reaches in from the right", {2.5, 4}, {{3, 4}}, false},
    };
    for (const SubtractCase &c : cases) {
        // Reason and confidence get values that every piece must carry over unchanged.
        const RepetitionRegion region{QUuid::createUuid(), c.region.start, c.region.end, "Tangent",
                                      0.7};
        const QList<RepetitionRegion> out = subtractSpan(QList<RepetitionRegion>{region}, 2, 3);
        EXPECT_EQ(spans(out), c.pieces) << c.name;
        for (const RepetitionRegion &piece : out) {
            EXPECT_EQ(piece.reason, "Tangent") << c.name;
            EXPECT_EQ(piece.confidence, 0.7) << c.name;
            // The left piece (or the untouched region) keeps the id, a right piece gets a new one.
            EXPECT_EQ(piece.id == region.id, piece.startTime < 3 || piece == region) << c.name;
        }

        // Silence regions are cut into the same pieces, but their ids follow another rule: the id
        // survives only when the region comes back unchanged, so both pieces of [1, 4] get new
        // ids.
        const SilenceRegion silence{QUuid::createUuid(), c.region.start, c.region.end};
        const QList<SilenceRegion> silences = subtractSpan(QList<SilenceRegion>{silence}, 2, 3);
        EXPECT_EQ(spans(silences), c.pieces) << c.name;
        const bool untouched = silences.size() == 1 && silences[0] == silence;
        for (const SilenceRegion &piece : silences)
            EXPECT_EQ(piece.id == silence.id, untouched) << c.name;
    }
}

// For the word [1, 1.5], a cut ending at 1.004 misses it and one ending at 1.006 catches it, so a
// cut must reach between 0.004 and 0.006 past an edge. A cut wholly inside, [1.1, 1.2], counts
// even though it covers only a fifth of the word.
TEST(CutEditing, WordCountsAsCutBeyondTheInset)
{
    // The word lies at [1, 1.5].
    struct InsetCase
    {
        Span region;
        bool cut;
    };
    for (const InsetCase &c :
         {InsetCase{{0, 1.004}, false}, InsetCase{{0, 1.006}, true}, InsetCase{{1.496, 2}, false},
          InsetCase{{1.494, 2}, true}, InsetCase{{1.1, 1.2}, true}}) {
        const QList<RepetitionRegion> regions{
            {QUuid::createUuid(), c.region.start, c.region.end, "Manual cut", 1}};
        EXPECT_EQ(isSpanCut(regions, 1, 1.5), c.cut) << c.region.start << "-" << c.region.end;
    }
}

// Covered lengths add up across cuts and must exceed half the word. [0, 1.5] covers exactly 0.5 of
// [1, 2], which is not enough, while [0.5, 1.3] with [1.6, 2.5] covers 0.3 + 0.4 = 0.7 and removes
// the word.
TEST(CutEditing, AWordIsRemovedWhenTheCutsTakeMoreThanHalfOfIt)
{
    // The word lies at [1, 2]; the cuts are effective cuts: sorted, apart.
    struct RemovalCase
    {
        const char *name;
        std::vector<Span> cuts;
        bool removed;
    };
    for (const RemovalCase &c : std::vector<RemovalCase>{
             {"no cut", {}, false},
             {"a cut that only touches it", {{0, 1}, {2, 3}}, false},
             {"a buffer that grazes it", {{0, 1.1}}, false},
             {"exactly half", {{0, 1.5}}, false},
             {"just over half from the start", {{0.5, 1.51}}, true},
             {"just over half from the end", {{1.49, 2.5}}, true},
             {"inside it, over half", {{1.2, 1.8}}, true},
             {"two cuts that together take most of it", {{0.5, 1.3}, {1.6, 2.5}}, true},
             {"two cuts that together take less than half", {{0.5, 1.2}, {1.8, 2.5}}, false},
             {"a cut far after it", {{5, 6}}, false},
             {"one covering it whole", {{0, 3}}, true},
         }) {
        QList<RepetitionRegion> cuts;
        for (const Span &span : c.cuts)
            cuts.append({QUuid::createUuid(), span.start, span.end, "Silence detected", 1});
        EXPECT_EQ(isSpanRemoved(cuts, 1, 2), c.removed) << c.name;
    }
    // A word without length is removed when a cut holds its time.
    const QList<RepetitionRegion> cut{{QUuid::createUuid(), 1, 2, "Manual cut", 1}};
    EXPECT_TRUE(isSpanRemoved(cut, 1, 1));
    EXPECT_TRUE(isSpanRemoved(cut, 1.5, 1.5));
    // A zero-length word at the cut's start is held and one at its end is not, so the cut includes
    // its start and excludes its end.
    EXPECT_FALSE(isSpanRemoved(cut, 2, 2));
    EXPECT_FALSE(isSpanRemoved(cut, 0.5, 0.5));
}

// A trim is matched by its reason, compared without regard to case, as a gap trim or gap cut, and
// by lying within 0.02 s of the gap's bounds: [9.98, 11.02] passes and a start at 9.97 fails. When
// several match, the first in stored order wins, and a region whose end comes before its start is
// still found.
TEST(CutEditing, GapTrimIndexFindsWhatTheModelsLookupFinds)
{
    // The gap lies at [10, 11] on the timeline.
    const auto r = [](double start, double end, const char *reason) {
        return RepetitionRegion{QUuid::createUuid(), start, end, reason, 1};
    };
    struct TrimCase
    {
        const char *name;
        QList<RepetitionRegion> regions;
        std::optional<qsizetype> found; // index into regions
    };
    const std::vector<TrimCase> cases{
        {"none", {}, std::nullopt},
        {"a trim inside the gap", {r(10.2, 10.8, "Manual gap trim")}, 0},
        {"a gap cut, any case", {r(10, 11, "MANUAL Gap cut")}, 0},
        {"another reason", {r(10, 11, "Manual cut")}, std::nullopt},
        {"up to 0.02 s beyond the gap", {r(9.98, 11.02, "Manual gap trim")}, 0},
        {"further beyond", {r(9.97, 11, "Manual gap trim")}, std::nullopt},
        {"a trim of another gap", {r(12, 12.5, "Manual gap trim")}, std::nullopt},
        {"the first in stored order, not the earliest",
         {r(12, 13, "Manual gap trim"), r(10.5, 10.9, "Manual gap trim"),
          r(10.1, 10.4, "Manual gap cut")},
         1},
        {"a reversed region within the bounds",
         {r(10.8, 10.2, "Manual gap trim"), r(10.1, 10.4, "Manual gap trim")},
         0},
    };
    for (const TrimCase &c : cases) {
        // The index is built over the whole list and then asked about the gap's bounds; its answer
        // must equal the stored region at the expected index.
        const auto trim = GapTrimIndex(c.regions).trimFor(10, 11);
        ASSERT_EQ(trim.has_value(), c.found.has_value()) << c.name;
        if (trim) {
            EXPECT_EQ(*trim, c.regions[*c.found]) << c.name;
        }
    }
}

TEST(CutEditing, GapsBeforeBetweenAndAfterWords)
{
    const auto word = [](double start, double end) {
        return WordTimestamp{QUuid::createUuid(), "w", start, end};
    };
    const WordTimestamp a = word(0.5, 1.0);
    const WordTimestamp b = word(1.2, 2.0);

    // Given out of order, detected in start order.
    const QList<GapRegion> gaps = detectGapsInWords({b, a}, 3.0);
    ASSERT_EQ(gaps.size(), 3);
    EXPECT_EQ(spans(gaps), (std::vector<Span>{{0, 0.5}, {1.0, 1.2}, {2.0, 3.0}}));
    EXPECT_DOUBLE_EQ(gaps[0].duration, 0.5);
    EXPECT_DOUBLE_EQ(gaps[1].duration, 1.2 - 1.0);
    EXPECT_DOUBLE_EQ(gaps[2].duration, 1.0);
    EXPECT_EQ(gaps[0].previousWordId, std::nullopt);
    EXPECT_EQ(gaps[0].nextWordId, a.id);
    EXPECT_EQ(gaps[1].previousWordId, a.id);
    EXPECT_EQ(gaps[1].nextWordId, b.id);
    EXPECT_EQ(gaps[2].previousWordId, b.id);
    EXPECT_EQ(gaps[2].nextWordId, std::nullopt);

    struct GapCase
    {
        const char *name;
        QList<WordTimestamp> words;
        std::optional<double> duration;
        std::vector<Span> gaps;
    };
    // With [0, 5], [1, 2] and [3, 4], the gap [2, 3] is found between the second and third words
    // even though the first word covers it, and the trailing gap starts at the last word's end, 4,
    // not at 5.
    const std::vector<GapCase> cases{
        {"first word at 0, last word at the end, touching words",
         {word(0, 1), word(1, 2), word(2, 3)},
         3.0,
         {}},
        {"last word past the file's end", {word(0, 1), word(1.5, 3.5)}, 3.0, {{1, 1.5}}},
        {"unknown file: no trailing gap", {word(0.5, 1)}, std::nullopt, {{0, 0.5}}},
        {"a long earlier word does not hide a gap between start-order neighbours",
         {word(0, 5), word(1, 2), word(3, 4)},
         6.0,
         {{2, 3}, {4, 6}}},
        {"no words", {}, 3.0, {}},
    };
    for (const GapCase &c : cases)
        EXPECT_EQ(spans(detectGapsInWords(c.words, c.duration)), c.gaps) << c.name;

    // A new detection gives the same times under new ids.
    const QList<GapRegion> again = detectGapsInWords({a, b}, 3.0);
    EXPECT_EQ(spans(again), spans(gaps));
    // Each detection draws fresh ids, so gaps from two detections match only by their times.
    EXPECT_NE(again[1].id, gaps[1].id);
}

// A start edge is held between the gap's start and 0.02 before the trim's end, and an end edge
// between 0.02 after the trim's start and the gap's end. A gap narrower than 0.02 yields nothing.
TEST(CutEditing, TrimEdgesAreClampedIntoTheGap)
{
    struct TrimCase
    {
        const char *name;
        Span trim;
        CutEdgePosition edge;
        double target;
        Span gap;
        std::optional<Span> result;
    };
    const auto start = CutEdgePosition::Start;
    const auto end = CutEdgePosition::End;
    const std::vector<TrimCase> cases{
        {"start inside the gap", {2, 3}, start, 2.4, {2, 3}, Span{2.4, 3}},
        {"start past the end stops 0.02 before it", {2.4, 3}, start, 3.5, {2, 3}, Span{2.98, 3}},
        // 13.0 - 12.98 is a hair below 0.02; the same gesture must keep the trim here too.
        {"the same gesture behind a 10 s file", {12.4, 13}, start, 13.5, {12, 13}, Span{12.98, 13}},
        {"start before the gap", {2.4, 3}, start, 1, {2, 3}, Span{2, 3}},
        {"end past the gap", {2.4, 2.6}, end, 9, {2, 3}, Span{2.4, 3}},
        {"end before the start stops 0.02 after it", {2.4, 2.6}, end, 1, {2, 3}, Span{2.4, 2.42}},
        {"a gap narrower than a trim", {2, 2.01}, start, 2, {2, 2.01}, std::nullopt},
    };
    for (const TrimCase &c : cases) {
        const auto moved =
            movedTrimEdge({c.trim.start, c.trim.end}, c.edge, c.target, c.gap.start, c.gap.end);
        ASSERT_EQ(moved.has_value(), c.result.has_value()) << c.name;
        if (moved) {
            // The tolerance absorbs rounding such as 3 - 0.02 not landing exactly on 2.98.
            EXPECT_NEAR(moved->start, c.result->start, 1e-12) << c.name;
            EXPECT_NEAR(moved->end, c.result->end, 1e-12) << c.name;
        }
    }
}

} // namespace
} // namespace vellora
