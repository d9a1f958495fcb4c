/*
 * Checks computeEffectiveCuts on hand-worked edits, along with snapToEnergyDip, mergeSources and
 * isSpanRemoved, whose results these tests read. Inputs are built with timeline(), cut() and
 * silence(), and ids come from tags, so each expected id can be written down before the run.
 * expectCuts compares each resulting region and its info with an Expected row; a null id skips the
 * id check. The later tests cover one rule at a time: stats, ordering of equal starts, restored
 * word spans, and snapping to quiet envelope samples under word limits and across files.
 */
#include "model/cut_editing.h"
#include "model/effective_cuts.h"

#include <QSet>

#include <gtest/gtest.h>

#include <vector>

namespace vellora {
namespace {

// A fixed namespace, so one tag gives the same id in every case and in every computation, and
// expected ids can be named as idOf("a").
const QUuid kTestNamespace = QUuid::fromString(u"{0b7a4c52-3f7e-4d0c-9a57-1c1b8a3f4e21}");

// Name-based ids, so two tags that are equal give one id; the repeated-id case uses this to give a
// silence the same id as a cut.
QUuid idOf(const char *tag)
{
    return QUuid::createUuidV5(kTestNamespace, QByteArray(tag));
}

// With no reason given, the tag is the reason: cut("a", 1, 2) carries reason "a", which keeps
// expected reason strings short.
RepetitionRegion cut(const char *tag,
                     double start,
                     double end,
                     const char *reason = nullptr,
                     double confidence = 1.0)
{
    return {idOf(tag), start, end, QString::fromLatin1(reason ? reason : tag), confidence};
}

SilenceRegion silence(const char *tag, double start, double end)
{
    return {idOf(tag), start, end};
}

// One row of expected output; sources must equal sourceRegionIDs exactly, in order and with no
// extra ids.
struct Expected
{
    QUuid id; // null: any id
    double start;
    double end;
    QString reason;
    double confidence;
    QList<QUuid> sources;
};

struct Case
{
    const char *name;
    EffectiveCutInputs inputs;
    QList<Expected> expected;
};

// Only the total is set; every other field keeps the EffectiveCutInputs default, so a case
// switches on each rule it tests.
EffectiveCutInputs timeline(double total)
{
    EffectiveCutInputs in;
    in.totalDuration = total;
    return in;
}

QList<Case> cases()
{
    QList<Case> list;
    {
        list.append({"empty", timeline(10), {}});
    }
    {
        // minKeepDuration 5 is longer than the whole 3 s timeline, so the keep from 0 to 3 becomes
        // a cut with no sources; its id is derived internally and is not checked.
        auto in = timeline(3);
        in.minKeepDuration = 5;
        list.append({"whole short timeline becomes one cut",
                     in,
                     {{{}, 0, 3, "Auto-cut short keep", 1.0, {}}}});
    }
    {
        // Both start at 1 and cut regions go before silences, so "a" leads: its id and reason come
        // first, and the end is max(2, 1.5) = 2.
        auto in = timeline(10);
        in.silenceRegions = {silence("s", 1, 1.5)};
        in.aiEditRegions = {cut("a", 1, 2, "Manual cut")};
        list.append(
            {"region and silence with one start merge, region first",
             in,
             {{idOf("a"), 1, 2, "Manual cut + Silence detected", 1.0, {idOf("a"), idOf("s")}}}});
    }
    {
        // The gap is 2.5 - 2 = 0.5, which is not below 0.5, so no blip is removed.
        auto in = timeline(10);
        in.removeBlipsDuration = 0.5;
        in.aiEditRegions = {cut("a", 1, 2), cut("b", 2.5, 3)};
        list.append({"kept gap of exactly the blip length stays",
                     in,
                     {{idOf("a"), 1, 2, "a", 1.0, {idOf("a")}},
                      {idOf("b"), 2.5, 3, "b", 1.0, {idOf("b")}}}});
    }
    {
        // Listed out of order, so sorting puts "a" first; the gap is 2 - 2 = 0, not above zero, so
        // blip removal skips it and the ordinary merge joins them with " + " and takes the lower
        // confidence, 0.4.
        auto in = timeline(10);
        in.removeBlipsDuration = 0.5;
        in.aiEditRegions = {cut("b", 2, 3, "b", 0.4), cut("a", 1, 2, "a", 0.8)};
        list.append({"touching cuts merge with the joiner, not the blip suffix",
                     in,
                     {{idOf("a"), 1, 3, "a + b", 0.4, {idOf("a"), idOf("b")}}}});
    }
    {
        // Gaps of 0.1 are each below 0.5, so "b" and then "c" fold into "a": the suffix appears
        // twice and confidence falls to min(0.9, 0.7, 0.8).
        auto in = timeline(10);
        in.removeBlipsDuration = 0.5;
        in.aiEditRegions = {cut("a", 1, 2, "a", 0.9), cut("b", 2.1, 3, "b", 0.7),
                            cut("c", 3.1, 4, "c", 0.8)};
        list.append({"a chain of blips becomes one cut",
                     in,
                     {{idOf("a"),
                       1,
                       4,
                       "a [blip removed] [blip removed]",
                       0.7,
                       {idOf("a"), idOf("b"), idOf("c")}}}});
    }
    {
        // applyBuffer stays off, so the 25 frames add nothing; "a" (8-12) is clamped to 10, and
        // "c" lies inside "b", so the two merge.
        auto in = timeline(10);
        in.cutBufferFramesAfter = 25;
        in.aiEditRegions = {cut("a", 8, 12), cut("b", 1, 3), cut("c", 2, 2.5)};
        list.append({"without the buffer cuts are still clamped and merged",
                     in,
                     {{idOf("b"), 1, 3, "b + c", 1.0, {idOf("b"), idOf("c")}},
                      {idOf("a"), 8, 10, "a", 1.0, {idOf("a")}}}});
    }
    {
        // At 25 fps the buffer is 2/25 = 0.08 before and 5/25 = 0.2 after: 0.05 - 0.08 clamps to
        // 0, 1 + 0.2 = 1.2, 9.9 - 0.08 = 9.82, and 9.95 + 0.2 clamps to 10.
        auto in = timeline(10);
        in.applyBuffer = true;
        in.frameRate = 25;
        in.cutBufferFramesBefore = 2;
        in.cutBufferFramesAfter = 5;
        in.aiEditRegions = {cut("a", 0.05, 1), cut("b", 9.9, 9.95)};
        list.append({"the buffer widens within the timeline",
                     in,
                     {{idOf("a"), 0, 1.2, "a", 1.0, {idOf("a")}},
                      {idOf("b"), 9.82, 10, "b", 1.0, {idOf("b")}}}});
    }
    {
        // With frame rate 0, 30 fps is used: 3/30 = 0.1, so the start moves from 1 to 0.9.
        auto in = timeline(10);
        in.applyBuffer = true;
        in.frameRate = 0;
        in.cutBufferFramesBefore = 3;
        in.aiEditRegions = {cut("a", 1, 2)};
        list.append({"an unknown frame rate counts as 30",
                     in,
                     {{idOf("a"), 0.9, 2, "a", 1.0, {idOf("a")}}}});
    }
    {
        // After clamping to [0, 10], "a" and "b" shrink to 10-10 and "c" is 4-4; all three are
        // empty and dropped. "d" becomes 9-10.
        auto in = timeline(10);
        in.aiEditRegions = {cut("a", 12, 13), cut("b", 10, 11), cut("c", 4, 4), cut("d", 9, 11)};
        list.append({"cuts outside the timeline or empty are dropped",
                     in,
                     {{idOf("d"), 9, 10, "d", 1.0, {idOf("d")}}}});
    }
    {
        // The silence reuses id "a": its reason still joins the text, but its id is not added to
        // sources a second time.
        auto in = timeline(10);
        in.aiEditRegions = {cut("a", 1, 2), cut("b", 1.5, 3)};
        in.silenceRegions = {silence("a", 2.5, 4)};
        list.append({"an id the inputs repeat counts once among the sources",
                     in,
                     {{idOf("a"), 1, 4, "a + b + Silence detected", 1.0, {idOf("a"), idOf("b")}}}});
    }
    {
        // A zero timeline clamps every cut to 0-0, so none survive.
        auto in = timeline(0);
        in.aiEditRegions = {cut("a", 1, 2)};
        list.append({"no timeline, no cuts", in, {}});
    }
    {
        // Keeps 0-0.2 and 1-1.3 (each under 0.5) join "a" and "b" into 0-2, led by the keep, whose
        // id is unchecked. 2 to 9.7 is long enough to stay; 9.8-10 is short and joins "c", which
        // leads, so its id and reason remain.
        auto in = timeline(10);
        in.minKeepDuration = 0.5;
        in.aiEditRegions = {cut("a", 0.2, 1), cut("b", 1.3, 2), cut("c", 9.7, 9.8)};
        list.append({"short keeps lead, join and trail",
                     in,
                     {{{}, 0, 2, "Auto-cut short keep", 1.0, {idOf("a"), idOf("b")}},
                      {idOf("c"), 9.7, 10, "c", 1.0, {idOf("c")}}}});
    }
    return list;
}

// Asserting both sizes first makes the indexing below in range. Times get a 1e-9 tolerance against
// hand-written decimals, but each info must match its region exactly.
void expectCuts(const EffectiveCuts &result, const QList<Expected> &expected, const char *name)
{
    SCOPED_TRACE(name);
    ASSERT_EQ(result.regions.size(), expected.size());
    ASSERT_EQ(result.infos.size(), expected.size());
    for (qsizetype i = 0; i < expected.size(); ++i) {
        const RepetitionRegion &r = result.regions[i];
        const Expected &e = expected[i];
        SCOPED_TRACE(i);
        if (!e.id.isNull()) {
            EXPECT_EQ(r.id, e.id);
        }
        EXPECT_NEAR(r.startTime, e.start, 1e-9);
        EXPECT_NEAR(r.endTime, e.end, 1e-9);
        EXPECT_EQ(r.reason, e.reason);
        EXPECT_DOUBLE_EQ(r.confidence, e.confidence);
        EXPECT_EQ(result.infos[i].id, r.id);
        EXPECT_EQ(result.infos[i].startTime, r.startTime);
        EXPECT_EQ(result.infos[i].endTime, r.endTime);
        EXPECT_EQ(result.infos[i].sourceRegionIDs, e.sources);
    }
}

TEST(EffectiveCuts, Table)
{
    for (const Case &c : cases())
        expectCuts(computeEffectiveCuts(c.inputs), c.expected, c.name);
}

// Five inputs. a-b has a 0.2 gap, so one blip goes and four remain; a+c touch at 2 and d+s
// overlap, giving two merges and two cuts (0.3-3, 5-7). Only 0-0.3 is a short keep, and it joins
// the first cut, so two remain.
TEST(EffectiveCuts, CountsForTheLog)
{
    auto in = timeline(10);
    in.removeBlipsDuration = 0.5;
    in.minKeepDuration = 0.5;
    in.aiEditRegions = {cut("a", 0.3, 1), cut("b", 1.2, 2), cut("c", 2, 3), cut("d", 5, 6)};
    in.silenceRegions = {silence("s", 5.5, 7)};
    const EffectiveCutStats s = computeEffectiveCuts(in).stats;
    EXPECT_EQ(s.original, 5);
    EXPECT_EQ(s.blipsRemoved, 1);
    EXPECT_EQ(s.afterBlips, 4);
    EXPECT_EQ(s.merges, 2);
    EXPECT_EQ(s.afterMerge, 2);
    EXPECT_EQ(s.autoAdded, 1);
    EXPECT_EQ(s.final, 2);
}

// The keep 0-0.2 leads the first cut, so that cut's id is the keep's, not a's. Adding "b" and
// lengthening "a" leaves the keep starting at 0, so the id is unchanged.
TEST(EffectiveCuts, ShortKeepLeaderKeepsItsIdAcrossComputations)
{
    auto in = timeline(10);
    in.minKeepDuration = 0.5;
    in.aiEditRegions = {cut("a", 0.2, 1)};
    const QUuid first = computeEffectiveCuts(in).regions.at(0).id;
    EXPECT_NE(first, idOf("a"));
    // Edits after the cut leave it alone.
    in.aiEditRegions.append(cut("b", 5, 6));
    in.aiEditRegions[0].endTime = 1.5;
    EXPECT_EQ(computeEffectiveCuts(in).regions.at(0).id, first);
}

// A long edit in no particular order: cuts and silences sharing a start merge in their list
// order, cut regions before silences, whatever their number, and a start of -0.0 counts as 0.
// Reasons and sources spell out the order in which each cut was merged.
TEST(EffectiveCuts, EqualStartsMergeInListOrderInALongUnorderedEdit)
{
    auto in = timeline(1000);
    constexpr int kStarts = 300;
    QList<QString> reasons(kStarts);
    QList<QList<QUuid>> sources(kStarts);
    QList<QUuid> leaders(kStarts);
    const auto add = [&](int slot, const QUuid &id, const QString &reason) {
        if (leaders[slot].isNull())
            leaders[slot] = id;
        reasons[slot] += (reasons[slot].isEmpty() ? QString() : QStringLiteral(" + ")) + reason;
        sources[slot].append(id);
    };
    // Starts 3 s apart and cuts 1 s long: only cuts of one start touch.
    quint32 state = 12345;
    // A fixed-seed linear congruential generator, so the 6000 cuts and 3000 silences are the same
    // on every run.
    const auto next = [&state] { return (state = state * 1664525u + 1013904223u) >> 8; };
    for (int i = 0; i < 6000; ++i) {
        // Slots are 3 s apart, cuts 1 s long and silences 0.5 s long, so only entries in one slot
        // overlap, and each slot that has any entry yields exactly one cut.
        const int slot = static_cast<int>(next() % kStarts);
        // Slot 0 sometimes starts at -0.0; the check below expects start 0 and the leader in list
        // order, so -0.0 must not sort apart from 0.
        const double start = slot == 0 && next() % 2 ? -0.0 : slot * 3.0;
        const QUuid id = QUuid::createUuidV5(kTestNamespace, QByteArray::number(i));
        const QString reason = QStringLiteral("r%1").arg(i);
        in.aiEditRegions.append({id, start, start + 1, reason, 1.0});
        add(slot, id, reason);
    }
    for (int i = 0; i < 3000; ++i) {
        const int slot = static_cast<int>(next() % kStarts);
        const QUuid id = QUuid::createUuidV5(kTestNamespace, "s" + QByteArray::number(i));
        in.silenceRegions.append({id, slot * 3.0, slot * 3.0 + 0.5});
    }
    // Silences come after every cut region of their start.
    for (const SilenceRegion &s : std::as_const(in.silenceRegions))
        add(static_cast<int>(s.startTime / 3), s.id, QString::fromLatin1(kSilenceDetectedReason));

    // Walks slots in order. Each used slot must be the next region, with its first-listed entry as
    // id and reasons and sources in list order.
    const EffectiveCuts out = computeEffectiveCuts(in);
    qsizetype at = 0;
    for (int slot = 0; slot < kStarts; ++slot) {
        if (leaders[slot].isNull())
            continue;
        ASSERT_LT(at, out.regions.size());
        EXPECT_EQ(out.regions[at].id, leaders[slot]) << slot;
        EXPECT_EQ(out.regions[at].startTime, slot * 3.0) << slot;
        EXPECT_EQ(out.regions[at].reason, reasons[slot]) << slot;
        EXPECT_EQ(out.infos[at].sourceRegionIDs, sources[slot]) << slot;
        ++at;
    }
    // No region may be left over beyond the used slots.
    EXPECT_EQ(at, out.regions.size());
}

// The first list is kept as is, duplicates included ({a, a}); from the second, only ids not yet
// present are appended, each once.
TEST(EffectiveCuts, MergeSourcesIsAnOrderedUnion)
{
    const QUuid a = idOf("a"), b = idOf("b"), c = idOf("c");
    EXPECT_EQ(mergeSources({a, b}, {}), QList<QUuid>({a, b}));
    EXPECT_EQ(mergeSources({a, a}, {b, a, c, b}), QList<QUuid>({a, a, b, c}));
    EXPECT_EQ(mergeSources({}, {c, c}), QList<QUuid>({c}));
}

// A 10 s single-file envelope at level 1 with the given quiet samples.
QList<AmplitudeEnvelope> envelopeWithDips(const std::vector<std::pair<int, float>> &dips,
                                          double offset = 0,
                                          int samples = 1000)
{
    // One sample per 0.01 s from the offset (index 195 is 1.95 s), all at level 1 except the dips,
    // so a snap moves only toward a dip or stays at the window centre.
    AmplitudeEnvelope envelope{idOf("file"), offset, {}};
    for (int i = 0; i < samples; ++i)
        envelope.amplitudes.append({i / 100.0, 1.0f});
    for (auto [index, level] : dips)
        envelope.amplitudes[index].amplitude = level;
    return {envelope};
}

// A restored word keeps its time whatever moves a cut's edge over it: the snapped start, the
// padding, blip removal or a short keep joining two cuts across it. What such a move alone put
// beyond the word is not cut; a cut region or silence over the word still cuts it.
TEST(EffectiveCuts, ARestoredWordKeepsItsTime)
{
    using Spans = QList<std::pair<double, double>>;
    struct RestoreCase
    {
        const char *name;
        EffectiveCutInputs in;
        Spans expected;
        // The word stays cut with its restore (it is always cut without).
        bool stillCut = false;
    };
    // "the" at 1.0-1.12, "river" cut after it, "by" before it.
    const auto edit = [](QList<RepetitionRegion> regions) {
        // 25 fps makes a frame 0.04 s: 3 frames before is 0.12 (from 1.12 to exactly the word's
        // start 1.0) and 5 after is 0.2.
        EffectiveCutInputs in = timeline(10);
        in.aiEditRegions = std::move(regions);
        in.restoredSpans = {{1.0, 1.12}};
        in.frameRate = 25;
        return in;
    };
    QList<RestoreCase> cases;
    {
        // The dip at index 100 is 1.0 s, within 12 samples of 1.12, so without the restore the
        // start would snap onto the word.
        auto in = edit({cut("river", 1.12, 1.6)});
        in.snapCutsToAudioDips = true;
        in.audioAmplitudeData = envelopeWithDips({{100, 0.0f}});
        cases.append({"snapped start", in, {{1.12, 1.6}}});
    }
    {
        auto in = edit({cut("river", 1.12, 1.6)});
        in.applyBuffer = true;
        in.cutBufferFramesBefore = 3;
        cases.append({"padding before", in, {{1.12, 1.6}}});
    }
    {
        // 0.98 + 0.2 = 1.18 would cross the word, so the end stops at the word's start, 1.0.
        auto in = edit({cut("by", 0.3, 0.98)});
        in.applyBuffer = true;
        in.cutBufferFramesAfter = 5;
        cases.append({"padding after, past the word", in, {{0.3, 1.0}}});
    }
    {
        // The 0.95-1.12 gap is below 0.5 and would fold the cuts over the word; instead "by"
        // reaches only 1.0 and "river" stays as it was.
        auto in = edit({cut("by", 0.3, 0.95), cut("river", 1.12, 1.6)});
        in.removeBlipsDuration = 0.5;
        cases.append({"blip removal", in, {{0.3, 1.0}, {1.12, 1.6}}});
    }
    {
        // The 0.17 s kept between 0.95 and 1.12 is below 0.2 and would become a cut; the word's
        // span stays out.
        auto in = edit({cut("by", 0.3, 0.95), cut("river", 1.12, 1.6)});
        in.minKeepDuration = 0.2;
        cases.append({"short keep", in, {{0.3, 1.0}, {1.12, 1.6}}});
    }
    {
        // Here a cut region lies over the word itself, so it stays removed and joins "river" as
        // 1.0-1.6.
        auto in = edit({cut("river", 1.12, 1.6), cut("the", 1.0, 1.12)});
        in.snapCutsToAudioDips = true;
        in.audioAmplitudeData = envelopeWithDips({{100, 0.0f}});
        cases.append({"a cut region over the word", in, {{1.0, 1.6}}, true});
    }
    {
        // The silence cuts 1.0-1.05 and its padding reaches 0.88; 1.05-1.12 stays, so the word is
        // not fully removed.
        auto in = edit({cut("river", 1.12, 1.6)});
        in.silenceRegions = {silence("s", 1.0, 1.05)};
        in.applyBuffer = true;
        in.cutBufferFramesBefore = 3;
        cases.append({"a silence over part of the word", in, {{0.88, 1.05}, {1.12, 1.6}}});
    }
    for (const RestoreCase &c : cases) {
        SCOPED_TRACE(c.name);
        const EffectiveCuts result = computeEffectiveCuts(c.in);
        Spans spans;
        QSet<QUuid> ids;
        for (const RepetitionRegion &r : result.regions) {
            spans.append({r.startTime, r.endTime});
            ids.insert(r.id);
        }
        // The first start is printed to help read a count mismatch.
        ASSERT_EQ(spans.size(), c.expected.size()) << spans.value(0).first;
        for (qsizetype i = 0; i < spans.size(); ++i) {
            EXPECT_NEAR(spans[i].first, c.expected[i].first, 1e-9) << i;
            EXPECT_NEAR(spans[i].second, c.expected[i].second, 1e-9) << i;
        }
        // The pieces of one cut are cuts of their own, each under an id that stays.
        EXPECT_EQ(ids.size(), spans.size());
        // A second computation must give equal regions, ids included.
        EXPECT_EQ(result.regions, computeEffectiveCuts(c.in).regions);

        // Every case must cut the word once its restore is dropped, so each case really tests the
        // restore.
        EffectiveCutInputs without = c.in;
        without.restoredSpans.clear();
        EXPECT_TRUE(isSpanRemoved(computeEffectiveCuts(without).regions, 1.0, 1.12));
        EXPECT_EQ(isSpanRemoved(result.regions, 1.0, 1.12), c.stillCut);
    }
}

TEST(EffectiveCuts, SnapPicksTheQuietestNearbySample)
{
    struct SnapCase
    {
        const char *name;
        std::initializer_list<std::pair<int, float>> dips;
        double t;
        double expected;
    };
    // At 2.0 the window is indices 188-212. Index 180 is outside it, so 195 wins. 200 and 190 tie
    // and the centre wins. 205 and 192 tie and the earlier wins. 0.01 and 9.995 lie within 0.01 of
    // an end of the 10 s timeline, so they stay.
    const SnapCase snapCases[] = {
        {"quietest within the window", {{195, 0.1f}, {180, 0.0f}}, 2.0, 1.95},
        {"centre wins a tie", {{200, 0.0f}, {190, 0.0f}}, 2.0, 2.0},
        {"earliest of equal others", {{205, 0.0f}, {192, 0.0f}}, 2.0, 1.92},
        {"flat stays", {}, 2.0, 2.0},
        {"near the start", {{0, 0.0f}}, 0.01, 0.01},
        {"near the end", {{999, 0.0f}}, 9.995, 9.995},
    };
    for (const SnapCase &c : snapCases) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(snapToEnergyDip(c.t, true, envelopeWithDips(c.dips), 10), c.expected, 1e-9);
    }
    // With snapping off, or with no envelopes, the time is returned unchanged.
    EXPECT_EQ(snapToEnergyDip(2.0, false, envelopeWithDips({{195, 0}}), 10), 2.0);
    EXPECT_EQ(snapToEnergyDip(2.0, true, {}, 10), 2.0);
}

TEST(EffectiveCuts, SnappingKeepsCutsApart)
{
    struct SnapCutsCase
    {
        const char *name;
        QList<RepetitionRegion> regions;
        QList<Expected> expected;
    };
    // Dips at 1.95, 3.10, 4.10 and 5.04-5.05. 2-4 snaps to 1.95-4.1. In 5.0-5.09 both edges must
    // stay on their side of the middle, 5.045, so they land 0.01 apart, under 0.02, and the bounds
    // are kept. A later start is raised to the earlier end, 3.1; 3.05-3.09 then ends at or before
    // 3.1, so it adds only its source and keeps a's 0.9 confidence.
    const SnapCutsCase snapCases[] = {
        {"both edges move", {cut("a", 2.0, 4.0)}, {{idOf("a"), 1.95, 4.1, "a", 1.0, {idOf("a")}}}},
        {"a later start is raised to the earlier end",
         {cut("a", 2.5, 3.0), cut("b", 3.05, 4.0)},
         {{idOf("a"), 2.5, 3.1, "a", 1.0, {idOf("a")}},
          {idOf("b"), 3.1, 4.1, "b", 1.0, {idOf("b")}}}},
        {"a too short result keeps its bounds",
         {cut("a", 5.0, 5.09)},
         {{idOf("a"), 5.0, 5.09, "a", 1.0, {idOf("a")}}}},
        {"an unsnapped cut overlapping the snapped one before is fitted after it",
         {cut("a", 2.5, 3.0), cut("b", 3.05, 3.12)},
         {{idOf("a"), 2.5, 3.1, "a", 1.0, {idOf("a")}},
          {idOf("b"), 3.1, 3.12, "b", 1.0, {idOf("b")}}}},
        {"an unsnapped cut swallowed by the snapped one before gives it only its source",
         {cut("a", 2.5, 3.0, "a", 0.9), cut("b", 3.05, 3.09, "b", 0.5)},
         {{idOf("a"), 2.5, 3.1, "a", 0.9, {idOf("a"), idOf("b")}}}},
    };
    for (const SnapCutsCase &c : snapCases) {
        auto in = timeline(10);
        in.snapCutsToAudioDips = true;
        in.audioAmplitudeData =
            envelopeWithDips({{195, 0.0f}, {410, 0.0f}, {310, 0.0f}, {504, 0.0f}, {505, 0.0f}});
        in.aiEditRegions = c.regions;
        expectCuts(computeEffectiveCuts(in), c.expected, c.name);
    }
}

// A short word cut joined to a longer cut beside it: the quietest sample near the joined cut's
// edge can lie past the word's middle, and snapping there would play the word.
TEST(EffectiveCuts, SnappingLeavesEveryPieceOfACutMoreThanHalfCut)
{
    struct PieceCase
    {
        const char *name;
        QList<RepetitionRegion> regions;
        QList<SilenceRegion> silences;
        QList<Expected> expected;
        std::initializer_list<std::pair<int, float>> moreDips = {};
        // The timeline's words, when the case knows them.
        std::initializer_list<std::pair<double, double>> words = {};
    };
    // Dips at 1.95 and 4.10. The silence and w merge to 3.7-4.22, but 4.10 is before w's middle,
    // 4.185, so the end stays at 4.22 unless a quieter allowed sample, 4.3, exists. 1.95 is after
    // w's middle, 1.935, so the start stays at 1.90. With words given, the run's last word still
    // holds the end past 4.185.
    const PieceCase pieceCases[] = {
        {"the end stays after the last word's middle",
         {cut("w", 4.15, 4.22)},
         {silence("s", 3.7, 4.15)},
         {{idOf("s"), 3.7, 4.22, "Silence detected + w", 1.0, {idOf("s"), idOf("w")}}}},
        {"the start stays before the first word's middle",
         {cut("w", 1.90, 1.97), cut("t", 1.97, 2.5)},
         {},
         {{idOf("w"), 1.90, 2.5, "w + t", 1.0, {idOf("w"), idOf("t")}}}},
        {"the quietest sample after the middle wins over a quieter one before it",
         {cut("w", 4.15, 4.22)},
         {silence("s", 3.7, 4.15)},
         {{idOf("s"), 3.7, 4.3, "Silence detected + w", 1.0, {idOf("s"), idOf("w")}}},
         {{430, 0.5f}}},
        {"the end stays after the middle of the last word of a run cut as one",
         {cut("run", 3.7, 4.22)},
         {},
         {{idOf("run"), 3.7, 4.22, "run", 1.0, {idOf("run")}}},
         {},
         {{3.7, 3.9}, {3.9, 4.15}, {4.15, 4.22}, {4.3, 4.6}}},
    };
    for (const PieceCase &c : pieceCases) {
        auto in = timeline(10);
        in.snapCutsToAudioDips = true;
        std::vector<std::pair<int, float>> dips{{195, 0.0f}, {410, 0.0f}};
        dips.insert(dips.end(), c.moreDips.begin(), c.moreDips.end());
        in.audioAmplitudeData = envelopeWithDips(dips);
        in.aiEditRegions = c.regions;
        in.silenceRegions = c.silences;
        // A word index is built only when the case lists words; otherwise only the merged inputs'
        // middles limit the edges.
        if (c.words.size() != 0) {
            const MediaFile file{idOf("file"), {}, {}, 10, false, {}, {}};
            QList<WordTimestamp> words;
            for (const auto &[start, end] : c.words)
                words.append({QUuid::createUuid(), QStringLiteral("w"), start, end});
            in.words = std::make_shared<const WordTimeIndex>(
                QList<MediaFile>{file}, QHash<QUuid, QList<WordTimestamp>>{{file.id, words}});
        }
        expectCuts(computeEffectiveCuts(in), c.expected, c.name);
    }
}

// Snapping moves an edge through the pause beside it, never into a word the cut keeps, and never
// inwards into a word the cut removes: where speech runs on without a pause, an edge on a word's
// boundary stays there, and a cut over exactly one word still removes all of it.
TEST(EffectiveCuts, SnappingKeepsKeptWordsWholeAndRemovedWordsCut)
{
    using Spans = std::vector<std::pair<double, double>>;
    struct WordCase
    {
        const char *name;
        // The word spans, and the quiet envelope samples (index at 100 per second, level).
        Spans words;
        std::vector<std::pair<int, float>> dips;
        QList<RepetitionRegion> regions;
        Spans expected;
    };
    // Run together: "the" 4.45-4.58, "weather" 4.58-4.88, "is" 4.88-5.0. The quietest samples
    // lie inside the words.
    const Spans continuous{{4.0, 4.45}, {4.45, 4.58}, {4.58, 4.88}, {4.88, 5.0}, {5.0, 5.3}};
    // Quiet samples at 4.48, 4.70, 4.86 and 4.92, each inside a word, so any move would cut into
    // speech. In continuous speech the word boundaries pin both edges.
    const std::vector<std::pair<int, float>> dipsInWords{
        {448, 0.0f}, {470, 0.1f}, {486, 0.1f}, {492, 0.0f}};
    // With pauses: "the" 4.3-4.45, "weather" 4.6-4.88, "is" 5.0-5.1.
    const Spans paused{{4.3, 4.45}, {4.6, 4.88}, {5.0, 5.1}};
    // Paused cases: "the" ends at 4.45 and "is" starts at 5.0, so a start may move only within
    // 4.45-4.6 and an end only within 4.88-5.0. 4.58 (0.5) is the quietest allowed start; 4.55 and
    // 4.95 are reached through the pauses. When "weather" is kept, a cut starting at 4.78 cannot
    // move back into it.
    const WordCase wordCases[] = {
        {"one word in continuous speech stays on its boundaries",
         continuous,
         dipsInWords,
         {cut("weather", 4.58, 4.88)},
         {{4.58, 4.88}}},
        {"two words in continuous speech",
         continuous,
         dipsInWords,
         {cut("the weather", 4.45, 4.88)},
         {{4.45, 4.88}}},
        {"a cut over exactly one word is not pulled into it",
         paused,
         {{458, 0.5f}, {470, 0.0f}, {476, 0.0f}},
         {cut("weather", 4.6, 4.88)},
         {{4.58, 4.88}}},
        {"edges move through the pauses, not into the neighbours",
         paused,
         {{440, 0.0f}, {455, 0.2f}, {495, 0.2f}, {502, 0.0f}},
         {cut("weather", 4.6, 4.88)},
         {{4.55, 4.95}}},
        {"a start inside a removed word moves out through it into the pause",
         paused,
         {{455, 0.0f}},
         {cut("weather", 4.65, 4.88)},
         {{4.55, 4.88}}},
        {"a kept word across the start holds it",
         paused,
         {{463, 0.0f}, {470, 0.5f}},
         {cut("-", 4.78, 4.95)},
         {{4.78, 4.95}}},
    };
    for (const WordCase &c : wordCases) {
        SCOPED_TRACE(c.name);
        auto in = timeline(10);
        in.snapCutsToAudioDips = true;
        in.audioAmplitudeData = envelopeWithDips(c.dips);
        in.aiEditRegions = c.regions;
        const MediaFile file{idOf("file"), {}, {}, 10, false, {}, {}};
        QList<WordTimestamp> words;
        for (const auto &[start, end] : c.words)
            words.append({QUuid::createUuid(), QStringLiteral("w"), start, end});
        in.words = std::make_shared<const WordTimeIndex>(
            QList<MediaFile>{file}, QHash<QUuid, QList<WordTimestamp>>{{file.id, words}});
        const EffectiveCuts result = computeEffectiveCuts(in);
        Spans spans;
        for (const RepetitionRegion &r : result.regions)
            spans.emplace_back(r.startTime, r.endTime);
        ASSERT_EQ(spans.size(), c.expected.size());
        for (size_t i = 0; i < spans.size(); ++i) {
            EXPECT_NEAR(spans[i].first, c.expected[i].first, 1e-9) << i;
            EXPECT_NEAR(spans[i].second, c.expected[i].second, 1e-9) << i;
        }
        // Each word is removed as the unsnapped cuts remove it.
        for (const auto &[start, end] : c.words) {
            EXPECT_EQ(isSpanRemoved(result.regions, start, end),
                      isSpanRemoved(c.regions, start, end))
                << start;
        }
    }
}

// The second file starts at 5, so its sample 3 is 5.03 and the first file's sample 499 is 4.99.
TEST(EffectiveCuts, SnapFindsTheFileUnderTheTimeAndStaysInIt)
{
    AmplitudeEnvelope first{idOf("f1"), 0, {}};
    AmplitudeEnvelope second{idOf("f2"), 5, {}};
    for (int i = 0; i < 500; ++i) {
        first.amplitudes.append({i / 100.0, 1.0f});
        second.amplitudes.append({i / 100.0, 1.0f});
    }
    second.amplitudes[3].amplitude = 0; // 5.03 on the timeline
    first.amplitudes[499].amplitude = 0;
    const QList<AmplitudeEnvelope> envelopes{first, second};
    // 5.1 falls in the second file, whose window of samples 0-22 holds 5.03. 4.95 stays in the
    // first file, whose window ends at its last sample, 499, so 4.99 wins and the second file's
    // dip is out of reach.
    EXPECT_NEAR(snapToEnergyDip(5.1, true, envelopes, 10), 5.03, 1e-9);
    EXPECT_NEAR(snapToEnergyDip(4.95, true, envelopes, 10), 4.99, 1e-9);
}

} // namespace
} // namespace vellora
