#include "model/effective_cuts.h"

#include <QByteArray>
#include <QSet>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace vellora {

namespace {

// Names the deterministic ids of cuts that an added short keep leads.
const QUuid kShortKeepNamespace = QUuid::fromString(u"{6f1d0c3e-8a43-4bd5-9b0f-2f4c52a1e7d9}");

// Shortest snapped cut; a cut that snapping would make shorter keeps its bounds.
constexpr double kMinSnappedLength = 0.02;
// Cut edges this close to either end of the timeline are never snapped.
constexpr double kSnapEdgeMargin = 0.01;
constexpr double kEnvelopeRate = 100;

// A cut being computed, with the ids of the inputs it stands for.
struct WorkingCut
{
    RepetitionRegion region;
    QList<QUuid> sources;
    // Membership of `sources`, kept only when the inputs repeat an id and only once the list has
    // grown, so that long chains of merges stay linear.
    QSet<QUuid> sourceSet;

    // Appends `other`'s sources that are not present yet. With `idsUnique` (no id occurs twice in
    // the inputs) two cuts never share a source, and the lists are simply joined.
    void absorbSources(const WorkingCut &other, bool idsUnique)
    {
        if (other.sources.isEmpty())
            return;
        if (idsUnique) {
            sources.append(other.sources);
            return;
        }
        constexpr qsizetype kLinearLimit = 16;
        if (sourceSet.isEmpty() && sources.size() + other.sources.size() > kLinearLimit)
            sourceSet = QSet<QUuid>(sources.cbegin(), sources.cend());
        for (const QUuid &id : other.sources) {
            const bool present =
                sourceSet.isEmpty() ? sources.contains(id) : sourceSet.contains(id);
            if (present)
                continue;
            sources.append(id);
            if (!sourceSet.isEmpty())
                sourceSet.insert(id);
        }
    }
};

void sortByStart(QList<WorkingCut> &cuts)
{
    std::stable_sort(cuts.begin(), cuts.end(), [](const WorkingCut &a, const WorkingCut &b) {
        return a.region.startTime < b.region.startTime;
    });
}

// Joins `next` into `last`: the main merge of touching or overlapping cuts.
void mergeInto(WorkingCut &last, const WorkingCut &next, bool idsUnique)
{
    last.region.endTime = std::max(last.region.endTime, next.region.endTime);
    last.region.reason.append(QLatin1String(kMergeJoiner)).append(next.region.reason);
    last.region.confidence = std::min(last.region.confidence, next.region.confidence);
    last.absorbSources(next, idsUnique);
}

// Whether no id occurs twice among the working cuts' sources.
bool sourceIdsUnique(const QList<WorkingCut> &cuts)
{
    std::vector<QUuid> ids;
    ids.reserve(cuts.size());
    for (const WorkingCut &cut : cuts)
        ids.insert(ids.end(), cut.sources.cbegin(), cut.sources.cend());
    std::sort(ids.begin(), ids.end());
    return std::adjacent_find(ids.begin(), ids.end()) == ids.end();
}

QList<WorkingCut> workingList(const EffectiveCutInputs &in)
{
    QList<WorkingCut> cuts;
    cuts.reserve(in.aiEditRegions.size() + in.silenceRegions.size());
    for (const RepetitionRegion &region : in.aiEditRegions)
        cuts.append(WorkingCut{region, {region.id}, {}});
    for (const SilenceRegion &silence : in.silenceRegions) {
        RepetitionRegion region{silence.id, silence.startTime, silence.endTime,
                                QString::fromLatin1(kSilenceDetectedReason), 1.0};
        cuts.append(WorkingCut{region, {silence.id}, {}});
    }
    return cuts;
}

// Cuts whose kept piece between them is shorter than the blip length become one, compared again
// with their new neighbour. Compacts in place so that long runs of blips stay linear.
qsizetype removeBlips(QList<WorkingCut> &cuts, double blipLength, bool idsUnique)
{
    if (blipLength <= 0 || cuts.size() < 2)
        return 0;
    qsizetype removed = 0;
    qsizetype write = 0;
    for (qsizetype read = 1; read < cuts.size(); ++read) {
        WorkingCut &last = cuts[write];
        const WorkingCut &next = cuts[read];
        const double gap = next.region.startTime - last.region.endTime;
        if (gap > 0 && gap < blipLength) {
            last.region.endTime = next.region.endTime;
            last.region.reason.append(QLatin1String(kBlipRemovedSuffix));
            last.region.confidence = std::min(last.region.confidence, next.region.confidence);
            last.absorbSources(next, idsUnique);
            ++removed;
        } else {
            ++write;
            if (write != read)
                cuts[write] = std::move(cuts[read]);
        }
    }
    cuts.resize(write + 1);
    return removed;
}

// Widens by the buffer and brings every cut within the timeline; a cut left empty removes
// nothing and is dropped.
void bufferAndClamp(QList<WorkingCut> &cuts, double before, double after, double total)
{
    QList<WorkingCut> kept;
    kept.reserve(cuts.size());
    for (WorkingCut &cut : cuts) {
        RepetitionRegion &r = cut.region;
        r.startTime = std::clamp(r.startTime - before, 0.0, std::max(total, 0.0));
        r.endTime = std::clamp(r.endTime + after, 0.0, std::max(total, 0.0));
        if (r.endTime > r.startTime)
            kept.append(std::move(cut));
    }
    cuts = std::move(kept);
}

qsizetype mergeTouching(QList<WorkingCut> &cuts, bool idsUnique)
{
    qsizetype merges = 0;
    QList<WorkingCut> merged;
    merged.reserve(cuts.size());
    for (WorkingCut &cut : cuts) {
        if (!merged.isEmpty() && cut.region.startTime <= merged.last().region.endTime) {
            mergeInto(merged.last(), cut, idsUnique);
            ++merges;
        } else {
            merged.append(std::move(cut));
        }
    }
    cuts = std::move(merged);
    return merges;
}

void snapEdges(QList<WorkingCut> &cuts, const EffectiveCutInputs &in, bool idsUnique)
{
    if (!in.snapCutsToAudioDips || in.audioAmplitudeData.isEmpty() || cuts.isEmpty())
        return;
    QList<WorkingCut> snapped;
    snapped.reserve(cuts.size());
    for (WorkingCut &cut : cuts) {
        RepetitionRegion &r = cut.region;
        double s = snapToEnergyDip(r.startTime, true, in.audioAmplitudeData, in.totalDuration);
        const double e = snapToEnergyDip(r.endTime, true, in.audioAmplitudeData, in.totalDuration);
        if (!snapped.isEmpty())
            s = std::max(s, snapped.last().region.endTime);
        const bool unchanged = s == r.startTime && e == r.endTime;
        if (!(e - s < kMinSnappedLength) && !unchanged) {
            r.startTime = s;
            r.endTime = e;
        }
        // A cut that kept its bounds can still reach into the previous cut's snapped end: it
        // then starts there, and joins that cut when nothing of it is left.
        if (!snapped.isEmpty() && r.startTime < snapped.last().region.endTime) {
            r.startTime = snapped.last().region.endTime;
            if (r.endTime <= r.startTime) {
                mergeInto(snapped.last(), cut, idsUnique);
                continue;
            }
        }
        snapped.append(std::move(cut));
    }
    cuts = std::move(snapped);
}

WorkingCut shortKeep(double start, double end)
{
    // Derived from the start so the cut keeps its id from one computation to the next.
    const QUuid id = QUuid::createUuidV5(kShortKeepNamespace, QByteArray::number(start, 'g', 17));
    return WorkingCut{
        RepetitionRegion{id, start, end, QString::fromLatin1(kShortKeepReason), 1.0}, {}, {}};
}

qsizetype addShortKeeps(QList<WorkingCut> &cuts, double minKeep, double total, bool idsUnique)
{
    if (minKeep <= 0)
        return 0;
    QList<WorkingCut> added;
    double cursor = 0;
    for (const WorkingCut &cut : cuts) {
        if (cursor < cut.region.startTime && cut.region.startTime - cursor < minKeep)
            added.append(shortKeep(cursor, cut.region.startTime));
        cursor = std::max(cursor, cut.region.endTime);
    }
    if (cursor < total && total - cursor < minKeep)
        added.append(shortKeep(cursor, total));

    const qsizetype count = added.size();
    cuts.append(std::move(added));
    sortByStart(cuts);

    // The second merge keeps the leading cut's reason and confidence.
    QList<WorkingCut> merged;
    merged.reserve(cuts.size());
    for (WorkingCut &cut : cuts) {
        if (!merged.isEmpty() && cut.region.startTime <= merged.last().region.endTime) {
            WorkingCut &last = merged.last();
            last.region.endTime = std::max(last.region.endTime, cut.region.endTime);
            last.absorbSources(cut, idsUnique);
        } else {
            merged.append(std::move(cut));
        }
    }
    cuts = std::move(merged);
    return count;
}

} // namespace

double bufferFrameRate(double reportedFrameRate)
{
    if (!std::isfinite(reportedFrameRate) || reportedFrameRate <= 0)
        return 30;
    return reportedFrameRate;
}

EffectiveCuts computeEffectiveCuts(const EffectiveCutInputs &in)
{
    EffectiveCuts out;
    const double rate = bufferFrameRate(in.frameRate);
    const double before = in.applyBuffer ? static_cast<double>(in.cutBufferFramesBefore) / rate : 0;
    const double after = in.applyBuffer ? static_cast<double>(in.cutBufferFramesAfter) / rate : 0;

    QList<WorkingCut> cuts = workingList(in);
    out.stats.original = cuts.size();
    const bool idsUnique = sourceIdsUnique(cuts);
    sortByStart(cuts);

    out.stats.blipsRemoved = removeBlips(cuts, in.removeBlipsDuration, idsUnique);
    out.stats.afterBlips = cuts.size();

    bufferAndClamp(cuts, before, after, in.totalDuration);
    out.stats.merges = mergeTouching(cuts, idsUnique);
    out.stats.afterMerge = cuts.size();

    snapEdges(cuts, in, idsUnique);
    out.stats.autoAdded = addShortKeeps(cuts, in.minKeepDuration, in.totalDuration, idsUnique);
    out.stats.final = cuts.size();

    out.regions.reserve(cuts.size());
    out.infos.reserve(cuts.size());
    for (WorkingCut &cut : cuts) {
        const RepetitionRegion &r = cut.region;
        out.infos.append(EffectiveCutInfo{r.id, r.startTime, r.endTime, std::move(cut.sources)});
        out.regions.append(std::move(cut.region));
    }
    return out;
}

double snapToEnergyDip(double t,
                       bool snapEnabled,
                       const QList<AmplitudeEnvelope> &audioAmplitudeData,
                       double totalDuration)
{
    if (!snapEnabled || audioAmplitudeData.isEmpty() || t <= kSnapEdgeMargin ||
        t >= totalDuration - kSnapEdgeMargin)
        return t;

    const AmplitudeEnvelope *envelope = nullptr;
    double next = totalDuration;
    for (qsizetype i = 0; i < audioAmplitudeData.size(); ++i) {
        const AmplitudeEnvelope &candidate = audioAmplitudeData[i];
        const double candidateNext = i + 1 < audioAmplitudeData.size()
                                         ? audioAmplitudeData[i + 1].timeOffset
                                         : totalDuration;
        if (candidate.timeOffset <= t && t < candidateNext && !candidate.amplitudes.isEmpty()) {
            envelope = &candidate;
            next = candidateNext;
            break;
        }
    }
    if (!envelope)
        return t;

    const double position = (t - envelope->timeOffset) * kEnvelopeRate;
    if (!std::isfinite(position) ||
        position >= static_cast<double>(std::numeric_limits<int>::max()) ||
        position <= static_cast<double>(std::numeric_limits<int>::min()))
        return t;
    const qsizetype u = static_cast<qsizetype>(position);
    const QList<AmplitudeSample> &samples = envelope->amplitudes;
    const qsizetype lo = std::max<qsizetype>(u - kSnapRadiusSamples, 0);
    const qsizetype hi = std::min<qsizetype>(u + kSnapRadiusSamples, samples.size() - 1);
    if (lo >= hi)
        return t;

    qsizetype best = std::clamp(u, lo, hi);
    for (qsizetype i = lo; i <= hi; ++i) {
        if (samples[i].amplitude < samples[best].amplitude)
            best = i;
    }
    return std::min(next,
                    std::max(envelope->timeOffset, envelope->timeOffset + samples[best].time));
}

QList<QUuid> mergeSources(const QList<QUuid> &first, const QList<QUuid> &second)
{
    WorkingCut cut{{}, first, {}};
    cut.absorbSources(WorkingCut{{}, second, {}}, false);
    return cut.sources;
}

} // namespace vellora
