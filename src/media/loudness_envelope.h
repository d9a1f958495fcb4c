#pragma once

// Measures how loud the audio of a local media file is over time, as an envelope of RMS values
// at a fixed rate. A pure function of the file; runs on whichever thread calls it (normally a
// pool thread).

#include "platform/result.h"

#include <QString>

#include <atomic>
#include <cstdint>
#include <span>
#include <vector>

namespace vellora {

// Windows and point times count in samples of 44.1 kHz, whatever the file holds. The audio is
// measured as mono 16-bit at that rate, or at the file's own rate where that is higher: there a
// window covers the same stretch of time in more samples, and no resampling (which costs more
// than decoding the audio) is needed.
inline constexpr int kLoudnessSampleRate = 44100;

struct LoudnessPoint
{
    // Seconds from the start of the file: the time of the window's first sample.
    double time = 0;
    // Root mean square of the window's samples scaled by 1/32767: 0 for digital silence, about
    // 1 for full-scale sound.
    float amplitude = 0;
};

// Turns a stream of mono s16 samples into envelope points. A point starts at the first 44.1 kHz
// sample whose time reaches the next multiple of the step (the step accumulated, not recomputed
// from the point count) and covers the following trunc(44100 / rate) samples of 44.1 kHz; at a
// higher sample rate, the samples from the first at or after its start to the first at or after
// its end. Only the end of the data cuts a window short. Blocks of any size give the same points.
class LoudnessEnvelopeBuilder
{
public:
    // `pointsPerSecond` must lie in (0, 44100]; `sampleRate`, of the samples added, not below
    // 44100.
    explicit LoudnessEnvelopeBuilder(double pointsPerSecond, int sampleRate = kLoudnessSampleRate);

    // Room for the points of `seconds` of audio, so a long file does not regrow the list; a
    // claimed length beyond hours reserves only for hours.
    void reserveFor(double seconds);
    void add(std::span<const int16_t> samples);
    // Closes the window the end of the data cut short and returns the envelope.
    std::vector<LoudnessPoint> finish();

private:
    // In samples of 44.1 kHz.
    int64_t nextStartSample() const;
    // The first sample added at or after 44.1 kHz sample `sample`.
    int64_t addedSampleAt(int64_t sample) const;
    // `start` in samples of 44.1 kHz, the window in samples added.
    void emitWindow(int64_t start, int64_t first, int64_t end);

    double m_step = 0;
    int64_t m_window = 0;
    int64_t m_sampleRate = kLoudnessSampleRate;
    double m_next = 0;
    // Samples added, from m_pendingStart on, that later windows still need.
    std::vector<int16_t> m_pending;
    int64_t m_pendingStart = 0;
    std::vector<LoudnessPoint> m_points;
};

// The envelope of the first audio stream of the file at `path`, `pointsPerSecond` points per
// second (in (0, 44100]). A file without audio gives an empty envelope. The audio is read up to
// the container's duration, so decoder padding past the end adds no points. A file that cannot
// be opened, or whose audio fails part-way, fails: a damaged file never passes as a shorter
// complete one. Setting `cancel` stops the work; the call then fails with "cancelled".
Result<std::vector<LoudnessPoint>> measureLoudnessEnvelope(
    const QString &path, double pointsPerSecond, const std::atomic<bool> *cancel = nullptr);

} // namespace vellora
