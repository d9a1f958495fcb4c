// The edited-video render against the ffmpeg command line: a 60-second edit of 8 pieces from a
// 10-minute 720p30 file and a second file, once with our render and once with ffmpeg's
// trim/atrim/concat filters and the same encoder settings. The media are made on the first run
// and kept beside the benchmark. The last line is "export: R x", R = our time / ffmpeg's time.

#include "media/render.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>

#include <chrono>
#include <cstdio>

namespace {

using Clock = std::chrono::steady_clock;

// Returns true only when the program started, ran to completion with no time limit, exited
// normally and returned code 0. Its error stream is passed to the console, while its standard
// output is captured and never read.
bool run(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(program, arguments);
    if (!process.waitForStarted() || !process.waitForFinished(-1))
        return false;
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// A 720p30 test pattern with a tone over noise, encoded as a camera would (2-second GOPs).
bool makeSource(const QString &path, int seconds, int seed)
{
    // An existing file is taken as finished and is not checked. This is what lets the media made
    // on the first run be reused.
    if (QFileInfo::exists(path))
        return true;
    std::printf("making %s (%d s)...\n", qPrintable(path), seconds);
    std::fflush(stdout);
    // Encoding goes to a ".part.mp4" name that is renamed only on success. A killed or failed
    // encode therefore never leaves a file at the final path that the exists check would accept.
    const QString partial = path + ".part.mp4";
    const bool ok =
        run("ffmpeg",
            {"-y",
             "-hide_banner",
             "-loglevel",
             "error",
             "-f",
             "lavfi",
             "-i",
             QStringLiteral("testsrc2=size=1280x720:rate=30:duration=%1").arg(seconds),
             "-f",
             "lavfi",
             "-i",
             QStringLiteral("anoisesrc=d=%1:c=pink:r=48000:a=0.1:seed=%2").arg(seconds).arg(seed),
             "-c:v",
             "libx264",
             "-preset",
             "superfast",
             "-g",
             "60",
             "-pix_fmt",
             "yuv420p",
             "-c:a",
             "aac",
             "-b:a",
             "128k",
             "-ac",
             "2",
             partial});
    return ok && QFile::rename(partial, path);
}

// source indexes request.sources, with 0 the long file and 1 the second file. start and end are
// seconds within that file.
struct Piece
{
    int source;
    double start;
    double end;
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // The media folder is made under the current working directory, not beside the executable, so
    // where the benchmark is started decides which cached media are found.
    QDir dir(QDir::current().filePath("export_bench_media"));
    dir.mkpath(".");
    const QString longFile = dir.filePath("long_720p30.mp4");
    const QString secondFile = dir.filePath("second_720p30.mp4");
    // The second file is 120 s long, enough for its piece from 40 to 47.5 s. The different seeds
    // give the two files different noise.
    if (!makeSource(longFile, 600, 1) || !makeSource(secondFile, 120, 2)) {
        std::fprintf(stderr, "cannot make the benchmark media\n");
        return 1;
    }

    // 8 pieces of 7.5 s: 60 s spread over the whole long file, one from the second file.
    const std::vector<Piece> pieces{{0, 30, 37.5},   {0, 95, 102.5}, {0, 170, 177.5},
                                    {0, 260, 267.5}, {1, 40, 47.5},  {0, 350, 357.5},
                                    {0, 440, 447.5}, {0, 580, 587.5}};

    vellora::RenderRequest request;
    request.sources = {longFile, secondFile};
    // Pieces are passed in vector order, which is the order they play in the output.
    for (const Piece &p : pieces)
        request.pieces.push_back({p.source, p.start, p.end});
    request.outputPath = dir.filePath("ours.mp4");

    // Only the renderEdit call is timed. The clock for ffmpeg starts after its filter graph string
    // has been built.
    const Clock::time_point oursStart = Clock::now();
    auto rendered = vellora::renderEdit(request);
    const double ours = std::chrono::duration<double>(Clock::now() - oursStart).count();
    if (!rendered) {
        std::fprintf(stderr, "render failed: %s\n", qPrintable(rendered.error()));
        return 1;
    }
    std::printf("ours:   %.2f s\n", ours);
    std::fflush(stdout);

    QString graph;
    QString joins;
    for (size_t i = 0; i < pieces.size(); ++i) {
        const Piece &p = pieces[i];
        // Each piece becomes its own trim chain. For example, piece 4 {1, 40, 47.5} gives
        // "[1:v]trim=start=40:end=47.5,setpts=PTS-STARTPTS[v4]" plus the matching atrim for audio.
        // Resetting timestamps to zero lets concat join the pieces end to end.
        graph += QStringLiteral("[%1:v]trim=start=%2:end=%3,setpts=PTS-STARTPTS[v%4];"
                                "[%1:a]atrim=start=%2:end=%3,asetpts=PTS-STARTPTS[a%4];")
                     .arg(QString::number(p.source), QString::number(p.start),
                          QString::number(p.end), QString::number(i));
        // concat needs each segment's video and audio inputs together and in segment order:
        // "[v0][a0][v1][a1]…[v7][a7]".
        joins += QStringLiteral("[v%1][a%1]").arg(i);
    }
    // n is the piece count, 8 here, with one video and one audio output stream each.
    graph += joins + QStringLiteral("concat=n=%1:v=1:a=1[v][a]").arg(pieces.size());
    const Clock::time_point theirsStart = Clock::now();
    const bool ok = run("ffmpeg", {"-y",        "-hide_banner", "-loglevel",
                                   "error",     "-i",           longFile,
                                   "-i",        secondFile,     "-filter_complex",
                                   graph,       "-map",         "[v]",
                                   "-map",      "[a]",          "-c:v",
                                   "libx264",   "-crf",         "18",
                                   "-preset",   "fast",         "-pix_fmt",
                                   "yuv420p",   "-c:a",         "aac",
                                   "-b:a",      "192k",         "-ar",
                                   "48000",     "-ac",          "2",
                                   "-movflags", "+faststart",   dir.filePath("ffmpeg.mp4")});
    const double theirs = std::chrono::duration<double>(Clock::now() - theirsStart).count();
    if (!ok) {
        std::fprintf(stderr, "the ffmpeg command line failed\n");
        return 1;
    }
    std::printf("ffmpeg: %.2f s\n", theirs);
    // A ratio above 1 means our render was slower. For example, 12 s against 10 s prints "export:
    // 1.20 x".
    std::printf("export: %.2f x\n", ours / theirs);
    return 0;
}
