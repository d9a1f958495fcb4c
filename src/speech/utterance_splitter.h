#pragma once

// Splits long speech into utterances at its pauses, so that each can be recognised on its own,
// in parallel. Pure function of the samples; any thread.

#include <QList>

#include <cstdint>
#include <span>

namespace vellora {

struct UtteranceSplitOptions
{
    int sampleRate = 16000;
    // No piece is longer; without a pause in reach it is cut at its quietest moment.
    double maxPieceSeconds = 30;
    // A pause is not used as a cut before the piece is this long.
    double minPieceSeconds = 3;
    // Quiet stretches shorter than this are not pauses.
    double minPauseSeconds = 0.3;
};

struct UtteranceRange
{
    // Sample indices, end exclusive.
    int64_t begin = 0;
    int64_t end = 0;
    // False when the piece holds nothing louder than near-silence.
    bool hasSound = true;

    friend bool operator==(const UtteranceRange &, const UtteranceRange &) = default;
};

// Consecutive ranges covering all samples, cut in the middle of pauses.
QList<UtteranceRange> splitAtSilences(std::span<const int16_t> samples,
                                      const UtteranceSplitOptions &options = {});

} // namespace vellora
