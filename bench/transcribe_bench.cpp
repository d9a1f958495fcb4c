// On-device transcription of a ten-minute spoken recording of known sentences: real-time factor
// (processing seconds per audio second) on all cores and on one, the word error rate against
// the text, the peak memory, and how well the words are timed. Each sentence is synthesised
// alone with flite and the recording joins them with silences of known lengths, so every
// sentence's start is known to the sample. Timing: the first word recognised in each sentence
// against the sentence's start (median and worst error), and "misplaced", the words that start
// in no sentence (more than half a second before one, or after its end). "workers" counts the
// words that differ between the run on one decoder and the run on all. VELLORA_BENCH_VOICE
// names another flite voice than "slt" (for example "kal", which speaks at 8 kHz). Last line:
// "transcribe: F rtf", F on all cores.

#include "bench_support.h"
#include "speech/speech_decoder.h"
#include "speech/speech_recognizer.h"
#include "transcription/on_device_transcriber.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <random>
#include <sys/resource.h>
#include <tuple>
#include <vector>

using namespace vellora;

namespace {

// Plain spoken-word sentences; the recording cycles through them in shuffled orders.
const char *const kSentences[] = {
    "Welcome back to the show, where we talk about small businesses and the people who run them.",
    "Today my guest is a baker who opened her first shop in a quiet street ten years ago.",
    "She told me that the hardest part of the first year was getting up before four every morning.",
    "Most of her customers live in the neighbourhood and come in on their way to work.",
    "When the weather is cold, people buy more bread and fewer cakes.",
    "She learned to plan the week by looking at the forecast every Sunday evening.",
    "The oven is the heart of the kitchen, and it broke down twice in the first winter.",
    "A friend lent her the money to replace it, and she paid him back within a year.",
    "We also talked about hiring the first employee and how to trust someone with the keys.",
    "Her advice is to start with a clear list of tasks and to write everything down.",
    "Many owners try to do everything themselves, and they get tired very quickly.",
    "It is better to ask for help early than to wait until something goes wrong.",
    "The second part of the conversation was about prices and how to change them.",
    "Flour and butter became more expensive last year, so she had to raise her prices.",
    "She put a small note on the counter that explained the reason to her customers.",
    "Nobody complained, and a few people even thanked her for being honest.",
    "Then we talked about social media and whether a small shop really needs it.",
    "She posts a photo of the morning bread every day, and that is all she does.",
    "People like to see what is fresh before they leave the house.",
    "On Saturdays there is a long line outside the door before the shop even opens.",
    "The children from the school across the road come in every afternoon for a cookie.",
    "She knows most of them by name, and she knows their parents as well.",
    "I asked her what she would do differently if she could start again.",
    "She said she would take more holidays and spend more time with her family.",
    "Running a shop can feel like a job that never ends, even on a day off.",
    "Now she closes the shop for two weeks every summer and puts a sign in the window.",
    "Her regular customers wait for her to come back, and business picks up again.",
    "Before we finished, she shared her favourite recipe for a simple country loaf.",
    "You need flour, water, salt, and a little patience, and nothing else.",
    "The dough rests for a long time, and the slow rise gives the bread its flavour.",
    "She bakes the loaf in a heavy pot with a lid, so the crust turns dark and crisp.",
    "Thank you for listening, and please join us again next week for another story.",
    "Our next guest repairs old bicycles in a garage behind his house.",
    "He started the work as a hobby and slowly turned it into a real business.",
    "Every bicycle that comes in has a history, and he likes to hear it from the owner.",
    "Some of them belonged to a grandparent and have been sitting in a shed for years.",
    "He cleans every part by hand and replaces only what is really broken.",
    "The finished bicycles are often better than new ones from the store.",
    "He says that the best part of the job is the moment when the owner rides away.",
    "If you have a question for either of our guests, you can send us a letter.",
};

QString normalise(const QString &text)
{
    QString lower = text.toLower();
    lower.replace(QRegularExpression(QStringLiteral("[^a-z' ]")), QStringLiteral(" "));
    return lower.simplified();
}

double wordErrorRate(const QStringList &reference, const QStringList &hypothesis)
{
    std::vector<int> previous(static_cast<size_t>(hypothesis.size()) + 1);
    std::vector<int> current(previous.size());
    for (size_t j = 0; j < previous.size(); ++j)
        previous[j] = static_cast<int>(j);
    for (qsizetype i = 1; i <= reference.size(); ++i) {
        current[0] = static_cast<int>(i);
        for (qsizetype j = 1; j <= hypothesis.size(); ++j) {
            const int substitution =
                previous[static_cast<size_t>(j - 1)] + (reference[i - 1] != hypothesis[j - 1]);
            current[static_cast<size_t>(j)] =
                std::min({substitution, previous[static_cast<size_t>(j)] + 1,
                          current[static_cast<size_t>(j - 1)] + 1});
        }
        std::swap(previous, current);
    }
    return static_cast<double>(previous.back()) / static_cast<double>(reference.size());
}

// Processor seconds this process has used, over all its threads.
double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

constexpr int kRate = kSpeechSampleRate;
// Above this a sample is speech; flite's own lead-in stays below it.
constexpr int kSpeechOnsetLevel = 330;
// Silences before each sentence, in turn: pauses within a piece and pauses the recogniser skips.
constexpr double kSilences[] = {0.8, 1.4, 2.6, 0.6, 1.9, 3.1, 1.1};
// A word that starts this much before a sentence still belongs to it.
constexpr double kLeadTolerance = 0.5;

quint32 littleEndianAt(const QByteArray &bytes, qsizetype at, int size)
{
    quint32 value = 0;
    for (int i = size - 1; i >= 0; --i)
        value = (value << 8) | static_cast<quint8>(bytes[at + i]);
    return value;
}

// The speech of one sentence as flite speaks it in `voice` (16 kHz mono 16-bit), the quiet
// before and after cut off; empty on failure.
std::vector<int16_t> speak(const QString &sentence, const QString &voice, const QString &wav)
{
    const QString spoken = voice == QLatin1String("slt") ? wav : wav + QStringLiteral(".8k.wav");
    if (QProcess::execute(QStringLiteral("flite"),
                          {"-voice", voice, "-t", sentence, "-o", spoken}) != 0)
        return {};
    // Other voices speak at 8 kHz; the resampled file keeps the canonical header.
    if (spoken != wav && QProcess::execute(QStringLiteral("ffmpeg"),
                                           {"-loglevel", "error", "-y", "-i", spoken, "-ar",
                                            "16000", "-ac", "1", "-map_metadata", "-1", "-fflags",
                                            "+bitexact", "-flags:a", "+bitexact", wav}) != 0)
        return {};
    QFile file(wav);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray bytes = file.readAll();
    // flite writes the canonical 44-byte header.
    if (bytes.size() < 44 || littleEndianAt(bytes, 24, 4) != kRate ||
        littleEndianAt(bytes, 22, 2) != 1 || bytes.mid(36, 4) != "data")
        return {};
    std::vector<int16_t> samples(static_cast<size_t>(bytes.size() - 44) / 2);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] =
            static_cast<int16_t>(littleEndianAt(bytes, 44 + 2 * static_cast<qsizetype>(i), 2));
    const auto loud = [](int16_t v) { return std::abs(int{v}) > kSpeechOnsetLevel; };
    const auto first = std::find_if(samples.begin(), samples.end(), loud);
    const auto last = std::find_if(samples.rbegin(), samples.rend(), loud).base();
    return first < last ? std::vector<int16_t>(first, last) : std::vector<int16_t>();
}

bool writeWav(const QString &path, const std::vector<int16_t> &samples)
{
    QByteArray bytes("RIFF");
    auto put = [&bytes](quint32 value, int size) {
        for (int i = 0; i < size; ++i)
            bytes.append(static_cast<char>((value >> (8 * i)) & 0xff));
    };
    const auto dataBytes = static_cast<quint32>(samples.size() * 2);
    put(36 + dataBytes, 4);
    bytes.append("WAVEfmt ");
    put(16, 4);
    put(1, 2);
    put(1, 2);
    put(kRate, 4);
    put(kRate * 2, 4);
    put(2, 2);
    put(16, 2);
    bytes.append("data");
    put(dataBytes, 4);
    for (const int16_t sample : samples)
        put(static_cast<quint16>(sample), 2);
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

struct Sentence
{
    double start = 0;
    double end = 0;
};

struct Timing
{
    double medianError = 0;
    double worstError = 0;
    qsizetype misplaced = 0;
    qsizetype missed = 0;
};

Timing wordTiming(const QList<WhisperXWord> &words, const std::vector<Sentence> &sentences)
{
    Timing timing;
    std::vector<double> errors;
    for (const Sentence &sentence : sentences) {
        const auto first = std::find_if(words.begin(), words.end(), [&](const WhisperXWord &w) {
            return w.start && *w.start >= sentence.start - kLeadTolerance &&
                   *w.start < sentence.end;
        });
        if (first == words.end())
            ++timing.missed;
        else
            errors.push_back(std::abs(*first->start - sentence.start));
    }
    for (const WhisperXWord &word : words) {
        const double start = word.start.value_or(-1);
        // The first sentence that ends after the word's start is the only one that can hold it.
        const auto holder = std::upper_bound(
            sentences.begin(), sentences.end(), start,
            [](double time, const Sentence &sentence) { return time < sentence.end; });
        if (holder == sentences.end() || start < holder->start - kLeadTolerance)
            ++timing.misplaced;
    }
    if (!errors.empty()) {
        timing.medianError = bench::median(errors);
        timing.worstError = *std::max_element(errors.begin(), errors.end());
    }
    return timing;
}

// Words of either list without an equal word (text and times) in the other, each word
// matched at most once.
qsizetype differingWords(const QList<WhisperXWord> &a, const QList<WhisperXWord> &b)
{
    auto key = [](const WhisperXWord &w) {
        return std::tuple(w.word, w.start.value_or(-1), w.end.value_or(-1));
    };
    std::vector<std::tuple<QString, double, double>> left, right, onlyOne;
    for (const WhisperXWord &w : a)
        left.push_back(key(w));
    for (const WhisperXWord &w : b)
        right.push_back(key(w));
    std::sort(left.begin(), left.end());
    std::sort(right.begin(), right.end());
    std::set_symmetric_difference(left.begin(), left.end(), right.begin(), right.end(),
                                  std::back_inserter(onlyOne));
    return static_cast<qsizetype>(onlyOne.size());
}

double peakMemoryMegabytes()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    constexpr double kTargetSeconds = 600;

    QTemporaryDir dir;
    const QString voice = qEnvironmentVariable("VELLORA_BENCH_VOICE", QStringLiteral("slt"));
    std::vector<std::vector<int16_t>> spoken;
    for (const char *sentence : kSentences) {
        spoken.push_back(
            speak(QString::fromUtf8(sentence), voice, dir.filePath(QStringLiteral("s.wav"))));
        if (spoken.back().empty()) {
            std::fprintf(stderr, "flite failed for: %s\n", sentence);
            return 1;
        }
    }
    // Each round adds the sentences once more in a new order, until ten minutes are spoken.
    QRandomGenerator random(42);
    QString text;
    std::vector<int16_t> samples;
    std::vector<Sentence> sentences;
    while (static_cast<double>(samples.size()) < kTargetSeconds * kRate) {
        std::vector<size_t> round(std::size(kSentences));
        for (size_t i = 0; i < round.size(); ++i)
            round[i] = i;
        std::shuffle(round.begin(), round.end(), std::mt19937(random.generate()));
        for (const size_t index : round) {
            const double silence = kSilences[sentences.size() % std::size(kSilences)];
            samples.insert(samples.end(), static_cast<size_t>(silence * kRate), 0);
            const double start = static_cast<double>(samples.size()) / kRate;
            samples.insert(samples.end(), spoken[index].begin(), spoken[index].end());
            sentences.push_back({start, static_cast<double>(samples.size()) / kRate});
            text += QString::fromUtf8(kSentences[index]) + QLatin1Char(' ');
        }
    }
    samples.insert(samples.end(), static_cast<size_t>(kSilences[0] * kRate), 0);
    const QString wav = dir.filePath(QStringLiteral("speech.wav"));
    if (!writeWav(wav, samples))
        return 1;
    const double seconds = static_cast<double>(samples.size()) / kRate;

    auto model = locateSpeechModel(QLatin1String(kDefaultSpeechModelFolder), "en-us");
    if (!model) {
        std::fprintf(stderr, "%s\n", qPrintable(model.error()));
        return 1;
    }
    const QStringList reference = normalise(text).split(QLatin1Char(' '));
    std::printf("recording: %.1f s of flite %s speech, %lld sentences, %lld words\n", seconds,
                qPrintable(voice), static_cast<long long>(sentences.size()),
                static_cast<long long>(reference.size()));

    struct Run
    {
        double rtf = 0;
        // Processor seconds per audio second; on a busy machine it shows how many cores the run
        // actually got (cpu / rtf).
        double cpu = 0;
        double wer = 0;
        Timing timing;
        QList<WhisperXWord> words;
    };
    auto run = [&](int workers) -> Run {
        QElapsedTimer timer;
        timer.start();
        const double cpuBefore = cpuSeconds();
        const auto result = OnDeviceTranscriber::transcribeFile(wav, seconds, *model, workers);
        const double elapsed = static_cast<double>(timer.elapsed()) / 1000.0;
        const double cpu = cpuSeconds() - cpuBefore;
        if (!result) {
            std::fprintf(stderr, "transcription failed: %s\n", qPrintable(result.error()));
            std::exit(1);
        }
        QStringList words;
        for (const WhisperXWord &word : result->words)
            words.append(word.word);
        const QStringList hypothesis =
            normalise(words.join(QLatin1Char(' '))).split(QLatin1Char(' '), Qt::SkipEmptyParts);
        return {elapsed / seconds, cpu / seconds, wordErrorRate(reference, hypothesis),
                wordTiming(result->words, sentences), result->words};
    };

    auto printTiming = [](const Run &r) {
        if (r.timing.missed > 0)
            std::printf("sentences without a recognised word: %lld\n",
                        static_cast<long long>(r.timing.missed));
        std::printf("word timing: median error %.2f s, worst %.2f s, misplaced %lld\n",
                    r.timing.medianError, r.timing.worstError,
                    static_cast<long long>(r.timing.misplaced));
    };
    const int cores = QThread::idealThreadCount();
    const int decoders = recognitionWorkerCount(0, sentences.size(), availableMemoryBytes());
    const Run all = run(0);
    const double peak = peakMemoryMegabytes();
    std::printf("all cores (%d, %d decoders): rtf %.4f, cpu %.4f s per audio s, word error rate "
                "%.1f %%\n",
                cores, decoders, all.rtf, all.cpu, all.wer * 100);
    printTiming(all);
    std::printf("peak memory: %.0f MB with %d decoders\n", peak, decoders);
    std::fflush(stdout);
    const Run one = run(1);
    std::printf("one core: rtf %.4f, cpu %.4f s per audio s, word error rate %.1f %%\n", one.rtf,
                one.cpu, one.wer * 100);
    printTiming(one);
    std::printf("speed-up: %.2fx\n", one.rtf / all.rtf);
    std::printf("word error rate: %.1f %%\n", all.wer * 100);
    std::printf("workers: %lld words differ between 1 and %d decoders\n",
                static_cast<long long>(differingWords(one.words, all.words)), decoders);
    std::printf("transcribe: %.4f rtf\n", all.rtf);
    return 0;
}
