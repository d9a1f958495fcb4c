/*
 * Tests renderEdit end to end. Each test builds a RenderRequest of source files and kept ranges,
 * renders it, then checks the output with ffmpeg and ffprobe. Sources are made once per suite in a
 * shared temporary directory. Video is compared as small grey frames, by mean absolute difference
 * against the source frame the plan puts at each output position. Audio is compared by the lag at
 * which a stretch of output best correlates with the source. Further tests cover NTSC rates,
 * audio-only m4a output, keeping rotation, and failed or cancelled renders leaving an earlier
 * output untouched.
 */
#include "media/render.h"
#include "support/media_factory.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

namespace vellora {
namespace {

// All audio is decoded to this rate, and sample offsets below derive from it: one 25 fps frame is
// 48000 / 25 = 1920 samples.
constexpr int kRate = 48000;

// Sources made once for the suite: speech mixed with a little noise (so any two stretches of
// audio tell themselves apart), under a moving test pattern.
class RenderTest : public ::testing::Test
{
protected:
    // Runs once before the suite's first test. speech.wav must be made first because every source
    // mixes it in. A failed ASSERT returns from this function early, leaving the later sources
    // unmade.
    static void SetUpTestSuite()
    {
        // Heap-allocated so the directory and its files outlive each test, until TearDownTestSuite
        // deletes it.
        s_dir = new QTemporaryDir;
        const QString speech = test::makeSpeech(
            path("speech.wav"),
            QStringLiteral("The quick brown fox jumps over the lazy dog while seven clever "
                           "people talk about editing recordings through their transcript."));
        ASSERT_FALSE(speech.isEmpty());
        // Each source gets its own noise seed, so no stretch of its audio matches another
        // source's. b25 is square to exercise padding into a 320x240 frame, and c2997 uses the
        // NTSC rate.
        ASSERT_FALSE(makeSource("a25.mp4", "320x240", "25", 6, "ultrafast", 1).isEmpty());
        ASSERT_FALSE(makeSource("b25.mp4", "240x240", "25", 4, "ultrafast", 2).isEmpty());
        ASSERT_FALSE(makeSource("c2997.mp4", "320x240", "30000/1001", 6, "veryfast", 3).isEmpty());
        ASSERT_FALSE(
            test::makeMedia(path("voice.m4a"),
                            {"-i", speech, "-f", "lavfi", "-i",
                             "anoisesrc=d=5:c=pink:r=48000:a=0.05:seed=4", "-filter_complex",
                             "[0:a]aresample=48000,apad[s];[s][1:a]amix=inputs=2:"
                             "duration=shortest[a]",
                             "-map", "[a]", "-c:a", "aac", "-b:a", "192k"})
                .isEmpty());
        // A stream copy of a25 with only a rotate tag added, used by the rotation test.
        ASSERT_FALSE(test::makeMedia(path("rotated.mp4"), {"-i", path("a25.mp4"), "-c", "copy",
                                                           "-metadata:s:v:0", "rotate=90"})
                         .isEmpty());
    }

    // Deleting the QTemporaryDir removes the directory and every generated source in it.
    static void TearDownTestSuite()
    {
        delete s_dir;
        s_dir = nullptr;
    }

    static QString path(const QString &name) { return s_dir->filePath(name); }

    // Builds a test pattern over speech mixed with seeded pink noise. apad extends the speech
    // without end, so amix with duration=shortest stops with the noise after `seconds`, matching
    // the video's length. -g 50 puts a keyframe every 50 frames.
    static QString makeSource(const QString &name,
                              const QString &size,
                              const QString &rate,
                              int seconds,
                              const QString &preset,
                              int seed)
    {
        return test::makeMedia(
            path(name),
            {"-f",
             "lavfi",
             "-i",
             QStringLiteral("testsrc2=size=%1:rate=%2:duration=%3").arg(size, rate).arg(seconds),
             "-i",
             path("speech.wav"),
             "-f",
             "lavfi",
             "-i",
             QStringLiteral("anoisesrc=d=%1:c=pink:r=48000:a=0.05:seed=%2").arg(seconds).arg(seed),
             "-filter_complex",
             "[1:a]aresample=48000,apad[s];[s][2:a]amix=inputs=2:duration=shortest[a]",
             "-map",
             "0:v",
             "-map",
             "[a]",
             "-c:v",
             "libx264",
             "-preset",
             preset,
             "-g",
             "50",
             "-pix_fmt",
             "yuv420p",
             "-c:a",
             "aac",
             "-b:a",
             "192k"});
    }

    // Runs ffmpeg quietly and returns its stdout. A non-zero exit is recorded as a test failure,
    // but the captured output is still returned.
    static QByteArray runFfmpeg(const QStringList &arguments)
    {
        QProcess process;
        // -noautorotate keeps decoded frames in stored orientation, so a rotate tag cannot change
        // the frame size the comparisons slice by.
        process.start("ffmpeg", QStringList{"-v", "error", "-noautorotate"} + arguments);
        process.waitForFinished(120000);
        EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
        return process.readAllStandardOutput();
    }

    // Every frame of the first video stream as 8-bit grey at `width` x `height`.
    static std::vector<QByteArray> grayFrames(const QString &file, int width, int height)
    {
        const QByteArray raw = runFfmpeg({"-i", file, "-map", "0:v:0", "-vf",
                                          QStringLiteral("scale=%1:%2").arg(width).arg(height),
                                          "-f", "rawvideo", "-pix_fmt", "gray", "-"});
        std::vector<QByteArray> frames;
        const int size = width * height;
        // Cuts the raw stream into whole frames of width * height bytes, and any trailing partial
        // frame is dropped.
        for (int at = 0; at + size <= raw.size(); at += size)
            frames.push_back(raw.mid(at, size));
        return frames;
    }

    // The first audio stream, mixed to mono at 48 kHz.
    static std::vector<float> monoAudio(const QString &file)
    {
        const QByteArray raw = runFfmpeg({"-i", file, "-map", "0:a:0", "-ac", "1", "-ar",
                                          QString::number(kRate), "-f", "f32le", "-"});
        // Integer division drops trailing bytes that do not make a whole float.
        std::vector<float> samples(static_cast<size_t>(raw.size()) / sizeof(float));
        std::memcpy(samples.data(), raw.constData(), samples.size() * sizeof(float));
        return samples;
    }

    static QString probe(const QString &file, const QStringList &entries)
    {
        QString output;
        // The result of runTool is not checked, so a failed probe shows up as a mismatched string
        // in the caller's expectation.
        test::runTool("ffprobe", QStringList{"-v", "error"} + entries + QStringList{file}, &output);
        return output;
    }

    // An inline static member, so it needs no out-of-class definition. It is null outside the
    // suite's lifetime.
    static inline QTemporaryDir *s_dir = nullptr;
};

// Averages |a - b| over the columns [x0, x1) of row-major frames of `width` pixels; the column of
// byte i is i % width. Both frames are read at the same indices.
double meanAbsDifference(const QByteArray &a, const QByteArray &b, int x0, int x1, int width)
{
    double sum = 0;
    int count = 0;
    for (int i = 0; i < a.size(); ++i) {
        const int x = i % width;
        if (x < x0 || x >= x1)
            continue;
        // Casting through uint8_t makes bytes above 127 count as 128-255 rather than as negative
        // values.
        sum += std::abs(static_cast<int>(static_cast<uint8_t>(a[i])) -
                        static_cast<int>(static_cast<uint8_t>(b[i])));
        ++count;
    }
    return sum / count;
}

// Lag (in samples) at which `source` around `sourceAt` best matches `output` at `outputAt`.
int bestLag(const std::vector<float> &output,
            size_t outputAt,
            const std::vector<float> &source,
            size_t sourceAt,
            int window = 2400,
            int search = 480)
{
    // Tries every lag in [-search, search], which is 480 samples or 10 ms at 48 kHz, over a
    // 2400-sample (50 ms) window. It keeps the lag with the highest normalised correlation. That
    // score lies within [-1, 1], so starting at -2 makes the first lag always taken. Ties keep the
    // earlier lag because the comparison is strict.
    int best = 0;
    double bestScore = -2;
    for (int lag = -search; lag <= search; ++lag) {
        double dot = 0;
        double na = 0;
        double nb = 0;
        for (int i = 0; i < window; ++i) {
            const double a = output.at(outputAt + i);
            // at() throws if a lagged window runs past either buffer. Callers therefore add 480 at
            // a piece's start and subtract window plus 480 at its end.
            const double b = source.at(static_cast<size_t>(static_cast<long>(sourceAt) + lag + i));
            dot += a * b;
            na += a * a;
            nb += b * b;
        }
        // The 1e-12 keeps a silent window from dividing by zero.
        const double score = dot / std::sqrt(na * nb + 1e-12);
        if (score > bestScore) {
            bestScore = score;
            best = lag;
        }
    }
    return best;
}

// Checks that the header box comes before the sample data by finding the first byte match of each
// name in the whole file. If the file cannot be opened, the check fails.
bool moovBeforeMdat(const QString &file)
{
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        return false;
    const QByteArray head = f.readAll();
    const qsizetype moov = head.indexOf("moov");
    const qsizetype mdat = head.indexOf("mdat");
    return moov >= 0 && mdat >= 0 && moov < mdat;
}

TEST_F(RenderTest, JoinsPiecesAcrossFilesFrameAndSampleExact)
{
    // Edges off the frame grid are rounded to it: 1.01 -> 1.00, 2.49 -> 2.48, 3.23 -> 3.24.
    const QStringList sources{path("a25.mp4"), path("b25.mp4"), path("voice.m4a")};
    RenderRequest request{
        sources,
        {{0, 1.01, 2.49}, {0, 3.23, 4.0}, {1, 0.6, 2.0}, {2, 1.0, 1.6}, {0, 5.0, 6.0}},
        false,
        path("joined.mp4")};
    // Starting at -1 shows that the value of 1 checked below was written by the render.
    std::atomic<double> progress{-1};
    auto rendered = renderEdit(request, &progress);
    ASSERT_TRUE(rendered) << rendered.error().toStdString();
    EXPECT_DOUBLE_EQ(progress.load(), 1.0);

    // Pieces in frames at 25 fps: source start frame and length.
    struct Expected
    {
        int source;
        int startFrame;
        int frames;
    };
    // At 25 fps: 1.01 -> frame 25 and 2.49 -> 62 gives 37 frames. 3.23 -> 81 to 4.0 -> 100 gives
    // 19. 0.6 -> 15 to 2.0 -> 50 gives 35. 1.0 -> 25 to 1.6 -> 40 gives 15. 5.0 -> 125 to 6.0 ->
    // 150 gives 25.
    const std::vector<Expected> pieces{
        {0, 25, 37}, {0, 81, 19}, {1, 15, 35}, {2, 25, 15}, {0, 125, 25}};
    int totalFrames = 0;
    for (const Expected &p : pieces)
        totalFrames += p.frames;
    // 131 frames in all, so 5.24 s within one frame.
    EXPECT_NEAR(test::ffprobeDuration(request.outputPath), totalFrames / 25.0, 1.0 / 25);
    EXPECT_TRUE(moovBeforeMdat(request.outputPath));
    // The output takes the first source's 320x240 at 25 fps, and the audio is expected as 48 kHz
    // stereo AAC, even across the square and audio-only pieces.
    EXPECT_EQ(probe(request.outputPath, {"-show_entries",
                                         "stream=codec_name,width,height,"
                                         "r_frame_rate,sample_rate,channels",
                                         "-of", "csv=p=0"})
                  .trimmed()
                  .split('\n'),
              QStringList({"h264,320,240,25/1", "aac,48000,2,0/0"}));

    // Frames: each output frame is closest to the source frame the plan puts there, never to
    // its neighbours. The square source sits between black bars.
    const std::vector<QByteArray> out = grayFrames(request.outputPath, 320, 240);
    ASSERT_EQ(static_cast<int>(out.size()), totalFrames);
    const std::vector<QByteArray> a = grayFrames(sources[0], 320, 240);
    // b25 is padded as the render is expected to place it: 240 wide, centred in 320, with 40 black
    // columns on each side. This lets its frames be compared pixel for pixel with the output.
    const std::vector<QByteArray> bFramed = [&] {
        const QByteArray raw = runFfmpeg({"-i", sources[1], "-vf", "pad=320:240:40:0", "-f",
                                          "rawvideo", "-pix_fmt", "gray", "-"});
        std::vector<QByteArray> frames;
        for (int at = 0; at + 320 * 240 <= raw.size(); at += 320 * 240)
            frames.push_back(raw.mid(at, 320 * 240));
        return frames;
    }();
    int outIndex = 0;
    for (const Expected &p : pieces) {
        // Checks the first two frames and the last frame of each piece, where a frame gained or
        // lost at an edge would show.
        for (int k : {0, 1, p.frames - 1}) {
            const QByteArray &frame = out[outIndex + k];
            if (p.source == 2) {
                // Audio-only source: black.
                EXPECT_LT(meanAbsDifference(frame, QByteArray(frame.size(), char(0)), 0, 320, 320),
                          2.0);
                continue;
            }
            const std::vector<QByteArray> &src = p.source == 0 ? a : bFramed;
            const int expected = p.startFrame + k;
            const int x0 = p.source == 0 ? 0 : 40;
            const int x1 = p.source == 0 ? 320 : 280;
            const double match = meanAbsDifference(frame, src[expected], x0, x1, 320);
            // The planned frame must beat every neighbour up to two frames away, so a piece
            // shifted by one or two frames fails.
            for (int other = expected - 2; other <= expected + 2; ++other) {
                if (other == expected || other < 0 || other >= static_cast<int>(src.size()))
                    continue;
                EXPECT_LT(match, meanAbsDifference(frame, src[other], x0, x1, 320))
                    << "piece from frame " << p.startFrame << ", output frame " << outIndex + k
                    << " looks like source frame " << other;
            }
            if (p.source == 1) {
                // The left bar of a padded frame must stay black.
                EXPECT_LT(meanAbsDifference(frame, QByteArray(frame.size(), char(0)), 0, 40, 320),
                          2.0);
            }
        }
        outIndex += p.frames;
    }

    // Audio: right after each join the output continues exactly where the piece starts.
    const std::vector<float> outAudio = monoAudio(request.outputPath);
    // 131 frames of 1920 samples is 251520 samples. The 1100-sample slack is about 23 ms.
    EXPECT_NEAR(static_cast<double>(outAudio.size()), totalFrames * kRate / 25.0, 1100);
    const std::vector<std::vector<float>> srcAudio{monoAudio(sources[0]), monoAudio(sources[1]),
                                                   monoAudio(sources[2])};
    int joinFrame = 0;
    for (const Expected &p : pieces) {
        // A join sits at joinFrame * 1920 samples, and the extra 480 keeps the lag search inside
        // both buffers. For example, the second piece joins at frame 37 and is read from sample
        // 71520, against source sample 81 * 1920 + 480 = 156000.
        const size_t outAt = static_cast<size_t>(joinFrame) * kRate / 25 + 480;
        const size_t srcAt = static_cast<size_t>(p.startFrame) * kRate / 25 + 480;
        EXPECT_NEAR(bestLag(outAudio, outAt, srcAudio[p.source], srcAt), 0, 1)
            << "join at output frame " << joinFrame;
        joinFrame += p.frames;
        // And right before the next join the piece is still in step.
        const size_t endOut = static_cast<size_t>(joinFrame) * kRate / 25 - 2400 - 480;
        const size_t endSrc =
            static_cast<size_t>(p.startFrame + p.frames) * kRate / 25 - 2400 - 480;
        // A lag within one sample means the piece kept step all the way to its end, with no drift.
        EXPECT_NEAR(bestLag(outAudio, endOut, srcAudio[p.source], endSrc), 0, 1)
            << "end of the piece before output frame " << joinFrame;
    }
}

TEST_F(RenderTest, EachOutputFrameShowsTheNearestSourceFrameAndTiesTheLater)
{
    // A source that shows its frame number n (n mod 30 in the luma of its left half, n / 30 in
    // the right half), rendered at the rate of a black source before it. Output frame k of the
    // piece lies at (begin + k) / out s and shows the source frame nearest to it, the later of
    // two equally near: n = floor(in (begin + k) / out + 1/2). At 30 fps from 25 every sixth
    // output frame lies exactly between two source frames; at 25 from 30 none does, but a
    // frame up to half an output frame late is not the nearest.
    struct Case
    {
        int out;
        int in;
        int begin;
        int ties;
    };
    // For 25 fps from 30 the piece starts at 18/25 s. Output frame 0 gives n = (2 * 30 * 18 + 25)
    // / 50 = 1105 / 50 = 22, the nearest to 0.72 s * 30 = 21.6.
    for (const Case &c : std::vector<Case>{{25, 30, 18, 0}, {30, 25, 20, 24}}) {
        SCOPED_TRACE(QStringLiteral("%1 fps from %2").arg(c.out).arg(c.in).toStdString());
        const QString first = path(QStringLiteral("first%1.mp4").arg(c.out));
        const QString counted = path(QStringLiteral("counted%1.mp4").arg(c.in));
        ASSERT_FALSE(test::makeMedia(
                         first, {"-f", "lavfi", "-i",
                                 QStringLiteral("color=c=black:s=64x64:r=%1:d=0.4").arg(c.out),
                                 "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"})
                         .isEmpty());
        // -qp 0 makes the encode lossless, so the grey levels carrying the frame number survive
        // decoding. Steps of 6 and 20 leave room to round back.
        ASSERT_FALSE(test::makeMedia(
                         counted, {"-f", "lavfi", "-i",
                                   QStringLiteral("color=c=black:s=64x64:r=%1:d=6,format=yuv420p,"
                                                  "geq=lum='if(lt(X,32),16+6*mod(N,30),16+20*"
                                                  "floor(N/30))':cb=128:cr=128")
                                       .arg(c.in),
                                   "-c:v", "libx264", "-preset", "ultrafast", "-qp", "0", "-g",
                                   "15", "-pix_fmt", "yuv420p"})
                         .isEmpty());
        const QString rendered = path(QStringLiteral("nearest%1.mp4").arg(c.out));
        RenderRequest request{
            {first, counted}, {{0, 0.0, 0.4}, {1, double(c.begin) / c.out, 5.4}}, false, rendered};
        auto done = renderEdit(request);
        ASSERT_TRUE(done) << done.error().toStdString();
        const std::vector<QByteArray> frames = grayFrames(rendered, 8, 8);
        // 0.4 s of black: 10 frames at 25 fps, 12 at 30.
        const int firstFrames = 2 * c.out / 5;
        // The piece ends at 5.4 s: 135 - 18 = 117 frames at 25 fps, and 162 - 20 = 142 at 30.
        const int pieceFrames = static_cast<int>(std::lround(5.4 * c.out)) - c.begin;
        ASSERT_EQ(frames.size(), static_cast<size_t>(firstFrames + pieceFrames));
        // Grey is the luma stretched from 16-235 to 0-255; columns away from the middle.
        const auto luma = [&](const QByteArray &frame, int x0) {
            double sum = 0;
            for (int y = 0; y < 8; ++y) {
                for (int x = x0; x < x0 + 3; ++x)
                    sum += static_cast<uint8_t>(frame[y * 8 + x]);
            }
            // Averages a 3x8 block, and multiplying by 219/255 undoes the stretch, giving Y - 16:
            // 6 * (n mod 30) on the left and 20 * (n / 30) on the right.
            return sum / 24 * 219 / 255;
        };
        const auto shownSourceFrame = [&](const QByteArray &frame) {
            // Columns 5-7 read the right half and 0-2 the left. Rounding absorbs the blur from
            // scaling 64x64 down to 8x8.
            return 30 * static_cast<int>(std::lround(luma(frame, 5) / 20)) +
                   static_cast<int>(std::lround(luma(frame, 0) / 6));
        };
        int ties = 0;
        for (int k = 0; k < pieceFrames; ++k) {
            SCOPED_TRACE(k);
            const int at = c.begin + k;
            // n = floor((2 in at + out) / (2 out)); a tie where 2 in at is an odd multiple of out.
            ties += (2 * c.in * at) % (2 * c.out) == c.out;
            EXPECT_EQ(shownSourceFrame(frames[static_cast<size_t>(firstFrames + k)]),
                      (2 * c.in * at + c.out) / (2 * c.out));
        }
        // For 30 from 25, a tie needs at = 3 mod 6. From 21 to 159 that happens 24 times. For 25
        // from 30, 60 * at mod 50 is always a multiple of 10, so it never equals 25.
        EXPECT_EQ(ties, c.ties);
    }
}

TEST_F(RenderTest, NtscSourceKeepsItsRateAndFrames)
{
    const QString source = path("c2997.mp4");
    // 30000/1001 fps: 1.0 s -> frame 30 (1.001 s), 2.5 s -> frame 75 (2.5025 s).
    RenderRequest request{{source}, {{0, 1.0, 2.5}, {0, 4.0, 5.0}}, false, path("ntsc.mp4")};
    auto rendered = renderEdit(request);
    ASSERT_TRUE(rendered) << rendered.error().toStdString();
    EXPECT_EQ(probe(request.outputPath, {"-select_streams", "v", "-show_entries",
                                         "stream=r_frame_rate", "-of", "csv=p=0"})
                  .trimmed(),
              "30000/1001");
    // 1.0-2.5 s keeps frames 30 to 75, which is 45 frames. 4.0 s * 29.97 = 119.88 -> 120, and 5.0
    // s gives 149.85 -> 150, which is 30 more.
    const int frames = 45 + 30;
    EXPECT_NEAR(test::ffprobeDuration(request.outputPath), frames * 1001.0 / 30000, 1001.0 / 30000);
    const std::vector<QByteArray> out = grayFrames(request.outputPath, 320, 240);
    const std::vector<QByteArray> src = grayFrames(source, 320, 240);
    ASSERT_EQ(static_cast<int>(out.size()), frames);
    for (auto [outIndex, srcIndex] :
         std::vector<std::pair<int, int>>{{0, 30}, {44, 74}, {45, 120}, {74, 149}}) {
        const double match = meanAbsDifference(out[outIndex], src[srcIndex], 0, 320, 320);
        EXPECT_LT(match, meanAbsDifference(out[outIndex], src[srcIndex - 1], 0, 320, 320));
        EXPECT_LT(match, meanAbsDifference(out[outIndex], src[srcIndex + 1], 0, 320, 320));
    }
}

TEST_F(RenderTest, AudioOnlyRenderIsAnM4aWithAacOnly)
{
    RenderRequest request{{path("a25.mp4"), path("voice.m4a")},
                          {{0, 0.5, 2.0}, {1, 0.25, 1.25}},
                          true,
                          path("edited.m4a")};
    std::atomic<double> progress{0};
    auto rendered = renderEdit(request, &progress);
    ASSERT_TRUE(rendered) << rendered.error().toStdString();
    EXPECT_DOUBLE_EQ(progress.load(), 1.0);
    EXPECT_EQ(probe(request.outputPath,
                    {"-show_entries", "stream=codec_type,codec_name,sample_rate,channels", "-of",
                     "csv=p=0"})
                  .trimmed(),
              "aac,audio,48000,2");
    EXPECT_TRUE(
        probe(request.outputPath, {"-show_entries", "format_tags=major_brand"}).contains("M4A"));
    EXPECT_TRUE(moovBeforeMdat(request.outputPath));
    // The pieces of 1.5 s and 1.0 s add up to 2.5 s.
    EXPECT_NEAR(test::ffprobeDuration(request.outputPath), 2.5, 0.03);
    const std::vector<float> out = monoAudio(request.outputPath);
    const std::vector<float> voice = monoAudio(path("voice.m4a"));
    // The second piece starts 1.5 s into the output and 0.25 s into voice.m4a. The extra 480 keeps
    // the lag search in bounds.
    EXPECT_NEAR(bestLag(out, static_cast<size_t>(1.5 * kRate) + 480, voice,
                        static_cast<size_t>(0.25 * kRate) + 480),
                0, 1);
}

TEST_F(RenderTest, KeepsTheFirstVideoSourcesRotation)
{
    // The audio-only source comes first, so the rotation checked below must come from rotated.mp4,
    // the first source with video, not from the a25 after it.
    RenderRequest request{{path("voice.m4a"), path("rotated.mp4"), path("a25.mp4")},
                          {{0, 0, 0.5}, {1, 0, 1}, {2, 1, 2}},
                          false,
                          path("rotated-out.mp4")};
    auto rendered = renderEdit(request);
    ASSERT_TRUE(rendered) << rendered.error().toStdString();
    const QString streams = probe(request.outputPath, {"-select_streams", "v", "-show_streams"});
    EXPECT_TRUE(streams.contains("rotation=90") || streams.contains("rotation=-90"))
        << streams.toStdString();
    // The stored size stays 320x240, so the rotation is carried as metadata rather than by turning
    // the frames.
    EXPECT_TRUE(streams.contains("width=320"));
    EXPECT_TRUE(streams.contains("height=240"));
}

TEST_F(RenderTest, FailedOrCancelledRenderLeavesTheEarlierFile)
{
    QFile playlist(path("remote.m3u8"));
    ASSERT_TRUE(playlist.open(QIODevice::WriteOnly));
    playlist.write("#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\nhttp://127.0.0.1:9/a.ts\n"
                   "#EXT-X-ENDLIST\n");
    playlist.close();

    QTemporaryDir target;
    const QString output = target.filePath("edit.mp4");
    struct Case
    {
        const char *name;
        QStringList sources;
        std::vector<KeptRange> pieces;
        bool cancel;
    };
    // Every case must fail. The 0.01 s range keeps nothing because both edges round to frame 25 at
    // 25 fps. The cancelled case requests a stop before renderEdit is even called.
    const std::vector<Case> cases{
        {"missing source", {path("missing.mp4")}, {{0, 0, 1}}, false},
        {"network source behind a local file", {path("remote.m3u8")}, {{0, 0, 1}}, false},
        {"nothing kept", {path("a25.mp4")}, {{0, 1.0, 1.01}}, false},
        {"cancelled", {path("a25.mp4")}, {{0, 0, 6}}, true},
    };
    for (const Case &c : cases) {
        // The earlier file is rewritten before each case, so a case cannot pass on what the
        // previous one left behind.
        QFile earlier(output);
        ASSERT_TRUE(earlier.open(QIODevice::WriteOnly));
        earlier.write("earlier export");
        earlier.close();

        std::stop_source stop;
        if (c.cancel)
            stop.request_stop();
        auto rendered = renderEdit({c.sources, c.pieces, false, output}, nullptr, stop.get_token());
        EXPECT_FALSE(rendered) << c.name;
        ASSERT_TRUE(earlier.open(QIODevice::ReadOnly));
        EXPECT_EQ(earlier.readAll(), QByteArray("earlier export")) << c.name;
        earlier.close();
        // Only edit.mp4 may remain, hidden files included, so no temporary or partial output is
        // left beside it.
        EXPECT_EQ(QDir(target.path()).entryList(QDir::Files | QDir::Hidden),
                  QStringList{"edit.mp4"})
            << c.name;
    }
}

} // namespace
} // namespace vellora
