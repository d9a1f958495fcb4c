/*
 * Tests decodeAudio on media that the test factory builds in a temporary directory. Each decode
 * passes a callback that receives byte spans and frame counts, and the tests check frame totals,
 * signal level and failure results. The cases cover resampling and down-mixing, a frame limit, a
 * file without audio, a truncated file, cancellation, and raw AAC streams whose channels or rate
 * change part-way through. decodeS16 fixes the output at 44.1 kHz mono S16, so one frame is one
 * sample.
 */
#include "media/audio_decoder.h"
#include "support/media_factory.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace vellora {
namespace {

class AudioDecoderTest : public ::testing::Test
{
protected:
    // Each test gets its own directory, which is deleted with the fixture.
    QTemporaryDir dir;

    // Appends every delivered sample to samples. Because the output is mono, frames equals the
    // number of int16 values to copy from each span. The default maxFrames of -1 is passed on
    // unchanged.
    static Result<AudioDecodeSummary>
    decodeS16(const QString &path, std::vector<int16_t> &samples, int64_t maxFrames = -1)
    {
        AudioDecodeOptions options;
        options.format = {44100, 1, PcmSampleFormat::S16};
        options.maxFrames = maxFrames;
        return decodeAudio(path, options, [&](std::span<const uint8_t> bytes, int64_t frames) {
            const auto *data = reinterpret_cast<const int16_t *>(bytes.data());
            samples.insert(samples.end(), data, data + frames);
        });
    }
};

TEST_F(AudioDecoderTest, DecodesTheAudioOfAVideoToTheAskedFormat)
{
    const QString video = test::makeVideo(dir.filePath("v.mp4"), 2.0);
    std::vector<int16_t> samples;
    auto summary = decodeS16(video, samples);
    ASSERT_TRUE(summary) << summary.error().toStdString();
    // The summary's frame count must match what the callback actually received.
    EXPECT_EQ(summary->frames, static_cast<int64_t>(samples.size()));
    // 48 kHz stereo AAC becomes 44.1 kHz mono; AAC adds a little padding at the end.
    EXPECT_NEAR(static_cast<double>(samples.size()) / 44100, 2.0, 0.05);
    // An RMS above 1000, on a full scale of 32767, shows the decoded audio carries signal rather
    // than zeros.
    double energy = 0;
    for (int16_t s : samples)
        energy += double(s) * s;
    EXPECT_GT(std::sqrt(energy / samples.size()), 1000);
}

TEST_F(AudioDecoderTest, StopsAtTheFrameLimit)
{
    const QString tone = test::makeTone(dir.filePath("t.m4a"), 1.0);
    std::vector<int16_t> samples;
    // The limit is 22050 frames, half of the one-second tone. Exact equality shows the output is
    // cut at the limit, not rounded up to a whole decoded block.
    auto summary = decodeS16(tone, samples, 44100 / 2);
    ASSERT_TRUE(summary);
    EXPECT_EQ(samples.size(), 44100u / 2);
}

TEST_F(AudioDecoderTest, FailuresAreNotShortSuccesses)
{
    std::vector<int16_t> samples;
    const QString video =
        test::makeMedia(dir.filePath("silent.mp4"), {"-f", "lavfi", "-i", "testsrc2=duration=1",
                                                     "-c:v", "libx264", "-preset", "ultrafast"});
    // A video with no audio stream must give a failed Result, not an empty success.
    EXPECT_FALSE(decodeS16(video, samples)) << "no audio stream";

    // A file cut off in the middle of its audio is read as the length it holds.
    const QString wav =
        test::makeMedia(dir.filePath("long.wav"), {"-f", "lavfi", "-i", "sine=duration=4"});
    QFile file(wav);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    // Halving the file leaves the header still claiming four seconds. Both the sample count and
    // containerDuration must still come out near 2 s.
    ASSERT_TRUE(file.resize(file.size() / 2));
    file.close();
    samples.clear();
    auto truncated = decodeS16(wav, samples);
    ASSERT_TRUE(truncated) << truncated.error().toStdString();
    EXPECT_NEAR(double(samples.size()) / 44100, 2.0, 0.01);
    EXPECT_NEAR(truncated->containerDuration, 2.0, 0.01);

    // Cancel is already set before the call, so the decode must fail rather than return partial
    // output.
    std::atomic<bool> cancel{true};
    AudioDecodeOptions options;
    options.cancel = &cancel;
    EXPECT_FALSE(decodeAudio(test::makeTone(dir.filePath("c.m4a"), 1.0), options,
                             [](std::span<const uint8_t>, int64_t) {}));
}

TEST_F(AudioDecoderTest, MixesManyChannelsDownToFewerAtAnotherRate)
{
    // Left a sine, right silent: the mono mix carries half the sine, at 44.1 kHz as at 48 kHz.
    const QString stereo =
        test::makeMedia(dir.filePath("stereo.m4a"),
                        {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=2",
                         "-f", "lavfi", "-i", "anullsrc=r=48000:cl=mono", "-filter_complex",
                         "[0:a][1:a]amerge=inputs=2", "-t", "2", "-c:a", "aac"});
    // Decodes to mono at the given rate and stores the total frame count in *frames. It returns
    // the RMS, scaled to full scale 1.0, of the samples after the first tenth of a second. At
    // 44100 Hz that skips 4410 samples, and the divisor subtracts the same number.
    auto rmsAt = [&](int rate, int64_t *frames) {
        AudioDecodeOptions options;
        options.format = {rate, 1, PcmSampleFormat::S16};
        double energy = 0;
        int64_t count = 0;
        auto summary = decodeAudio(stereo, options, [&](std::span<const uint8_t> bytes, int64_t n) {
            const auto *data = reinterpret_cast<const int16_t *>(bytes.data());
            for (int64_t i = 0; i < n; ++i, ++count) {
                // Skip the encoder's fade-in at the start.
                if (count >= rate / 10)
                    energy += double(data[i]) * data[i];
            }
        });
        EXPECT_TRUE(summary) << summary.error().toStdString();
        *frames = count;
        return std::sqrt(energy / double(count - rate / 10)) / 32767;
    };
    int64_t frames44 = 0;
    int64_t frames48 = 0;
    const double rms44 = rmsAt(44100, &frames44);
    const double rms48 = rmsAt(48000, &frames48);
    EXPECT_NEAR(double(frames44) / 44100, 2.0, 0.05);
    EXPECT_NEAR(double(frames48) / 48000, 2.0, 0.05);
    // Matching levels at 44.1 kHz and 48 kHz show resampling leaves the level unchanged.
    EXPECT_NEAR(rms44, rms48, 0.002);
    // A sine of amplitude 1/8 has RMS 1/(8√2), about 0.0884. Mixed with a silent channel it halves
    // to about 0.0442.
    EXPECT_NEAR(rms44, 1.0 / (8 * std::sqrt(2.0)) / 2, 0.005);
}

TEST_F(AudioDecoderTest, ConvertersFollowAFormatChangePartWay)
{
    // Raw AAC carries its format in every frame, so parts joined byte for byte make one stream
    // whose channels or rate change where the parts meet.
    auto part = [&](const QString &name, int rate, int channels) {
        return test::makeMedia(
            dir.filePath(name),
            {"-f", "lavfi", "-i",
             QStringLiteral("sine=frequency=440:sample_rate=%1:duration=1").arg(rate), "-ac",
             QString::number(channels), "-c:a", "aac"});
    };
    // Concatenates the parts' bytes into one file and returns its path. An open failure is
    // recorded, but the join carries on.
    auto joined = [&](const QString &name, const QStringList &parts) {
        QFile out(dir.filePath(name));
        EXPECT_TRUE(out.open(QIODevice::WriteOnly));
        for (const QString &path : parts) {
            QFile in(path);
            EXPECT_TRUE(in.open(QIODevice::ReadOnly));
            out.write(in.readAll());
        }
        return out.fileName();
    };
    const QString mono = part("mono.aac", 44100, 1);
    const QString stereo = part("stereo.aac", 44100, 2);
    const QString low = part("low.aac", 22050, 1);
    // The three joins give mono then stereo, stereo then mono, and 22.05 kHz then 44.1 kHz. Each
    // is decoded to both one and two channels.
    const QStringList files{joined("mono-stereo.aac", {mono, stereo}),
                            joined("stereo-mono.aac", {stereo, mono}),
                            joined("low-high.aac", {low, mono})};
    for (const QString &file : files) {
        for (int channels : {1, 2}) {
            SCOPED_TRACE(file.toStdString() + " to " + std::to_string(channels) + " channel(s)");
            AudioDecodeOptions options;
            options.format = {44100, channels, PcmSampleFormat::Float};
            std::vector<float> samples;
            auto summary =
                decodeAudio(file, options, [&](std::span<const uint8_t> bytes, int64_t frames) {
                    const auto *data = reinterpret_cast<const float *>(bytes.data());
                    // Float output is interleaved, so each callback delivers frames times channels
                    // values.
                    samples.insert(samples.end(), data, data + frames * channels);
                });
            ASSERT_TRUE(summary) << summary.error().toStdString();
            // Raw AAC keeps each part's encoder delay and padding.
            EXPECT_NEAR(double(summary->frames) / 44100, 2.0, 0.15);
            // Both parts carry the tone (its level depends on how channels are mixed).
            for (size_t from : {size_t(22050), size_t(66150)}) {
                double energy = 0;
                const size_t count = 22050 * size_t(channels);
                for (size_t i = from * channels; i < from * channels + count; ++i)
                    energy += double(samples[i]) * samples[i];
                const double rms = std::sqrt(energy / double(count));
                // The 0.04 to 0.2 bounds admit the tone's level under either channel mix.
                EXPECT_GT(rms, 0.04) << "from frame " << from;
                EXPECT_LT(rms, 0.2) << "from frame " << from;
            }
        }
    }
}

} // namespace
} // namespace vellora
