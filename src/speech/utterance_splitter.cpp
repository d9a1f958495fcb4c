#include "speech/utterance_splitter.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace vellora {

namespace {

constexpr int kFramesPerSecond = 100;
// Below this a frame is digital silence or close to it, whatever the recording's level.
constexpr double kNearSilenceDb = -55;
constexpr double kFloorDb = -90;
// Where between the noise floor and the speech level a frame counts as quiet.
constexpr double kQuietFraction = 0.3;
// Silences at least this long become pieces of their own, cut this far inside their edges.
constexpr double kLongPauseSeconds = 2;
constexpr double kLongPauseMarginSeconds = 0.5;

double percentile(std::vector<double> values, double fraction)
{
    const auto index = static_cast<size_t>(fraction * static_cast<double>(values.size() - 1));
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(index),
                     values.end());
    return values[index];
}

} // namespace

QList<UtteranceRange> splitAtSilences(std::span<const int16_t> samples,
                                      const UtteranceSplitOptions &options)
{
    QList<UtteranceRange> pieces;
    const int64_t total = static_cast<int64_t>(samples.size());
    if (total == 0)
        return pieces;
    const int64_t frameSamples = std::max(1, options.sampleRate / kFramesPerSecond);
    const int64_t frames = (total + frameSamples - 1) / frameSamples;

    // Level of every 10 ms frame in dB of full scale.
    std::vector<double> level(static_cast<size_t>(frames));
    for (int64_t f = 0; f < frames; ++f) {
        const int64_t begin = f * frameSamples;
        const int64_t end = std::min(total, begin + frameSamples);
        double energy = 0;
        for (int64_t i = begin; i < end; ++i) {
            const double s = samples[static_cast<size_t>(i)] / 32768.0;
            energy += s * s;
        }
        energy /= static_cast<double>(end - begin);
        level[static_cast<size_t>(f)] = std::max(kFloorDb, 10 * std::log10(energy + 1e-12));
    }
    // The threshold follows the recording: its quiet floor and its speech level.
    const double floor = percentile(level, 0.1);
    const double speech = percentile(level, 0.95);
    const double threshold = floor + kQuietFraction * (speech - floor);

    // Cut candidates: the middle of every quiet run long enough to be a pause. A long silence
    // becomes pieces of its own, cut a little inside its edges, that need no recognition.
    std::vector<int64_t> cuts;
    std::vector<int64_t> edges{0};
    const auto minPause = static_cast<int64_t>(options.minPauseSeconds * kFramesPerSecond);
    const auto longPause = static_cast<int64_t>(kLongPauseSeconds * kFramesPerSecond);
    const auto margin = static_cast<int64_t>(kLongPauseMarginSeconds * kFramesPerSecond);
    for (int64_t f = 0; f < frames;) {
        if (level[static_cast<size_t>(f)] >= threshold) {
            ++f;
            continue;
        }
        int64_t end = f;
        while (end < frames && level[static_cast<size_t>(end)] < threshold)
            ++end;
        if (end - f >= longPause) {
            if (f + margin > edges.back())
                edges.push_back(f + margin);
            if (end - margin < frames)
                edges.push_back(end - margin);
        } else if (end - f >= minPause && f > 0 && end < frames) {
            cuts.push_back((f + end) / 2);
        }
        f = end;
    }
    edges.push_back(frames);

    const auto maxFrames =
        std::max<int64_t>(1, static_cast<int64_t>(options.maxPieceSeconds * kFramesPerSecond));
    const auto minFrames =
        std::max<int64_t>(1, static_cast<int64_t>(options.minPieceSeconds * kFramesPerSecond));
    auto peakOf = [&](int64_t begin, int64_t end) {
        return *std::max_element(level.begin() + begin, level.begin() + end);
    };
    for (size_t e = 0; e + 1 < edges.size(); ++e) {
        const int64_t regionEnd = edges[e + 1];
        int64_t pos = edges[e];
        while (pos < regionEnd) {
            const auto next = std::lower_bound(cuts.begin(), cuts.end(), pos + minFrames);
            int64_t cut = 0;
            if (next != cuts.end() && *next <= pos + maxFrames && *next < regionEnd) {
                cut = *next;
            } else if (regionEnd - pos <= maxFrames) {
                cut = regionEnd;
            } else {
                // No pause of a full piece in reach: the last shorter pause, else the latest
                // quietest frame of the second half.
                const auto within = std::upper_bound(cuts.begin(), cuts.end(), pos + maxFrames);
                if (within != cuts.begin() && *(within - 1) > pos) {
                    cut = *(within - 1);
                } else {
                    cut = pos + maxFrames;
                    for (int64_t f = pos + maxFrames; f > pos + maxFrames / 2; --f) {
                        if (level[static_cast<size_t>(f - 1)] < level[static_cast<size_t>(cut - 1)])
                            cut = f;
                    }
                }
            }
            pieces.append({pos * frameSamples, std::min(total, cut * frameSamples),
                           peakOf(pos, cut) >= kNearSilenceDb});
            pos = cut;
        }
    }
    return pieces;
}

} // namespace vellora
