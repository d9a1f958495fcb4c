// The length a file is imported with is the length its data holds: whole files of every
// container the import takes, however their container states (or guesses, or omits) the
// length, and files cut short at several points, which import with what they still hold or are
// refused.

#include "media/audio_decoder.h"
#include "media/media_probe.h"
#include "support/header_edit.h"
#include "support/media_factory.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <optional>
#include <vector>

namespace vellora {
namespace {

QString ffmpegPiped(const QString &outputPath, const QStringList &arguments, const QString &format)
{
    // Written to a pipe, a muxer cannot go back to write the length or an index.
    QProcess process;
    process.setStandardOutputFile(outputPath);
    process.start(QStringLiteral("ffmpeg"), QStringList{"-hide_banner", "-loglevel", "error"}
                                                << arguments << "-f" << format << "pipe:1");
    process.closeWriteChannel();
    EXPECT_TRUE(process.waitForFinished(300000));
    EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
    return outputPath;
}

QString joined(const QString &outputPath, const QStringList &parts)
{
    QFile out(outputPath);
    EXPECT_TRUE(out.open(QIODevice::WriteOnly));
    for (const QString &part : parts) {
        QFile in(part);
        EXPECT_TRUE(in.open(QIODevice::ReadOnly));
        out.write(in.readAll());
    }
    return outputPath;
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    return file.readAll();
}

void writeAll(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

// Ogg's page checksum: CRC-32, polynomial 0x04C11DB7, no reflection, initial value 0.
uint32_t oggChecksum(const QByteArray &page)
{
    uint32_t crc = 0;
    for (const char byte : page) {
        crc ^= static_cast<uint32_t>(static_cast<uint8_t>(byte)) << 24;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
}

// A copy of an Ogg file whose last page no longer closes its stream, as a capture of a live
// stream ends.
QString withoutEndOfStream(const QString &from, const QString &to)
{
    QByteArray bytes = readAll(from);
    const qsizetype last = bytes.lastIndexOf("OggS");
    bytes[last + 5] = static_cast<char>(bytes[last + 5] & ~0x04);
    for (int i = 0; i < 4; ++i)
        bytes[last + 22 + i] = 0;
    const uint32_t crc = oggChecksum(bytes.mid(last));
    for (int i = 0; i < 4; ++i)
        bytes[last + 22 + i] = static_cast<char>((crc >> (8 * i)) & 0xFF);
    writeAll(to, bytes);
    return to;
}

QString withId3v1Tag(const QString &from, const QString &to)
{
    QByteArray tag("TAG");
    tag.append(QByteArray("Title").leftJustified(30, '\0'));
    tag = tag.leftJustified(128, '\0');
    writeAll(to, readAll(from) + tag);
    return to;
}

// `channels` channels of tone in a WAVE file with no speaker layout, as multitrack field
// recorders write them.
QString multitrackWave(const QString &path, int channels)
{
    QStringList tones;
    for (int c = 0; c < channels; ++c)
        tones << QStringLiteral("sin(%1*2*PI*t)*0.1").arg(200 + 50 * c);
    return test::makeMedia(path,
                           {"-f", "lavfi", "-i",
                            QStringLiteral("aevalsrc=exprs=%1:s=8000:d=2").arg(tones.join('|')),
                            "-c:a", "pcm_s16le"});
}

// The lines ffprobe prints for `arguments` followed by the file.
QList<QByteArray> ffprobeLines(const QStringList &arguments, const QString &path)
{
    QProcess process;
    process.start(QStringLiteral("ffprobe"), QStringList{"-v", "quiet"} << arguments << path);
    process.closeWriteChannel();
    EXPECT_TRUE(process.waitForFinished(300000));
    return process.readAllStandardOutput().split('\n');
}

// The end of the last frame the ffmpeg tools decode from the file, from its first frame's start;
// 0 when they decode none.
double decodableSeconds(const QString &path)
{
    double first = INFINITY;
    double last = 0;
    for (const QByteArray &line : ffprobeLines(
             {"-show_entries", "frame=media_type,pts_time,pkt_duration_time", "-of", "csv=p=0"},
             path)) {
        const QList<QByteArray> fields = line.split(',');
        if (fields.size() < 3 || (fields[0] != "audio" && fields[0] != "video"))
            continue;
        bool ok = false;
        const double at = fields[1].toDouble(&ok);
        if (!ok)
            continue;
        first = std::min(first, at);
        last = std::max(last, at + fields[2].toDouble());
    }
    return std::isfinite(first) ? last - first : 0;
}

// Seconds of the samples the ffmpeg tools decode from the file: raw MP3 and ADTS have no
// timestamps of their own, and those the tools make up past damage are guessed.
double decodedSampleSeconds(const QString &path)
{
    double samples = 0;
    double rate = 0;
    for (const QByteArray &line :
         ffprobeLines({"-select_streams", "a:0", "-show_entries",
                       "frame=nb_samples:stream=sample_rate", "-of", "compact"},
                      path)) {
        if (line.startsWith("frame|nb_samples="))
            samples += line.mid(17).toDouble();
        else if (line.startsWith("stream|sample_rate="))
            rate = line.mid(19).toDouble();
    }
    return rate > 0 ? samples / rate : 0;
}

// Where ffprobe finds each packet of the file: for raw MP3 and ADTS, where each frame's header
// begins.
std::vector<qint64> packetOffsets(const QString &path)
{
    std::vector<qint64> offsets;
    for (const QByteArray &line :
         ffprobeLines({"-show_entries", "packet=pos", "-of", "csv=p=0"}, path)) {
        bool ok = false;
        const qint64 at = line.trimmed().toLongLong(&ok);
        if (ok)
            offsets.push_back(at);
    }
    return offsets;
}

// A copy of `from` with its bytes edited.
QString
edited(const QString &from, const QString &to, const std::function<void(QByteArray &)> &edit)
{
    QByteArray bytes = readAll(from);
    edit(bytes);
    writeAll(to, bytes);
    return to;
}

// A copy of a raw MP3 or ADTS stream with byte `byte` of a frame header a third of the way in
// flipped.
QString withFlippedHeader(const QString &from, const QString &to, int byte)
{
    const std::vector<qint64> frames = packetOffsets(from);
    EXPECT_GT(frames.size(), 10u) << from.toStdString();
    const qint64 at = frames.empty() ? 0 : frames[frames.size() / 3] + byte;
    return edited(from, to, [&](QByteArray &bytes) { bytes[at] = char(~bytes[at]); });
}

// Seconds of audio our decoder takes from the file, as the join and the envelope read it.
Result<double> decodedSeconds(const QString &path, double probedSeconds)
{
    AudioDecodeOptions options;
    options.format = {8000, 1, PcmSampleFormat::S16};
    options.maxFrames = std::llround(probedSeconds * 8000);
    options.fromFileStart = true;
    auto decoded = decodeAudio(path, options, [](std::span<const uint8_t>, int64_t) {});
    if (!decoded)
        return fail(decoded.error());
    return double(decoded->frames) / 8000;
}

// The lengths an import of `file` comes to: what the probe says, and what decoding to that
// gives. A refusal or a failed decode is reported as a test failure; a refused file has none.
struct ImportedLengths
{
    double probed = 0;
    std::optional<double> decoded;
};
std::optional<ImportedLengths> importAndDecode(const QString &file)
{
    auto probe = probeMediaFile(file);
    if (!probe) {
        ADD_FAILURE() << "refused: " << probe.error().toStdString();
        return std::nullopt;
    }
    ImportedLengths lengths{probe->durationSeconds, {}};
    auto decoded = decodedSeconds(file, probe->durationSeconds);
    if (decoded)
        lengths.decoded = *decoded;
    else
        ADD_FAILURE() << "imported as " << probe->durationSeconds
                      << " s, then the audio fails: " << decoded.error().toStdString();
    return lengths;
}

// Seconds of audio the decoder hands out when only the file holds it, and how many of them are
// sound. A decode that runs past `most` seconds is stopped, and fails, rather than left to fill
// hours.
struct HandedOut
{
    double seconds = 0;
    double sound = 0;
};
Result<HandedOut> decodedUnbounded(const QString &path, double most)
{
    AudioDecodeOptions options;
    options.format = {8000, 1, PcmSampleFormat::S16};
    options.fromFileStart = true;
    std::atomic<bool> stop = false;
    options.cancel = &stop;
    int64_t frames = 0;
    int64_t sound = 0;
    auto decoded = decodeAudio(path, options, [&](std::span<const uint8_t> bytes, int64_t count) {
        const auto *samples = reinterpret_cast<const int16_t *>(bytes.data());
        sound +=
            std::count_if(samples, samples + count, [](int16_t s) { return std::abs(s) > 16; });
        frames += count;
        if (double(frames) > most * 8000)
            stop = true;
    });
    if (!decoded)
        return fail(decoded.error());
    return HandedOut{double(decoded->frames) / 8000, double(sound) / 8000};
}

// A copy of a WebM with `shift(i, ms)` milliseconds added to the time `ms` of cluster i. The
// times keep the bytes they were written in (four in a piped file).
QString withClustersShifted(const QString &from,
                            const QString &to,
                            const std::function<uint32_t(int, uint32_t)> &shift)
{
    return edited(from, to, [&](QByteArray &bytes) {
        const QByteArray cluster("\x1F\x43\xB6\x75");
        int index = 0;
        for (qsizetype at = bytes.indexOf(cluster); at >= 0;
             at = bytes.indexOf(cluster, at + 4), ++index) {
            // The cluster's size, whose length its first byte tells, then its time.
            const uint8_t first = uint8_t(bytes[at + 4]);
            int sizeLength = 1;
            while (sizeLength < 8 && !(first & (0x80 >> (sizeLength - 1))))
                ++sizeLength;
            const qsizetype id = at + 4 + sizeLength;
            ASSERT_EQ(uint8_t(bytes[id]), 0xE7);
            const int size = uint8_t(bytes[id + 1]) & 0x0F;
            ASSERT_TRUE(size >= 1 && size <= 4);
            uint64_t value = 0;
            for (int i = 0; i < size; ++i)
                value = value << 8 | uint8_t(bytes[id + 2 + i]);
            value += shift(index, uint32_t(value));
            ASSERT_LT(value, uint64_t(1) << (8 * size));
            for (int i = size; i-- > 0; value >>= 8)
                bytes[id + 2 + i] = char(value & 0xFF);
        }
        ASSERT_GT(index, 10);
    });
}

// A damaged file imports with the length the ffmpeg tools decode from it, and our decoder reaches
// that length; where they decode nothing (or `decodable` is false), it is refused.
void expectWhatTheToolsDecodeOrRefused(const QString &file, bool decodable = true)
{
    const double held = decodable ? decodableSeconds(file) : 0;
    if (held <= 0) {
        auto probe = probeMediaFile(file);
        EXPECT_FALSE(probe) << "imports as " << probe->durationSeconds << " s, "
                            << probe->audioTrack.value_or(AudioTrackProbe{}).channels
                            << " channels";
        return;
    }
    const auto lengths = importAndDecode(file);
    if (!lengths)
        return;
    EXPECT_NEAR(lengths->probed, held, 0.1);
    if (lengths->decoded) {
        EXPECT_NEAR(*lengths->decoded, lengths->probed, 0.1);
    }
}

class MediaLengthTest : public ::testing::Test
{
protected:
    static inline QTemporaryDir *dir = nullptr;

    static void SetUpTestSuite() { dir = new QTemporaryDir; }
    static void TearDownTestSuite()
    {
        delete dir;
        dir = nullptr;
    }

    static QString path(const QString &name) { return dir->filePath(name); }

    // Picture and sound for `seconds`, small enough to encode quickly.
    static QStringList movieInputs(double seconds)
    {
        return {"-f", "lavfi",
                "-i", QStringLiteral("testsrc2=size=64x48:rate=25:duration=%1").arg(seconds),
                "-f", "lavfi",
                "-i", QStringLiteral("sine=frequency=440:duration=%1").arg(seconds)};
    }
    static QStringList toneInput(double seconds, int rate = 44100)
    {
        return {
            "-f", "lavfi", "-i",
            QStringLiteral("sine=frequency=440:sample_rate=%1:duration=%2").arg(rate).arg(seconds)};
    }
    // Quiet, then loud: a variable bit rate that a length guessed from the first frames' rate
    // gets wrong.
    static QStringList quietThenLoudInput(double seconds)
    {
        return {"-f", "lavfi", "-i",
                QStringLiteral("aevalsrc=exprs='if(lt(t,%1),0.001*sin(440*2*PI*t),"
                               "0.5*(random(0)-0.5))':s=44100:d=%2")
                    .arg(seconds / 2)
                    .arg(seconds)};
    }
};

TEST_F(MediaLengthTest, OrdinaryFilesImportWithTheirWholeLength)
{
    struct Case
    {
        QString name;
        QString file;
        double seconds;
    };
    const QStringList h264 = {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"};
    std::vector<Case> cases = {
        {"mp4 with its index first",
         test::makeMedia(path("fast.mp4"),
                         movieInputs(3) + h264 +
                             QStringList{"-c:a", "aac", "-movflags", "+faststart"}),
         3},
        {"mp4 with its index last",
         test::makeMedia(path("plain.mp4"), movieInputs(3) + h264 + QStringList{"-c:a", "aac"}), 3},
        {"fragmented mp4",
         test::makeMedia(
             path("fragments.mp4"),
             movieInputs(3) + h264 +
                 QStringList{"-c:a", "aac", "-movflags", "frag_keyframe+empty_moov", "-g", "25"}),
         3},
        {"mov",
         test::makeMedia(path("movie.mov"), movieInputs(3) + h264 + QStringList{"-c:a", "aac"}), 3},
        {"m4a", test::makeMedia(path("tone.m4a"), toneInput(3)), 3},
        {"mkv",
         test::makeMedia(path("movie.mkv"), movieInputs(3) + h264 + QStringList{"-c:a", "aac"}), 3},
        {"webm",
         test::makeMedia(path("movie.webm"),
                         movieInputs(3) + QStringList{"-c:v", "libvpx", "-deadline", "realtime",
                                                      "-c:a", "libopus"}),
         3},
        {"mkv written to a pipe",
         ffmpegPiped(path("piped.mkv"), movieInputs(3) + h264 + QStringList{"-c:a", "aac"},
                     "matroska"),
         3},
        {"webm written to a pipe",
         ffmpegPiped(path("piped.webm"), toneInput(3, 48000) + QStringList{"-c:a", "libopus"},
                     "webm"),
         3},
        {"ogg vorbis",
         test::makeMedia(path("tone.ogg"), toneInput(3) + QStringList{"-c:a", "libvorbis"}), 3},
        {"ogg opus", test::makeMedia(path("tone.opus"), toneInput(3, 48000)), 3},
        {"mp3", test::makeMedia(path("tone.mp3"), toneInput(3)), 3},
        // The LAME tag's delay and padding are a large part of a second at low rates.
        {"mp3 at 8 kHz", test::makeMedia(path("8k.mp3"), toneInput(30, 8000)), 30},
        {"mp3 at 11.025 kHz", test::makeMedia(path("11k.mp3"), toneInput(30, 11025)), 30},
        {"vbr mp3 without a xing header",
         test::makeMedia(path("vbr.mp3"),
                         quietThenLoudInput(20) +
                             QStringList{"-c:a", "libmp3lame", "-q:a", "2", "-write_xing", "0"}),
         20},
        {"raw adts aac",
         test::makeMedia(path("raw.aac"), quietThenLoudInput(20) + QStringList{"-c:a", "aac"}), 20},
        {"flac", test::makeMedia(path("tone.flac"), toneInput(3)), 3},
        {"wav s16 44.1 kHz", test::makeMedia(path("s16.wav"), toneInput(3)), 3},
        {"wav s24 48 kHz",
         test::makeMedia(path("s24.wav"), toneInput(3, 48000) + QStringList{"-c:a", "pcm_s24le"}),
         3},
        {"wav f32 96 kHz",
         test::makeMedia(path("f32.wav"), toneInput(3, 96000) + QStringList{"-c:a", "pcm_f32le"}),
         3},
        {"wav u8 8 kHz",
         test::makeMedia(path("u8.wav"), toneInput(3, 8000) + QStringList{"-c:a", "pcm_u8"}), 3},
        {"rf64",
         test::makeMedia(path("tone.rf64.wav"), toneInput(3) + QStringList{"-rf64", "always"}), 3},
        {"aiff", test::makeMedia(path("tone.aiff"), toneInput(3)), 3},
        {"avi", test::makeMedia(path("movie.avi"), movieInputs(3)), 3},
    };

    // Two recordings joined into one chained Ogg file, the long one first and last.
    const QString opus20 = test::makeMedia(path("20.opus"), toneInput(20, 48000));
    const QString opus2 = test::makeMedia(path("2.opus"), toneInput(2, 48000));
    cases.push_back({"chained ogg 20 s + 2 s", joined(path("20+2.opus"), {opus20, opus2}), 22});
    cases.push_back({"chained ogg 2 s + 20 s", joined(path("2+20.opus"), {opus2, opus20}), 22});
    const QString vorbis = cases[9].file;
    cases.push_back(
        {"ogg ending without end of stream", withoutEndOfStream(vorbis, path("capture.ogg")), 3});
    cases.push_back({"ogg with an id3v1 tag", withId3v1Tag(vorbis, path("tagged.ogg")), 3});
    // Ten channels merged by FFmpeg, which gives them a speaker layout the resampler refuses.
    QString merge;
    QString inputs;
    for (int c = 0; c < 10; ++c) {
        merge += QStringLiteral("sine=frequency=%1:sample_rate=8000:duration=2[a%2];")
                     .arg(200 + 50 * c)
                     .arg(c);
        inputs += QStringLiteral("[a%1]").arg(c);
    }
    cases.push_back({"wav of 10 merged channels",
                     test::makeMedia(path("merged.wav"),
                                     {"-f", "lavfi", "-i", merge + inputs + "amerge=inputs=10",
                                      "-c:a", "pcm_s16le"}),
                     2});
    for (const int channels : {9, 10, 11, 12, 13, 14, 15, 17, 20, 32})
        cases.push_back({QStringLiteral("wav of %1 channels").arg(channels),
                         multitrackWave(path(QStringLiteral("%1ch.wav").arg(channels)), channels),
                         2});

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        ASSERT_FALSE(c.file.isEmpty());
        const auto lengths = importAndDecode(c.file);
        if (!lengths)
            continue;
        EXPECT_NEAR(lengths->probed, c.seconds, 0.1);
        // The audio reaches the length the file is imported with.
        if (lengths->decoded) {
            EXPECT_NEAR(*lengths->decoded, c.seconds, 0.1);
        }
    }
}

// Damage inside a file and files joined one after another: the length is what the ffmpeg tools
// decode, and our decoder reaches it.
TEST_F(MediaLengthTest, DamagedAndJoinedFilesImportWithWhatTheToolsDecode)
{
    struct Case
    {
        QString name;
        QString file;
        // Held to the decoded samples, not to the timestamps.
        bool raw = true;
    };
    const QStringList noXing = {"-c:a", "libmp3lame", "-write_xing", "0"};
    auto tagged = [&](const char *name, double seconds, const QStringList &codec) {
        return test::makeMedia(path(name),
                               toneInput(seconds) + codec + QStringList{"-metadata", "title=Part"});
    };
    const QString plain = test::makeMedia(
        path("plain.mp3"),
        toneInput(30) + QStringList{"-ar", "22050", "-c:a", "libmp3lame", "-q:a", "7",
                                    "-write_xing", "0", "-id3v2_version", "0"});
    const QString adts =
        test::makeMedia(path("plain.aac"), toneInput(30) + QStringList{"-c:a", "aac"});
    const QString long60 = test::makeMedia(path("60.mp3"), toneInput(60) + noXing);
    const std::vector<qint64> frames60 = packetOffsets(long60);
    ASSERT_GT(frames60.size(), 100u);
    std::vector<Case> cases = {
        // The second byte: no header parses there.
        {"mp3 with a header damaged", withFlippedHeader(plain, path("flipped.mp3"), 1)},
        {"tagged mp3s joined",
         joined(path("joined.mp3"), {tagged("10.mp3", 10, noXing), tagged("20.mp3", 20, noXing)})},
        {"mp3s with xing headers joined",
         joined(path("joined-xing.mp3"), {tagged("x20.mp3", 20, {"-c:a", "libmp3lame"}),
                                          tagged("x30.mp3", 30, {"-c:a", "libmp3lame"})})},
        // The length field: the frame's header parses, but no header follows where it says. (A
        // damaged sync word sends FFmpeg's ADTS reader to the first sync word it finds, which it
        // does not confirm: it loses frames the file holds, which the length counts.)
        {"adts with a header damaged", withFlippedHeader(adts, path("flipped.aac"), 3)},
        {"mp3 with zero bytes inserted", edited(long60, path("zeros.mp3"),
                                                [&](QByteArray &bytes) {
                                                    bytes.insert(frames60[frames60.size() / 3],
                                                                 QByteArray(100, '\0'));
                                                })},
    };
    // Holes inside a file: a cluster whose id was damaged, which the demuxer skips, with and
    // without cues, and media data zeroed in the middle, which fails to decode.
    auto flippedCluster = [](const QString &from, const QString &to) {
        return edited(from, to, [](QByteArray &bytes) {
            std::vector<qsizetype> clusters;
            for (qsizetype at = bytes.indexOf("\x1F\x43\xB6\x75"); at >= 0;
                 at = bytes.indexOf("\x1F\x43\xB6\x75", at + 1))
                clusters.push_back(at);
            ASSERT_GE(clusters.size(), 4u);
            const qsizetype at = clusters[clusters.size() * 3 / 4] + 1;
            bytes[at] = char(~bytes[at]);
        });
    };
    cases.push_back(
        {"piped webm with a cluster damaged",
         flippedCluster(ffmpegPiped(path("20-piped.webm"),
                                    toneInput(20, 48000) + QStringList{"-c:a", "libopus"}, "webm"),
                        path("20-piped-damaged.webm")),
         false});
    cases.push_back(
        {"webm with cues with a cluster damaged",
         flippedCluster(test::makeMedia(path("20.webm"),
                                        toneInput(20, 48000) + QStringList{"-c:a", "libopus"}),
                        path("20-damaged.webm")),
         false});
    cases.push_back({"m4a with media data zeroed",
                     edited(test::makeMedia(path("20.m4a"), toneInput(20)), path("20-zeroed.m4a"),
                            [](QByteArray &bytes) {
                                const qsizetype data = bytes.indexOf("mdat");
                                ASSERT_GT(data, 0);
                                bytes.replace(data + 150000, 4096, QByteArray(4096, '\0'));
                            }),
                     false});

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        ASSERT_FALSE(c.file.isEmpty());
        const double held = c.raw ? decodedSampleSeconds(c.file) : decodableSeconds(c.file);
        ASSERT_GT(held, 5);
        const auto lengths = importAndDecode(c.file);
        if (!lengths)
            continue;
        EXPECT_NEAR(lengths->probed, held, 0.1);
        if (lengths->decoded) {
            EXPECT_NEAR(*lengths->decoded, held, 0.1);
        }
    }
}

TEST_F(MediaLengthTest, CutFilesImportWithWhatTheyHoldOrAreRefused)
{
    const QStringList h264 = {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"};
    struct Source
    {
        QString name;
        QString file;
    };
    const std::vector<Source> sources = {
        {"mkv", test::makeMedia(path("cut-src.mkv"), toneInput(4) + QStringList{"-c:a", "aac"})},
        {"webm", test::makeMedia(path("cut-src.webm"),
                                 toneInput(4, 48000) + QStringList{"-c:a", "libopus"})},
        {"mkv movie", test::makeMedia(path("cut-movie.mkv"),
                                      movieInputs(4) + h264 + QStringList{"-c:a", "aac"})},
        {"mp3", test::makeMedia(path("cut-src.mp3"), toneInput(4))},
        {"flac", test::makeMedia(path("cut-src.flac"), toneInput(4))},
        {"mp4", test::makeMedia(path("cut-src.mp4"),
                                movieInputs(4) + h264 +
                                    QStringList{"-c:a", "aac", "-movflags", "+faststart"})},
        {"m4a", test::makeMedia(path("cut-src.m4a"),
                                toneInput(4) + QStringList{"-movflags", "+faststart"})},
        {"ogg vorbis",
         test::makeMedia(path("cut-src.ogg"), toneInput(4) + QStringList{"-c:a", "libvorbis"})},
        {"ogg opus", test::makeMedia(path("cut-src.opus"), toneInput(4, 48000))},
        {"wav", test::makeMedia(path("cut-src.wav"), toneInput(4))},
        {"adts aac", test::makeMedia(path("cut-src.aac"), toneInput(4))},
        {"rf64",
         test::makeMedia(path("cut-src.rf64.wav"), toneInput(4) + QStringList{"-rf64", "always"})},
        {"aiff", test::makeMedia(path("cut-src.aiff"), toneInput(4))},
        {"avi", test::makeMedia(path("cut-src.avi"), movieInputs(4))},
    };
    struct Cut
    {
        QString name;
        QString file;
        // False where nothing can be decoded; elsewhere the file must import when the ffmpeg tools
        // decode anything of it.
        bool decodable = true;
    };
    std::vector<Cut> cuts;
    auto cutAt = [](const QString &from, const QString &to, qint64 size) {
        writeAll(to, readAll(from).left(size));
        return to;
    };
    for (const Source &s : sources) {
        const qint64 size = QFile(s.file).size();
        for (const double fraction : {0.3, 0.55, 0.8, 0.97}) {
            const QString name = QStringLiteral("%1 cut at %2").arg(s.name).arg(fraction);
            cuts.push_back({name, cutAt(s.file, path(QString(name).replace(' ', '-')),
                                        qint64(size * fraction))});
        }
    }
    // Index last, cut inside the index: no sample can be found, so nothing is decodable.
    for (const auto &[name, file] :
         {std::pair{QString("mp4"),
                    test::makeMedia(path("cut-index.mp4"),
                                    movieInputs(4) + h264 + QStringList{"-c:a", "aac"})},
          std::pair{QString("mov"),
                    test::makeMedia(path("cut-index.mov"),
                                    movieInputs(4) + h264 + QStringList{"-c:a", "aac"})},
          std::pair{QString("m4a"), test::makeMedia(path("cut-index.m4a"), toneInput(4))}}) {
        const QByteArray bytes = readAll(file);
        const qsizetype moov = bytes.lastIndexOf("moov") - 4;
        ASSERT_GT(moov, bytes.size() / 2) << name.toStdString();
        for (const double fraction : {0.1, 0.5, 0.9}) {
            const QString cutName =
                QStringLiteral("%1 cut in its index at %2").arg(name).arg(fraction);
            cuts.push_back({cutName,
                            cutAt(file, path(QString(cutName).replace(' ', '-')),
                                  moov + qint64((bytes.size() - moov) * fraction)),
                            false});
        }
        // What follows the tracks in the index (the user data FFmpeg writes last) may be lost.
        for (const int lost : {30, 94}) {
            const QString cutName =
                QStringLiteral("%1 losing its last %2 bytes").arg(name).arg(lost);
            cuts.push_back({cutName, cutAt(file, path(QString(cutName).replace(' ', '-')),
                                           bytes.size() - lost)});
        }
    }

    for (const Cut &c : cuts) {
        SCOPED_TRACE(c.name.toStdString());
        expectWhatTheToolsDecodeOrRefused(c.file, c.decodable);
    }
}

// Walks over a file's structure go as far as its bytes, whatever a crafted file nests or how many
// parts it puts before the one that matters: neither the stack nor a count of parts ends them.
TEST_F(MediaLengthTest, StructureWalksFollowTheBytesHoweverDeepOrLong)
{
    struct Crafted
    {
        QString name;
        QString file;
        bool decodable = true;
    };
    std::vector<Crafted> files;

    // An AVI file cut short (no index, its sizes past the end) whose movie list nests 100,000
    // record lists, each a 12-byte header, before its chunks.
    const QString avi =
        test::makeMedia(path("nest-src.avi"), toneInput(2) + QStringList{"-c:a", "pcm_s16le"});
    files.push_back(
        {"avi nesting 100,000 lists", edited(avi, path("nested.avi"), [](QByteArray &bytes) {
             const qsizetype movie = bytes.indexOf("movi");
             const qsizetype index = bytes.indexOf("idx1");
             ASSERT_GT(movie, 0);
             ASSERT_GT(index, movie);
             const QByteArray open = test::littleEndian32(0xFFFFFFF0u);
             bytes.truncate(index);
             bytes.replace(4, 4, open);
             bytes.replace(movie - 4, 4, open);
             bytes.insert(movie + 4, (QByteArray("LIST") + open + "rec ").repeated(100000));
         })});

    // Cut halfway through their sound, with 100 chunks before it.
    auto manyChunksCut = [&](const QString &from, const QString &to, const QByteArray &dataId) {
        return edited(from, to, [&](QByteArray &bytes) {
            const qsizetype data = bytes.indexOf(dataId);
            ASSERT_GT(data, 0);
            const qsizetype sound = bytes.size() - data;
            bytes.insert(data, QByteArray("JUNK\0\0\0\0", 8).repeated(100));
            bytes.truncate(bytes.size() - sound / 2);
        });
    };
    files.push_back({"rf64 cut after 100 chunks",
                     manyChunksCut(test::makeMedia(path("chunks-src.rf64.wav"),
                                                   toneInput(1) + QStringList{"-rf64", "always"}),
                                   path("chunks.rf64.wav"), "data")});
    files.push_back({"aiff cut after 100 chunks",
                     manyChunksCut(test::makeMedia(path("chunks-src.aiff"), toneInput(1)),
                                   path("chunks.aiff"), "SSND")});

    // An index cut short after a million boxes: nothing in it can be found.
    const QString m4a = test::makeMedia(path("boxes-src.m4a"), toneInput(2));
    files.push_back({"m4a cut in its index after a million boxes",
                     edited(m4a, path("boxes.m4a"),
                            [](QByteArray &bytes) {
                                const qsizetype index = bytes.lastIndexOf("moov") - 4;
                                ASSERT_GT(index, 0);
                                bytes.truncate(index + (bytes.size() - index) / 2);
                                const QByteArray emptyBox = test::bigEndian32(8) + "free";
                                bytes.insert(index, emptyBox.repeated(1000001));
                            }),
                     false});

    for (const Crafted &c : files) {
        SCOPED_TRACE(c.name.toStdString());
        expectWhatTheToolsDecodeOrRefused(c.file, c.decodable);
    }
}

// Raw MP3 has no timestamps: its length is the frames the decoder decodes. After damage FFmpeg's
// reader loses frames until it finds its step again, and false headers swallow what follows
// them; a header frame's count that its bytes cannot hold is no length. The import's length and
// what the tools and our decoder hand out agree within a frame.
TEST_F(MediaLengthTest, Mp3LengthIsWhatTheDecoderHandsOut)
{
    const QString raw = test::makeMedia(
        path("walk.mp3"),
        toneInput(30) + QStringList{"-ar", "22050", "-c:a", "libmp3lame", "-q:a", "7",
                                    "-write_xing", "0", "-id3v2_version", "0"});
    const QString xing = test::makeMedia(path("xing.mp3"), toneInput(3));
    const std::vector<qint64> rawFrames = packetOffsets(raw);
    const std::vector<qint64> xingFrames = packetOffsets(xing);
    ASSERT_GT(rawFrames.size(), 1000u);
    ASSERT_GT(xingFrames.size(), 100u);
    // The same header as a frame in the middle, over and over, and the same strewn among random
    // bytes: each claims a frame that ends where no header begins.
    const QByteArray falseHeader = readAll(xing).mid(xingFrames[xingFrames.size() / 2], 4);
    QByteArray strewn(1 << 20, '\0');
    uint32_t random = 1;
    for (char &byte : strewn) {
        random = random * 1103515245u + 12345u;
        byte = char(random >> 24);
    }
    for (qsizetype at = 0; at + 4 <= strewn.size(); at += 97)
        strewn.replace(at, 4, falseHeader);
    auto withXingFrames = [&](const QString &to, uint32_t frames) {
        return edited(xing, to, [&](QByteArray &bytes) {
            qsizetype tag = bytes.indexOf("Xing");
            if (tag < 0)
                tag = bytes.indexOf("Info");
            ASSERT_GT(tag, 0);
            bytes.replace(tag + 8, 4, test::bigEndian32(frames));
        });
    };
    const std::vector<std::pair<QString, QString>> cases = {
        {"raw mp3 with every 50th header damaged",
         edited(raw, path("damaged-headers.mp3"),
                [&](QByteArray &bytes) {
                    for (size_t k = 25; k < rawFrames.size(); k += 50)
                        bytes[rawFrames[k] + 1] = char(~bytes[rawFrames[k] + 1]);
                })},
        {"1 MB of one false header", edited(xing, path("false-headers.mp3"),
                                            [&](QByteArray &bytes) {
                                                bytes.insert(xingFrames[xingFrames.size() / 2],
                                                             falseHeader.repeated(1 << 18));
                                            })},
        {"1 MB of false headers strewn", edited(xing, path("strewn-headers.mp3"),
                                                [&](QByteArray &bytes) {
                                                    bytes.insert(xingFrames[xingFrames.size() / 2],
                                                                 strewn);
                                                })},
        {"xing header counting 1 frame", withXingFrames(path("xing-1.mp3"), 1)},
        {"xing header counting 2^32-1 frames", withXingFrames(path("xing-max.mp3"), 0xFFFFFFFFu)},
    };
    // Both files' frames last 1152 samples at 44.1 kHz or 576 at 22.05 kHz.
    constexpr double kFrame = 1152.0 / 44100 + 0.001;
    for (const auto &[name, file] : cases) {
        SCOPED_TRACE(name.toStdString());
        const double held = decodedSampleSeconds(file);
        ASSERT_GT(held, 2.5);
        const auto lengths = importAndDecode(file);
        if (!lengths)
            continue;
        EXPECT_NEAR(lengths->probed, held, kFrame);
        if (lengths->decoded) {
            EXPECT_NEAR(*lengths->decoded, lengths->probed, kFrame);
        }
    }
}

} // namespace
} // namespace vellora

namespace vellora {
namespace {

// Timestamps that jump far ahead or go back: the decoder never hands out more than the length
// the file is imported with (and a frame), whoever calls it, and a file whose bytes cannot hold
// the length its timestamps claim is refused by the import and the decoder alike.
TEST_F(MediaLengthTest, TimestampsThatJumpOrGoBackNeverLengthenTheAudio)
{
    // Written to a pipe with a cluster a second, each cluster's time in four bytes.
    auto clustered = [&](const char *name, double seconds, const QStringList &codec) {
        return ffmpegPiped(
            path(name),
            toneInput(seconds, 48000) + codec +
                QStringList{"-cluster_time_limit", "1000", "-output_ts_offset", "100000"},
            "webm");
    };
    const QString small = clustered("clusters.webm", 20, {"-c:a", "libopus", "-b:a", "12k"});
    const QString large =
        clustered("large.webm", 30, {"-c:a", "libopus", "-b:a", "256k", "-vbr", "off"});
    ASSERT_GT(QFile(large).size(), 900000);
    const QString avi = edited(test::makeMedia(path("scale-src.avi"), movieInputs(2)),
                               path("scale.avi"), [](QByteArray &bytes) {
                                   // The audio stream header's time scale.
                                   const qsizetype at = bytes.indexOf("auds");
                                   ASSERT_GT(at, 0);
                                   bytes.replace(at + 20, 4, test::bigEndian32(0xFFFFFFFFu));
                               });
    struct Case
    {
        QString name;
        QString file;
        // The length it imports with; none when it is refused.
        std::optional<double> seconds;
        // Seconds of sound the audio holds at least.
        double sound = 0;
    };
    // Sound whose clock jumps `seconds` ahead 5 s in.
    auto jumping = [&](const QString &name, double seconds, const QStringList &inputs,
                       const QStringList &codec) {
        return test::makeMedia(
            path(name),
            inputs +
                QStringList{
                    "-af", QStringLiteral("asetpts=PTS+gte(T\\,5)*%1/TB").arg(seconds, 0, 'f', 0)} +
                codec);
    };
    const QStringList h264 = {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"};
    const QStringList heavyMovie = {
        "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=20",
        "-f", "lavfi", "-i", "sine=frequency=440:duration=20"};
    // Loud noise, which lossless codecs cannot pack: 1 MB for 12 s.
    const QStringList noise = {"-f", "lavfi", "-i", "anoisesrc=r=44100:a=0.5:d=12"};
    const QString cued =
        test::makeMedia(path("cued.webm"), toneInput(90, 48000) + QStringList{"-c:a", "libopus"});
    const QString piped = clustered("piped90.webm", 90, {"-c:a", "libopus", "-b:a", "12k"});
    // The first cluster from `at` seconds in (piped: after their offset) moved `by` seconds.
    auto moved = [](uint32_t offset, uint32_t at, uint32_t by) {
        return [=, done = false](int, uint32_t ms) mutable {
            const bool first = !done && int64_t(ms) - offset >= at * 1000;
            done = done || first;
            return first ? by * 1000 : 0u;
        };
    };
    const std::vector<Case> cases = {
        {"piped webm, every second cluster 2 h later",
         withClustersShifted(small, path("2h.webm"),
                             [](int i, uint32_t) { return i % 2 || i == 0 ? 0u : 7200000u; }),
         20, 19.5},
        {"piped webm, every second cluster 40 s later",
         withClustersShifted(small, path("40s.webm"),
                             [](int i, uint32_t) { return i % 2 || i == 0 ? 0u : 40000u; }),
         20, 19.5},
        {"piped webm, 40 s later from 10 s on",
         withClustersShifted(small, path("40s-at-10.webm"),
                             [](int, uint32_t ms) { return ms >= 100010000 ? 40000u : 0u; }),
         20, 19.5},
        {"piped webm, the cluster at 10 s 40 s later",
         withClustersShifted(small, path("40s-one.webm"), moved(100000000, 10, 40)), 20, 19.5},
        {"cued webm, the cluster at 30 s 20 s later",
         withClustersShifted(cued, path("cued-moved.webm"), moved(0, 30, 20)), 90, 89.5},
        {"piped webm, the cluster at 30 s 20 s later",
         withClustersShifted(piped, path("piped-moved.webm"), moved(100000000, 30, 20)), 90, 89.5},
        {"webm of 0.9 MB jumping 60 h",
         withClustersShifted(large, path("60h.webm"),
                             [](int i, uint32_t) { return i >= 15 ? 216000000u : 0u; }),
         30, 29.5},
        {"avi whose audio claims a time scale of 2^32 - 1", avi, 2, 1.9},
        {"chained ogg 20 s + 2 s",
         joined(path("chain-20+2.opus"),
                {test::makeMedia(path("chain-20.opus"), toneInput(20, 48000)),
                 test::makeMedia(path("chain-2.opus"), toneInput(2, 48000))}),
         22, 21},
        {"flac in mkv jumping 200,000 s", jumping("flac.mkv", 200000, noise, {"-c:a", "flac"}), 12,
         11.5},
        // Twelve whole frames of TTA (46,080 samples each): FFmpeg decodes none of a last one cut
        // short.
        {"tta in mkv jumping 200,000 s",
         jumping("tta.mkv", 200000, {"-f", "lavfi", "-i", "anoisesrc=r=44100:a=0.5:d=12.5387755"},
                 {"-c:a", "tta"}),
         12.54, 12.4},
        {"wavpack in mkv jumping 200,000 s",
         jumping("wavpack.mkv", 200000, noise, {"-c:a", "wavpack"}), 12, 11.5},
        {"flac in piped mkv jumping 200,000 s",
         ffmpegPiped(path("piped-flac.mkv"),
                     noise + QStringList{"-af", "asetpts=PTS+gte(T\\,5)*200000/TB", "-c:a", "flac"},
                     "matroska"),
         12, 11.5},
        {"flac in ogg jumping 200,000 s",
         jumping("flac.oga", 200000, noise, {"-c:a", "flac", "-f", "ogg"}), 12, 11.5},
        {"aac beside 6 MB of pictures in mp4 jumping 10 h",
         jumping("heavy.mp4", 36000, heavyMovie,
                 h264 + QStringList{"-b:v", "2400k", "-c:a", "aac", "-ar", "16000", "-b:a", "24k"}),
         20, 19.5},
        // Each packet a short hole after the last: 2,000 s, for which the file's bytes are
        // plenty, but the sound's own 40 kB (counted by the index) cannot hold.
        {"aac beside 6 MB of pictures in mp4, a packet every 6.4 s",
         test::makeMedia(path("spread.mp4"),
                         heavyMovie + h264 +
                             QStringList{"-b:v", "2400k", "-af", "asetpts=PTS*100", "-c:a", "aac",
                                         "-ar", "16000", "-b:a", "16k"}),
         std::nullopt},
        {"opus beside pictures in mkv jumping 10 h",
         jumping("opus.mkv", 36000, movieInputs(20),
                 h264 + QStringList{"-c:a", "libopus", "-b:a", "12k"}),
         20, 19.5},
    };

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        ASSERT_FALSE(c.file.isEmpty());
        auto probe = probeMediaFile(c.file);
        if (!c.seconds) {
            auto decoded = decodedUnbounded(c.file, 3600);
            EXPECT_FALSE(probe) << "imports as " << probe->durationSeconds << " s";
            EXPECT_FALSE(decoded) << "decodes to " << decoded->seconds << " s";
            for (const auto &error :
                 {probe ? QString() : probe.error(), decoded ? QString() : decoded.error()})
                EXPECT_TRUE(error.contains("claims")) << error.toStdString();
            continue;
        }
        if (!probe) {
            ADD_FAILURE() << probe.error().toStdString();
            continue;
        }
        EXPECT_NEAR(probe->durationSeconds, *c.seconds, 0.2);
        auto decoded = decodedUnbounded(c.file, probe->durationSeconds + 10);
        if (!decoded) {
            ADD_FAILURE() << decoded.error().toStdString();
            continue;
        }
        EXPECT_NEAR(decoded->seconds, probe->durationSeconds, 0.1);
        EXPECT_GT(decoded->sound, c.sound);
    }
}

} // namespace
} // namespace vellora
