// Saving and loading a two-hour project: three media files of 40 minutes, 20,000 words and 2,000
// cut regions. Prints the medians of the pure steps (build and serialize, write; read, the JSON
// parse and the building of the records) and of the state object's save and load, with the
// landing of a loaded project on the main thread apart; then the same project holding numbers the
// fast reader refuses, read, opened and written, each against the plain file. The last line is
// the whole load, until the project has landed.

#include "bench_support.h"
#include "model/edit_session.h"
#include "model/media_library.h"
#include "platform/desktop_services.h"
#include "platform/heap_arenas.h"
#include "platform/notification_bus.h"
#include "platform/settings.h"
#include "project/project_file.h"
#include "project/project_store.h"
#include "state/vellora_view_model.h"
#include "transcription/transcription_service.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace {

using vellora::bench::median;
using vellora::bench::NoDesktop;
using Clock = std::chrono::steady_clock;

// Median milliseconds of `runs` calls of `work`.
double timeMs(int runs, const std::function<void()> &work)
{
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        work();
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    return median(times);
}

// Median milliseconds of `runs` calls of each of `first` and `second`, called in turn so that a
// busy machine weighs on both alike.
std::pair<double, double>
pairedMs(int runs, const std::function<void()> &first, const std::function<void()> &second)
{
    std::vector<double> firstTimes;
    std::vector<double> secondTimes;
    for (int i = 0; i < runs; ++i) {
        firstTimes.push_back(timeMs(1, first));
        secondTimes.push_back(timeMs(1, second));
    }
    return {median(firstTimes), median(secondTimes)};
}

} // namespace

int main(int argc, char **argv)
{
    // The allocator as the program sets it up: where an open finds its memory is part of its time.
    vellora::useOneHeapArena();
    // The state object lists and creates the projects folder under the home folder.
    QTemporaryDir home;
    qputenv("HOME", QFile::encodeName(home.path()));
    qunsetenv("XDG_CONFIG_HOME");

    QCoreApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("com.vellora.app.*.debug=false\n"
                                                    "com.vellora.app.*.info=false"));
    QRandomGenerator random(42);

    constexpr int kFiles = 3;
    constexpr double kFileSeconds = 2400;
    constexpr int kWords = 20000;
    constexpr int kCuts = 2000;

    vellora::Settings settings(home.filePath(QStringLiteral("settings.ini")));
    vellora::NotificationBus bus;
    NoDesktop desktop;
    vellora::VelloraViewModel model(settings, bus, desktop);

    QList<vellora::MediaFile> files;
    QHash<QUuid, QList<vellora::WordTimestamp>> words;
    const QDateTime created = QDateTime::currentDateTimeUtc();
    for (int f = 0; f < kFiles; ++f) {
        const vellora::MediaFile file{
            QUuid::createUuid(),
            QUrl::fromLocalFile(QStringLiteral("/media/Interview part %1.mp4").arg(f + 1)),
            QStringLiteral("Interview part %1.mp4").arg(f + 1),
            kFileSeconds,
            true,
            created.addSecs(f)};
        files.append(file);
        QList<vellora::WordTimestamp> list;
        const int count = kWords / kFiles + (f < kWords % kFiles ? 1 : 0);
        const double step = kFileSeconds / count;
        for (int w = 0; w < count; ++w) {
            const double start = w * step + random.bounded(0.05);
            list.append(
                {QUuid::createUuid(), QStringLiteral("word%1").arg(w), start, start + step * 0.7});
        }
        words.insert(file.id, list);
    }
    QList<vellora::RepetitionRegion> cuts;
    for (int c = 0; c < kCuts; ++c) {
        const double start = random.bounded(kFiles * kFileSeconds - 2);
        cuts.append({QUuid::createUuid(), start, start + 0.2 + random.bounded(1.5),
                     c % 2 ? QStringLiteral("Manual cut") : QStringLiteral("Repeated phrase"),
                     0.9});
    }
    model.mediaLibrary().setMediaFiles(files);
    model.editSession().document().setTranscriptions(words);
    model.editSession().document().setAiEditRegions(cuts);
    model.projectStore().setCurrentProjectId(QUuid::createUuid());
    model.transcriptionService().setCurrentTranscriptionId(QStringLiteral("bench-transcription"));
    model.editSession().document().setCutBufferFramesBefore(2);
    model.editSession().document().setCutBufferFramesAfter(2);

    // The store makes its folder in its first listing, which may not have run yet.
    const QString folder = vellora::ProjectStore::projectsDirectory().toLocalFile();
    QDir().mkpath(folder);
    const QString path = QDir(folder).filePath(QStringLiteral("Two hours.vellora"));
    const QUrl url = QUrl::fromLocalFile(path);
    constexpr int kRuns = 25;

    vellora::ProjectState state;
    state.id = model.project().currentProjectId();
    state.mediaFiles = files;
    state.transcriptions = words;
    state.aiEditRegions = cuts;
    QByteArray bytes;
    const double serializeMs = timeMs(kRuns, [&] {
        bytes = *vellora::serializeProject(
            vellora::makeProjectData(state, QDateTime::currentDateTimeUtc()));
    });
    const double writeMs = timeMs(kRuns, [&] {
        if (!vellora::writeProjectFile(path, bytes))
            std::abort();
    });
    // The read of the file's bytes, the JSON parse and the building of the records, apart.
    const double readMs = timeMs(kRuns, [&] {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly) || file.readAll().size() != bytes.size())
            std::abort();
    });
    const double parseMs = timeMs(kRuns, [&] {
        if (!vellora::parseProjectJson(bytes))
            std::abort();
    });
    double buildMs = 0;
    {
        const auto parsed = vellora::parseProjectJson(bytes);
        buildMs = timeMs(kRuns, [&] {
            if (!vellora::buildProjectState(*parsed))
                std::abort();
        });
    }

    // Numbers the fast reader refuses. The project with one member nobody here reads holding a
    // number beyond a double, read from its file, against the plain file; and the project with
    // many such members written, against the same members holding plain numbers. One such number
    // once made the read quadratic in the longest list, and many the write in their count.
    constexpr int kNumberRuns = 15;
    constexpr int kMembers = 10000;
    const QString plainFile = home.filePath(QStringLiteral("Plain.vellora"));
    const QString hugeFile = home.filePath(QStringLiteral("One huge number.vellora"));
    QByteArray withHuge = bytes;
    withHuge.insert(withHuge.indexOf('{') + 1, "\n  \"xHuge\": 1e400,");
    if (!vellora::writeProjectFile(plainFile, bytes) ||
        !vellora::writeProjectFile(hugeFile, withHuge))
        std::abort();
    const auto readFile = [&](const QString &file) {
        return [&, file] {
            const auto read = vellora::readProjectFile(file);
            if (!read || !read->aiEditRegions || read->aiEditRegions->size() != kCuts)
                std::abort();
        };
    };
    const auto [plainReadMs, hugeReadMs] =
        pairedMs(kNumberRuns, readFile(plainFile), readFile(hugeFile));
    const auto writeMembers = [&](const QByteArray &number) {
        vellora::ProjectState withMembers = state;
        for (int i = 0; i < kMembers; ++i)
            withMembers.unknownMembers.append({QStringLiteral("x%1").arg(i), number});
        return [&, data = vellora::makeProjectData(withMembers, QDateTime::currentDateTimeUtc())] {
            const auto written = vellora::serializeProject(data);
            if (!written || !vellora::writeProjectFile(hugeFile, *written))
                std::abort();
        };
    };
    const auto [plainMembersWriteMs, hugeMembersWriteMs] =
        pairedMs(kNumberRuns, writeMembers("1"), writeMembers("1e400"));

    // The save takes the state on the main thread and builds and writes the document in the
    // pool: the first figure is what the window waits for, the second the whole save.
    const auto waitForWrite = [&] {
        while (model.projectStore().isSaving())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    };
    // A figure of work that did not happen is worse than none: each save must have written the
    // file, and each open below must have read its own file and landed.
    int written = 0;
    QObject::connect(&model.projectStore(), &vellora::ProjectStore::saveEnded,
                     [&](const QUrl &, bool ok) { written += ok ? 1 : 0; });
    std::vector<double> callTimes;
    const double saveMs = timeMs(kRuns, [&] {
        const auto start = Clock::now();
        model.projectStore().saveProjectToURL(url, false);
        callTimes.push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        waitForWrite();
    });
    const double saveCallMs = median(callTimes);
    if (written != kRuns || !model.project().currentProjectPath() ||
        model.project().hasUnsavedChanges()) {
        std::fprintf(stderr, "save failed: %d of %d saves written\n", written, kRuns);
        return 1;
    }

    // Opening the open project reads nothing: each run opens a copy of its own.
    QList<QUrl> copies;
    for (int run = 0; run < kRuns; ++run) {
        const QString copy = QDir(folder).filePath(QStringLiteral("Two hours %1.vellora").arg(run));
        if (!QFile::copy(path, copy)) {
            std::fprintf(stderr, "could not copy the project to %s\n", qPrintable(copy));
            return 1;
        }
        copies.append(QUrl::fromLocalFile(copy));
    }
    // The project with one number beyond a double, each copy opened after a plain one.
    QList<QUrl> hugeCopies;
    for (int run = 0; run < kNumberRuns; ++run) {
        const QString copy =
            QDir(folder).filePath(QStringLiteral("One huge number %1.vellora").arg(run));
        if (!vellora::writeProjectFile(copy, withHuge)) {
            std::fprintf(stderr, "could not write %s\n", qPrintable(copy));
            return 1;
        }
        hugeCopies.append(QUrl::fromLocalFile(copy));
    }
    QList<QUrl> opens;
    for (int run = 0; run < kRuns; ++run) {
        opens.append(copies[run]);
        if (run < kNumberRuns)
            opens.append(hugeCopies[run]);
    }

    vellora::VelloraViewModel loaded(settings, bus, desktop);
    // The open reads, parses and probes in the pool: timed until the project has landed.
    // The landing: from the moment the read project starts replacing the open one on the main
    // thread to the end of that event-loop pass.
    std::vector<double> landingTimes;
    std::vector<double> loadTimes;
    std::vector<double> hugeLoadTimes;
    std::optional<Clock::time_point> landingStart;
    int landed = 0;
    QObject::connect(&loaded.projectStore(), &vellora::ProjectStore::projectClosing,
                     [&] { landingStart = Clock::now(); });
    QObject::connect(&loaded.projectStore(), &vellora::ProjectStore::projectLoaded,
                     [&] { ++landed; });
    for (int run = 0; run < opens.size(); ++run) {
        // Each open starts in a window at rest, as a user's does: what the open before started
        // when it landed (the listing of the projects folder, the reading of the recordings'
        // loudness, the word tables a quarter of a second later) has run, untimed.
        while (loaded.projectStore().isListing() || loaded.projectStore().isSaving())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        QEventLoop rest;
        QTimer::singleShot(500, &rest, &QEventLoop::quit);
        rest.exec();

        landingStart.reset();
        const int landedBefore = landed;
        const auto start = Clock::now();
        loaded.projectStore().loadProjectFromURL(opens[run]);
        while (loaded.projectStore().isOpening())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        const auto end = Clock::now();
        if (landed != landedBefore + 1 || !landingStart ||
            loaded.project().currentProjectPath() != opens[run] ||
            loaded.media().mediaFiles().size() != kFiles ||
            loaded.cuts().aiEditRegions().size() != kCuts) {
            std::fprintf(stderr, "load %d of %s did not land\n", run + 1,
                         qPrintable(opens[run].toLocalFile()));
            return 1;
        }
        const double ms = std::chrono::duration<double, std::milli>(end - start).count();
        if (hugeCopies.contains(opens[run])) {
            hugeLoadTimes.push_back(ms);
            continue;
        }
        loadTimes.push_back(ms);
        landingTimes.push_back(
            std::chrono::duration<double, std::milli>(end - *landingStart).count());
    }
    const double loadMs = median(loadTimes);
    const double landingMs = median(landingTimes);
    const double hugeLoadMs = median(hugeLoadTimes);

    std::printf("document: %.1f MB, %d files, %d words, %d cuts\n", QFileInfo(path).size() / 1e6,
                kFiles, kWords, kCuts);
    std::printf("build and serialize: %.2f ms\n", serializeMs);
    std::printf("write through a temporary file: %.2f ms\n", writeMs);
    std::printf("read the file: %.2f ms\n", readMs);
    std::printf("parse: %.2f ms\n", parseMs);
    std::printf("build the records: %.2f ms\n", buildMs);
    std::printf("read the file with one number beyond a double: %.2f ms, %.2fx the plain file's "
                "%.2f ms\n",
                hugeReadMs, hugeReadMs / plainReadMs, plainReadMs);
    std::printf("write %d members holding numbers beyond a double: %.2f ms, %.2fx the %.2f ms of "
                "plain numbers\n",
                kMembers, hugeMembersWriteMs, hugeMembersWriteMs / plainMembersWriteMs,
                plainMembersWriteMs);
    std::printf("saveProjectToURL on the main thread: %.2f ms (median of %d)\n", saveCallMs, kRuns);
    std::printf("saveProjectToURL until written: %.2f ms (median of %d)\n", saveMs, kRuns);
    std::printf("landing on the main thread: %.2f ms (median of %d)\n", landingMs, kRuns);
    std::printf("loadProjectFromURL until landed: %.2f ms (median of %d)\n", loadMs, kRuns);
    std::printf("loadProjectFromURL with one number beyond a double: %.2f ms, %.2fx the plain "
                "file's (median of %d)\n",
                hugeLoadMs, hugeLoadMs / loadMs, kNumberRuns);
    std::printf("project_io: %.1f ms\n", loadMs);
    return 0;
}
