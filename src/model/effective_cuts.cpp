#include "model/effective_cuts.h"

#include <QByteArray>
#include <QSet>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <type_traits>
#include <utility>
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

// Merging joins the reasons and the source ids of whole groups of cuts. Both are kept as chains
// of pieces linked by index and joined once at the end, so a merge costs the same however long
// its group already is, and the cuts themselves stay small plain values that sort quickly.
class Chains
{
public:
    // Starts a chain holding `value`; returns its piece.
    int start(int value)
    {
        m_values.push_back(value);
        m_next.push_back(-1);
        return static_cast<int>(m_values.size()) - 1;
    }
    // Forgets every chain; the storage stays for the next computation.
    void clear()
    {
        m_values.clear();
        m_next.clear();
    }
    // Links the chain starting at `first` after the piece `last`.
    void link(int last, int first) { m_next[static_cast<size_t>(last)] = first; }

    template <typename Visit> void walk(int first, Visit visit) const
    {
        for (int i = first; i >= 0; i = m_next[static_cast<size_t>(i)])
            visit(m_values[static_cast<size_t>(i)]);
    }

private:
    std::vector<int> m_values;
    std::vector<int> m_next;
};

// A cut being computed. Ids, reasons and source ids live in the computation's tables.
struct WorkingCut
{
    QUuid id;
    double startTime = 0;
    double endTime = 0;
    double confidence = 1.0;
    int reasonFirst = -1;
    int reasonLast = -1;
    // -1: the cut stands for no input (an added short keep).
    int sourceFirst = -1;
    int sourceLast = -1;
};

struct SortKey
{
    quint64 bits = 0;
    quint32 position = 0;
};

// The bits of a double as an unsigned number in the order of the doubles: positives with the
// sign bit set, negatives inverted. 0.0 and -0.0 compare equal as doubles, so both map to the
// key of 0.0.
quint64 orderedBits(double value)
{
    if (value == 0)
        value = 0;
    quint64 bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    constexpr quint64 kSign = quint64(1) << 63;
    return (bits & kSign) ? ~bits : bits | kSign;
}

// One run of the computation over its working list. Each thread keeps one and reuses its
// storage: a long edit's working lists take megabytes, and touching fresh pages for them on
// every edit cost more than the computation itself.
class Computation
{
public:
    void reset(const EffectiveCutInputs &in)
    {
        m_in = &in;
        m_cuts.clear();
        m_ids.clear();
        m_texts.clear();
        m_reasons.clear();
        m_sources.clear();
        const qsizetype inputs = in.aiEditRegions.size() + in.silenceRegions.size();
        m_cuts.reserve(static_cast<size_t>(inputs));
        m_texts.reserve(inputs + 3);
        m_joiner = addText(QString::fromLatin1(kMergeJoiner));
        m_blipSuffix = addText(QString::fromLatin1(kBlipRemovedSuffix));
        for (const RepetitionRegion &r : in.aiEditRegions)
            addInput(r.id, r.startTime, r.endTime, addText(r.reason), r.confidence);
        const int silence = addText(QString::fromLatin1(kSilenceDetectedReason));
        for (const SilenceRegion &r : in.silenceRegions)
            addInput(r.id, r.startTime, r.endTime, silence, 1.0);
    }

    qsizetype count() const { return static_cast<qsizetype>(m_cuts.size()); }

    // A stable sort by start: a radix sort of the starts' bit patterns, carrying each cut's
    // position. Each pass keeps the order of equal digits, so equal starts keep their order, and
    // it moves small keys instead of the cuts themselves.
    void sortByStart()
    {
        const auto byStart = [](const WorkingCut &a, const WorkingCut &b) {
            return a.startTime < b.startTime;
        };
        if (std::is_sorted(m_cuts.begin(), m_cuts.end(), byStart))
            return;
        const size_t n = m_cuts.size();
        m_keys.resize(n);
        m_keySpare.resize(n);
        for (size_t i = 0; i < n; ++i)
            m_keys[i] = {orderedBits(m_cuts[i].startTime), static_cast<quint32>(i)};
        constexpr int kDigitBits = 11;
        constexpr quint64 kDigitMask = (quint64(1) << kDigitBits) - 1;
        std::array<quint32, kDigitMask + 1> counts{};
        for (int shift = 0; shift < 64; shift += kDigitBits) {
            counts.fill(0);
            for (const SortKey &key : m_keys)
                ++counts[(key.bits >> shift) & kDigitMask];
            // A digit that all keys share leaves the order as it is.
            if (counts[(m_keys[0].bits >> shift) & kDigitMask] == n)
                continue;
            quint32 sum = 0;
            for (quint32 &count : counts)
                sum += std::exchange(count, sum);
            for (const SortKey &key : m_keys)
                m_keySpare[counts[(key.bits >> shift) & kDigitMask]++] = key;
            m_keys.swap(m_keySpare);
        }
        m_spare.clear();
        for (const SortKey &key : m_keys)
            m_spare.push_back(m_cuts[key.position]);
        m_cuts.swap(m_spare);
    }

    // Cuts whose kept piece between them is shorter than the blip length become one, compared
    // again with their new neighbour.
    qsizetype removeBlips()
    {
        const double blipLength = m_in->removeBlipsDuration;
        if (blipLength <= 0 || m_cuts.size() < 2)
            return 0;
        qsizetype removed = 0;
        compact([&](WorkingCut &last, const WorkingCut &next) {
            const double gap = next.startTime - last.endTime;
            if (!(gap > 0 && gap < blipLength))
                return false;
            last.endTime = next.endTime;
            appendReason(last, m_blipSuffix);
            last.confidence = std::min(last.confidence, next.confidence);
            joinSources(last, next);
            ++removed;
            return true;
        });
        return removed;
    }

    // Widens by the buffer and brings every cut within the timeline; a cut left empty removes
    // nothing and is dropped.
    void bufferAndClamp(double before, double after)
    {
        const double total = std::max(m_in->totalDuration, 0.0);
        std::erase_if(m_cuts, [&](WorkingCut &cut) {
            cut.startTime = std::clamp(cut.startTime - before, 0.0, total);
            cut.endTime = std::clamp(cut.endTime + after, 0.0, total);
            return !(cut.endTime > cut.startTime);
        });
    }

    // Joins touching and overlapping cuts.
    qsizetype mergeTouching()
    {
        qsizetype merges = 0;
        compact([&](WorkingCut &last, const WorkingCut &cut) {
            if (cut.startTime > last.endTime)
                return false;
            mergeInto(last, cut);
            ++merges;
            return true;
        });
        return merges;
    }

    void snapEdges()
    {
        if (!m_in->snapCutsToAudioDips || m_in->audioAmplitudeData.isEmpty() || m_cuts.empty())
            return;
        auto snap = [&](double t) {
            return snapToEnergyDip(t, true, m_in->audioAmplitudeData, m_in->totalDuration);
        };
        WorkingCut &first = m_cuts.front();
        snapBounds(first, snap(first.startTime), snap(first.endTime));
        compact([&](WorkingCut &last, WorkingCut &cut) {
            snapBounds(cut, std::max(snap(cut.startTime), last.endTime), snap(cut.endTime));
            // A cut that kept its bounds can still reach into the previous cut's snapped end:
            // it then starts there, and when nothing of it is left the previous cut takes its
            // sources but keeps its own reason and confidence, as the later merge of short
            // keeps would leave them.
            if (cut.startTime < last.endTime) {
                cut.startTime = last.endTime;
                if (cut.endTime <= cut.startTime) {
                    joinSources(last, cut);
                    return true;
                }
            }
            return false;
        });
    }

    // Turns kept pieces shorter than the minimum into cuts; returns how many were added.
    qsizetype addShortKeeps()
    {
        const double minKeep = m_in->minKeepDuration;
        const double total = m_in->totalDuration;
        if (minKeep <= 0)
            return 0;
        std::vector<std::pair<double, double>> keeps;
        double cursor = 0;
        for (const WorkingCut &cut : m_cuts) {
            if (cursor < cut.startTime && cut.startTime - cursor < minKeep)
                keeps.emplace_back(cursor, cut.startTime);
            cursor = std::max(cursor, cut.endTime);
        }
        if (cursor < total && total - cursor < minKeep)
            keeps.emplace_back(cursor, total);
        const int reason = keeps.empty() ? -1 : addText(QString::fromLatin1(kShortKeepReason));
        std::vector<WorkingCut> added;
        added.reserve(keeps.size());
        m_spare.clear();
        for (auto [start, end] : keeps) {
            // Derived from the start, so the cut keeps its id from one computation to the next.
            const QUuid id =
                QUuid::createUuidV5(kShortKeepNamespace, QByteArray::number(start, 'g', 17));
            const int piece = m_reasons.start(reason);
            added.push_back(WorkingCut{id, start, end, 1.0, piece, piece, -1, -1});
        }
        // Both lists are in start order, so merging them sorts the whole; on equal starts the
        // cut stays before the added keep, as a stable sort of the cuts followed by the keeps
        // would leave them.
        const auto byStart = [](const WorkingCut &a, const WorkingCut &b) {
            return a.startTime < b.startTime;
        };
        if (added.empty()) {
            sortByStart();
        } else {
            if (std::is_sorted(m_cuts.begin(), m_cuts.end(), byStart)) {
                std::merge(m_cuts.begin(), m_cuts.end(), added.begin(), added.end(),
                           std::back_inserter(m_spare), byStart);
                m_cuts.swap(m_spare);
            } else {
                m_cuts.insert(m_cuts.end(), added.begin(), added.end());
                sortByStart();
            }
        }

        // The second merge keeps the leading cut's reason and confidence.
        compact([&](WorkingCut &last, const WorkingCut &cut) {
            if (cut.startTime > last.endTime)
                return false;
            last.endTime = std::max(last.endTime, cut.endTime);
            joinSources(last, cut);
            return true;
        });
        return static_cast<qsizetype>(keeps.size());
    }

    // Hands the result over and lets go of the inputs' texts.
    void finish(EffectiveCuts &out)
    {
        out.regions.reserve(count());
        out.infos.reserve(count());
        for (const WorkingCut &cut : m_cuts) {
            const QString reason = joinedReason(cut);
            const QList<QUuid> sources = joinedSources(cut);
            out.regions.append(
                RepetitionRegion{cut.id, cut.startTime, cut.endTime, reason, cut.confidence});
            out.infos.append(EffectiveCutInfo{cut.id, cut.startTime, cut.endTime, sources});
        }
        m_texts.clear();
    }

private:
    int addText(QString text)
    {
        m_texts.append(std::move(text));
        return static_cast<int>(m_texts.size()) - 1;
    }

    void addInput(const QUuid &id, double start, double end, int reason, double confidence)
    {
        const int reasonPiece = m_reasons.start(reason);
        const int source = m_sources.start(static_cast<int>(m_ids.size()));
        m_ids.push_back(id);
        m_cuts.push_back(
            WorkingCut{id, start, end, confidence, reasonPiece, reasonPiece, source, source});
    }

    void appendReason(WorkingCut &cut, int text)
    {
        const int piece = m_reasons.start(text);
        m_reasons.link(cut.reasonLast, piece);
        cut.reasonLast = piece;
    }

    void joinSources(WorkingCut &last, const WorkingCut &next)
    {
        if (next.sourceFirst < 0)
            return;
        if (last.sourceFirst < 0)
            last.sourceFirst = next.sourceFirst;
        else
            m_sources.link(last.sourceLast, next.sourceFirst);
        last.sourceLast = next.sourceLast;
    }

    // The main merge: `next` joins `last`.
    void mergeInto(WorkingCut &last, const WorkingCut &next)
    {
        last.endTime = std::max(last.endTime, next.endTime);
        appendReason(last, m_joiner);
        m_reasons.link(last.reasonLast, next.reasonFirst);
        last.reasonLast = next.reasonLast;
        last.confidence = std::min(last.confidence, next.confidence);
        joinSources(last, next);
    }

    QString joinedReason(const WorkingCut &cut) const
    {
        if (cut.reasonFirst == cut.reasonLast) {
            QString single;
            m_reasons.walk(cut.reasonFirst, [&](int text) { single = m_texts[text]; });
            return single;
        }
        qsizetype length = 0;
        m_reasons.walk(cut.reasonFirst, [&](int text) { length += m_texts[text].size(); });
        QString joined;
        joined.reserve(length);
        m_reasons.walk(cut.reasonFirst, [&](int text) { joined.append(m_texts[text]); });
        return joined;
    }

    // The ordered union of the sources: an id that the inputs repeat counts once, where it
    // first appears.
    QList<QUuid> joinedSources(const WorkingCut &cut) const
    {
        QList<QUuid> ids;
        m_sources.walk(cut.sourceFirst,
                       [&](int input) { ids.append(m_ids[static_cast<size_t>(input)]); });
        if (ids.size() < 2 || idsUnique(ids))
            return ids;
        QList<QUuid> unique;
        QSet<QUuid> seen;
        for (const QUuid &id : std::as_const(ids)) {
            if (!seen.contains(id)) {
                seen.insert(id);
                unique.append(id);
            }
        }
        return unique;
    }

    // Whether no id occurs twice. Compares the raw 128 bits: QUuid's own ordering looks at the
    // variant first and is several times slower.
    static bool idsUnique(const QList<QUuid> &ids)
    {
        static_assert(sizeof(QUuid) == 16 && std::is_trivially_copyable_v<QUuid>);
        using RawId = std::array<quint64, 2>;
        std::vector<RawId> raw(static_cast<size_t>(ids.size()));
        std::memcpy(raw.data(), ids.constData(), raw.size() * sizeof(QUuid));
        std::sort(raw.begin(), raw.end());
        return std::adjacent_find(raw.begin(), raw.end()) == raw.end();
    }

    // Takes the snapped bounds unless they would be too short or change nothing.
    static void snapBounds(WorkingCut &cut, double start, double end)
    {
        const bool unchanged = start == cut.startTime && end == cut.endTime;
        if (!(end - start < kMinSnappedLength) && !unchanged) {
            cut.startTime = start;
            cut.endTime = end;
        }
    }

    // Walks the cuts in order; `absorb(last, cut)` either takes `cut` into the last kept cut
    // (true) or lets it stand on its own (false).
    template <typename Absorb> void compact(Absorb absorb)
    {
        if (m_cuts.empty())
            return;
        size_t write = 0;
        for (size_t read = 1; read < m_cuts.size(); ++read) {
            if (absorb(m_cuts[write], m_cuts[read]))
                continue;
            m_cuts[++write] = m_cuts[read];
        }
        m_cuts.resize(write + 1);
    }

    const EffectiveCutInputs *m_in = nullptr;
    std::vector<WorkingCut> m_cuts;
    // Scratch of the sorts, swapped with the working list.
    std::vector<WorkingCut> m_spare;
    std::vector<SortKey> m_keys;
    std::vector<SortKey> m_keySpare;
    std::vector<QUuid> m_ids;
    QStringList m_texts;
    Chains m_reasons;
    Chains m_sources;
    int m_joiner = -1;
    int m_blipSuffix = -1;
};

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

    thread_local Computation run;
    run.reset(in);
    out.stats.original = run.count();
    run.sortByStart();
    out.stats.blipsRemoved = run.removeBlips();
    out.stats.afterBlips = run.count();
    run.bufferAndClamp(before, after);
    out.stats.merges = run.mergeTouching();
    out.stats.afterMerge = run.count();
    run.snapEdges();
    out.stats.autoAdded = run.addShortKeeps();
    out.stats.final = run.count();
    run.finish(out);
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
    QList<QUuid> merged = first;
    QSet<QUuid> present(first.cbegin(), first.cend());
    for (const QUuid &id : second) {
        if (!present.contains(id)) {
            merged.append(id);
            present.insert(id);
        }
    }
    return merged;
}

} // namespace vellora
