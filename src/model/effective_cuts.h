#pragma once

// The effective cuts: the one list of removed time ranges that the edited duration, the
// preview, the timeline and every export read. A pure function of a snapshot of its inputs,
// so it can run on any thread; the state object owns the cache around it.

#include "model/records.h"
#include "model/word_time_index.h"

#include <QList>
#include <QUuid>

#include <memory>

namespace vellora {

struct EffectiveCutInputs
{
    QList<RepetitionRegion> aiEditRegions;
    QList<SilenceRegion> silenceRegions;
    // A kept piece between two cuts shorter than this is cut; 0 or less: off.
    double removeBlipsDuration = 0;
    // A kept piece shorter than this becomes a cut; 0 or less: off.
    double minKeepDuration = 0;
    qint64 cutBufferFramesBefore = 0;
    qint64 cutBufferFramesAfter = 0;
    // Widen every cut by the buffer; without it the buffer counts as zero.
    bool applyBuffer = false;
    // Converts buffer frames to seconds; see bufferFrameRate().
    double frameRate = 30;
    bool snapCutsToAudioDips = false;
    QList<AmplitudeEnvelope> audioAmplitudeData;
    // The timeline's words, when known. Snapping moves a cut's edge only through the pause
    // beside it and the part of a removed word (its midpoint inside the unsnapped cut) that lies
    // outside the cut: never into a word the cut keeps, nor inwards into a word it removes, so a
    // removed word loses nothing of its cut. Every piece the cut joins stays more than half cut.
    std::shared_ptr<const WordTimeIndex> words;
    double totalDuration = 0;
    // Words the user restored. Where no cut region or silence covers them, no effective cut
    // reaches into them: the edge a snap, the buffer, blip removal or a short keep moved over
    // one stops at it, and what such a move alone put beyond it is not cut.
    QList<RestoredSpan> restoredSpans;
};

// The figures of one computation, for the log.
struct EffectiveCutStats
{
    qsizetype original = 0;
    qsizetype afterBlips = 0;
    qsizetype blipsRemoved = 0;
    qsizetype afterMerge = 0;
    qsizetype merges = 0;
    qsizetype final = 0;
    qsizetype autoAdded = 0;
};

struct EffectiveCuts
{
    // Sorted by start, no two overlapping, each within 0 and the total duration.
    QList<RepetitionRegion> regions;
    // One entry per region, in the same order.
    QList<EffectiveCutInfo> infos;
    EffectiveCutStats stats;
};

inline constexpr char kSilenceDetectedReason[] = "Silence detected";
inline constexpr char kBlipRemovedSuffix[] = " [blip removed]";
inline constexpr char kMergeJoiner[] = " + ";
inline constexpr char kShortKeepReason[] = "Auto-cut short keep";

// Envelope samples searched on each side of a cut edge when snapping (0.12 s at 100 per second).
inline constexpr int kSnapRadiusSamples = 12;

EffectiveCuts computeEffectiveCuts(const EffectiveCutInputs &inputs);

// The quietest envelope moment near `timelineSeconds`; the time itself when snapping does not
// apply there.
double snapToEnergyDip(double timelineSeconds,
                       bool snapEnabled,
                       const QList<AmplitudeEnvelope> &audioAmplitudeData,
                       double totalDuration);

// The ordered union of two id lists: `second`'s ids not yet present are appended to `first`.
QList<QUuid> mergeSources(const QList<QUuid> &first, const QList<QUuid> &second);

// The frame rate used to turn buffer frames into seconds: the reported nominal rate, or 30
// when the media reports none (0, negative or not a number).
double bufferFrameRate(double reportedFrameRate);

} // namespace vellora
