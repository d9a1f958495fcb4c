#include "media/loudness_envelope.h"

#include "media/audio_decoder.h"
#include "media/media_probe.h"

#include <QtGlobal>

#include <algorithm>
#include <cmath>
#include <exception>
#include <new>

namespace vellora {

LoudnessEnvelopeBuilder::LoudnessEnvelopeBuilder(double pointsPerSecond, int sampleRate)
    : m_step(1.0 / pointsPerSecond),
      m_window(std::max<int64_t>(1, static_cast<int64_t>(m_step * kLoudnessSampleRate))),
      m_sampleRate(sampleRate)
{
    Q_ASSERT(pointsPerSecond > 0 && pointsPerSecond <= kLoudnessSampleRate);
    Q_ASSERT(sampleRate >= kLoudnessSampleRate);
}

int64_t LoudnessEnvelopeBuilder::addedSampleAt(int64_t sample) const
{
    if (m_sampleRate == kLoudnessSampleRate)
        return sample;
    return (sample * m_sampleRate + kLoudnessSampleRate - 1) / kLoudnessSampleRate;
}

int64_t LoudnessEnvelopeBuilder::nextStartSample() const
{
    // The first sample whose time, computed as the samples before it over the rate, reaches
    // m_next; the estimate is corrected so the comparison is exactly that one.
    auto reaches = [this](int64_t s) {
        return static_cast<double>(s) / kLoudnessSampleRate >= m_next;
    };
    int64_t s = std::max<int64_t>(0, static_cast<int64_t>(std::ceil(m_next * kLoudnessSampleRate)));
    while (s > 0 && reaches(s - 1))
        --s;
    while (!reaches(s))
        ++s;
    return s;
}

void LoudnessEnvelopeBuilder::emitWindow(int64_t start, int64_t first, int64_t end)
{
    const int16_t *samples = m_pending.data() + (first - m_pendingStart);
    const int64_t count = end - first;
    // The squares are summed exactly as integers, which also lets the compiler vectorise the
    // loop; scaling by 32767 happens once per window.
    int64_t sumOfSquares = 0;
    for (int64_t i = 0; i < count; ++i)
        sumOfSquares += int32_t(samples[i]) * int32_t(samples[i]);
    constexpr double kFullScaleSquared = 32767.0 * 32767.0;
    const double meanSquare =
        count > 0 ? static_cast<double>(sumOfSquares) / kFullScaleSquared / count : 0.0;
    m_points.push_back({static_cast<double>(start) / kLoudnessSampleRate,
                        static_cast<float>(std::sqrt(meanSquare))});
    m_next += m_step;
}

void LoudnessEnvelopeBuilder::reserveFor(double seconds)
{
    // A length read from a header is a claim, not a fact: reserve no more than a long
    // recording needs, and let the list grow past that from samples that really arrive.
    constexpr double kMostReserved = 1 << 21;
    if (seconds > 0 && std::isfinite(seconds))
        m_points.reserve(static_cast<size_t>(std::min(seconds / m_step + 2, kMostReserved)));
}

void LoudnessEnvelopeBuilder::add(std::span<const int16_t> samples)
{
    m_pending.insert(m_pending.end(), samples.begin(), samples.end());
    const int64_t end = m_pendingStart + static_cast<int64_t>(m_pending.size());
    int64_t start = nextStartSample();
    for (int64_t last = addedSampleAt(start + m_window); last <= end;
         last = addedSampleAt(start + m_window)) {
        emitWindow(start, addedSampleAt(start), last);
        start = nextStartSample();
    }
    // Keep only what the next window will read.
    const auto consumed = std::min<int64_t>(addedSampleAt(start) - m_pendingStart,
                                            static_cast<int64_t>(m_pending.size()));
    if (consumed > 0) {
        m_pending.erase(m_pending.begin(), m_pending.begin() + consumed);
        m_pendingStart += consumed;
    }
}

std::vector<LoudnessPoint> LoudnessEnvelopeBuilder::finish()
{
    const int64_t end = m_pendingStart + static_cast<int64_t>(m_pending.size());
    for (int64_t start = nextStartSample(); addedSampleAt(start) < end; start = nextStartSample())
        emitWindow(start, addedSampleAt(start), std::min(addedSampleAt(start + m_window), end));
    m_pending.clear();
    return std::move(m_points);
}

namespace {

Result<std::vector<LoudnessPoint>>
measure(const QString &path, double pointsPerSecond, const std::atomic<bool> *cancel)
{
    auto probe = probeMediaFile(path);
    if (!probe)
        return fail(probe.error());
    if (!probe->hasAudio)
        return std::vector<LoudnessPoint>();

    // Most video carries 48 kHz audio: measured at that rate, it needs no resampling.
    const int ownRate = probe->audioTrack ? probe->audioTrack->sampleRate : 0;
    const int sampleRate = ownRate > kLoudnessSampleRate && ownRate <= kMaxAudioSampleRate
                               ? ownRate
                               : kLoudnessSampleRate;
    AudioDecodeOptions options;
    options.format = {sampleRate, 1, PcmSampleFormat::S16};
    // AAC decoders emit padding past the declared end; it is not part of the recording.
    if (probe->durationSeconds > 0)
        options.maxFrames = std::llround(probe->durationSeconds * sampleRate);
    options.cancel = cancel;
    // Point times are file times, where the picture and the words are.
    options.fromFileStart = true;

    LoudnessEnvelopeBuilder builder(pointsPerSecond, sampleRate);
    builder.reserveFor(probe->durationSeconds);
    auto decoded = decodeAudio(path, options, [&](std::span<const uint8_t> bytes, int64_t frames) {
        builder.add({reinterpret_cast<const int16_t *>(bytes.data()), static_cast<size_t>(frames)});
    });
    if (!decoded)
        return fail(decoded.error());
    return builder.finish();
}

} // namespace

Result<std::vector<LoudnessPoint>> measureLoudnessEnvelope(const QString &path,
                                                           double pointsPerSecond,
                                                           const std::atomic<bool> *cancel)
{
    if (!(pointsPerSecond > 0 && pointsPerSecond <= kLoudnessSampleRate))
        return fail(QStringLiteral("Envelope rate out of range: %1").arg(pointsPerSecond));
    // Runs on pool threads: nothing may unwind out of it.
    try {
        return measure(path, pointsPerSecond, cancel);
    } catch (const std::bad_alloc &) {
        return fail(QStringLiteral("Out of memory while measuring %1").arg(path));
    } catch (const std::exception &error) {
        return fail(QStringLiteral("Measuring %1 failed: %2")
                        .arg(path, QString::fromLocal8Bit(error.what())));
    }
}

} // namespace vellora
