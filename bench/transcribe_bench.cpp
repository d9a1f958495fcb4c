// On-device transcription of a ten-minute spoken recording of known text, made with flite:
// real-time factor (processing seconds per audio second) on all cores and on one, and the word
// error rate against the text. Last line: "transcribe: F rtf", F on all cores.

#include "speech/speech_decoder.h"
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
#include <cstdio>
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

double audioSeconds(const QString &path)
{
    QProcess probe;
    probe.start(QStringLiteral("ffprobe"), {"-v", "error", "-show_entries", "format=duration",
                                            "-of", "default=nw=1:nk=1", path});
    probe.waitForFinished(-1);
    return probe.readAll().trimmed().toDouble();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    constexpr double kTargetSeconds = 600;

    QTemporaryDir dir;
    QStringList order;
    QRandomGenerator random(42);
    QString text;
    const QString wav = dir.filePath(QStringLiteral("speech.wav"));
    double seconds = 0;
    // Each round adds the sentences once more in a new order, until ten minutes are spoken.
    while (seconds < kTargetSeconds) {
        std::vector<const char *> round(std::begin(kSentences), std::end(kSentences));
        std::shuffle(round.begin(), round.end(), std::mt19937(random.generate()));
        for (const char *sentence : round)
            text += QString::fromUtf8(sentence) + QLatin1Char(' ');
        QFile file(dir.filePath(QStringLiteral("text.txt")));
        if (!file.open(QIODevice::WriteOnly))
            return 1;
        file.write(text.toUtf8());
        file.close();
        if (QProcess::execute(QStringLiteral("flite"),
                              {"-voice", "slt", "-f", file.fileName(), "-o", wav}) != 0) {
            std::fprintf(stderr, "flite failed\n");
            return 1;
        }
        seconds = audioSeconds(wav);
    }

    auto model = locateSpeechModel(QLatin1String(kDefaultSpeechModelFolder), "en-us");
    if (!model) {
        std::fprintf(stderr, "%s\n", qPrintable(model.error()));
        return 1;
    }
    const QStringList reference = normalise(text).split(QLatin1Char(' '));
    std::printf("recording: %.1f s of flite slt speech, %lld words\n", seconds,
                static_cast<long long>(reference.size()));

    struct Run
    {
        double rtf = 0;
        double wer = 0;
    };
    auto run = [&](int workers) -> Run {
        QElapsedTimer timer;
        timer.start();
        const auto result = OnDeviceTranscriber::transcribeFile(wav, *model, workers);
        const double elapsed = static_cast<double>(timer.elapsed()) / 1000.0;
        if (!result) {
            std::fprintf(stderr, "transcription failed: %s\n", qPrintable(result.error()));
            std::exit(1);
        }
        QStringList words;
        for (const WhisperXWord &word : result->words)
            words.append(word.word);
        const QStringList hypothesis =
            normalise(words.join(QLatin1Char(' '))).split(QLatin1Char(' '), Qt::SkipEmptyParts);
        return {elapsed / seconds, wordErrorRate(reference, hypothesis)};
    };

    const int cores = QThread::idealThreadCount();
    const Run all = run(0);
    std::printf("all cores (%d): rtf %.4f, word error rate %.1f %%\n", cores, all.rtf,
                all.wer * 100);
    const Run one = run(1);
    std::printf("one core: rtf %.4f, word error rate %.1f %%\n", one.rtf, one.wer * 100);
    std::printf("speed-up: %.2fx\n", one.rtf / all.rtf);
    std::printf("word error rate: %.1f %%\n", all.wer * 100);
    std::printf("transcribe: %.4f rtf\n", all.rtf);
    return 0;
}
