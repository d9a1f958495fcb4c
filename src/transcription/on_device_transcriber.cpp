/*
 * Turns a local audio file into a word-timed result on a pool thread. transcribeAudio locates the
 * speech model once, under a mutex in state shared with its jobs, and hands the copy to
 * transcribeFile. transcribeFile decodes the audio to 16-bit mono samples after a memory check,
 * runs the recogniser, and passes its utterances through segmentsOf and
 * whisperXResultFromSegments, which estimate timing for phrases without alignment. The stop token
 * of m_stop reaches both the decoder, through an atomic flag, and the recogniser. Each job posts
 * its single result back to the application object's thread through a queued call.
 */
#include "transcription/on_device_transcriber.h"

#include "media/audio_decoder.h"
#include "platform/log.h"
#include "speech/speech_recognizer.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QTextBoundaryFinder>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <mutex>
#include <optional>
#include <vector>

namespace vellora {

namespace {

// Every word whose times were spread by length rather than aligned gets this confidence.
constexpr double kEstimatedWordConfidence = 0.3;

// Counts user-perceived characters rather than UTF-16 units, so a letter built from a base and a
// combining mark counts once; "cat" gives 3.
qsizetype graphemeCount(const QString &text)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype count = 0;
    while (finder.toNextBoundary() != -1)
        ++count;
    return count;
}

// Words spread over the phrase in proportion to their length, for a phrase the engine could
// not align.
QList<WhisperXWord> estimatedWords(const EngineSegment &segment)
{
    qCCritical(Log::transcription,
               "No word alignment for segment at %.2fs — estimating word timing "
               "(highlight/cut accuracy reduced)",
               segment.start);
    const QStringList pieces = segment.text.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    QList<qsizetype> weights;
    qsizetype sum = 0;
    for (const QString &piece : pieces) {
        weights.append(std::max<qsizetype>(graphemeCount(piece), 2));
        sum += weights.last();
    }
    // Clamped to 1 so that a phrase with no pieces divides by nothing zero; the loop then appends
    // no words.
    const double total = static_cast<double>(std::max<qsizetype>(sum, 1));
    const double span = segment.end - segment.start;
    QList<WhisperXWord> words;
    double cursor = segment.start;
    for (qsizetype i = 0; i < pieces.size(); ++i) {
        const double end = cursor + span * (static_cast<double>(weights[i]) / total);
        words.append({pieces[i], cursor, end, kEstimatedWordConfidence});
        cursor = end;
    }
    return words;
}

// A phrase with aligned words takes its times from its first and last word and its text from the
// words, ignoring the hypothesis. One with only a hypothesis keeps the utterance times and no
// words, so its words are estimated later. One with neither is dropped.
QList<EngineSegment> segmentsOf(const QList<TimedUtterance> &utterances)
{
    QList<EngineSegment> segments;
    for (const TimedUtterance &utterance : utterances) {
        const QList<RecognizedWord> &words = utterance.recognized.words;
        if (!words.isEmpty()) {
            QStringList text;
            for (const RecognizedWord &word : words)
                text.append(word.text);
            segments.append(
                {words.first().start, words.last().end, text.join(QLatin1Char(' ')), words});
        } else if (!utterance.recognized.hypothesis.isEmpty()) {
            segments.append(
                {utterance.start, utterance.end, utterance.recognized.hypothesis, std::nullopt});
        }
    }
    return segments;
}

} // namespace

WhisperXResult whisperXResultFromSegments(const QString &fileName,
                                          const QList<EngineSegment> &segments)
{
    WhisperXResult result;
    result.filename = fileName;
    result.language = QStringLiteral("en");
    for (const EngineSegment &segment : segments) {
        // An empty word list is treated like an absent one and estimated.
        if (segment.words && !segment.words->isEmpty()) {
            for (const RecognizedWord &word : *segment.words)
                result.words.append({word.text, word.start, word.end, word.probability});
        } else {
            result.words.append(estimatedWords(segment));
        }
        result.segments.append({segment.text, segment.start, segment.end});
    }
    // The last segment's end, not the largest; 0 when there are none.
    result.totalDuration = segments.isEmpty() ? 0.0 : segments.last().end;
    return result;
}

// Held through a shared_ptr that each job copies, so a job can still read the options and model
// after the transcriber is destroyed.
struct OnDeviceTranscriber::Shared
{
    OnDeviceTranscriberOptions options;
    QString modelName;
    std::mutex engineMutex;
    // The located model; made by the first transcription and kept.
    std::optional<SpeechModelPaths> engine;
};

OnDeviceTranscriber::OnDeviceTranscriber(OnDeviceTranscriberOptions options)
    : m_shared(std::make_shared<Shared>())
{
    m_shared->options = std::move(options);
    // Copies the member's default "en-us" into the shared state, because the pool job captures
    // only the shared state.
    m_shared->modelName = modelName;
    qCDebug(Log::transcription, "On-device transcriber initialised");
}

// Only requests the stop; it does not wait for running jobs.
OnDeviceTranscriber::~OnDeviceTranscriber()
{
    stop();
}

void OnDeviceTranscriber::stop()
{
    m_stop.request_stop();
}

QFuture<void>
OnDeviceTranscriber::transcribeAudio(const QUrl &fileUrl, double seconds, Completion completion)
{
    // A stopped transcription still owes its completion a failure. The job keeps the shared
    // state alive, as it may outlast this object.
    const std::stop_token stop = m_stop.get_token();
    return QtConcurrent::run([shared = m_shared, path = fileUrl.toLocalFile(), seconds,
                              completion = std::move(completion), stop] {
        // Each path through the job calls this exactly once, either with the locate failure or
        // with the transcription result. The result is moved into the posted call, and the call
        // runs on the application object's thread.
        auto deliver = [&](Result<WhisperXResult> result) {
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [completion, result = std::move(result)] { completion(result); },
                Qt::QueuedConnection);
        };
        qCDebug(Log::transcription, "Initialising the speech engine");
        SpeechModelPaths model;
        {
            std::lock_guard lock(shared->engineMutex);
            // The first job to take the lock locates the model. A failed locate leaves engine
            // empty, so the next job tries again.
            if (!shared->engine) {
                auto located = locateSpeechModel(shared->options.modelFolder, shared->modelName);
                if (!located) {
                    qCCritical(Log::transcription, "Speech engine error: %s",
                               qUtf8Printable(located.error()));
                    deliver(fail(located.error()));
                    return;
                }
                shared->engine = *located;
                qCInfo(Log::transcription, "Speech engine ready with model %s",
                       qUtf8Printable(shared->modelName));
            }
            // Copied out under the lock so that recognition runs without holding it.
            model = *shared->engine;
        }
        deliver(transcribeFile(path, seconds, model, shared->options.workers, stop));
    });
}

Result<WhisperXResult> OnDeviceTranscriber::transcribeFile(const QString &path,
                                                           double seconds,
                                                           const SpeechModelPaths &model,
                                                           int workers,
                                                           std::stop_token stop)
{
    const QString fileName = QFileInfo(path).fileName();
    qCInfo(Log::transcription, "Starting transcription of: %s", qUtf8Printable(fileName));
    std::vector<int16_t> samples;
    AudioDecodeOptions decodeOptions;
    decodeOptions.format = PcmFormat{kSpeechSampleRate, 1, PcmSampleFormat::S16};
    // The audio decoder watches a flag of its own.
    std::atomic<bool> cancelled = false;
    // Declared after the flag, so it is deregistered before the flag is destroyed. If a stop was
    // requested already, the callback runs here and the decode starts cancelled.
    const std::stop_callback forwardStop(stop, [&cancelled] { cancelled = true; });
    decodeOptions.cancel = &cancelled;
    if (seconds > 0) {
        // Example: 60 s at 16 kHz gives 960,000 frames, which is 1,920,000 bytes of samples plus
        // kDecoderMemoryBytes.
        decodeOptions.maxFrames = std::llround(seconds * kSpeechSampleRate);
        // Without a limit on its address space the process is given the room and dies filling
        // it where the machine has less: what is not free is refused before it is taken.
        const int64_t needed =
            decodeOptions.maxFrames * int64_t(sizeof(int16_t)) + kDecoderMemoryBytes;
        // When the free memory cannot be learned, the check is skipped and only the reserve below
        // can refuse.
        if (const std::optional<int64_t> free = availableMemoryBytes(); free && needed > *free) {
            // 1 << 30 bytes, so 3,221,225,472 bytes show as "3.0".
            constexpr double kGigabyte = 1 << 30;
            const QString reason = QStringLiteral("needs about %1 GB of memory, %2 GB are free")
                                       .arg(double(needed) / kGigabyte, 0, 'f', 1)
                                       .arg(double(*free) / kGigabyte, 0, 'f', 1);
            qCCritical(Log::transcription, "%.0f s of audio: %s", seconds, qUtf8Printable(reason));
            return fail(reason);
        }
        // Room for all of it at once: grown step by step, the vector would at times hold its
        // samples one and a half times over.
        try {
            // reserve throws, usually std::bad_alloc, when it cannot allocate; that is turned into
            // a failure instead of ending the thread.
            samples.reserve(static_cast<size_t>(decodeOptions.maxFrames));
        } catch (const std::exception &) {
            qCCritical(Log::transcription, "No memory for %.0f s of audio", seconds);
            return fail(QStringLiteral("Out of memory"));
        }
    }
    const auto decoded =
        decodeAudio(path, decodeOptions, [&](std::span<const uint8_t> bytes, int64_t frames) {
            // The decoder was asked for mono signed 16-bit samples, so each frame is one int16_t
            // and `frames` counts samples.
            const auto *data = reinterpret_cast<const int16_t *>(bytes.data());
            samples.insert(samples.end(), data, data + frames);
        });
    // A decode stopped through the cancel flag also ends here, with the decoder's error.
    if (!decoded) {
        qCCritical(Log::transcription, "Speech engine error: %s", qUtf8Printable(decoded.error()));
        return fail(decoded.error());
    }

    RecognitionOptions recognition;
    recognition.workers = workers;
    // The recogniser watches the stop token itself, not the atomic flag.
    recognition.stop = stop;
    auto utterances = recognizeSpeech(model, samples, recognition);
    if (!utterances) {
        qCCritical(Log::transcription, "Speech engine error: %s",
                   qUtf8Printable(utterances.error()));
        return fail(utterances.error());
    }
    qCDebug(Log::transcription, "Recognised %ld utterances", static_cast<long>(utterances->size()));
    WhisperXResult result = whisperXResultFromSegments(fileName, segmentsOf(*utterances));
    qCInfo(Log::transcription, "Converted to %ld words with timestamps",
           static_cast<long>(result.words.size()));
    return result;
}

} // namespace vellora
