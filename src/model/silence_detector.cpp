/*
 * Turns a media file's loudness measurement into timed amplitude samples, finds runs of quiet
 * points in those envelopes, and cuts word spans out of the runs. analyzeAmplitudes calls
 * getAmplitudeData on each file in timeline order and gives each envelope the summed durations
 * before it as its offset. findSilenceRegions reads those offsets to place regions on the
 * timeline, and protectWords rebuilds the same offsets from the media list to place the words.
 */
#include "model/silence_detector.h"

#include "media/loudness_envelope.h"
#include "platform/log.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <utility>

namespace vellora {

Result<QList<AmplitudeSample>> SilenceDetector::getAmplitudeData(const QUrl &url,
                                                                 double sampleRate,
                                                                 const std::atomic<bool> *cancel)
{
    // Only local paths are measured; any other URL fails before decoding starts.
    if (!url.isLocalFile())
        return fail(QStringLiteral("Not a local file: %1").arg(url.toString()));
    auto envelope = measureLoudnessEnvelope(url.toLocalFile(), sampleRate, cancel);
    if (!envelope)
        return fail(envelope.error());
    // Runs on a pool thread, where an exception would leave the analysis without an end.
    try {
        QList<AmplitudeSample> samples;
        // A long envelope can make reserve or append throw std::bad_alloc, which the catch turns
        // into a failed result.
        samples.reserve(static_cast<qsizetype>(envelope->size()));
        for (const LoudnessPoint &point : *envelope)
            samples.append({point.time, point.amplitude});
        return samples;
    } catch (const std::bad_alloc &) {
        return fail(QStringLiteral("Out of memory for the envelope of %1").arg(url.toString()));
    }
}

float amplitudeLevelDb(float amplitude)
{
    // The floor keeps log10 finite for zero or negative amplitudes: 20 × log10(0.00001) = -100 dB,
    // while an amplitude of 0.1 reads -20 dB.
    return 20.0f * std::log10(std::max(amplitude, 0.00001f));
}

QList<SilenceRegion> findSilenceRegions(const QList<AmplitudeEnvelope> &envelopes,
                                        float thresholdDb,
                                        double minimumDuration)
{
    QList<SilenceRegion> found;
    // Drops runs shorter than minimumDuration and shifts the rest by the envelope's timeline
    // offset, each with a fresh id.
    auto keep = [&](double offset, double start, double end) {
        if (end - start >= minimumDuration)
            found.append({QUuid::createUuid(), offset + start, offset + end});
    };
    for (const AmplitudeEnvelope &entry : envelopes) {
        const QList<AmplitudeSample> &points = entry.amplitudes;
        const qsizetype n = points.size();
        auto silent = [&](qsizetype i) {
            return amplitudeLevelDb(points[i].amplitude) < thresholdDb;
        };
        qsizetype i = 0;
        while (i < n) {
            if (!silent(i)) {
                ++i;
                continue;
            }
            // Example with points every 0.01 s and points 3 to 7 silent: the run starts at point
            // 3's time and ends at point 8's, the first loud point, lasting 0.05 s.
            const double start = points[i].time;
            qsizetype j = i + 1;
            while (j < n && silent(j))
                ++j;
            // The run reaches the last point and ends at its time; a lone trailing silent point
            // gives a zero-length run, kept only when minimumDuration is 0 or less.
            if (j == n) {
                keep(entry.timeOffset, start, points[n - 1].time);
                break;
            }
            keep(entry.timeOffset, start, points[j].time);
            // Point j is already known to be loud, so the scan resumes after it.
            i = j + 1;
        }
    }
    return found;
}

QList<SilenceRegion> protectWords(const QList<SilenceRegion> &silences,
                                  const QList<MediaFile> &mediaFiles,
                                  const QHash<QUuid, QList<WordTimestamp>> &transcriptions,
                                  double minimumDuration)
{
    struct Span
    {
        double start = 0;
        double end = 0;
    };
    QList<Span> words;
    double offset = 0;
    for (const MediaFile &file : mediaFiles) {
        const auto found = transcriptions.constFind(file.id);
        if (found != transcriptions.cend()) {
            for (const WordTimestamp &word : *found)
                words.append({word.startTime + offset, word.endTime + offset});
        }
        // The offset advances for every listed file, so a file listed twice contributes its words
        // at both offsets.
        offset += file.duration;
    }
    if (words.isEmpty())
        return silences;
    std::stable_sort(words.begin(), words.end(),
                     [](const Span &a, const Span &b) { return a.start < b.start; });

    QList<SilenceRegion> result;
    for (const SilenceRegion &silence : silences) {
        QList<Span> pieces{{silence.startTime, silence.endTime}};
        for (const Span &word : words) {
            // The overlap test is strict: a word that only touches a silence's edge leaves it
            // whole.
            if (!(silence.startTime < word.end && word.start < silence.endTime))
                continue;
            QList<Span> rebuilt;
            for (const Span &piece : std::as_const(pieces)) {
                // Each overlapping word splits a piece into the parts before and after it.
                // Example: silence 2.0–5.0 and word 3.0–3.5 give 2.0–3.0 and 3.5–5.0; a silence
                // wholly inside a word leaves nothing.
                if (!(word.end > piece.start && piece.end > word.start)) {
                    rebuilt.append(piece);
                    continue;
                }
                if (piece.start < word.start)
                    rebuilt.append({piece.start, word.start});
                if (word.end < piece.end)
                    rebuilt.append({word.end, piece.end});
            }
            pieces = std::move(rebuilt);
        }
        for (const Span &piece : std::as_const(pieces)) {
            // With minimumDuration 1.0 both pieces of that example stay, since 1.0 >= 1.0.
            if (piece.end - piece.start >= minimumDuration)
                result.append({QUuid::createUuid(), piece.start, piece.end});
        }
    }
    return result;
}

AmplitudeAnalysis analyzeAmplitudes(const QList<AmplitudeAnalysisFile> &files,
                                    const std::atomic<bool> *cancel)
{
    AmplitudeAnalysis analysis;
    double offset = 0;
    for (const AmplitudeAnalysisFile &file : files) {
        // A cancelled run returns the envelopes measured so far, with cancelled set.
        if (cancel && cancel->load()) {
            analysis.cancelled = true;
            return analysis;
        }
        auto envelope = SilenceDetector::getAmplitudeData(file.url, kAmplitudeEnvelopeRate, cancel);
        if (envelope) {
            analysis.envelopes.append({file.id, offset, std::move(*envelope)});
        } else if (cancel && cancel->load()) {
            analysis.cancelled = true;
            return analysis;
        } else {
            qCWarning(Log::app, "Error analyzing amplitude for %s: %s", qUtf8Printable(file.name),
                      qUtf8Printable(envelope.error()));
        }
        // The offset advances past a failed file too, keeping later envelopes at their true
        // timeline start.
        offset += file.duration;
    }
    return analysis;
}

} // namespace vellora
