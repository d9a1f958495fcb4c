// The import probe of two-hour files, one per container the import takes, against the probe as
// it was before lengths were read from the data (bench/probe_reference.cpp) in the same run.
// Each probe runs several times, alternating with the reference, and its best time counts (the
// machine may be busy with other work). The last line is the largest ratio of our time over the
// reference's among all the files. Raw ADTS and MP3 without a Xing header state no length: their
// frames are counted through the whole file, which the reference never did (it took the bit
// rate's guess). What that walk costs on a three-hour MP3 is shown apart, read from the disk
// (the file's pages dropped from the cache before each probe) and from the cache.

#include "bench_support.h"
#include "media/media_probe.h"
#include "probe_reference.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace {

using vellora::bench::runFfmpeg;

constexpr int kPieceMinutes = 10;
constexpr int kPieces = 12;
constexpr int kRounds = 9;

// Two hours of the piece, its packets copied one loop after another.
bool twoHoursOf(const QString &piece, const QString &out, const QStringList &extra = {})
{
    return runFfmpeg(
        QStringList{"-stream_loop", QString::number(kPieces - 1), "-i", piece, "-c", "copy"} +
        extra + QStringList{out});
}

double best(const std::vector<double> &times)
{
    return *std::min_element(times.begin(), times.end());
}

// Drops the file's pages from the page cache, so that the next read comes from the disk.
bool dropFromCache(const QString &path)
{
    const int fd = ::open(path.toLocal8Bit().constData(), O_RDONLY);
    if (fd < 0)
        return false;
    const bool dropped =
        ::fdatasync(fd) == 0 && ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0;
    ::close(fd);
    return dropped;
}

struct File
{
    QString name;
    QString path;
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    auto path = [&](const char *name) { return dir.filePath(QString::fromLatin1(name)); };
    const QString seconds = QString::number(kPieceMinutes * 60);
    const QString tone = QStringLiteral("sine=frequency=440:sample_rate=16000:duration=") + seconds;

    std::printf("generating two-hour files...\n");
    std::fflush(stdout);
    const bool pieces =
        runFfmpeg({"-f", "lavfi", "-i",
                   QStringLiteral("testsrc2=size=64x48:rate=5:duration=") + seconds, "-f", "lavfi",
                   "-i", tone, "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
                   "-c:a", "aac", "-b:a", "32k", path("piece.mp4")}) &&
        runFfmpeg({"-f", "lavfi", "-i", tone, "-c:a", "aac", "-b:a", "32k", path("piece.m4a")}) &&
        runFfmpeg(
            {"-f", "lavfi", "-i", tone, "-c:a", "libmp3lame", "-b:a", "32k", path("piece.mp3")}) &&
        runFfmpeg(
            {"-f", "lavfi", "-i", tone, "-c:a", "libopus", "-b:a", "24k", path("piece.opus")});
    std::vector<File> files = {
        {"mp4 (index last)", path("movie.mp4")},
        {"mp4 (index first)", path("fast.mp4")},
        {"mkv", path("movie.mkv")},
        {"m4a", path("tone.m4a")},
        {"mp3 (xing)", path("tone.mp3")},
        {"ogg opus", path("tone.opus")},
        {"flac", path("tone.flac")},
        {"wav", path("tone.wav")},
        {"adts aac", path("tone.aac")},
        {"mp3 without xing", path("plain.mp3")},
    };
    const QString twoHours = QString::number(kPieceMinutes * 60 * kPieces);
    const bool made =
        pieces && twoHoursOf(path("piece.mp4"), files[0].path) &&
        twoHoursOf(path("piece.mp4"), files[1].path, {"-movflags", "+faststart"}) &&
        twoHoursOf(path("piece.mp4"), files[2].path) &&
        twoHoursOf(path("piece.m4a"), files[3].path) &&
        twoHoursOf(path("piece.mp3"), files[4].path) &&
        twoHoursOf(path("piece.opus"), files[5].path) &&
        runFfmpeg({"-f", "lavfi", "-i",
                   QStringLiteral("sine=frequency=440:sample_rate=8000:duration=") + twoHours,
                   files[6].path}) &&
        runFfmpeg({"-f", "lavfi", "-i",
                   QStringLiteral("sine=frequency=440:sample_rate=8000:duration=") + twoHours,
                   files[7].path}) &&
        twoHoursOf(path("piece.m4a"), files[8].path, {"-f", "adts"}) &&
        twoHoursOf(path("piece.mp3"), files[9].path, {"-write_xing", "0"});
    if (!made) {
        std::fprintf(stderr, "could not generate the files\n");
        return 1;
    }

    double worst = 0;
    for (const File &file : files) {
        std::vector<double> ours;
        std::vector<double> reference;
        double oursLength = 0;
        double referenceLength = 0;
        for (int round = 0; round < kRounds; ++round) {
            QElapsedTimer timer;
            timer.start();
            auto before = vellora::bench::probeByClaims(file.path);
            reference.push_back(timer.nsecsElapsed() / 1e6);
            timer.restart();
            auto now = vellora::probeMediaFile(file.path);
            ours.push_back(timer.nsecsElapsed() / 1e6);
            if (!now) {
                std::fprintf(stderr, "%s: %s\n", qPrintable(file.name), qPrintable(now.error()));
                return 1;
            }
            oursLength = now->durationSeconds;
            referenceLength = before ? before->durationSeconds : -1;
        }
        const double ratio = best(ours) / best(reference);
        std::printf("%-18s reference %7.2f ms (%8.2f s)  probe %7.2f ms (%8.2f s)  %.2f x\n",
                    qPrintable(file.name), best(reference), referenceLength, best(ours), oursLength,
                    ratio);
        worst = std::max(worst, ratio);
    }

    // Three hours of MP3 without a Xing header, counted frame by frame.
    const QString threeHours = path("three-hours.mp3");
    if (!runFfmpeg({"-stream_loop", QString::number(3 * 60 / kPieceMinutes - 1), "-i",
                    path("piece.mp3"), "-c", "copy", "-write_xing", "0", threeHours})) {
        std::fprintf(stderr, "could not generate the three-hour file\n");
        return 1;
    }
    std::vector<double> cold;
    std::vector<double> warm;
    double threeHoursLength = 0;
    for (int round = 0; round < 3; ++round) {
        if (!dropFromCache(threeHours)) {
            std::fprintf(stderr, "could not drop the file from the cache\n");
            return 1;
        }
        for (std::vector<double> *times : {&cold, &warm}) {
            QElapsedTimer timer;
            timer.start();
            auto probe = vellora::probeMediaFile(threeHours);
            times->push_back(timer.nsecsElapsed() / 1e6);
            if (!probe) {
                std::fprintf(stderr, "three hours: %s\n", qPrintable(probe.error()));
                return 1;
            }
            threeHoursLength = probe->durationSeconds;
        }
    }
    std::printf("3-hour mp3 without xing (%.1f MB, %.2f s): from the disk %.1f ms, from the "
                "cache %.1f ms\n",
                double(QFileInfo(threeHours).size()) / 1e6, threeHoursLength,
                vellora::bench::median(cold), best(warm));
    std::printf("probe: %.2f x\n", worst);
    return 0;
}
