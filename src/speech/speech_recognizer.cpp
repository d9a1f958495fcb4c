/*
 * Recognises a whole recording by splitting it at silences, dropping pieces without sound and
 * decoding the rest in parallel, one decoder per worker thread. The worker count is bounded by the
 * requested or ideal thread count, the number of pieces and half of the free memory. Workers first
 * sum the features of every piece and meet at a latch. One of them adds the sums in piece order,
 * then all decode pieces normalised by that total. Results are kept by piece index and, once every
 * thread has joined, shifted from piece time into recording time; a caller's stop or the first
 * failure stops every worker.
 */
#include "speech/speech_recognizer.h"

#include "platform/log.h"

#include <QFile>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <latch>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace vellora {

namespace {

constexpr int64_t kKibibyte = 1024;

// A number from a file of the form "max" or "12345".
std::optional<int64_t> numberInFile(const char *path)
{
    QFile file{QString::fromLatin1(path)};
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    bool ok = false;
    // A cgroup limit of "max" does not parse as a number, so an unlimited group yields no value
    // here.
    const qint64 value = file.readAll().trimmed().toLongLong(&ok);
    return ok ? std::optional<int64_t>(value) : std::nullopt;
}

std::optional<int64_t> systemAvailableBytes()
{
    QFile file(QStringLiteral("/proc/meminfo"));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // "MemAvailable:   22861232 kB". The file reports no size, so it is read to its end rather
    // than up to a size.
    const QList<QByteArray> lines = file.readAll().split('\n');
    for (const QByteArray &line : lines) {
        if (!line.startsWith("MemAvailable:"))
            continue;
        // simplified() collapses the run of blanks, so field 1 is the number of KiB.
        const QList<QByteArray> fields = line.simplified().split(' ');
        bool ok = false;
        const qint64 kib = fields.value(1).toLongLong(&ok);
        if (ok)
            return kib * kKibibyte;
    }
    return std::nullopt;
}

} // namespace

int recognitionWorkerCount(int requested, qsizetype pieces, std::optional<int64_t> availableBytes)
{
    // Example: requested 0, an ideal count of 8 and 3 pieces give 3, then at most half the free
    // memory divided by one decoder's size.
    int count = requested > 0 ? requested : QThread::idealThreadCount();
    count = static_cast<int>(std::min<qsizetype>(count, pieces));
    if (availableBytes) {
        const int64_t fit = std::max<int64_t>(*availableBytes, 0) / 2 / kDecoderMemoryBytes;
        count = static_cast<int>(std::min<int64_t>(count, fit));
    }
    // At least one worker even when the memory estimate fits none, so recognition still runs.
    return std::max(count, 1);
}

std::optional<int64_t> availableMemoryBytes()
{
    std::optional<int64_t> available = systemAvailableBytes();
    // Under a control group (a container, a systemd slice) its limit binds first.
    const auto limit = numberInFile("/sys/fs/cgroup/memory.max");
    const auto used = numberInFile("/sys/fs/cgroup/memory.current");
    if (limit && used) {
        // Usage above the limit counts as nothing left rather than a negative amount.
        const int64_t left = std::max<int64_t>(*limit - *used, 0);
        available = available ? std::min(*available, left) : left;
    }
    return available;
}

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

    const int workerCount =
        recognitionWorkerCount(options.workers, pieces.size(), availableMemoryBytes());
    qCInfo(Log::transcription, "Recognising %ld pieces with %d decoders",
           static_cast<long>(pieces.size()), workerCount);
    // Each slot is written by the one worker that drew its index from the atomic counter, so no
    // lock is needed.
    std::vector<std::optional<RecognizedUtterance>> results(static_cast<size_t>(pieces.size()));
    auto pieceSamples = [&](qsizetype i) {
        return samples.subspan(static_cast<size_t>(pieces[i].begin),
                               static_cast<size_t>(pieces[i].end - pieces[i].begin));
    };
    // Raised by the caller's stop or by the first failure; every worker then stops.
    std::stop_source abort;
    // If the caller's stop is already requested, the callback runs at once and the workers stop
    // before doing any work.
    const std::stop_callback forwardStop(options.stop, [&abort] { abort.request_stop(); });
    std::mutex failureMutex;
    std::optional<QString> failure;
    auto recordFailure = [&](const QString &message) {
        std::lock_guard lock(failureMutex);
        if (!failure)
            failure = message;
        abort.request_stop();
    };
    std::mutex progressMutex;
    double recognisedSeconds = 0;

    // First every piece's feature sums, then the pieces themselves, all normalised by the
    // recording's sums: added in piece order, they are the same whichever worker took a piece.
    std::vector<FeatureSums> pieceSums(static_cast<size_t>(pieces.size()));
    std::atomic<qsizetype> nextSum = 0;
    // Every worker must arrive exactly once, the one whose decoder failed to load included, or the
    // others would wait at the latch forever.
    std::latch summed(workerCount);
    FeatureSums recordingSums;
    std::once_flag addSums;
    std::atomic<qsizetype> nextPiece = 0;

    auto work = [&] {
        auto decoder = SpeechDecoder::create(model);
        if (!decoder) {
            recordFailure(decoder.error());
            summed.count_down();
            return;
        }
        for (qsizetype i = nextSum++; i < pieces.size() && !abort.stop_requested(); i = nextSum++)
            pieceSums[static_cast<size_t>(i)] = (*decoder)->featureSums(pieceSamples(i));
        summed.arrive_and_wait();
        if (abort.stop_requested())
            return;
        // The other workers block until this summing ends, so recordingSums is complete before any
        // decode reads it.
        std::call_once(addSums, [&] {
            for (const FeatureSums &sums : pieceSums)
                recordingSums += sums;
        });
        DecodeOptions decodeOptions;
        decodeOptions.stop = abort.get_token();
        decodeOptions.normalisation = &recordingSums;
        // The decoder reports seconds fed within the current piece, so only the increase is added:
        // reports of 0.25 then 0.5 add 0.25 each.
        double reported = 0;
        if (options.progress) {
            decodeOptions.progress = [&](double pieceSeconds) {
                std::lock_guard lock(progressMutex);
                recognisedSeconds += pieceSeconds - reported;
                reported = pieceSeconds;
                options.progress(recognisedSeconds);
            };
        }
        for (qsizetype i = nextPiece++; i < pieces.size() && !abort.stop_requested();
             i = nextPiece++) {
            reported = 0;
            auto decoded = (*decoder)->decode(pieceSamples(i), decodeOptions);
            if (!decoded) {
                recordFailure(decoded.error());
                return;
            }
            results[static_cast<size_t>(i)] = std::move(*decoded);
        }
    };
    {
        // Each jthread joins as this block ends, so every worker has finished before the results
        // are read.
        std::vector<std::jthread> workers;
        for (int w = 0; w < workerCount; ++w)
            workers.emplace_back(work);
    }
    if (options.stop.stop_requested())
        return fail(QStringLiteral("cancelled"));
    if (failure)
        return fail(*failure);

    QList<TimedUtterance> utterances;
    for (qsizetype i = 0; i < pieces.size(); ++i) {
        // Without a stop or a failure, every piece index was drawn and decoded, so each slot holds
        // a result.
        RecognizedUtterance &recognized = *results[static_cast<size_t>(i)];
        // A piece beginning at sample 32000 starts at 2.0 s, so a word at 0.5 s within it lands at
        // 2.5 s.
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
