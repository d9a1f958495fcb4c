// How long the preview takes to open its edited composition: from "loadfile" to the first
// playback restart for a two-hour project of three 40-minute files with 2,000 kept pieces,
// against the same files as one piece each, in the same run, with real libmpv (no video or
// audio output). The media are made on the first run and kept beside the benchmark. The last
// line is "preview_rebuild: R x", R = many pieces / one piece.

#include "model/kept_pieces.h"
#include "preview/mpv_player.h"
#include "preview/preview_logic.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QProcess>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace {

using namespace vellora;
using Clock = std::chrono::steady_clock;

constexpr int kFileSeconds = 2400;

bool makeSource(const QString &path, int seed)
{
    if (QFileInfo::exists(path))
        return true;
    std::printf("making %s (%d s)...\n", qPrintable(path), kFileSeconds);
    std::fflush(stdout);
    const QString partial = path + ".part.mp4";
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start("ffmpeg",
                  {"-y",
                   "-hide_banner",
                   "-loglevel",
                   "error",
                   "-f",
                   "lavfi",
                   "-i",
                   QStringLiteral("testsrc2=size=320x180:rate=10:duration=%1").arg(kFileSeconds),
                   "-f",
                   "lavfi",
                   "-i",
                   QStringLiteral("sine=frequency=%1:sample_rate=22050:duration=%2")
                       .arg(300 + 100 * seed)
                       .arg(kFileSeconds),
                   "-c:v",
                   "libx264",
                   "-preset",
                   "ultrafast",
                   "-g",
                   "20",
                   "-pix_fmt",
                   "yuv420p",
                   "-c:a",
                   "aac",
                   "-b:a",
                   "32k",
                   "-ac",
                   "1",
                   "-shortest",
                   partial});
    if (!process.waitForStarted() || !process.waitForFinished(-1) || process.exitCode() != 0)
        return false;
    return QFile::rename(partial, path);
}

// Seconds from loadfile to the first playback restart.
double timeLoad(MpvPlayer &player, const QString &edl)
{
    QEventLoop loop;
    const auto connection =
        QObject::connect(&player, &MpvPlayer::playbackRestarted, &loop, &QEventLoop::quit);
    QTimer::singleShot(60000, &loop, &QEventLoop::quit);
    const auto started = Clock::now();
    if (auto loaded = player.loadFile(edl, 0, true); !loaded) {
        std::printf("loadfile failed: %s\n", qPrintable(loaded.error()));
        return -1;
    }
    loop.exec();
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    QObject::disconnect(connection);
    return seconds;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QDir dir(QCoreApplication::applicationDirPath());
    std::vector<preview::CompositionSource> sources;
    for (int i = 0; i < 3; ++i) {
        const QString path = dir.filePath(QStringLiteral("preview_source_%1.mp4").arg(i));
        if (!makeSource(path, i)) {
            std::printf("could not make %s\n", qPrintable(path));
            return 1;
        }
        sources.push_back({path, static_cast<double>(kFileSeconds), 0, true, true});
    }
    const double total = 3.0 * kFileSeconds;

    // 1,999 cuts of 0.5 s spread evenly: 2,000 kept segments, a few more pieces where a file
    // border falls inside one.
    std::vector<RemovedSpan> cuts;
    const double step = total / 2000;
    for (int i = 1; i < 2000; ++i)
        cuts.push_back({i * step - 0.25, i * step + 0.25});
    const std::vector<double> durations(sources.size(), static_cast<double>(kFileSeconds));
    const preview::Composition edited =
        preview::buildComposition(keptRanges(cuts, durations), sources);
    const preview::Composition whole =
        preview::buildComposition(keptRanges(std::vector<RemovedSpan>{}, durations), sources);
    const QString editedEdl = preview::writeEdl(edited, sources);
    const QString wholeEdl = preview::writeEdl(whole, sources);
    std::printf("edited build: %zu pieces, %.1f s; one-piece build: %zu pieces, %.1f s\n",
                edited.pieces.size(), edited.playerDuration, whole.pieces.size(),
                whole.playerDuration);

    MpvPlayer player({QStringLiteral("null"), QStringLiteral("null"), {}});
    if (!player.valid())
        return 1;
    // One warm-up of each, then alternate so that both see the same cache state.
    timeLoad(player, wholeEdl);
    timeLoad(player, editedEdl);
    std::vector<double> many;
    std::vector<double> one;
    for (int run = 0; run < 5; ++run) {
        one.push_back(timeLoad(player, wholeEdl));
        many.push_back(timeLoad(player, editedEdl));
    }
    const double manySeconds = median(many);
    const double oneSeconds = median(one);
    if (!(manySeconds > 0) || !(oneSeconds > 0))
        return 1;
    std::printf("load to first restart, median of 5: %zu pieces %.3f s, one piece per file "
                "%.3f s\n",
                edited.pieces.size(), manySeconds, oneSeconds);
    std::printf("preview_rebuild: %.2f x\n", manySeconds / oneSeconds);
    return 0;
}
