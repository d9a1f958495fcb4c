// What knowing a file by its bytes costs on a 4 GB video: the time until an added file is listed
// against one probe of it, the check of the unchanged file before a transcription, and the join
// of its audio with that check against the same join without it. The first read of the file
// (its bytes recorded) puts its pages in the cache, so every figure after it is warm.
// VELLORA_BENCH_MEDIA names the folder to make the file in (about 4.5 GB free; the system's
// temporary folder by default). Last line: "media_identity: F ms", F the check of the unchanged
// file.

#include "bench_support.h"
#include "media/media_probe.h"
#include "model/media_facts.h"
#include "model/media_library.h"
#include "model/state_part.h"
#include "platform/notification_bus.h"
#include "platform/settings.h"
#include "state/vellora_view_model.h"
#include "transcription/audio_join.h"
#include "transcription/media_recheck.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QStorageInfo>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

using vellora::bench::median;

constexpr qint64 kGigabyte = qint64(1) << 30;

double milliseconds(const std::function<void()> &work)
{
    QElapsedTimer timer;
    timer.start();
    work();
    return static_cast<double>(timer.nsecsElapsed()) / 1e6;
}

double medianMs(int runs, const std::function<void()> &work)
{
    std::vector<double> times;
    for (int i = 0; i < runs; ++i)
        times.push_back(milliseconds(work));
    return median(times);
}

} // namespace

int main(int argc, char **argv)
{
    QTemporaryDir home;
    qputenv("HOME", QFile::encodeName(home.path()));
    qunsetenv("XDG_CONFIG_HOME");
    QCoreApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("com.vellora.*.debug=false\n"
                                                    "com.vellora.*.info=false\n"
                                                    "com.vellora.*.warning=false"));

    const QString where = qEnvironmentVariableIsSet("VELLORA_BENCH_MEDIA")
                              ? qEnvironmentVariable("VELLORA_BENCH_MEDIA")
                              : QDir::tempPath();
    if (QStorageInfo(where).bytesAvailable() < 5 * kGigabyte) {
        std::fprintf(stderr, "%s has less than 5 GB free\n", qUtf8Printable(where));
        return 1;
    }
    QTemporaryDir media(QDir(where).filePath(QStringLiteral("media_identity-XXXXXX")));
    // An hour of 720p at 9 Mbit/s, as a camera writes it: ten seconds encoded (noise keeps the
    // encoder at its rate) and copied end to end, which takes seconds instead of an hour's
    // encoding. The index of an hour's samples is what the probe reads.
    const QString piece = media.filePath(QStringLiteral("piece.mp4"));
    const QString path = media.filePath(QStringLiteral("long.mp4"));
    std::printf("making a 4 GB video in %s\n", qUtf8Printable(where));
    std::fflush(stdout);
    if (!vellora::bench::runFfmpeg(
            {"-f",       "lavfi",   "-i",       "testsrc2=size=1280x720:rate=25",
             "-f",       "lavfi",   "-i",       "sine=frequency=440",
             "-t",       "10",      "-vf",      "noise=alls=30:allf=t",
             "-c:v",     "libx264", "-preset",  "ultrafast",
             "-b:v",     "9M",      "-maxrate", "9M",
             "-bufsize", "18M",     "-c:a",     "aac",
             piece}) ||
        !vellora::bench::runFfmpeg({"-stream_loop", "339", "-i", piece, "-c", "copy", path})) {
        std::fprintf(stderr, "ffmpeg failed\n");
        return 1;
    }
    QFile::remove(piece);
    const QUrl url = QUrl::fromLocalFile(path);
    const qint64 size = QFileInfo(path).size();
    std::printf("file: %.2f GB\n", static_cast<double>(size) / kGigabyte);

    // The file as an import records it; this first read is also what warms the cache.
    vellora::MediaFile file{QUuid::createUuid(), url, QStringLiteral("long.mp4"), 0, true, {}};
    const vellora::Result<vellora::MediaProbe> probe = vellora::probeMediaFile(path);
    if (!probe) {
        std::fprintf(stderr, "probe failed: %s\n", qUtf8Printable(probe.error()));
        return 1;
    }
    file.duration = probe->durationSeconds;
    file.facts = vellora::mediaFactsFrom(*probe);
    const double recordMs =
        milliseconds([&] { file.recorded = vellora::recordMediaContent(url, file.facts); });
    std::printf("reading and hashing every byte: %.0f ms (%.0f MB/s)\n", recordMs,
                static_cast<double>(size) / (1 << 20) / (recordMs / 1000));

    // Listing: from the call until the list announces the file, against one probe of it, taken
    // in turns so that both see the same load.
    vellora::Settings settings(home.filePath(QStringLiteral("settings.ini")));
    vellora::NotificationBus bus;
    vellora::bench::NoDesktop desktop;
    std::vector<double> probed, listed;
    {
        vellora::VelloraViewModel model(settings, bus, desktop);
        QElapsedTimer sinceCall;
        double listedAt = -1;
        QObject::connect(&model.media(), &vellora::StatePart::changed, [&] {
            if (listedAt < 0 && !model.media().mediaFiles().isEmpty())
                listedAt = static_cast<double>(sinceCall.nsecsElapsed()) / 1e6;
        });
        for (int run = 0; run < 9; ++run) {
            probed.push_back(milliseconds([&] { (void)vellora::probeMediaFile(path); }));
            listedAt = -1;
            sinceCall.start();
            model.mediaLibrary().addMediaFile(url);
            while (listedAt < 0)
                QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
            listed.push_back(listedAt);
            // Its bytes are being read behind it; clearing the list ends that read.
            model.mediaLibrary().clearAllFiles();
            while (model.mediaLibrary().isImporting())
                QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        }
    }
    const double probeMs = median(probed);
    const double listedMs = median(listed);
    std::printf("listed: %.1f ms, probe %.1f ms: %.2fx (goal at most 1.1x)\n", listedMs, probeMs,
                listedMs / probeMs);

    // The check before a transcription, of the file unchanged since its bytes were recorded.
    bool unchanged = true;
    const double recheckMs = medianMs(5, [&] {
        const vellora::MediaRecheck checked = vellora::recheckMediaFiles({file});
        unchanged = unchanged && checked.unchanged.size() == 1;
    });
    std::printf("check of the unchanged file: %.3f ms (goal under 50 ms)%s\n", recheckMs,
                unchanged ? "" : ", BUT IT WAS NAMED AS CHANGED");

    // The join a transcription begins with, with the check and without it.
    const QString joined = media.filePath(QStringLiteral("joined.m4a"));
    bool joinedOk = true;
    const auto plainJoin = [&] {
        const vellora::AudioJoinOutcome outcome = vellora::joinAudioFiles({file}, joined);
        joinedOk = joinedOk && !outcome.error;
    };
    const auto checkedJoin = [&] {
        const vellora::CheckedAudioJoin outcome = vellora::joinRecordedAudio({file}, joined);
        joinedOk = joinedOk && !outcome.outcome.error && outcome.changed.isEmpty();
    };
    // An hour of audio takes about a minute to join: the quicker of two runs each is the one
    // least disturbed by other work.
    std::vector<double> plain, checked;
    for (int run = 0; run < 2; ++run) {
        plain.push_back(milliseconds(plainJoin));
        checked.push_back(milliseconds(checkedJoin));
    }
    const double plainMs = *std::min_element(plain.begin(), plain.end());
    const double checkedMs = *std::min_element(checked.begin(), checked.end());
    std::printf("join with the check: %.0f ms, without: %.0f ms: %.3fx (goal at most 1.1x)%s\n",
                checkedMs, plainMs, checkedMs / plainMs, joinedOk ? "" : ", BUT A JOIN FAILED");

    std::printf("media_identity: %.3f ms\n", recheckMs);
    return unchanged && joinedOk ? 0 : 1;
}
