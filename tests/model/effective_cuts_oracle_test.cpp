// The effective cuts against a plain reference written step by step from their rules, on random
// edits: overlapping, touching, empty, reversed and unordered regions, silences, blips, the
// buffer, short keeps and snapping over several files, with and without words. The computation
// itself is tuned for long edits; the reference trades every speed for being obviously right.

#include "model/effective_cuts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace vellora {
namespace {

const QUuid kShortKeepNamespace = QUuid::fromString(u"{6f1d0c3e-8a43-4bd5-9b0f-2f4c52a1e7d9}");

QList<QUuid> unite(QList<QUuid> first, const QList<QUuid> &second);

struct RefCut
{
    RepetitionRegion region;
    QList<QUuid> sources;
    // The middles of the inputs it was made of: snapping keeps the start before the earliest and
    // the end after the latest.
    double earliestMiddle = std::numeric_limits<double>::infinity();
    double latestMiddle = -std::numeric_limits<double>::infinity();
};

RefCut refCut(const RepetitionRegion &region)
{
    const double middle = region.startTime + (region.endTime - region.startTime) / 2;
    return {region, {region.id}, middle, middle};
}

void join(RefCut &last, const RefCut &next)
{
    last.sources = unite(last.sources, next.sources);
    last.earliestMiddle = std::min(last.earliestMiddle, next.earliestMiddle);
    last.latestMiddle = std::max(last.latestMiddle, next.latestMiddle);
}

struct RefResult
{
    QList<RefCut> cuts;
    EffectiveCutStats stats;
};

QList<QUuid> unite(QList<QUuid> first, const QList<QUuid> &second)
{
    for (const QUuid &id : second) {
        if (!first.contains(id))
            first.append(id);
    }
    return first;
}

void stableSortByStart(QList<RefCut> &list)
{
    std::stable_sort(list.begin(), list.end(), [](const RefCut &a, const RefCut &b) {
        return a.region.startTime < b.region.startTime;
    });
}

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// A word on the timeline.
struct RefWord
{
    double start = 0;
    double end = 0;
    double middle() const { return (start + end) / 2; }
};

// Where the edges of the cut (s, e) may go: the start within [startEarliest, startLatest], the
// end within [endEarliest, endLatest]. The cut removes the words whose middle lies strictly
// inside it and keeps the others: no edge moves into a kept word (a kept word spanning an edge
// holds both edges against moving outwards), and no edge moves inwards past the start (the end)
// of a word whose middle lies after the start (before the end).
struct RefLimits
{
    double startEarliest = -kInfinity;
    double startLatest = kInfinity;
    double endEarliest = -kInfinity;
    double endLatest = kInfinity;
};

RefLimits referenceLimits(double s, double e, const std::vector<RefWord> &words)
{
    RefLimits limits;
    if (words.empty())
        return limits;
    double keptEndBefore = -kInfinity;
    double keptStartAfter = kInfinity;
    double laterStart = kInfinity;
    double earlierEnd = -kInfinity;
    for (const RefWord &w : words) {
        const double middle = w.middle();
        if (std::isnan(middle))
            continue;
        if (middle <= s)
            keptEndBefore = std::max(keptEndBefore, w.end);
        if (middle >= e)
            keptStartAfter = std::min(keptStartAfter, w.start);
        if (middle > s)
            laterStart = std::min(laterStart, w.start);
        if (middle < e)
            earlierEnd = std::max(earlierEnd, w.end);
    }
    limits.startEarliest = keptStartAfter < s ? s : std::min(s, keptEndBefore);
    limits.startLatest = std::max(s, laterStart);
    limits.endEarliest = std::min(e, earlierEnd);
    limits.endLatest = keptEndBefore > e ? e : std::max(e, keptStartAfter);
    return limits;
}

// The quietest sample within 12 of the time's own, whose time lies strictly between `after` and
// `before` and within [`earliest`, `latest`]; the centre wins a tie, else the earliest.
double referenceSnap(double t,
                     const EffectiveCutInputs &in,
                     double after = -kInfinity,
                     double before = kInfinity,
                     double earliest = -kInfinity,
                     double latest = kInfinity)
{
    const QList<AmplitudeEnvelope> &envelopes = in.audioAmplitudeData;
    if (envelopes.isEmpty() || t <= 0.01 || t >= in.totalDuration - 0.01)
        return t;
    for (qsizetype i = 0; i < envelopes.size(); ++i) {
        const AmplitudeEnvelope &envelope = envelopes[i];
        const double next =
            i + 1 < envelopes.size() ? envelopes[i + 1].timeOffset : in.totalDuration;
        if (!(envelope.timeOffset <= t && t < next) || envelope.amplitudes.isEmpty())
            continue;
        const double position = (t - envelope.timeOffset) * 100;
        if (!std::isfinite(position) || position >= std::numeric_limits<int>::max() ||
            position <= std::numeric_limits<int>::min())
            return t;
        const qsizetype u = static_cast<qsizetype>(position);
        const qsizetype lo = std::max<qsizetype>(u - 12, 0);
        const qsizetype hi = std::min<qsizetype>(u + 12, envelope.amplitudes.size() - 1);
        if (lo >= hi)
            return t;
        const auto timeOf = [&](qsizetype k) {
            return std::min(next, std::max(envelope.timeOffset,
                                           envelope.timeOffset + envelope.amplitudes[k].time));
        };
        const auto allowed = [&](qsizetype k) {
            return timeOf(k) > after && timeOf(k) < before && timeOf(k) >= earliest &&
                   timeOf(k) <= latest;
        };
        std::vector<qsizetype> candidates;
        const qsizetype centre = std::clamp(u, lo, hi);
        if (allowed(centre))
            candidates.push_back(centre);
        for (qsizetype k = lo; k <= hi; ++k) {
            if (allowed(k))
                candidates.push_back(k);
        }
        if (candidates.empty())
            return t;
        qsizetype best = candidates.front();
        for (const qsizetype k : candidates) {
            if (envelope.amplitudes[k].amplitude < envelope.amplitudes[best].amplitude)
                best = k;
        }
        return timeOf(best);
    }
    return t;
}

RefResult reference(const EffectiveCutInputs &in, const std::vector<RefWord> &words = {})
{
    RefResult out;
    const double rate = std::isfinite(in.frameRate) && in.frameRate > 0 ? in.frameRate : 30;
    const double before = in.applyBuffer ? static_cast<double>(in.cutBufferFramesBefore) / rate : 0;
    const double after = in.applyBuffer ? static_cast<double>(in.cutBufferFramesAfter) / rate : 0;

    QList<RefCut> list;
    for (const RepetitionRegion &r : in.aiEditRegions)
        list.append(refCut(r));
    for (const SilenceRegion &s : in.silenceRegions)
        list.append(
            refCut({s.id, s.startTime, s.endTime, QStringLiteral("Silence detected"), 1.0}));
    out.stats.original = list.size();
    stableSortByStart(list);

    if (in.removeBlipsDuration > 0 && list.size() >= 2) {
        qsizetype i = 0;
        while (i < list.size() - 1) {
            RepetitionRegion &a = list[i].region;
            const RepetitionRegion &b = list[i + 1].region;
            const double gap = b.startTime - a.endTime;
            if (gap > 0 && gap < in.removeBlipsDuration) {
                a.endTime = b.endTime;
                a.reason += QStringLiteral(" [blip removed]");
                a.confidence = std::min(a.confidence, b.confidence);
                join(list[i], list[i + 1]);
                list.removeAt(i + 1);
                ++out.stats.blipsRemoved;
            } else {
                ++i;
            }
        }
    }
    out.stats.afterBlips = list.size();

    // A cut left empty by the clamp removes nothing and is dropped.
    const double total = std::max(in.totalDuration, 0.0);
    QList<RefCut> clamped;
    for (RefCut cut : std::as_const(list)) {
        cut.region.startTime = std::clamp(cut.region.startTime - before, 0.0, total);
        cut.region.endTime = std::clamp(cut.region.endTime + after, 0.0, total);
        if (cut.region.endTime > cut.region.startTime)
            clamped.append(cut);
    }

    QList<RefCut> merged;
    for (const RefCut &cut : std::as_const(clamped)) {
        if (!merged.isEmpty() && cut.region.startTime <= merged.last().region.endTime) {
            RefCut &last = merged.last();
            last.region.endTime = std::max(last.region.endTime, cut.region.endTime);
            last.region.reason += QStringLiteral(" + ") + cut.region.reason;
            last.region.confidence = std::min(last.region.confidence, cut.region.confidence);
            join(last, cut);
            ++out.stats.merges;
        } else {
            merged.append(cut);
        }
    }
    out.stats.afterMerge = merged.size();

    // Snapping: a cut that ends up inside the snapped cut before it starts at its end, and one
    // left empty by that hands only its sources on.
    if (in.snapCutsToAudioDips && !in.audioAmplitudeData.isEmpty() && !merged.isEmpty()) {
        QList<RefCut> snapped;
        for (RefCut cut : std::as_const(merged)) {
            // Every word the cut removes stays more than half cut, as every piece it joins.
            double earliestMiddle = cut.earliestMiddle;
            double latestMiddle = cut.latestMiddle;
            for (const RefWord &w : words) {
                if (w.middle() > cut.region.startTime && w.middle() < cut.region.endTime) {
                    earliestMiddle = std::min(earliestMiddle, w.middle());
                    latestMiddle = std::max(latestMiddle, w.middle());
                }
            }
            const RefLimits limits =
                referenceLimits(cut.region.startTime, cut.region.endTime, words);
            double s = referenceSnap(cut.region.startTime, in, -kInfinity, earliestMiddle,
                                     limits.startEarliest, limits.startLatest);
            const double e = referenceSnap(cut.region.endTime, in, latestMiddle, kInfinity,
                                           limits.endEarliest, limits.endLatest);
            if (!snapped.isEmpty())
                s = std::max(s, snapped.last().region.endTime);
            const bool unchanged = s == cut.region.startTime && e == cut.region.endTime;
            if (!(e - s < 0.02) && !unchanged) {
                cut.region.startTime = s;
                cut.region.endTime = e;
            }
            if (!snapped.isEmpty() && cut.region.startTime < snapped.last().region.endTime) {
                cut.region.startTime = snapped.last().region.endTime;
                if (cut.region.endTime <= cut.region.startTime) {
                    join(snapped.last(), cut);
                    continue;
                }
            }
            snapped.append(cut);
        }
        merged = snapped;
    }

    if (in.minKeepDuration > 0) {
        QList<RefCut> keeps;
        const auto keep = [&](double start, double end) {
            // Its id is derived from its start, so that a cut it leads keeps its id.
            const QUuid id =
                QUuid::createUuidV5(kShortKeepNamespace, QByteArray::number(start, 'g', 17));
            keeps.append(RefCut{{id, start, end, QStringLiteral("Auto-cut short keep"), 1.0}, {}});
        };
        double cursor = 0;
        for (const RefCut &cut : std::as_const(merged)) {
            if (cursor < cut.region.startTime && cut.region.startTime - cursor < in.minKeepDuration)
                keep(cursor, cut.region.startTime);
            cursor = std::max(cursor, cut.region.endTime);
        }
        if (cursor < in.totalDuration && in.totalDuration - cursor < in.minKeepDuration)
            keep(cursor, in.totalDuration);
        out.stats.autoAdded = keeps.size();
        merged += keeps;
        stableSortByStart(merged);
        QList<RefCut> joined;
        for (const RefCut &cut : std::as_const(merged)) {
            if (!joined.isEmpty() && cut.region.startTime <= joined.last().region.endTime) {
                RefCut &last = joined.last();
                last.region.endTime = std::max(last.region.endTime, cut.region.endTime);
                last.sources = unite(last.sources, cut.sources);
            } else {
                joined.append(cut);
            }
        }
        merged = joined;
    }
    out.stats.final = merged.size();
    out.cuts = merged;
    return out;
}

// Random edits on a coarse grid, so that starts tie, cuts touch and edges fall on file bounds.
class EditMaker
{
public:
    explicit EditMaker(quint32 seed) : m_random(seed) {}

    // The words of the last edit made, on the timeline.
    const std::vector<RefWord> &words() const { return m_words; }

    EffectiveCutInputs make(int regionCount)
    {
        EffectiveCutInputs in;
        // From crowded, where everything merges, to sparse, where snapping and keeps matter.
        in.totalDuration = pick({0.0, 4.0, 10.0}) + regionCount * pick({0.3, 1.0, 3.0});
        in.removeBlipsDuration = pick({0.0, 0.0, 0.1, 0.3, -1.0});
        in.minKeepDuration = pick({0.0, 0.0, 0.2, 0.5, -1.0});
        in.applyBuffer = chance(2);
        in.cutBufferFramesBefore = pick<qint64>({0, 0, 1, 3, 12, -2});
        in.cutBufferFramesAfter = pick<qint64>({0, 0, 2, 5, 12, -1});
        in.frameRate = pick({30.0, 25.0, 23.976, 0.0, -5.0, std::nan("")});
        in.snapCutsToAudioDips = chance(2);
        makeEnvelopes(in);

        QList<QUuid> ids;
        const auto nextId = [&] {
            // Now and then an id the inputs already use.
            if (!ids.isEmpty() && chance(25))
                return ids[uniform(0, static_cast<int>(ids.size()) - 1)];
            ids.append(QUuid::createUuidV5(QUuid(), QByteArray::number(m_random())));
            return ids.last();
        };
        const bool sorted = chance(5);
        for (int i = 0; i < regionCount; ++i) {
            const auto [start, end] = span(in);
            if (chance(3)) {
                in.silenceRegions.append({nextId(), start, end});
            } else {
                const QString reason = pick({QStringLiteral("Manual cut"), QStringLiteral("Repeat"),
                                             QString(), QStringLiteral("Filler")});
                in.aiEditRegions.append({nextId(), start, end, reason, pick({1.0, 0.9, 0.4})});
            }
        }
        if (sorted) {
            std::stable_sort(
                in.aiEditRegions.begin(), in.aiEditRegions.end(),
                [](const auto &a, const auto &b) { return a.startTime < b.startTime; });
            std::stable_sort(
                in.silenceRegions.begin(), in.silenceRegions.end(),
                [](const auto &a, const auto &b) { return a.startTime < b.startTime; });
        }
        return in;
    }

private:
    template <typename T> T pick(std::initializer_list<T> values)
    {
        return *(values.begin() + uniform(0, static_cast<int>(values.size()) - 1));
    }
    int uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(m_random); }
    bool chance(int oneIn) { return uniform(1, oneIn) == 1; }

    // A file bound, a grid point or a free time, a little beyond the timeline at times.
    double moment(const EffectiveCutInputs &in)
    {
        if (!m_bounds.isEmpty() && chance(6))
            return m_bounds[uniform(0, static_cast<int>(m_bounds.size()) - 1)];
        if (chance(4))
            return std::uniform_real_distribution<double>(-1, in.totalDuration + 1)(m_random);
        return uniform(-4, static_cast<int>(in.totalDuration * 20) + 4) * 0.05;
    }

    std::pair<double, double> span(const EffectiveCutInputs &in)
    {
        // Now and then a short cut just after the one before, for its snapped end to reach.
        if (chance(8)) {
            const double start = m_lastEnd + uniform(1, 3) * 0.03;
            return {start, m_lastEnd = start + uniform(1, 3) * 0.02};
        }
        const double start = chance(30) ? -0.0 : moment(in);
        const auto [from, to] = freeSpan(start);
        m_lastEnd = to;
        return {from, to};
    }

    std::pair<double, double> freeSpan(double start)
    {
        switch (uniform(0, 9)) {
        case 0:
            return {start, start};
        case 1:
            return {start, start - 0.1};
        case 2: {
            // Up to a file bound or the timeline's end when one is near, else a free length.
            for (double bound : std::as_const(m_bounds)) {
                if (bound > start && bound - start < 2)
                    return {start, bound};
            }
            return {start, start + std::uniform_real_distribution<double>(-0.5, 2)(m_random)};
        }
        case 3:
        case 4:
            // Short enough that snapping may leave it as it is.
            return {start, start + uniform(1, 2) * 0.05};
        default:
            return {start, start + uniform(1, 30) * 0.05};
        }
    }

    void makeEnvelopes(EffectiveCutInputs &in)
    {
        m_bounds.clear();
        m_words.clear();
        if (chance(4))
            return;
        QList<MediaFile> mediaFiles;
        QHash<QUuid, QList<WordTimestamp>> transcriptions;
        const int files = uniform(1, 3);
        double offset = 0;
        for (int f = 0; f < files; ++f) {
            const double length = f + 1 < files
                                      ? uniform(1, static_cast<int>(in.totalDuration / files) + 1)
                                      : std::max(in.totalDuration - offset, 0.0);
            AmplitudeEnvelope envelope{
                QUuid::createUuidV5(QUuid(), QByteArray::number(f)), offset, {}};
            // Now and then a file without envelope or with one shorter than the file.
            const int samples = chance(6) ? 0 : static_cast<int>(length * 100) - uniform(0, 1) * 40;
            for (int i = 0; i < samples; ++i) {
                // Few levels, so that quiet samples tie.
                envelope.amplitudes.append({i / 100.0, static_cast<float>(uniform(0, 4)) / 4});
            }
            in.audioAmplitudeData.append(envelope);
            mediaFiles.append({envelope.fileId, {}, {}, length, false, {}, {}});
            // Now and then words: run together, or with pauses between them.
            if (chance(2))
                transcriptions.insert(envelope.fileId, makeWords(offset, length));
            m_bounds.append(offset);
            offset += length;
        }
        m_bounds.append(in.totalDuration);
        if (!transcriptions.isEmpty())
            in.words = std::make_shared<const WordTimeIndex>(mediaFiles, transcriptions);
    }

    QList<WordTimestamp> makeWords(double offset, double length)
    {
        QList<WordTimestamp> list;
        const bool continuous = chance(2);
        double t = uniform(0, 4) * 0.05;
        while (t < length) {
            const double end = t + uniform(1, 8) * 0.05;
            list.append({QUuid::createUuid(), QStringLiteral("w"), t, end});
            m_words.push_back({offset + t, offset + end});
            t = end + (continuous && !chance(6) ? 0 : uniform(1, 6) * 0.05);
        }
        return list;
    }

    std::mt19937 m_random;
    QList<double> m_bounds;
    std::vector<RefWord> m_words;
    double m_lastEnd = 0;
};

void expectSame(const EffectiveCuts &actual, const RefResult &expected)
{
    const EffectiveCutStats &a = actual.stats;
    const EffectiveCutStats &e = expected.stats;
    EXPECT_EQ(a.original, e.original);
    EXPECT_EQ(a.blipsRemoved, e.blipsRemoved);
    EXPECT_EQ(a.afterBlips, e.afterBlips);
    EXPECT_EQ(a.merges, e.merges);
    EXPECT_EQ(a.afterMerge, e.afterMerge);
    EXPECT_EQ(a.autoAdded, e.autoAdded);
    EXPECT_EQ(a.final, e.final);
    ASSERT_EQ(actual.regions.size(), expected.cuts.size());
    ASSERT_EQ(actual.infos.size(), expected.cuts.size());
    for (qsizetype i = 0; i < expected.cuts.size(); ++i) {
        SCOPED_TRACE(i);
        const RepetitionRegion &got = actual.regions[i];
        const RefCut &want = expected.cuts[i];
        EXPECT_EQ(got.id, want.region.id);
        EXPECT_EQ(got.startTime, want.region.startTime);
        EXPECT_EQ(got.endTime, want.region.endTime);
        EXPECT_EQ(got.reason, want.region.reason);
        EXPECT_EQ(got.confidence, want.region.confidence);
        const EffectiveCutInfo &info = actual.infos[i];
        EXPECT_EQ(info.id, got.id);
        EXPECT_EQ(info.startTime, got.startTime);
        EXPECT_EQ(info.endTime, got.endTime);
        EXPECT_EQ(info.sourceRegionIDs, want.sources);
    }
}

TEST(EffectiveCutsOracle, RandomEditsMatchTheReference)
{
    EditMaker maker(20261215);
    for (int round = 0; round < 600; ++round) {
        SCOPED_TRACE(round);
        // Mostly small edits, where every rule meets every other; some long ones.
        const int count = round % 10 == 9 ? 400 : round % 7;
        const EffectiveCutInputs in = maker.make(count == 0 ? 0 : count * 6);
        expectSame(computeEffectiveCuts(in), reference(in, maker.words()));
        if (::testing::Test::HasFailure())
            return;
    }
}

} // namespace
} // namespace vellora
