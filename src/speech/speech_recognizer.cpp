#include "speech/speech_recognizer.h"

#include <QThread>

#include <algorithm>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace vellora {

Result<QList<TimedUtterance>> recognizeSpeech(const SpeechModelPaths &model,
                                              std::span<const int16_t> samples,
                                              const RecognitionOptions &options)
{
    UtteranceSplitOptions split = options.split;
    split.sampleRate = kSpeechSampleRate;
    QList<UtteranceRange> pieces = splitAtSilences(samples, split);
    pieces.removeIf([](const UtteranceRange &piece) { return !piece.hasSound; });
    if (pieces.isEmpty())
        return QList<TimedUtterance>();

    const int cores = options.workers > 0 ? options.workers : QThread::idealThreadCount();
    const int workerCount = std::clamp<int>(cores, 1, static_cast<int>(pieces.size()));
    std::vector<std::optional<RecognizedUtterance>> results(static_cast<size_t>(pieces.size()));
    std::atomic<qsizetype> nextPiece = 0;
    // Raised by the caller's stop or by the first failure; every worker then stops.
    std::atomic<bool> abort = false;
    std::mutex failureMutex;
    std::optional<QString> failure;
    auto stopped = [&] { return abort.load() || (options.stop && options.stop->load()); };
    auto recordFailure = [&](const QString &message) {
        std::lock_guard lock(failureMutex);
        if (!failure)
            failure = message;
        abort = true;
    };

    auto work = [&] {
        auto decoder = SpeechDecoder::create(model);
        if (!decoder) {
            recordFailure(decoder.error());
            return;
        }
        for (qsizetype i = nextPiece++; i < pieces.size() && !stopped(); i = nextPiece++) {
            const UtteranceRange &piece = pieces[i];
            const auto span = samples.subspan(static_cast<size_t>(piece.begin),
                                              static_cast<size_t>(piece.end - piece.begin));
            auto decoded = (*decoder)->decode(span, &abort);
            if (!decoded) {
                recordFailure(decoded.error());
                return;
            }
            results[static_cast<size_t>(i)] = std::move(*decoded);
        }
    };
    {
        // The caller's stop flag is forwarded to the workers' own through this watcher, so a
        // decoder checks one flag only.
        std::jthread watcher([&](std::stop_token done) {
            while (!done.stop_requested() && !abort.load()) {
                if (options.stop && options.stop->load()) {
                    recordFailure(QStringLiteral("cancelled"));
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        std::vector<std::jthread> workers;
        for (int w = 0; w < workerCount; ++w)
            workers.emplace_back(work);
    }
    if (failure)
        return fail(*failure);
    if (options.stop && options.stop->load())
        return fail(QStringLiteral("cancelled"));

    QList<TimedUtterance> utterances;
    for (qsizetype i = 0; i < pieces.size(); ++i) {
        RecognizedUtterance &recognized = *results[static_cast<size_t>(i)];
        const double offset = static_cast<double>(pieces[i].begin) / kSpeechSampleRate;
        for (RecognizedWord &word : recognized.words) {
            word.start += offset;
            word.end += offset;
        }
        utterances.append({offset, static_cast<double>(pieces[i].end) / kSpeechSampleRate,
                           std::move(recognized)});
    }
    return utterances;
}

} // namespace vellora
