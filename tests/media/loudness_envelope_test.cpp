#include "media/loudness_envelope.h"
#include "support/media_factory.h"

#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace vellora {
namespace {

std::vector<LoudnessPoint> envelopeInBlocks(const std::vector<int16_t> &samples,
                                            const std::vector<size_t> &blockSizes)
{
    LoudnessEnvelopeBuilder builder(100);
    size_t at = 0;
    for (size_t i = 0; at < samples.size(); ++i) {
        const size_t n = std::min(blockSizes[i % blockSizes.size()], samples.size() - at);
        builder.add(std::span<const int16_t>(samples.data() + at, n));
        at += n;
    }
    return builder.finish();
}

TEST(LoudnessEnvelopeBuilder, WindowsOf441SamplesWhateverTheBlocks)
{
    // 1000 samples at half scale, then 1000 of silence: points every 441 samples, each the RMS
    // of its own window; the last window is cut short by the end of the data.
    std::vector<int16_t> samples(2000, 0);
    for (size_t i = 0; i < 1000; ++i)
        samples[i] = (i % 2) ? 16384 : -16384;

    const std::vector<LoudnessPoint> whole = envelopeInBlocks(samples, {samples.size()});
    ASSERT_EQ(whole.size(), 5u);
    const double half = 16384.0 / 32767.0;
    const double expected[] = {half, half, std::sqrt(half * half * 118 / 441), 0, 0};
    for (size_t k = 0; k < whole.size(); ++k) {
        EXPECT_DOUBLE_EQ(whole[k].time, double(k * 441) / 44100) << k;
        EXPECT_NEAR(whole[k].amplitude, expected[k], 1e-6) << k;
    }

    QRandomGenerator random(7);
    for (const std::vector<size_t> &blocks : {std::vector<size_t>{1}, {440, 2}, {1024, 3, 77}}) {
        const std::vector<LoudnessPoint> split = envelopeInBlocks(samples, blocks);
        ASSERT_EQ(split.size(), whole.size());
        for (size_t k = 0; k < whole.size(); ++k) {
            EXPECT_EQ(split[k].time, whole[k].time);
            EXPECT_EQ(split[k].amplitude, whole[k].amplitude);
        }
    }
}

TEST(LoudnessEnvelopeBuilder, AtAHigherRateWindowsCoverTheSameTimes)
{
    // One second at 48 kHz: a full-scale square wave for the first 0.5 s, then silence. The
    // points lie where they lie at 44.1 kHz; the windows from point 50 on, at 0.5 s, hold
    // silence, and those before it the wave.
    LoudnessEnvelopeBuilder at44k(100);
    at44k.add(std::vector<int16_t>(44100, 0));
    const std::vector<LoudnessPoint> expected = at44k.finish();
    ASSERT_EQ(expected.size(), 100u);
    std::vector<int16_t> samples(48000, 0);
    for (size_t i = 0; i < 24000; ++i)
        samples[i] = (i % 2) ? 32767 : -32767;
    for (const std::vector<size_t> &blocks : {std::vector<size_t>{48000}, {1, 479, 1024}}) {
        LoudnessEnvelopeBuilder builder(100, 48000);
        size_t at = 0;
        for (size_t i = 0; at < samples.size(); ++i) {
            const size_t n = std::min(blocks[i % blocks.size()], samples.size() - at);
            builder.add(std::span<const int16_t>(samples.data() + at, n));
            at += n;
        }
        const std::vector<LoudnessPoint> points = builder.finish();
        ASSERT_EQ(points.size(), 100u);
        for (size_t k = 0; k < points.size(); ++k) {
            SCOPED_TRACE(k);
            EXPECT_EQ(points[k].time, expected[k].time);
            EXPECT_NEAR(points[k].amplitude, k < 50 ? 1.0 : 0.0, 0.01);
        }
    }
}

class LoudnessEnvelopeTest : public ::testing::Test
{
protected:
    QTemporaryDir dir;
    QString path(const QString &name) const { return dir.filePath(name); }
};

TEST_F(LoudnessEnvelopeTest, MeasuresTheFilesAudio)
{
    struct Case
    {
        QString file;
        double seconds;
        double rms; // of every full window
    };
    // lavfi's sine has amplitude 1/8, so its RMS is 1/(8 sqrt 2).
    const double sineRms = 1.0 / (8 * std::sqrt(2.0));
    const Case cases[] = {
        {test::makeTone(path("tone.m4a"), 2.0), 2.0, sineRms},
        {test::makeSilence(path("silence.wav"), 1.5), 1.5, 0.0},
        {test::makeVideo(path("video.mp4"), 2.0), 2.0, sineRms},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file.toStdString());
        auto envelope = measureLoudnessEnvelope(c.file, 100);
        ASSERT_TRUE(envelope) << envelope.error().toStdString();
        // Padding the AAC decoder adds past the end is not measured.
        EXPECT_NEAR(double(envelope->size()), c.seconds * 100, 1.0);
        EXPECT_LT(envelope->back().time, c.seconds);
        for (size_t k = 5; k + 5 < envelope->size(); ++k)
            ASSERT_NEAR((*envelope)[k].amplitude, c.rms, 0.01) << k;
    }
}

TEST_F(LoudnessEnvelopeTest, AFileWithoutAudioHasAnEmptyEnvelope)
{
    const QString video =
        test::makeMedia(path("mute.mp4"), {"-f", "lavfi", "-i", "testsrc2=duration=1", "-c:v",
                                           "libx264", "-preset", "ultrafast"});
    auto envelope = measureLoudnessEnvelope(video, 100);
    ASSERT_TRUE(envelope) << envelope.error().toStdString();
    EXPECT_TRUE(envelope->empty());
}

// Phones and cameras often start the audio stream after the picture: the envelope is in file
// times, so the tone that starts a second into the file is loud from a second on.
TEST_F(LoudnessEnvelopeTest, AudioThatStartsLateInItsFileIsMeasuredWhereItStarts)
{
    const QString tone =
        test::makeMedia(path("tone.wav"), {"-f", "lavfi", "-i", "sine=frequency=440:duration=2"});
    const QString video = test::makeMedia(
        path("late.mp4"),
        {"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25:duration=3", "-itsoffset", "1.0", "-i",
         tone, "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac"});
    const double audioStart = 1.0;

    auto envelope = measureLoudnessEnvelope(video, 100);
    ASSERT_TRUE(envelope) << envelope.error().toStdString();
    EXPECT_NEAR(double(envelope->size()), test::ffprobeDuration(video) * 100, 2.0);
    for (const LoudnessPoint &point : *envelope) {
        if (point.time < audioStart - 0.05) {
            ASSERT_LT(point.amplitude, 0.001) << point.time;
        } else if (point.time > audioStart + 0.1 && point.time < audioStart + 1.9) {
            ASSERT_GT(point.amplitude, 0.05) << point.time;
        }
    }
}

TEST_F(LoudnessEnvelopeTest, FailuresAreNotShortEnvelopes)
{
    QFile junk(path("junk.mp3"));
    ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
    junk.write("not audio");
    junk.close();
    EXPECT_FALSE(measureLoudnessEnvelope(junk.fileName(), 100));

    // Audio that ends part-way through what the file declares is measured as far as it goes.
    const QString wav = test::makeMedia(path("cut.wav"), {"-f", "lavfi", "-i", "sine=duration=4"});
    QFile cut(wav);
    ASSERT_TRUE(cut.open(QIODevice::ReadWrite));
    ASSERT_TRUE(cut.resize(cut.size() / 2));
    cut.close();
    auto shorter = measureLoudnessEnvelope(wav, 100);
    ASSERT_TRUE(shorter) << shorter.error().toStdString();
    EXPECT_NEAR(double(shorter->size()), 200, 1);

    const std::atomic<bool> cancel{true};
    EXPECT_FALSE(measureLoudnessEnvelope(test::makeTone(path("t.m4a"), 1.0), 100, &cancel));

    EXPECT_FALSE(measureLoudnessEnvelope(test::makeTone(path("r.m4a"), 0.5), 0));
    EXPECT_FALSE(measureLoudnessEnvelope(path("r.m4a"), 44101));
}

} // namespace
} // namespace vellora
