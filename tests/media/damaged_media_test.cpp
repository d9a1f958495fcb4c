// Damaged headers, truncations and odd facts, made by editing files ffmpeg wrote: each must be
// read quickly, in bounded memory, as a clear failure or as the facts its data holds.

#include "media/audio_decoder.h"
#include "media/loudness_envelope.h"
#include "media/media_probe.h"
#include "support/damaged_media.h"
#include "support/header_edit.h"
#include "support/media_factory.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/resource.h>

namespace vellora {
namespace {

// The most memory the process has held so far, in MiB.
long peakMegabytes()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024;
}

Result<AudioDecodeSummary> decodeToNothing(const QString &path)
{
    AudioDecodeOptions options;
    options.format = {16000, 1, PcmSampleFormat::S16};
    return decodeAudio(path, options, [](std::span<const uint8_t>, int64_t) {});
}

QString copyOf(const QString &from, const QString &to)
{
    QFile::remove(to);
    EXPECT_TRUE(QFile::copy(from, to)) << to.toStdString();
    return to;
}

class DamagedMediaTest : public ::testing::Test
{
protected:
    static inline QTemporaryDir *dir = nullptr;
    static inline QString tone, video, toneMkv, wav;

    static void SetUpTestSuite()
    {
        dir = new QTemporaryDir;
        tone = test::makeTone(dir->filePath("tone.m4a"), 2);
        video = test::makeVideo(dir->filePath("video.mp4"), 2);
        toneMkv = test::makeMedia(
            dir->filePath("tone.mkv"),
            {"-f", "lavfi", "-i", "sine=frequency=440:duration=2", "-c:a", "aac", "-b:a", "128k"});
        wav = test::makeMedia(
            dir->filePath("tone.wav"),
            {"-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-c:a", "pcm_s16le"});
    }
    static void TearDownTestSuite()
    {
        delete dir;
        dir = nullptr;
    }

    QString damaged(const QString &from, const QString &name)
    {
        return copyOf(from, dir->filePath(name));
    }
};

TEST_F(DamagedMediaTest, LongClaimsGiveWayToTheDataQuicklyInBoundedMemory)
{
    std::vector<QString> files;
    for (const auto &[source, name] : {std::pair{tone, "huge.m4a"}, std::pair{video, "huge.mp4"}}) {
        for (uint32_t claimed : {100000000u, 0xFFFFFFFFu}) {
            const QString file = damaged(source, QString::number(claimed) + name);
            test::editHeader(file, "mvhd", test::kMvhdTimescale, test::bigEndian32(1));
            test::editHeader(file, "mvhd", test::kMvhdDuration, test::bigEndian32(claimed));
            files.push_back(file);
        }
    }
    const QString mkv = damaged(toneMkv, "huge.mkv");
    test::editHeader(mkv, test::kMatroskaDuration, test::kMatroskaDurationValue,
                     test::bigEndianDouble(1e12));
    files.push_back(mkv);
    // 88 KB of samples at 1 Hz: a day of audio to resample.
    const QString slow = damaged(wav, "1hz.wav");
    test::editHeader(slow, "fmt ", 12, test::littleEndian32(1));

    const long before = peakMegabytes();
    for (const QString &file : files) {
        SCOPED_TRACE(file.toStdString());
        auto probe = probeMediaFile(file);
        ASSERT_TRUE(probe) << probe.error().toStdString();
        EXPECT_NEAR(probe->durationSeconds, 2, 0.1);
        auto envelope = measureLoudnessEnvelope(file, 100);
        ASSERT_TRUE(envelope) << envelope.error().toStdString();
        EXPECT_NEAR(double(envelope->size()), 200, 10);
    }
    auto probe = probeMediaFile(slow);
    ASSERT_FALSE(probe);
    EXPECT_TRUE(probe.error().contains("sample rate of 1 Hz")) << probe.error().toStdString();
    EXPECT_FALSE(measureLoudnessEnvelope(slow, 100));
    EXPECT_FALSE(decodeToNothing(slow));
    EXPECT_LT(peakMegabytes() - before, 200);
}

// A live WebM (no cues, its segment open-ended) followed by four million empty clusters, five
// bytes each: the walk to the last block keeps no list that grows with them.
TEST_F(DamagedMediaTest, MillionsOfEmptyClustersAreWalkedInBoundedMemory)
{
    const QString live = test::makeMedia(dir->filePath("live.webm"),
                                         {"-f", "lavfi", "-i", "sine=duration=1:sample_rate=48000",
                                          "-c:a", "libopus", "-live", "1"});
    const QString file = damaged(live, "empty-clusters.webm");
    {
        QFile out(file);
        ASSERT_TRUE(out.open(QIODevice::Append));
        const QByteArray clusters = QByteArray("\x1F\x43\xB6\x75\x80", 5).repeated(1 << 20);
        for (int i = 0; i < 4; ++i)
            ASSERT_EQ(out.write(clusters), clusters.size());
    }
    [[maybe_unused]] const long before = peakMegabytes();
    auto probe = probeMediaFile(file);
    ASSERT_TRUE(probe) << probe.error().toStdString();
    EXPECT_NEAR(probe->durationSeconds, 1, 0.1);
#ifndef __SANITIZE_ADDRESS__
    // AddressSanitizer holds freed memory back (FFmpeg's, as it reads the clusters) for a while.
    EXPECT_LT(peakMegabytes() - before, 64);
#endif
}

TEST_F(DamagedMediaTest, TruncatedFilesDecodeToTheLengthTheyHold)
{
    // Matroska declares only the container's length; WAVE only its data chunk's size.
    const QString mkv = damaged(toneMkv, "cut.mkv");
    test::truncateFile(mkv, QFile(toneMkv).size() / 2);
    const QString cutWav = damaged(wav, "cut.wav");
    test::truncateFile(cutWav, 44 + 11692);
    for (const auto &[file, holds] :
         {std::pair{mkv, 1.0}, std::pair{cutWav, 11692 / 2 / 44100.0}}) {
        SCOPED_TRACE(file.toStdString());
        auto probe = probeMediaFile(file);
        ASSERT_TRUE(probe) << probe.error().toStdString();
        EXPECT_NEAR(probe->durationSeconds, holds, 0.2);
        auto decoded = decodeToNothing(file);
        ASSERT_TRUE(decoded) << decoded.error().toStdString();
        EXPECT_NEAR(double(decoded->frames) / 16000, probe->durationSeconds, 0.1);
    }

    // Audio shorter than the video beside it is whole, and so is a WAVE file whose writer left
    // the sizes open.
    const QString shortAudio = test::makeMedia(
        dir->filePath("short-audio.mkv"),
        {"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=10:duration=3", "-f", "lavfi", "-i",
         "sine=duration=1", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac"});
    const QString open = damaged(wav, "open.wav");
    test::editHeader(open, "data", 4, test::littleEndian32(0xFFFFFFFFu));
    for (const QString &file : {shortAudio, open}) {
        SCOPED_TRACE(file.toStdString());
        auto decoded = decodeToNothing(file);
        ASSERT_TRUE(decoded) << decoded.error().toStdString();
        EXPECT_NEAR(double(decoded->frames) / 16000, 1.0, 0.05);
    }
}

// Files cut short with their index or length intact, a length far short of the data and
// channels in no speaker layout: each imports with the length its data holds, and its audio
// decodes to that length.
TEST_F(DamagedMediaTest, ClaimsTheDataContradictsGiveWayToTheData)
{
    const std::vector<test::DamagedMedia> made = test::makeDamagedMedia(dir->path());
    for (const test::DamagedMedia &c : made) {
        SCOPED_TRACE(c.name.toStdString());
        auto whole = probeMediaFile(c.whole);
        ASSERT_TRUE(whole) << whole.error().toStdString();
        EXPECT_TRUE(whole->hasAudio);
        auto probe = probeMediaFile(c.path);
        ASSERT_TRUE(probe) << probe.error().toStdString();
        if (c.shorter) {
            EXPECT_GT(probe->durationSeconds, 0.5);
            EXPECT_LT(probe->durationSeconds, c.seconds - 0.3);
        } else {
            EXPECT_NEAR(probe->durationSeconds, c.seconds, 0.1);
        }
        auto decoded = decodeToNothing(c.path);
        ASSERT_TRUE(decoded) << decoded.error().toStdString();
        EXPECT_NEAR(double(decoded->frames) / 16000, probe->durationSeconds, 0.1);
    }

    // What stays whole: audio that ends before the video, eight channels (a layout the readers
    // know) and an Ogg file of two streams.
    const QString shortAudio =
        test::makeMedia(dir->filePath("short-audio.mp4"),
                        {"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=10:duration=3", "-f",
                         "lavfi", "-i", "sine=duration=1", "-c:v", "libx264", "-preset",
                         "ultrafast", "-c:a", "aac", "-movflags", "+faststart"});
    const QString surround =
        test::makeMedia(dir->filePath("surround.wav"),
                        {"-f", "lavfi", "-i", "sine=duration=1", "-ac", "8", "-c:a", "pcm_s16le"});
    const QString theora = test::makeMedia(
        dir->filePath("movie.ogv"),
        {"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=10:duration=2", "-f", "lavfi", "-i",
         "sine=duration=2", "-c:v", "libtheora", "-c:a", "libvorbis"});
    for (const QString &file : {shortAudio, surround, theora}) {
        SCOPED_TRACE(file.toStdString());
        auto probe = probeMediaFile(file);
        ASSERT_TRUE(probe) << probe.error().toStdString();
        EXPECT_GT(probe->durationSeconds, 0.9);
    }
}

// Audio whose samples the index places past the end of the file holds nothing to decode: the
// file is a video without audio.
TEST_F(DamagedMediaTest, AudioWhoseSamplesLiePastTheEndIsNoAudio)
{
    const QString movie =
        test::makeMedia(dir->filePath("index-first.mp4"),
                        {"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=10:duration=2", "-f",
                         "lavfi", "-i", "sine=duration=2", "-c:v", "libx264", "-preset",
                         "ultrafast", "-c:a", "aac", "-movflags", "+faststart"});
    const QString file = damaged(movie, "audio-past-the-end.mp4");
    {
        QFile out(file);
        ASSERT_TRUE(out.open(QIODevice::ReadWrite));
        QByteArray bytes = out.readAll();
        // The sound track's chunk offsets, each moved past the end.
        const qsizetype sound = bytes.indexOf("soun");
        ASSERT_GT(sound, 0);
        const qsizetype offsets = bytes.indexOf("stco", sound);
        ASSERT_GT(offsets, 0);
        const auto read32 = [&](qsizetype at) {
            return uint32_t(uint8_t(bytes[at])) << 24 | uint32_t(uint8_t(bytes[at + 1])) << 16 |
                   uint32_t(uint8_t(bytes[at + 2])) << 8 | uint8_t(bytes[at + 3]);
        };
        const uint32_t count = read32(offsets + 8);
        ASSERT_GT(count, 0u);
        for (uint32_t i = 0; i < count; ++i) {
            const qsizetype at = offsets + 12 + 4 * qsizetype(i);
            bytes.replace(at, 4, test::bigEndian32(read32(at) + uint32_t(bytes.size())));
        }
        ASSERT_TRUE(out.seek(0));
        ASSERT_EQ(out.write(bytes), bytes.size());
    }

    auto probe = probeMediaFile(file);
    ASSERT_TRUE(probe) << probe.error().toStdString();
    EXPECT_TRUE(probe->hasVideo);
    EXPECT_NEAR(probe->durationSeconds, 2, 0.1);
    EXPECT_FALSE(probe->hasAudio);
    EXPECT_FALSE(probe->audioTrack);
    auto decoded = decodeToNothing(file);
    ASSERT_FALSE(decoded) << "decodes " << decoded->frames << " frames";
    EXPECT_TRUE(decoded.error().contains("no audio")) << decoded.error().toStdString();
}

TEST_F(DamagedMediaTest, OddFactsAreMadeSaneOrRejected)
{
    // Raw video: its frame size and rate come from the container alone.
    const QString raw = test::makeMedia(dir->filePath("raw.mkv"),
                                        {"-f", "lavfi", "-i", "testsrc2=size=16x16:rate=5:d=1",
                                         "-c:v", "rawvideo", "-pix_fmt", "yuv420p"});
    const QString sizeless = damaged(raw, "sizeless.mkv");
    test::editHeader(sizeless, QByteArray("\xB0\x81\x10", 3), 2, QByteArray(1, '\0'));
    test::editHeader(sizeless, QByteArray("\xBA\x81\x10", 3), 2, QByteArray(1, '\0'));
    const QString pcm = test::makeMedia(
        dir->filePath("pcm.mkv"), {"-f", "lavfi", "-i", "sine=duration=1", "-c:a", "pcm_s16le"});
    const QString channels = damaged(pcm, "channels.mkv");
    test::editHeader(channels, QByteArray("\x9F\x81\x01", 3), 2, QByteArray(1, '\x7F'));
    const QString srt = dir->filePath("words.srt");
    {
        QFile file(srt);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("1\n00:00:00,000 --> 00:00:01,000\nHello\n");
    }
    const QString subtitles = test::makeMedia(dir->filePath("subtitles.mkv"), {"-i", srt});
    // A seed of the probe's fuzzing: its only block states no length and starts where the
    // file's clock and the stream's read a rounding apart. The file seems to hold an instant,
    // and its sound nothing.
    const QString loneBlock = QStringLiteral(VELLORA_MEDIA_SEEDS "/lone-block.mkv");

    for (const QString &file : {sizeless, channels, subtitles}) {
        SCOPED_TRACE(file.toStdString());
        EXPECT_FALSE(probeMediaFile(file));
    }
    if (auto lone = probeMediaFile(loneBlock))
        ADD_FAILURE() << "probes as audio " << lone->hasAudio << ", video " << lone->hasVideo
                      << ", " << lone->durationSeconds << " s";
    else
        EXPECT_TRUE(lone.error().contains("no audio or video")) << lone.error().toStdString();
    EXPECT_FALSE(decodeToNothing(channels));

    // 12,800 frames a second is no frame rate: the stream's real rate is taken instead.
    const QString fast = damaged(raw, "fast.mkv");
    test::editHeader(fast, QByteArray("\x23\xE3\x83\x84", 4), 4, test::bigEndian32(78125));
    auto probe = probeMediaFile(fast);
    ASSERT_TRUE(probe) << probe.error().toStdString();
    EXPECT_DOUBLE_EQ(probe->nominalFrameRate, 5);

    // A display matrix that scales is no turn; a real turn is kept.
    const QString scaled = damaged(video, "scaled.mp4");
    test::editHeader(scaled, "tkhd", test::kTkhdMatrix, test::bigEndian32(2 << 16));
    const QString turned = test::makeMedia(
        dir->filePath("turned.mp4"), {"-i", video, "-c", "copy", "-metadata:s:v:0", "rotate=90"});
    auto scaledTracks = probeMediaFile(scaled);
    ASSERT_TRUE(scaledTracks && scaledTracks->videoTrack);
    EXPECT_EQ(scaledTracks->videoTrack->transformA, 1);
    EXPECT_EQ(scaledTracks->videoTrack->transformB, 0);
    auto turnedTracks = probeMediaFile(turned);
    ASSERT_TRUE(turnedTracks && turnedTracks->videoTrack);
    EXPECT_NEAR(turnedTracks->videoTrack->transformA, 0, 1e-6);
    EXPECT_NEAR(std::abs(turnedTracks->videoTrack->transformB), 1, 1e-6);
}

} // namespace
} // namespace vellora
