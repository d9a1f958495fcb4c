// Every reader of a file's sound hears each second at the same place: the decoder that feeds the
// words and the envelope, and the export of the whole file and of a cut range. The sound is a
// tone whose pitch tells its second of sound (300 Hz + 100 Hz per second), so wherever a reader
// puts a second, it can be found again.

#include "media/audio_decoder.h"
#include "media/media_probe.h"
#include "media/render.h"
#include "support/media_factory.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vellora {
namespace {

constexpr int kRate = 16000;
// A reader's place of a second may differ from another's by this much.
constexpr double kSameSeconds = 0.1;

// The tone of second `s` of sound is 300 + 100 s Hz; `at` is the expression of its time.
QString toneOf(const QString &at)
{
    return QStringLiteral("0.5*sin(2*PI*(300+100*floor(%1))*%1)").arg(at);
}

// Where each second of sound begins in `samples` (mono, kRate): the first of four windows in a
// row whose pitch is that second's tone.
std::map<int, double> secondsHeard(const std::vector<float> &samples)
{
    constexpr int kWindow = kRate / 25;
    constexpr int kHop = kRate / 100;
    std::vector<int> heard;
    for (size_t at = 0; at + kWindow <= samples.size(); at += kHop) {
        double energy = 0;
        int crossings = 0;
        for (size_t i = at; i < at + kWindow; ++i) {
            energy += samples[i] * samples[i];
            if (i > at && (samples[i - 1] < 0) != (samples[i] < 0))
                ++crossings;
        }
        const double hz = crossings / 2.0 * kRate / kWindow;
        const int second = int(std::lround((hz - 300) / 100));
        const bool tone = std::sqrt(energy / kWindow) > 0.05 && second >= 0 &&
                          std::abs(hz - (300 + 100 * second)) < 40;
        heard.push_back(tone ? second : -1);
    }
    std::map<int, double> places;
    for (size_t w = 0; w + 3 < heard.size(); ++w) {
        const int s = heard[w];
        if (s >= 0 && !places.count(s) && heard[w + 1] == s && heard[w + 2] == s &&
            heard[w + 3] == s)
            places[s] = double(w * kHop) / kRate;
    }
    return places;
}

struct Decoded
{
    std::vector<float> samples;
    double seconds = 0;
};

// What the words and the envelope hear: our decoder, placed on the file's timeline, held to the
// imported length.
Result<Decoded> decoded(const QString &path, double importedSeconds)
{
    AudioDecodeOptions options;
    options.format = {kRate, 1, PcmSampleFormat::Float};
    options.maxFrames = std::llround(importedSeconds * kRate);
    options.fromFileStart = true;
    Decoded out;
    auto summary = decodeAudio(path, options, [&](std::span<const uint8_t> bytes, int64_t frames) {
        const auto *samples = reinterpret_cast<const float *>(bytes.data());
        out.samples.insert(out.samples.end(), samples, samples + frames);
    });
    if (!summary)
        return fail(summary.error());
    out.seconds = double(summary->frames) / kRate;
    return out;
}

// An export of `start` to `end` of the file as M4A, read back by the ffmpeg tools.
Result<Decoded> exported(const QString &source, double start, double end, const QString &output)
{
    RenderRequest request{{source}, {{0, start, end}}, true, output};
    if (auto rendered = renderEdit(request); !rendered)
        return fail(rendered.error());
    QProcess process;
    process.start("ffmpeg", {"-v", "error", "-i", output, "-ac", "1", "-ar", QString::number(kRate),
                             "-f", "f32le", "-"});
    process.waitForFinished(300000);
    if (process.exitCode() != 0)
        return fail(QString::fromLocal8Bit(process.readAllStandardError()));
    const QByteArray raw = process.readAllStandardOutput();
    Decoded out;
    out.samples.resize(size_t(raw.size()) / sizeof(float));
    std::memcpy(out.samples.data(), raw.constData(), out.samples.size() * sizeof(float));
    out.seconds = double(out.samples.size()) / kRate;
    return out;
}

// The seconds of `expected` that `heard` misses or places elsewhere, as "s: where" pairs.
std::string misplaced(const std::map<int, double> &expected, const std::map<int, double> &heard)
{
    std::string out;
    for (const auto &[second, at] : expected) {
        const auto found = heard.find(second);
        if (found == heard.end())
            out += std::to_string(second) + ": missing; ";
        else if (std::abs(found->second - at) > kSameSeconds)
            out += std::to_string(second) + ": " + std::to_string(found->second) + " not " +
                   std::to_string(at) + "; ";
    }
    return out;
}

class SoundPlacementTest : public ::testing::Test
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

    // `seconds` of the tone at 48 kHz, its clock moved by `clock` (an asetpts expression).
    static QStringList
    tone(double seconds, const QString &clock = QStringLiteral("PTS"), int frameSamples = 1024)
    {
        return {"-f",
                "lavfi",
                "-i",
                QStringLiteral("aevalsrc='%1':s=48000:d=%2:n=%3")
                    .arg(toneOf("t"))
                    .arg(seconds)
                    .arg(frameSamples),
                "-af",
                QStringLiteral("asetpts=%1").arg(clock)};
    }
    // Pictures for `seconds`, small enough to encode quickly.
    static QStringList pictures(double seconds)
    {
        return {"-f", "lavfi", "-i",
                QStringLiteral("testsrc2=size=64x48:rate=25:duration=%1").arg(seconds)};
    }
};

const QStringList kH264 = {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"};

// A clock that steps `by` seconds ahead `at` seconds into the sound.
QString pausedAt(double at, double by)
{
    return QStringLiteral("PTS+gte(T\\,%1)*%2/TB").arg(at).arg(by);
}

TEST_F(SoundPlacementTest, EveryReaderHearsEachSecondWhereTheFileClockPutsIt)
{
    // The source's packets copied with those `drop` selects left out.
    auto withPacketsLeftOut = [&](const QString &from, const QString &to, const QString &drop) {
        return test::makeMedia(path(to), {"-i", from, "-c", "copy", "-bsf:a",
                                          QStringLiteral("noise=drop='%1'").arg(drop)});
    };
    // 40 s whose middle 20 s are silent, and whose encoder leaves out 19 of every 20 packets
    // there, as recorders that send nothing in silence do.
    const QString quiet =
        QStringLiteral("aevalsrc='if(between(t,10,30),0,%1)':s=48000:d=40").arg(toneOf("t"));
    const QString opusSource =
        test::makeMedia(path("quiet.webm"), {"-f", "lavfi", "-i", quiet, "-c:a", "libopus"});
    const QString sparse = "between(pts*tb,10.1,29.9)*gt(mod(n,20),0)";
    const QString openingSilence = test::makeMedia(
        path("opening.webm"),
        {"-f", "lavfi", "-i",
         QStringLiteral("aevalsrc='if(lt(t,10),0,%1)':s=48000:d=40").arg(toneOf("t")), "-c:a",
         "libopus"});
    // 1,500 bytes of an M4A's sound overwritten a third of the way in.
    const QString damagedM4a = [&] {
        const QString file =
            test::makeMedia(path("damaged.m4a"), tone(20) + QStringList{"-c:a", "aac"});
        QFile f(file);
        EXPECT_TRUE(f.open(QIODevice::ReadWrite));
        QByteArray bytes = f.readAll();
        const qsizetype data = bytes.indexOf("mdat");
        EXPECT_GT(data, 0);
        uint32_t random = 7;
        for (qsizetype i = 0; i < 1500; ++i) {
            random = random * 1103515245u + 12345u;
            bytes[data + (bytes.size() - data) / 3 + i] = char(random >> 24);
        }
        f.seek(0);
        f.write(bytes);
        return file;
    }();
    auto channels = [&](int count) {
        QStringList exprs;
        for (int c = 0; c < count; ++c)
            exprs << toneOf("t");
        return test::makeMedia(path(QStringLiteral("channels-%1.wav").arg(count)),
                               {"-f", "lavfi", "-i",
                                QStringLiteral("aevalsrc='%1':s=16000:d=8").arg(exprs.join('|')),
                                "-c:a", "pcm_s16le"});
    };

    struct Case
    {
        QString name;
        QString file;
        // The length it imports with; none where only its bound is known.
        std::optional<double> seconds;
        // Where the clock puts second `s` of sound; none where the file's bound moves it.
        std::function<double(int)> place;
        double cutStart = 0;
        double cutEnd = 0;
    };
    const auto clock = [](int s) { return double(s); };
    const auto pause = [](double at, double by) {
        return [=](int s) { return s < at ? double(s) : s + by; };
    };
    const std::vector<Case> cases = {
        {"webm, opus pausing 5 s at 10 s",
         test::makeMedia(path("pause5.webm"),
                         tone(30, pausedAt(10, 5)) + QStringList{"-c:a", "libopus"}),
         35, pause(10, 5), 12, 18},
        {"m4a, aac pausing 10 s at 10 s",
         test::makeMedia(path("pause10.m4a"),
                         tone(30, pausedAt(10, 10)) + QStringList{"-c:a", "aac"}),
         40, pause(10, 10), 19, 26},
        {"webm, opus pausing 30 s at 10 s",
         test::makeMedia(path("pause30.webm"),
                         tone(30, pausedAt(10, 30)) + QStringList{"-c:a", "libopus"}),
         60, pause(10, 30), 12, 48},
        {"mp4, sound at 0-10 s and 15-25 s beside 40 s of pictures",
         test::makeMedia(path("hole5.mp4"), pictures(40) + tone(20, pausedAt(10, 5)) + kH264 +
                                                QStringList{"-c:a", "aac"}),
         40, pause(10, 5), 5, 20},
        {"webm, sound with a 20 s hole beside 40 s of pictures",
         test::makeMedia(path("hole20.webm"), pictures(40) + tone(20, pausedAt(10, 20)) +
                                                  QStringList{"-c:v", "libvpx", "-deadline",
                                                              "realtime", "-c:a", "libopus"}),
         40, pause(10, 20), 5, 35},
        {"mp4, both streams pausing 20 s at 10 s",
         test::makeMedia(path("both20.mp4"),
                         pictures(20) + tone(20, pausedAt(10, 20)) +
                             QStringList{"-vf", QStringLiteral("setpts=%1").arg(pausedAt(10, 20))} +
                             kH264 + QStringList{"-c:a", "aac"}),
         40, pause(10, 20), 5, 35},
        {"webm, opus leaving packets out in its silence",
         withPacketsLeftOut(opusSource, "sparse.webm", sparse), 40, clock, 5, 35},
        {"ogg, opus leaving packets out in its silence",
         test::makeMedia(path("sparse.opus"), {"-i", path("sparse.webm"), "-c", "copy"}), 40, clock,
         5, 35},
        // Left out of the silence it starts with, within Ogg's first pages: the clock's start
        // lies before the first packet FFmpeg reads, and every reader starts there.
        {"ogg, opus leaving packets out of the silence it starts with",
         withPacketsLeftOut(openingSilence, "opening.opus", "gt(mod(n,20),0)*between(n,5,495)"),
         std::nullopt,
         {},
         12,
         30},
        {"m4a with a damaged packet", damagedM4a, 20, clock, 2, 18},
        // Each 20 ms frame 7.7 s after the one before: hours a few bytes cannot hold.
        {"webm, opus whose every frame comes 7.7 s after the last",
         test::makeMedia(path("steps.webm"),
                         tone(30, "PTS*385", 960) + QStringList{"-c:a", "libopus", "-b:a", "256k"}),
         std::nullopt,
         {},
         5,
         35},
        {"wav, 10 channels", channels(10), 8, clock, 2, 6},
        {"wav, 20 channels", channels(20), 8, clock, 2, 6},
        {"wav, 32 channels", channels(32), 8, clock, 2, 6},
    };

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        ASSERT_FALSE(c.file.isEmpty());
        auto probe = probeMediaFile(c.file);
        if (!probe) {
            ADD_FAILURE() << probe.error().toStdString();
            continue;
        }
        const double length = probe->durationSeconds;
        if (c.seconds) {
            EXPECT_NEAR(length, *c.seconds, 0.2);
        } else {
            // A frame's worth of sound holds no more silence than its own length and a single
            // hole.
            EXPECT_LT(length, 2 * 30 + 8 + 1);
        }
        auto words = decoded(c.file, length);
        if (!words) {
            ADD_FAILURE() << words.error().toStdString();
            continue;
        }
        // Sound that ends before the pictures ends there.
        if (probe->hasVideo) {
            EXPECT_LE(words->seconds, length + kSameSeconds);
        } else {
            EXPECT_NEAR(words->seconds, length, kSameSeconds);
        }
        const std::map<int, double> heard = secondsHeard(words->samples);
        EXPECT_GT(heard.size(), 5u);
        if (c.place) {
            std::map<int, double> placed;
            for (const auto &[second, at] : heard)
                placed[second] = c.place(second);
            EXPECT_EQ(misplaced(placed, heard), "") << "the decoder";
        }

        auto whole = exported(c.file, 0, length, path("whole.m4a"));
        if (!whole) {
            ADD_FAILURE() << whole.error().toStdString();
            continue;
        }
        EXPECT_NEAR(whole->seconds, length, kSameSeconds);
        EXPECT_EQ(misplaced(heard, secondsHeard(whole->samples)), "") << "the whole export";

        auto cut = exported(c.file, c.cutStart, c.cutEnd, path("cut.m4a"));
        if (!cut) {
            ADD_FAILURE() << cut.error().toStdString();
            continue;
        }
        EXPECT_NEAR(cut->seconds, c.cutEnd - c.cutStart, kSameSeconds);
        std::map<int, double> inCut;
        for (const auto &[second, at] : heard) {
            // Seconds that begin inside the range, and not at its very end.
            if (at >= c.cutStart + 0.2 && at <= c.cutEnd - 0.5)
                inCut[second] = at - c.cutStart;
        }
        EXPECT_EQ(misplaced(inCut, secondsHeard(cut->samples)), "") << "the cut export";
    }
}

} // namespace
} // namespace vellora
