#include "speech/speech_decoder.h"
#include "speech/speech_recognizer.h"
#include "support/media_factory.h"

#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <span>
#include <stop_token>
#include <vector>

namespace vellora {
namespace {

TEST(RecognitionWorkers, BoundedByCoresPiecesAndMemory)
{
    struct Case
    {
        const char *name;
        int requested;
        qsizetype pieces;
        std::optional<int64_t> available;
        int expected;
    };
    const int cores = QThread::idealThreadCount();
    const Case cases[] = {
        {"as asked", 4, 10, std::nullopt, 4},
        {"no more than pieces", 4, 2, std::nullopt, 2},
        {"one per core", 0, 1000, std::nullopt, cores},
        {"plenty of memory", 3, 10, 100 * kDecoderMemoryBytes, 3},
        {"half the memory", 8, 100, 4 * kDecoderMemoryBytes, 2},
        {"memory for one", 8, 100, kDecoderMemoryBytes, 1},
        {"no memory still runs one", 8, 100, 0, 1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(recognitionWorkerCount(c.requested, c.pieces, c.available), c.expected) << c.name;
    const auto available = availableMemoryBytes();
    ASSERT_TRUE(available);
    EXPECT_GT(*available, 0);
}

// A decoder reused for piece after piece, each opening with digital silence as the pieces cut
// from a recording do, must time every piece's words from that piece's own start.
TEST(SpeechDecoder, ReusedDecoderTimesEveryPieceFromItsOwnStart)
{
    QTemporaryDir dir;
    const auto recording = test::makeSentenceRecording(
        dir.filePath("speech.wav"),
        {"The oven broke down twice in the first winter.", "Nobody complained about the bread."},
        {1.6});
    ASSERT_EQ(recording.sentences.size(), 2);
    const std::vector<qint16> samples = test::readSpeechWav(recording.path);
    ASSERT_FALSE(samples.empty());
    const auto model = locateSpeechModel("/usr/share/pocketsphinx/model/en-us", "en-us");
    ASSERT_TRUE(model) << model.error().toStdString();
    auto decoder = SpeechDecoder::create(*model);
    ASSERT_TRUE(decoder) << decoder.error().toStdString();

    // Cut in the middle of the pause between the sentences.
    const double cut = (recording.sentences[0].end + recording.sentences[1].start) / 2;
    const auto cutSample = static_cast<size_t>(cut * test::kSentenceSampleRate);
    const std::span<const int16_t> all(samples.data(), samples.size());
    const std::span<const int16_t> pieces[] = {all.first(cutSample), all.subspan(cutSample)};
    const double pieceStarts[] = {0, static_cast<double>(cutSample) / test::kSentenceSampleRate};
    for (int round = 0; round < 2; ++round) {
        for (int p = 0; p < 2; ++p) {
            const auto decoded = (*decoder)->decode(pieces[p]);
            ASSERT_TRUE(decoded) << decoded.error().toStdString();
            ASSERT_FALSE(decoded->words.isEmpty()) << "round " << round << " piece " << p;
            const double pieceSeconds =
                static_cast<double>(pieces[p].size()) / test::kSentenceSampleRate;
            EXPECT_NEAR(decoded->words.first().start, recording.sentences[p].start - pieceStarts[p],
                        0.2)
                << "round " << round << " piece " << p << ": " << decoded->hypothesis.toStdString();
            EXPECT_LE(decoded->words.last().end, pieceSeconds)
                << "round " << round << " piece " << p;
        }
    }
}

// The features that set a recording's normalisation must not depend on what the decoder
// computed before: the sums of one piece, taken on a fresh decoder and again after a louder
// piece, are equal to the last bit.
TEST(SpeechDecoder, FeatureSumsDoNotDependOnWhatTheDecoderSummedBefore)
{
    QTemporaryDir dir;
    const auto recording = test::makeSentenceRecording(
        dir.filePath("speech.wav"),
        {"The oven broke down twice in the first winter.", "Nobody complained about the bread."},
        {0.8});
    ASSERT_EQ(recording.sentences.size(), 2);
    std::vector<qint16> samples = test::readSpeechWav(recording.path);
    ASSERT_FALSE(samples.empty());
    const auto cut = static_cast<size_t>(
        (recording.sentences[0].end + recording.sentences[1].start) / 2 * kSpeechSampleRate);
    // The second piece is quieter, so the front end's estimate of the noise differs between them.
    for (size_t s = cut; s < samples.size(); ++s)
        samples[s] = static_cast<qint16>(samples[s] / 10);
    const std::span<const int16_t> all(samples.data(), samples.size());
    const auto model = locateSpeechModel("/usr/share/pocketsphinx/model/en-us", "en-us");
    ASSERT_TRUE(model) << model.error().toStdString();
    auto decoder = SpeechDecoder::create(*model);
    ASSERT_TRUE(decoder) << decoder.error().toStdString();

    const FeatureSums fresh = (*decoder)->featureSums(all.subspan(cut));
    ASSERT_GT(fresh.frames, 100);
    (*decoder)->featureSums(all.first(cut));
    const FeatureSums after = (*decoder)->featureSums(all.subspan(cut));
    EXPECT_EQ(after.frames, fresh.frames);
    EXPECT_EQ(after.sums, fresh.sums);
}

// Each piece must yield the same words whichever decoder takes it and whatever that decoder
// recognised before: one decoder and three, each of the three with several pieces, give the
// same words with the same times. Every other sentence is 20 dB quieter, as when speakers
// sit at different distances from the microphone, so a piece's level differs from the one
// before it.
TEST(RecognizeSpeech, SameWordsWithOneDecoderOrSeveral)
{
    QTemporaryDir dir;
    const QStringList sentences{
        "Welcome back to the show where we talk about small businesses.",
        "Today my guest is a baker who opened her first shop ten years ago.",
        "The hardest part of the first year was getting up before four.",
        "Most of her customers live in the neighbourhood.",
        "When the weather is cold people buy more bread and fewer cakes.",
        "The oven broke down twice in the first winter.",
        "A friend lent her the money to replace it.",
        "Her advice is to write everything down.",
        "It is better to ask for help early than to wait.",
        "Nobody complained and a few people even thanked her.",
        "On Saturdays there is a long line outside the door.",
        "Thank you for listening and please join us again next week.",
    };
    const auto recording =
        test::makeSentenceRecording(dir.filePath("speech.wav"), sentences, {0.7, 1.1, 0.9});
    ASSERT_EQ(recording.sentences.size(), sentences.size());
    std::vector<qint16> samples = test::readSpeechWav(recording.path);
    ASSERT_FALSE(samples.empty());
    for (qsizetype i = 1; i < recording.sentences.size(); i += 2) {
        const auto begin = static_cast<size_t>(recording.sentences[i].start * kSpeechSampleRate);
        const auto end = std::min(
            samples.size(), static_cast<size_t>(recording.sentences[i].end * kSpeechSampleRate));
        for (size_t s = begin; s < end; ++s)
            samples[s] = static_cast<qint16>(samples[s] / 10);
    }
    const std::span<const int16_t> all(samples.data(), samples.size());
    const auto model = locateSpeechModel("/usr/share/pocketsphinx/model/en-us", "en-us");
    ASSERT_TRUE(model) << model.error().toStdString();

    constexpr int kWorkers = 3;
    QList<UtteranceRange> pieces = splitAtSilences(all, RecognitionOptions().split);
    pieces.removeIf([](const UtteranceRange &piece) { return !piece.hasSound; });
    ASSERT_GE(pieces.size(), 3 * kWorkers);

    auto wordsWith = [&](int workers) {
        RecognitionOptions options;
        options.workers = workers;
        const auto utterances = recognizeSpeech(*model, all, options);
        QStringList words;
        if (!utterances) {
            ADD_FAILURE() << utterances.error().toStdString();
            return words;
        }
        for (const TimedUtterance &utterance : *utterances) {
            for (const RecognizedWord &word : utterance.recognized.words)
                words.append(QStringLiteral("%1 %2-%3")
                                 .arg(word.text)
                                 .arg(word.start, 0, 'f', 2)
                                 .arg(word.end, 0, 'f', 2));
        }
        return words;
    };
    const QStringList one = wordsWith(1);
    ASSERT_GE(one.size(), 60);
    const QStringList several = wordsWith(kWorkers);
    // As one text, so a failure shows the lines that differ.
    EXPECT_EQ(several.join('\n').toStdString(), one.join('\n').toStdString());
}

// A stop requested while a decoder is inside a long piece ends the run at the next second of
// audio, not at the end of the piece: here it is requested when the first second has been fed,
// and the second second is never fed.
TEST(RecognizeSpeech, StopDuringALongPieceEndsTheRunWithinIt)
{
    QTemporaryDir dir;
    const auto recording = test::makeSentenceRecording(
        dir.filePath("speech.wav"),
        {"Welcome back to the show where we talk about small businesses.",
         "Today my guest is a baker who opened her first shop ten years ago.",
         "The hardest part of the first year was getting up before four."},
        {0.5});
    std::vector<qint16> samples = test::readSpeechWav(recording.path);
    ASSERT_FALSE(samples.empty());
    const std::span<const int16_t> all(samples.data(), samples.size());
    const auto model = locateSpeechModel("/usr/share/pocketsphinx/model/en-us", "en-us");
    ASSERT_TRUE(model) << model.error().toStdString();

    RecognitionOptions options;
    options.workers = 1;
    // The whole recording as one piece.
    options.split.minPieceSeconds = 600;
    options.split.maxPieceSeconds = 600;
    QList<UtteranceRange> pieces = splitAtSilences(all, options.split);
    pieces.removeIf([](const UtteranceRange &piece) { return !piece.hasSound; });
    ASSERT_EQ(pieces.size(), 1);
    ASSERT_GT(pieces[0].end - pieces[0].begin, 5 * kSpeechSampleRate);

    std::stop_source stop;
    options.stop = stop.get_token();
    std::mutex mutex;
    QList<double> reported;
    options.progress = [&](double seconds) {
        std::lock_guard lock(mutex);
        reported.append(seconds);
        stop.request_stop();
    };
    const auto utterances = recognizeSpeech(*model, all, options);
    ASSERT_FALSE(utterances);
    EXPECT_EQ(utterances.error(), "cancelled");
    std::lock_guard lock(mutex);
    EXPECT_EQ(reported, QList<double>{0.25});
}

} // namespace
} // namespace vellora
