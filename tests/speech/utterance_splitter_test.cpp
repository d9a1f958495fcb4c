#include "speech/utterance_splitter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace vellora {
namespace {

constexpr int kRate = 16000;

// Stretches of a loud tone (true) or a quiet hiss (false), in seconds.
std::vector<int16_t> signal(std::initializer_list<std::pair<bool, double>> parts)
{
    std::vector<int16_t> samples;
    uint32_t noise = 1;
    for (const auto &[loud, seconds] : parts) {
        const auto count = static_cast<size_t>(seconds * kRate);
        for (size_t i = 0; i < count; ++i) {
            noise = noise * 1664525u + 1013904223u;
            const double hiss = static_cast<double>(noise >> 16) / 65536.0 - 0.5;
            const double value =
                loud ? 8000 * std::sin(2 * M_PI * 220 * static_cast<double>(i) / kRate) : 20 * hiss;
            samples.push_back(static_cast<int16_t>(value));
        }
    }
    return samples;
}

void expectContiguous(const QList<UtteranceRange> &pieces, size_t total)
{
    ASSERT_FALSE(pieces.isEmpty());
    EXPECT_EQ(pieces.first().begin, 0);
    EXPECT_EQ(pieces.last().end, static_cast<int64_t>(total));
    for (qsizetype i = 1; i < pieces.size(); ++i)
        EXPECT_EQ(pieces[i].begin, pieces[i - 1].end);
}

TEST(UtteranceSplitter, CutsInTheMiddleOfPausesOncePiecesAreLongEnough)
{
    // 4 s, a 1 s pause, 3 s, a 0.5 s pause, 1 s, a 0.4 s pause, 4 s, a 0.1 s gap, 3 s.
    const auto samples = signal({{true, 4},
                                 {false, 1},
                                 {true, 3},
                                 {false, 0.5},
                                 {true, 1},
                                 {false, 0.4},
                                 {true, 4},
                                 {false, 0.1},
                                 {true, 3}});
    const auto pieces = splitAtSilences(samples);
    expectContiguous(pieces, samples.size());
    // The pause at 9.7 s would leave a piece shorter than 3 s, and the 0.1 s gap is no pause.
    ASSERT_EQ(pieces.size(), 3);
    EXPECT_NEAR(pieces[0].end / double(kRate), 4.5, 0.02);
    EXPECT_NEAR(pieces[1].end / double(kRate), 8.25, 0.02);
    for (const UtteranceRange &piece : pieces)
        EXPECT_TRUE(piece.hasSound);
}

TEST(UtteranceSplitter, LongSpeechWithoutPausesIsCutAtTheLimit)
{
    const auto samples = signal({{true, 75}});
    UtteranceSplitOptions options;
    options.maxPieceSeconds = 30;
    const auto pieces = splitAtSilences(samples, options);
    expectContiguous(pieces, samples.size());
    EXPECT_EQ(pieces.size(), 3);
    for (const UtteranceRange &piece : pieces)
        EXPECT_LE(piece.end - piece.begin, 30 * kRate);
    EXPECT_GE(pieces[0].end - pieces[0].begin, 15 * kRate);
}

TEST(UtteranceSplitter, SilentStretchesAreMarked)
{
    const auto samples = signal({{true, 4}, {false, 40}, {true, 4}});
    std::vector<int16_t> withDigitalSilence = samples;
    std::fill(withDigitalSilence.begin() + 5 * kRate, withDigitalSilence.begin() + 43 * kRate, 0);
    const auto pieces = splitAtSilences(withDigitalSilence);
    expectContiguous(pieces, samples.size());
    EXPECT_TRUE(pieces.first().hasSound);
    EXPECT_TRUE(pieces.last().hasSound);
    // Only the speech and half a second either side of it are left to recognise.
    int64_t withSound = 0;
    for (const UtteranceRange &piece : pieces)
        withSound += piece.hasSound ? piece.end - piece.begin : 0;
    EXPECT_NEAR(withSound / double(kRate), 9.0, 0.1);
    EXPECT_TRUE(splitAtSilences({}).isEmpty());
}

} // namespace
} // namespace vellora
