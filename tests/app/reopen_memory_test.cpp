// Reopening a two-hour project in the window, ten times: what each project left behind must not
// stay with the process. A process of its own, set up as main() sets up the program: the
// allocator's setting holds only for the threads that allocate after it.

#include "app/main_window.h"
#include "app/vellora_app.h"
#include "editor/transcript_editor.h"
#include "model/edit_session.h"
#include "platform/heap_arenas.h"
#include "project/project_file.h"
#include "project/project_store.h"
#include "state/vellora_view_model.h"
#include "support/project_save_wait.h"
#include "support/scripted_desktop_services.h"
#include "support/test_util.h"

#include <QApplication>
#include <QFile>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <malloc.h>

#if defined(__SANITIZE_ADDRESS__)
#define VELLORA_SANITIZED_HEAP 1
// The sanitizer's runtime counts what it has handed out (its header is not shipped with GCC).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace vellora {
namespace {

// What the process holds in memory, in kB.
long residentKb()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLong();
    }
    return 0;
}

// The bytes of the heap in use by live allocations, in kB.
long heapInUseKb()
{
#if defined(VELLORA_SANITIZED_HEAP)
    return static_cast<long>(__sanitizer_get_current_allocated_bytes() / 1024);
#else
    const struct mallinfo2 info = mallinfo2();
    return static_cast<long>((info.uordblks + info.hblkhd) / 1024);
#endif
}

// A project of three 40-minute recordings at `media`, 20,000 words and 2,000 cuts.
QUrl writeTwoHourProject(const QString &path, const QStringList &media, quint32 seed)
{
    constexpr int kWords = 20000;
    constexpr double kFileSeconds = 2400;
    QRandomGenerator random(seed);
    ProjectState state;
    state.id = QUuid::createUuid();
    QHash<QUuid, QList<WordTimestamp>> words;
    for (qsizetype f = 0; f < media.size(); ++f) {
        MediaFile file;
        file.id = QUuid::createUuid();
        file.url = QUrl::fromLocalFile(media[f]);
        file.name = QFileInfo(media[f]).fileName();
        file.duration = kFileSeconds;
        file.creationDate = QDateTime::currentDateTimeUtc();
        state.mediaFiles.append(file);
        QList<WordTimestamp> list;
        const int count = kWords / 3 + (f < kWords % 3 ? 1 : 0);
        const double step = kFileSeconds / count;
        for (int w = 0; w < count; ++w) {
            const double start = w * step + random.bounded(0.05);
            list.append(
                {QUuid::createUuid(), QStringLiteral("word%1").arg(w), start, start + step * 0.7});
        }
        words.insert(file.id, list);
    }
    state.transcriptions = words;
    QList<RepetitionRegion> cuts;
    for (int c = 0; c < 2000; ++c) {
        const double start = random.bounded(3 * kFileSeconds - 2);
        cuts.append({QUuid::createUuid(), start, start + 0.2 + random.bounded(1.5),
                     QStringLiteral("Manual cut"), 1.0});
    }
    state.aiEditRegions = cuts;
    const Result<QByteArray> bytes =
        serializeProject(makeProjectData(state, QDateTime::currentDateTimeUtc()));
    EXPECT_TRUE(bytes && writeProjectFile(path, *bytes));
    return QUrl::fromLocalFile(path);
}

// A window that had opened the project once held 115 MB; after ten opens it held 210 MB, every
// pool thread's heap keeping the free memory of a project it had built. The heap in use stays
// as it was after the first open: nothing of the projects left is still referenced.
TEST(ReopenMemoryTest, TenOpensOfATwoHourProjectHoldWhatTheFirstHeld)
{
    QTemporaryDir dir;
    // The recordings are not there: reading them fails at once, as it does for a project whose
    // media were moved, and the window shows the rest.
    const QStringList media{dir.filePath(QStringLiteral("Interview part 1.mp4")),
                            dir.filePath(QStringLiteral("Interview part 2.mp4")),
                            dir.filePath(QStringLiteral("Interview part 3.mp4"))};
    const QList<QUrl> projects{
        writeTwoHourProject(dir.filePath(QStringLiteral("One.vellora")), media, 1),
        writeTwoHourProject(dir.filePath(QStringLiteral("Two.vellora")), media, 2)};

    test::ScriptedDesktopServices desktop;
    VelloraApp vellora(*qApp, &desktop);
    MainWindow &window = vellora.window();
    window.resize(1280, 800);
    window.show();
    VelloraViewModel &model = vellora.viewModel();
    ASSERT_TRUE(test::waitForSaves(model.projectStore()));

    QSignalSpy opened(&model.projectStore(), &ProjectStore::projectOpened);
    const auto rebuilds = [&window] {
        TranscriptEditor *pane = window.findChild<TranscriptEditor *>();
        return pane ? pane->coordinator().rebuildCount() : 0;
    };
    std::vector<long> resident;
    std::vector<long> heap;
    for (int open = 0; open < 10; ++open) {
        const int rebuildsBefore = rebuilds();
        model.projectStore().loadProjectFromURL(projects[open % 2]);
        // Landed, and the transcript pane shows it.
        ASSERT_TRUE(test::waitUntil(
            [&] { return opened.count() == open + 1 && rebuilds() > rebuildsBefore; },
            std::chrono::seconds(60)));
        // The reading of its recordings' loudness has ended.
        bool analysed = false;
        model.editSession().loudness().ensureAmplitudeData([&analysed] { analysed = true; });
        ASSERT_TRUE(test::waitUntil([&] { return analysed; }, std::chrono::seconds(120)));
        // The word tables and the views' coalesced passes that follow have run.
        ASSERT_TRUE(test::waitForSaves(model.projectStore()));
        ASSERT_TRUE(test::waitPastTimers(std::chrono::milliseconds(300)));
        ASSERT_TRUE(test::waitPastTimers(std::chrono::milliseconds(300)));
        resident.push_back(residentKb());
        heap.push_back(heapInUseKb());
        std::printf("open %d: resident %.1f MB, heap in use %.1f MB\n", open + 1,
                    resident.back() / 1024.0, heap.back() / 1024.0);
    }
    // The sanitizer's allocator stands in for the C library's, whose heaps hold the resident
    // memory measured; what is in use it counts too.
#if !defined(VELLORA_SANITIZED_HEAP)
    EXPECT_LE(resident.back(), resident.front() * 1.2);
#endif
    EXPECT_LE(heap.back(), heap.front() * 1.2);
}

} // namespace
} // namespace vellora

int main(int argc, char **argv)
{
    // As the program's main() does, before any other thread exists.
    vellora::useOneHeapArena();
    vellora::test::IsolatedHome home;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
