#include "model/effective_cuts.h"

#include <QByteArray>
#include <QSet>

#include <algorithm>
#include <array>
#include <bitset>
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
// Names the deterministic ids of the later pieces of a cut that a restored word splits.
const QUuid kSplitPieceNamespace = QUuid::fromString(u"{0b7c54d2-3e91-4f6a-a8c5-71d2e94b1f38}");

// Shortest snapped cut; a cut that snapping would make shorter keeps its bounds.
constexpr double kMinSnappedLength = 0.02;
// Cut edges this close to either end of the timeline are never snapped.
constexpr double kSnapEdgeMargin = 0.01;
constexpr double kEnvelopeRate = 100;
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Merging joins the reasons and the source ids of whole groups of cuts. Both are kept as chains
// of pieces linked by index and joined once at the end, so a merge costs the same however long
// its group already is, and the cuts themselves stay small plain values that sort quickly. The
// pieces of the inputs are made in start order, so joining walks them front to back through
// memory instead of jumping across it.
template <typename Value> class Chains
{
public:
    // Starts a chain holding `value`; returns its piece.
    int start(const Value &value)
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
    void reserve(size_t pieces)
    {
        m_values.reserve(pieces);
        m_next.reserve(pieces);
    }
    // Links the chain starting at `first` after the piece `last`.
    void link(int last, int first) { m_next[static_cast<size_t>(last)] = first; }

    const Value &value(int piece) const { return m_values[static_cast<size_t>(piece)]; }

    template <typename Visit> void walk(int first, Visit visit) const
    {
        for (int i = first; i >= 0; i = m_next[static_cast<size_t>(i)])
            visit(m_values[static_cast<size_t>(i)]);
    }

private:
    std::vector<Value> m_values;
    std::vector<int> m_next;
};

// A cut being computed. Its id is that of its leading input, the id of its first source, or of
// the short keep that leads it; reasons and source ids live in the computation's tables.
struct WorkingCut
{
    double startTime = 0;
    double endTime = 0;
    double confidence = 1.0;
    // The length of the joined reason and the number of sources, so that joining them at the
    // end writes each into a buffer of the right size at once.
    qsizetype reasonLength = 0;
    int reasonFirst = -1;
    int reasonLast = -1;
    // -1: the cut stands for no input (an added short keep).
    int sourceFirst = -1;
    int sourceLast = -1;
    int sourceCount = 0;
    // An added short keep leads the cut, rather than an input.
    bool ledByKeep = false;
    // A piece after the first of a cut that a restored word split.
    bool laterPiece = false;
    // The middles of the pieces the cut was made of, the earliest and the latest: snapping keeps
    // its start before the one and its end after the other, so that every piece stays more than
    // half cut, as a removed word must be.
    double earliestMiddle = std::numeric_limits<double>::infinity();
    double latestMiddle = -std::numeric_limits<double>::infinity();
};

// One piece of a reason: the text, to share it when it is the whole reason, and its characters,
// so that joining reads the pieces without going back to the inputs.
struct ReasonPiece
{
    const QString *text = nullptr;
    const QChar *characters = nullptr;
    qsizetype length = 0;
};

ReasonPiece pieceOf(const QString &text)
{
    return {&text, text.constData(), text.size()};
}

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

// Where the quietest moment near a time is looked for: the samples of one envelope, the window
// around the time's sample and the bounds the result stays within. Finding the window and
// searching it are apart so that a run of cut edges can fetch its windows ahead of searching.
struct DipWindow
{
    const AmplitudeSample *samples = nullptr; // null: snapping does not apply
    qsizetype centre = 0;
    qsizetype lo = 0;
    qsizetype hi = 0;
    double offset = 0;
    double next = 0;
};

DipWindow
dipWindow(double t, const QList<AmplitudeEnvelope> &audioAmplitudeData, double totalDuration)
{
    if (audioAmplitudeData.isEmpty() || t <= kSnapEdgeMargin ||
        t >= totalDuration - kSnapEdgeMargin)
        return {};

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
        return {};

    const double position = (t - envelope->timeOffset) * kEnvelopeRate;
    if (!std::isfinite(position) ||
        position >= static_cast<double>(std::numeric_limits<int>::max()) ||
        position <= static_cast<double>(std::numeric_limits<int>::min()))
        return {};
    const qsizetype u = static_cast<qsizetype>(position);
    const QList<AmplitudeSample> &samples = envelope->amplitudes;
    const qsizetype lo = std::max<qsizetype>(u - kSnapRadiusSamples, 0);
    const qsizetype hi = std::min<qsizetype>(u + kSnapRadiusSamples, samples.size() - 1);
    if (lo >= hi)
        return {};
    return {samples.constData(), std::clamp(u, lo, hi), lo, hi, envelope->timeOffset, next};
}

// The snapped time for a window that applies: the quietest sample whose time lies strictly
// between `after` and `before` and within [`earliest`, `latest`], the centre winning a tie, else
// the earliest; `unsnapped` when no sample of the window lies there.
double dipIn(const DipWindow &w,
             double unsnapped,
             double after = -std::numeric_limits<double>::infinity(),
             double before = std::numeric_limits<double>::infinity(),
             double earliest = -std::numeric_limits<double>::infinity(),
             double latest = std::numeric_limits<double>::infinity())
{
    const auto timeOf = [&](qsizetype i) {
        return std::min(w.next, std::max(w.offset, w.offset + w.samples[i].time));
    };
    const auto allowed = [&](qsizetype i) {
        const double time = timeOf(i);
        return time > after && time < before && time >= earliest && time <= latest;
    };
    qsizetype best = allowed(w.centre) ? w.centre : -1;
    for (qsizetype i = w.lo; i <= w.hi; ++i) {
        if ((best < 0 || w.samples[i].amplitude < w.samples[best].amplitude) && allowed(i))
            best = i;
    }
    return best < 0 ? unsnapped : timeOf(best);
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
        m_reasons.clear();
        m_sources.clear();
        const QList<RepetitionRegion> &regions = in.aiEditRegions;
        const QList<SilenceRegion> &silences = in.silenceRegions;
        const qsizetype inputs = regions.size() + silences.size();
        m_cuts.reserve(static_cast<size_t>(inputs));
        // Every merge adds a joiner or a suffix piece.
        m_reasons.reserve(static_cast<size_t>(2 * inputs));
        m_sources.reserve(static_cast<size_t>(inputs));

        // The inputs are sorted before they become working cuts, so that the cuts and their
        // pieces are made in start order.
        const auto add = [&](qsizetype input) {
            if (input < regions.size()) {
                const RepetitionRegion &r = regions[input];
                addInput(r.id, r.startTime, r.endTime, r.reason, r.confidence);
            } else {
                const SilenceRegion &r = silences[input - regions.size()];
                addInput(r.id, r.startTime, r.endTime, m_silenceText, 1.0);
            }
        };
        m_keys.resize(static_cast<size_t>(inputs));
        bool sorted = true;
        double previous = -std::numeric_limits<double>::infinity();
        quint32 position = 0;
        const auto key = [&](double start) {
            sorted = sorted && !(start < previous);
            previous = start;
            m_keys[position] = {orderedBits(start), position};
            ++position;
        };
        for (const RepetitionRegion &r : regions)
            key(r.startTime);
        for (const SilenceRegion &r : silences)
            key(r.startTime);
        if (sorted) {
            for (qsizetype i = 0; i < inputs; ++i)
                add(i);
            return;
        }
        radixSortKeys();
        // The inputs are read in start order, so from all over their lists: each is fetched a
        // few ahead of its turn.
        constexpr size_t kAhead = 16;
        const size_t n = m_keys.size();
        for (size_t i = 0; i < n; ++i) {
            if (i + kAhead < n) {
                const qsizetype ahead = m_keys[i + kAhead].position;
                if (ahead < regions.size())
                    __builtin_prefetch(regions.constData() + ahead);
                else
                    __builtin_prefetch(silences.constData() + (ahead - regions.size()));
            }
            add(m_keys[i].position);
        }
    }

    qsizetype count() const { return static_cast<qsizetype>(m_cuts.size()); }

    // The restored time no input covers, and the time the inputs cover, from the inputs as they
    // are before any step moves them (the working list is in start order then).
    void findProtectedTime()
    {
        m_protected.clear();
        m_inputCover.clear();
        if (m_in->restoredSpans.isEmpty())
            return;
        for (const WorkingCut &cut : m_cuts) {
            if (!(cut.endTime > cut.startTime))
                continue;
            if (!m_inputCover.empty() && cut.startTime <= m_inputCover.back().second)
                m_inputCover.back().second = std::max(m_inputCover.back().second, cut.endTime);
            else
                m_inputCover.emplace_back(cut.startTime, cut.endTime);
        }
        std::vector<std::pair<double, double>> restored;
        for (const RestoredSpan &span : m_in->restoredSpans) {
            if (span.endTime > span.startTime)
                restored.emplace_back(span.startTime, span.endTime);
        }
        std::sort(restored.begin(), restored.end());
        auto cover = m_inputCover.cbegin();
        for (auto [start, end] : restored) {
            if (!m_protected.empty() && start < m_protected.back().second)
                start = m_protected.back().second;
            while (cover != m_inputCover.cend() && cover->second <= start)
                ++cover;
            for (auto c = cover; start < end; ++c) {
                const double stop = c == m_inputCover.cend() ? end : std::min(end, c->first);
                if (stop > start)
                    m_protected.emplace_back(start, stop);
                if (c == m_inputCover.cend())
                    break;
                start = std::max(start, c->second);
            }
        }
    }

    // Takes the protected time out of the cuts. Of a cut's pieces beside a restored word only
    // those holding time an input covers stay: the rest is there only because a step moved an
    // edge over the word.
    void keepRestoredTime()
    {
        if (m_protected.empty() || m_cuts.empty())
            return;
        m_spare.clear();
        auto span = m_protected.cbegin();
        for (const WorkingCut &cut : m_cuts) {
            while (span != m_protected.cend() && span->second <= cut.startTime)
                ++span;
            if (span == m_protected.cend() || span->first >= cut.endTime) {
                m_spare.push_back(cut);
                continue;
            }
            bool first = true;
            const auto addPiece = [&](double start, double end) {
                if (!(end > start) || !inputsCover(start, end))
                    return;
                WorkingCut &piece = m_spare.emplace_back(cut);
                piece.startTime = start;
                piece.endTime = end;
                piece.laterPiece = !first;
                first = false;
            };
            double cursor = cut.startTime;
            for (auto s = span; s != m_protected.cend() && s->first < cut.endTime; ++s) {
                addPiece(cursor, std::min(s->first, cut.endTime));
                cursor = std::max(cursor, s->second);
            }
            addPiece(cursor, cut.endTime);
        }
        m_cuts.swap(m_spare);
    }

    // A stable sort of the working cuts by start.
    void sortByStart()
    {
        const auto byStart = [](const WorkingCut &a, const WorkingCut &b) {
            return a.startTime < b.startTime;
        };
        if (std::is_sorted(m_cuts.begin(), m_cuts.end(), byStart))
            return;
        const size_t n = m_cuts.size();
        m_keys.resize(n);
        for (size_t i = 0; i < n; ++i)
            m_keys[i] = {orderedBits(m_cuts[i].startTime), static_cast<quint32>(i)};
        radixSortKeys();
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
            appendReason(last, m_blipSuffixText);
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
        snapAll();
        const auto snappedStart = [&](size_t i) { return m_snapped[2 * i]; };
        const auto snappedEnd = [&](size_t i) { return m_snapped[2 * i + 1]; };
        WorkingCut &first = m_cuts.front();
        snapBounds(first, snappedStart(0), snappedEnd(0));
        compact([&](WorkingCut &last, WorkingCut &cut, size_t read) {
            snapBounds(cut, std::max(snappedStart(read), last.endTime), snappedEnd(read));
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
        std::vector<WorkingCut> added;
        added.reserve(keeps.size());
        m_spare.clear();
        for (auto [start, end] : keeps) {
            const int piece = m_reasons.start(pieceOf(m_shortKeepText));
            WorkingCut &cut = added.emplace_back();
            cut.startTime = start;
            cut.endTime = end;
            cut.reasonLength = m_shortKeepText.size();
            cut.reasonFirst = cut.reasonLast = piece;
            cut.ledByKeep = true;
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

    // Hands the result over and lets go of the inputs.
    void finish(EffectiveCuts &out)
    {
        out.regions.reserve(count());
        out.infos.reserve(count());
        for (const WorkingCut &cut : m_cuts) {
            // A short keep's id is derived from its start, which the cut it leads keeps, so the
            // cut keeps its id from one computation to the next. It is made here rather than for
            // every short keep: most begin where a cut ends, join it and leave no trace.
            QUuid id = cut.ledByKeep
                           ? QUuid::createUuidV5(kShortKeepNamespace,
                                                 QByteArray::number(cut.startTime, 'g', 17))
                           : m_sources.value(cut.sourceFirst);
            // Derived from the cut's and its own start, so it stays from one computation to
            // the next.
            if (cut.laterPiece)
                id = QUuid::createUuidV5(kSplitPieceNamespace,
                                         id.toRfc4122() +
                                             QByteArray::number(cut.startTime, 'g', 17));
            out.regions.append(RepetitionRegion{id, cut.startTime, cut.endTime, joinedReason(cut),
                                                cut.confidence});
            out.infos.append(EffectiveCutInfo{id, cut.startTime, cut.endTime, joinedSources(cut)});
        }
        m_reasons.clear();
        m_in = nullptr;
    }

private:
    // Whether the inputs cover some of [start, end].
    bool inputsCover(double start, double end) const
    {
        const auto cover = std::partition_point(
            m_inputCover.cbegin(), m_inputCover.cend(),
            [&](const std::pair<double, double> &c) { return c.second <= start; });
        return cover != m_inputCover.cend() && cover->first < end;
    }

    void
    addInput(const QUuid &id, double start, double end, const QString &reason, double confidence)
    {
        const int reasonPiece = m_reasons.start(pieceOf(reason));
        const int source = m_sources.start(id);
        // Written field by field into place: a whole cut built aside and copied in makes the
        // compiler read back parts of it before they are stored, a stall on every input.
        WorkingCut &cut = m_cuts.emplace_back();
        cut.startTime = start;
        cut.endTime = end;
        cut.confidence = confidence;
        cut.reasonLength = reason.size();
        cut.reasonFirst = cut.reasonLast = reasonPiece;
        cut.sourceFirst = cut.sourceLast = source;
        cut.sourceCount = 1;
        cut.earliestMiddle = cut.latestMiddle = start + (end - start) / 2;
    }

    // A stable sort of the keys by their bits: a radix sort, whose every pass keeps the order
    // of equal digits, so equal starts keep their order. The counts of all digits are taken in
    // one read of the keys.
    void radixSortKeys()
    {
        constexpr int kDigitBits = 11;
        constexpr int kPasses = (64 + kDigitBits - 1) / kDigitBits;
        constexpr quint64 kDigitMask = (quint64(1) << kDigitBits) - 1;
        const size_t n = m_keys.size();
        if (n < 2)
            return;
        m_counts.assign(static_cast<size_t>(kPasses) * (kDigitMask + 1), 0);
        const auto countsOf = [&](int pass) {
            return m_counts.data() + static_cast<size_t>(pass) * (kDigitMask + 1);
        };
        for (const SortKey &key : m_keys) {
            for (int pass = 0; pass < kPasses; ++pass)
                ++countsOf(pass)[(key.bits >> (pass * kDigitBits)) & kDigitMask];
        }
        m_keySpare.resize(n);
        for (int pass = 0; pass < kPasses; ++pass) {
            const int shift = pass * kDigitBits;
            quint32 *counts = countsOf(pass);
            // A digit that all keys share leaves the order as it is.
            if (counts[(m_keys[0].bits >> shift) & kDigitMask] == n)
                continue;
            quint32 sum = 0;
            for (quint64 digit = 0; digit <= kDigitMask; ++digit)
                sum += std::exchange(counts[digit], sum);
            for (const SortKey &key : m_keys)
                m_keySpare[counts[(key.bits >> shift) & kDigitMask]++] = key;
            m_keys.swap(m_keySpare);
        }
    }

    // The snapped start and end of every cut, as they are before any is snapped. The envelope
    // samples near the edges lie far apart in a long edit; each window is fetched a few edges
    // ahead of its search, so that the waits for memory overlap.
    void snapAll()
    {
        const size_t edges = 2 * m_cuts.size();
        const auto edgeTime = [&](size_t edge) {
            const WorkingCut &cut = m_cuts[edge / 2];
            return edge % 2 ? cut.endTime : cut.startTime;
        };
        constexpr size_t kAhead = 8;
        m_windows.resize(edges);
        m_snapped.resize(edges);
        for (size_t i = 0; i < edges + kAhead; ++i) {
            if (i < edges) {
                const DipWindow &w = m_windows[i] =
                    dipWindow(edgeTime(i), m_in->audioAmplitudeData, m_in->totalDuration);
                if (w.samples) {
                    for (qsizetype s = w.lo; s <= w.hi; s += 4)
                        __builtin_prefetch(w.samples + s);
                    __builtin_prefetch(w.samples + w.hi);
                }
            }
            if (i >= kAhead) {
                const size_t edge = i - kAhead;
                const DipWindow &w = m_windows[edge];
                const double t = edgeTime(edge);
                if (!w.samples) {
                    m_snapped[edge] = t;
                    continue;
                }
                const WorkingCut &cut = m_cuts[edge / 2];
                double earliest = cut.earliestMiddle;
                double latest = cut.latestMiddle;
                // No edge moves into a word the cut keeps, nor so far in that a word it removes
                // is given back: where speech runs on without a pause, an edge on a word's
                // boundary stays there.
                WordTimeIndex::EdgeLimits limits{-kInfinity, kInfinity, -kInfinity, kInfinity,
                                                 std::nullopt};
                if (m_in->words) {
                    limits = m_in->words->edgeLimits(cut.startTime, cut.endTime);
                    if (limits.removedMidpoints) {
                        earliest = std::min(earliest, limits.removedMidpoints->first);
                        latest = std::max(latest, limits.removedMidpoints->second);
                    }
                }
                m_snapped[edge] =
                    edge % 2 ? dipIn(w, t, latest, kInfinity, limits.endEarliest, limits.endLatest)
                             : dipIn(w, t, -kInfinity, earliest, limits.startEarliest,
                                     limits.startLatest);
            }
        }
    }

    void appendReason(WorkingCut &cut, const QString &text)
    {
        const int piece = m_reasons.start(pieceOf(text));
        m_reasons.link(cut.reasonLast, piece);
        cut.reasonLast = piece;
        cut.reasonLength += text.size();
    }

    void joinSources(WorkingCut &last, const WorkingCut &next)
    {
        last.earliestMiddle = std::min(last.earliestMiddle, next.earliestMiddle);
        last.latestMiddle = std::max(last.latestMiddle, next.latestMiddle);
        if (next.sourceFirst < 0)
            return;
        if (last.sourceFirst < 0)
            last.sourceFirst = next.sourceFirst;
        else
            m_sources.link(last.sourceLast, next.sourceFirst);
        last.sourceLast = next.sourceLast;
        last.sourceCount += next.sourceCount;
    }

    // The main merge: `next` joins `last`.
    void mergeInto(WorkingCut &last, const WorkingCut &next)
    {
        last.endTime = std::max(last.endTime, next.endTime);
        appendReason(last, m_joinerText);
        m_reasons.link(last.reasonLast, next.reasonFirst);
        last.reasonLast = next.reasonLast;
        last.reasonLength += next.reasonLength;
        last.confidence = std::min(last.confidence, next.confidence);
        joinSources(last, next);
    }

    QString joinedReason(const WorkingCut &cut) const
    {
        if (cut.reasonFirst == cut.reasonLast) {
            QString single;
            m_reasons.walk(cut.reasonFirst,
                           [&](const ReasonPiece &piece) { single = *piece.text; });
            return single;
        }
        QString joined(cut.reasonLength, Qt::Uninitialized);
        QChar *write = joined.data();
        m_reasons.walk(cut.reasonFirst, [&](const ReasonPiece &piece) {
            std::copy_n(piece.characters, piece.length, write);
            write += piece.length;
        });
        Q_ASSERT(write == joined.data() + joined.size());
        return joined;
    }

    // The ordered union of the sources: an id that the inputs repeat counts once, where it
    // first appears.
    QList<QUuid> joinedSources(const WorkingCut &cut)
    {
        QList<QUuid> ids(cut.sourceCount);
        QUuid *write = ids.data();
        m_sources.walk(cut.sourceFirst, [&](const QUuid &id) { *write++ = id; });
        Q_ASSERT(write == ids.data() + ids.size());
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
    bool idsUnique(const QList<QUuid> &ids)
    {
        static_assert(sizeof(QUuid) == 16 && std::is_trivially_copyable_v<QUuid>);
        // First a bitmap of sixteen bits of each id: when no two ids share theirs, no id repeats,
        // and the sort is spared. A long group may well see a collision and is sorted.
        const auto bitOf = [](const QUuid &id) {
            RawId raw;
            std::memcpy(&raw, &id, sizeof raw);
            return static_cast<size_t>(((raw[0] ^ raw[1]) * 0x9E3779B97F4A7C15ull) >> 48);
        };
        bool collision = false;
        for (const QUuid &id : ids) {
            const size_t bit = bitOf(id);
            collision |= m_seenIdBits.test(bit);
            m_seenIdBits.set(bit);
        }
        for (const QUuid &id : ids)
            m_seenIdBits.reset(bitOf(id));
        if (!collision)
            return true;
        m_rawIds.resize(static_cast<size_t>(ids.size()));
        std::memcpy(m_rawIds.data(), ids.constData(), m_rawIds.size() * sizeof(QUuid));
        std::sort(m_rawIds.begin(), m_rawIds.end());
        return std::adjacent_find(m_rawIds.begin(), m_rawIds.end()) == m_rawIds.end();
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
    // (true) or lets it stand on its own (false). An `absorb` taking a third argument is also
    // told the position `cut` had when the walk began.
    template <typename Absorb> void compact(Absorb absorb)
    {
        if (m_cuts.empty())
            return;
        size_t write = 0;
        for (size_t read = 1; read < m_cuts.size(); ++read) {
            bool absorbed = false;
            if constexpr (std::is_invocable_v<Absorb, WorkingCut &, WorkingCut &, size_t>)
                absorbed = absorb(m_cuts[write], m_cuts[read], read);
            else
                absorbed = absorb(m_cuts[write], m_cuts[read]);
            if (absorbed)
                continue;
            m_cuts[++write] = m_cuts[read];
        }
        m_cuts.resize(write + 1);
    }

    using RawId = std::array<quint64, 2>;

    const EffectiveCutInputs *m_in = nullptr;
    std::vector<WorkingCut> m_cuts;
    // Scratch of the sorts, swapped with the working list.
    std::vector<WorkingCut> m_spare;
    std::vector<SortKey> m_keys;
    std::vector<SortKey> m_keySpare;
    std::vector<quint32> m_counts;
    std::vector<DipWindow> m_windows;
    std::vector<double> m_snapped;
    std::vector<RawId> m_rawIds;
    // Sorted, disjoint: the restored time no input covers, and the time the inputs cover.
    std::vector<std::pair<double, double>> m_protected;
    std::vector<std::pair<double, double>> m_inputCover;
    std::bitset<65536> m_seenIdBits;
    // The reasons point into the inputs or at the fixed texts, which outlive the computation.
    Chains<ReasonPiece> m_reasons;
    Chains<QUuid> m_sources;
    const QString m_joinerText = QString::fromLatin1(kMergeJoiner);
    const QString m_blipSuffixText = QString::fromLatin1(kBlipRemovedSuffix);
    const QString m_silenceText = QString::fromLatin1(kSilenceDetectedReason);
    const QString m_shortKeepText = QString::fromLatin1(kShortKeepReason);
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
    run.findProtectedTime();
    out.stats.original = run.count();
    out.stats.blipsRemoved = run.removeBlips();
    out.stats.afterBlips = run.count();
    run.bufferAndClamp(before, after);
    out.stats.merges = run.mergeTouching();
    out.stats.afterMerge = run.count();
    run.snapEdges();
    out.stats.autoAdded = run.addShortKeeps();
    run.keepRestoredTime();
    out.stats.final = run.count();
    run.finish(out);
    return out;
}

double snapToEnergyDip(double t,
                       bool snapEnabled,
                       const QList<AmplitudeEnvelope> &audioAmplitudeData,
                       double totalDuration)
{
    if (!snapEnabled)
        return t;
    const DipWindow window = dipWindow(t, audioAmplitudeData, totalDuration);
    return window.samples ? dipIn(window, t) : t;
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
