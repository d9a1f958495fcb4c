// The loudness envelope of a 60-minute recording (48 kHz stereo AAC in M4A, pink noise that
// pauses one second in three), against the ffmpeg command line decoding the same file
// (`ffmpeg -i FILE -vn -f null -`) in the same run. Each side runs twice, alternating, and its
// better time counts. The last line is our time over ffmpeg's.

#include "bench_support.h"
#include "media/loudness_envelope.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>

namespace {

using vellora::bench::runFfmpeg;

constexpr int kMinutes = 60;

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    // A recording made by an earlier run can be passed to skip the minute of encoding.
    const bool reuse = argc > 1;
    const QString file =
        reuse ? QString::fromLocal8Bit(argv[1]) : dir.filePath(QStringLiteral("recording.m4a"));

    if (!reuse)
        std::printf("generating %d minutes of 48 kHz stereo AAC...\n", kMinutes);
    std::fflush(stdout);
    const bool made =
        reuse ||
        runFfmpeg(
            {"-f", "lavfi", "-i",
             QStringLiteral("anoisesrc=color=pink:sample_rate=48000:amplitude=0.3:duration=%1")
                 .arg(kMinutes * 60),
             "-af", "volume='if(lt(mod(t,3),2),1,0)':eval=frame", "-ac", "2", "-c:a", "aac", "-b:a",
             "128k", file});
    if (!made) {
        std::fprintf(stderr, "could not generate the recording\n");
        return 1;
    }

    double ffmpegBest = 1e9;
    double oursBest = 1e9;
    size_t points = 0;
    for (int round = 0; round < 2; ++round) {
        QElapsedTimer timer;
        timer.start();
        if (!runFfmpeg({"-i", file, "-vn", "-f", "null", "-"})) {
            std::fprintf(stderr, "ffmpeg failed to decode the recording\n");
            return 1;
        }
        const double ffmpegSeconds = timer.nsecsElapsed() / 1e9;

        timer.restart();
        auto envelope = vellora::measureLoudnessEnvelope(file, 100);
        const double oursSeconds = timer.nsecsElapsed() / 1e9;
        if (!envelope) {
            std::fprintf(stderr, "envelope failed: %s\n", qPrintable(envelope.error()));
            return 1;
        }
        points = envelope->size();
        std::printf("round %d: ffmpeg decode %.3f s, envelope %.3f s (%zu points)\n", round + 1,
                    ffmpegSeconds, oursSeconds, points);
        ffmpegBest = std::min(ffmpegBest, ffmpegSeconds);
        oursBest = std::min(oursBest, oursSeconds);
    }
    std::printf("ffmpeg decode: %.3f s, envelope: %.3f s, %zu points\n", ffmpegBest, oursBest,
                points);
    std::printf("envelope: %.2f x\n", oursBest / ffmpegBest);
    return 0;
}
