#pragma once

// Loudness envelopes of media files and the silences found in them. Pure functions of their
// inputs: the measurement runs on a pool thread, the silence search and the word protection on
// whichever thread holds a snapshot of the edit (normally the main thread).

#include "model/records.h"
#include "platform/result.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QUrl>
#include <QUuid>

#include <atomic>

namespace vellora {

// Points per second of the envelopes the state object keeps.
inline constexpr double kAmplitudeEnvelopeRate = 100;

class SilenceDetector
{
public:
    // The envelope of the first audio stream of the local file at `url`, `sampleRate` points per
    // second (greater than 0, at most 44100). A file without audio gives an empty envelope; a
    // file that cannot be read, or whose audio fails part-way, fails.
    static Result<QList<AmplitudeSample>>
    getAmplitudeData(const QUrl &url, double sampleRate, const std::atomic<bool> *cancel = nullptr);
};

// The level of an envelope point in decibels; digital silence reads -100 dB.
float amplitudeLevelDb(float amplitude);

// Runs of points whose level lies strictly below `thresholdDb` and that last at least
// `minimumDuration`, in timeline seconds. A run ends where the first loud point begins, or at
// the envelope's last point when it lasts to the end.
QList<SilenceRegion> findSilenceRegions(const QList<AmplitudeEnvelope> &envelopes,
                                        float thresholdDb,
                                        double minimumDuration);

// `silences` with the span of every word of every media file taken out, keeping the pieces of
// at least `minimumDuration`. Without any word the silences come back unchanged; otherwise
// every returned silence is a new record.
QList<SilenceRegion> protectWords(const QList<SilenceRegion> &silences,
                                  const QList<MediaFile> &mediaFiles,
                                  const QHash<QUuid, QList<WordTimestamp>> &transcriptions,
                                  double minimumDuration);

// What a loudness analysis needs of a media file, copied on the main thread.
struct AmplitudeAnalysisFile
{
    QUuid id;
    QUrl url;
    QString name;
    double duration = 0;
};

struct AmplitudeAnalysis
{
    // One entry per file that could be measured, in order, each at its file's timeline start.
    QList<AmplitudeEnvelope> envelopes;
    bool cancelled = false;
};

// Measures the files one after another. A file that fails is logged and left out; the offsets
// of the files after it stay true. Stops early when `cancel` is set.
AmplitudeAnalysis analyzeAmplitudes(const QList<AmplitudeAnalysisFile> &files,
                                    const std::atomic<bool> *cancel = nullptr);

} // namespace vellora
