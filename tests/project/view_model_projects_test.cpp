#include "cloud/cloud_service.h"
#include "model/edit_session.h"
#include "model/media_library.h"
#include "platform/notification_bus.h"
#include "project/project_file.h"
#include "project/project_store.h"
#include "state/vellora_view_model.h"
#include "support/log_capture.h"
#include "support/project_save_wait.h"
#include "support/scripted_desktop_services.h"
#include "support/test_util.h"
#include "transcription/transcription_service.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QLockFile>
#include <QRegularExpression>
#include <QSysInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vellora {
namespace {

using namespace std::chrono_literals;

QString projectsPath()
{
    return ProjectStore::projectsDirectory().toLocalFile();
}

void writeText(const QString &path, const QByteArray &text)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    file.write(text);
}

QByteArray readText(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void setModified(const QString &path, const QDateTime &when)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    ASSERT_TRUE(file.setFileTime(when, QFileDevice::FileModificationTime));
}

ProjectState stateIn(const QUrl &url)
{
    auto read = readProjectFile(url.toLocalFile());
    EXPECT_TRUE(read) << read.error().toStdString();
    return read ? *read : ProjectState{};
}

QString lockPathOf(const QUrl &project)
{
    return QFileInfo(project.toLocalFile()).dir().filePath("." + project.fileName() + ".lock");
}

// Another running instance with a project open: a child process that takes the project's lock
// file and keeps it until this object goes.
class LockHeldByAnotherProcess
{
public:
    explicit LockHeldByAnotherProcess(const QUrl &project)
    {
        const QString lockPath = lockPathOf(project);
        int ready[2];
        int release[2];
        if (::pipe(ready) != 0 || ::pipe(release) != 0)
            return;
        m_child = fork();
        if (m_child == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            QLockFile lock(lockPath);
            const char held = lock.tryLock(0) ? 1 : 0;
            char answer = 0;
            if (::write(ready[1], &held, 1) == 1) [[maybe_unused]]
                const auto got = ::read(release[0], &answer, 1);
            lock.unlock();
            _exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        m_release = release[1];
        char held = 0;
        m_held = m_child > 0 && ::read(ready[0], &held, 1) == 1 && held == 1;
        ::close(ready[0]);
    }
    ~LockHeldByAnotherProcess()
    {
        ::close(m_release);
        int status = 0;
        if (m_child > 0)
            waitpid(m_child, &status, 0);
    }
    LockHeldByAnotherProcess(const LockHeldByAnotherProcess &) = delete;
    LockHeldByAnotherProcess &operator=(const LockHeldByAnotherProcess &) = delete;

    bool held() const { return m_held; }

private:
    pid_t m_child = -1;
    int m_release = -1;
    bool m_held = false;
};

// Files of at most `bytes` bytes for as long as it lives, as on a full disk: a write beyond
// fails with EFBIG instead of ending the process.
class FileSizeLimit
{
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        m_previousHandler = std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &m_previous);
        rlimit limited = m_previous;
        limited.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &m_previous);
        std::signal(SIGXFSZ, m_previousHandler);
    }
    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;

private:
    rlimit m_previous{};
    void (*m_previousHandler)(int) = nullptr;
};

class ProjectsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Every test starts from an empty projects folder.
        QDir(projectsPath()).removeRecursively();
        QDir().mkpath(projectsPath());
        model = makeModel();
    }

    // The autosave never fires by itself unless a test shortens it. The model comes back once
    // its first listing of the projects folder has landed.
    std::unique_ptr<VelloraViewModel> makeModel(double autosaveSeconds = 3600)
    {
        VelloraViewModel::Timings timings;
        timings.editedDurationDebounce = 10ms;
        timings.autosaveDelaySeconds = autosaveSeconds;
        auto m = std::make_unique<VelloraViewModel>(temp.settings(), bus, desktop, timings);
        EXPECT_TRUE(test::waitForSaves(m->projectStore()));
        return m;
    }

    // A fresh state object opens "p.vellora", another program then writes its version of the file
    // (frames after a cut: 9), and an edit of ours (3) is not written over it: the autosave says
    // the file changed.
    QUrl openWithAnEditTheDiskRefuses()
    {
        desktop = {};
        model = makeModel();
        const QUrl url = writeFilledProject("p.vellora");
        openAndWait(*model, url);
        EXPECT_EQ(model->project().currentProjectPath(), url);
        ProjectState theirs = stateIn(url);
        theirs.cutBufferFramesAfter = 9;
        const auto bytes =
            serializeProject(makeProjectData(theirs, QDateTime::currentDateTimeUtc()));
        EXPECT_TRUE(bytes && writeProjectFile(url.toLocalFile(), *bytes));
        model->editSession().document().setCutBufferFramesAfter(3);
        model->projectStore().setHasUnsavedChanges(true);
        model->projectStore().runPendingAutosaveNow();
        waitForSaves(*model);
        EXPECT_TRUE(model->project().saveProblem().contains("changed by another program"));
        return url;
    }

    // Writes and listings run off the main thread: these wait until those started so far ended.
    static void waitForSaves(VelloraViewModel &m)
    {
        ASSERT_TRUE(test::waitForSaves(m.projectStore()));
    }
    static void saveAndWait(VelloraViewModel &m, const QUrl &url, bool interactive)
    {
        m.projectStore().saveProjectToURL(url, interactive);
        waitForSaves(m);
    }

    // An edit of two files (no real media behind them) with words, cuts, ids and settings.
    void fillEdit(VelloraViewModel &m)
    {
        const MediaFile a{QUuid::createUuid(),
                          QUrl::fromLocalFile("/media/a.mp4"),
                          "a.mp4",
                          10,
                          true,
                          QDateTime::fromSecsSinceEpoch(1000, Qt::UTC)};
        const MediaFile b{QUuid::createUuid(),
                          QUrl::fromLocalFile("/media/b.wav"),
                          "b.wav",
                          5,
                          false,
                          QDateTime::fromSecsSinceEpoch(2000, Qt::UTC)};
        m.mediaLibrary().setMediaFiles({a, b});
        m.editSession().document().setTranscriptions(
            {{a.id, {{QUuid::createUuid(), "hello", 1, 1.5}}},
             {b.id, {{QUuid::createUuid(), "there", 0.5, 1}}}});
        m.editSession().document().setGapRegions(
            {{a.id, {GapRegion::make(QUuid::createUuid(), 0, 1, {}, {})}}});
        m.editSession().document().setAiEditRegions(
            {{QUuid::createUuid(), 2, 3, "Manual cut", 1.0}});
        m.editSession().document().setSilenceRegions({{QUuid::createUuid(), 12, 13}});
        m.transcriptionService().setCurrentTranscriptionId(QStringLiteral("tr-1"));
        m.cloudService().setPublishedTranscriptionId(QStringLiteral("pub-1"));
        m.editSession().transport().setIsAutoSkipEnabled(false);
        m.editSession().document().setCutBufferFramesBefore(3);
        m.editSession().document().setCutBufferFramesAfter(4);
        m.editSession().document().setSelectedWords({QUuid::createUuid()});
        m.editSession().document().snapshotCutsForUndo("Cut Word");
        m.editSession().document().setAiEditRegions(
            {{QUuid::createUuid(), 2, 4, "Manual cut", 1.0}});
    }

    // A project file `name` in the projects folder holding fillEdit's edit, written by another
    // state object that has gone.
    QUrl writeFilledProject(const QString &name)
    {
        auto writer = makeModel();
        fillEdit(*writer);
        const QUrl url = projectUrl(name);
        saveAndWait(*writer, url, false);
        return url;
    }

    // Opening reads the document off the main thread: these wait until the open started last
    // has landed or failed.
    static void waitForOpen(VelloraViewModel &m)
    {
        ASSERT_TRUE(test::waitUntil([&] { return !m.projectStore().isOpening(); }));
    }
    static void openAndWait(VelloraViewModel &m, const QUrl &url)
    {
        m.projectStore().loadProjectFromURL(url);
        waitForOpen(m);
    }

    QUrl projectUrl(const QString &name) const
    {
        return QUrl::fromLocalFile(QDir(projectsPath()).filePath(name));
    }

    // A saved project with one file, `buffer` frames before every cut.
    QUrl saveProjectWithBuffer(const QString &name, qint64 buffer)
    {
        auto other = makeModel();
        other->mediaLibrary().setMediaFiles(
            {{QUuid::createUuid(), QUrl::fromLocalFile("/media/x.mp4"), "x.mp4", 3, true,
              QDateTime::currentDateTimeUtc()}});
        other->editSession().document().setCutBufferFramesBefore(buffer);
        const QUrl url = projectUrl(name);
        saveAndWait(*other, url, false);
        return url;
    }

    QStringList storedRecentProjects()
    {
        const auto data = temp.settings().dataValue("recentProjects");
        QStringList list;
        if (data) {
            for (const QJsonValue &v : QJsonDocument::fromJson(*data).array())
                list.append(v.toString());
        }
        return list;
    }

    void expectFreshEdit(VelloraViewModel &m)
    {
        EXPECT_TRUE(m.media().mediaFiles().isEmpty());
        EXPECT_EQ(m.media().totalDuration(), 0);
        EXPECT_TRUE(m.transcripts().transcriptions().isEmpty());
        EXPECT_TRUE(m.transcripts().gapRegions().isEmpty());
        EXPECT_TRUE(m.cuts().aiEditRegions().isEmpty());
        EXPECT_TRUE(m.cuts().silenceRegions().isEmpty());
        EXPECT_TRUE(m.transcripts().selectedWords().isEmpty());
        EXPECT_FALSE(m.transcription().currentTranscriptionId());
        EXPECT_FALSE(m.cloud().publishedTranscriptionId());
        EXPECT_TRUE(m.playback().isAutoSkipEnabled());
        EXPECT_EQ(m.cuts().cutBufferFramesBefore(), 0);
        EXPECT_EQ(m.cuts().cutBufferFramesAfter(), 0);
        EXPECT_EQ(m.cuts().removeBlipsDuration(), 0);
        EXPECT_EQ(m.cuts().minKeepDuration(), 0);
        EXPECT_FALSE(m.cuts().canUndoCuts());
        EXPECT_EQ(m.editSession().document().cutsUndoManager().count(), 0);
    }

    test::TempSettings temp;
    NotificationBus bus;
    test::ScriptedDesktopServices desktop;
    std::unique_ptr<VelloraViewModel> model;
};

// ---- Save and load ----

TEST_F(ProjectsTest, SaveAndLoadCarryTheWholeEdit)
{
    fillEdit(*model);
    const QUrl url = projectUrl("talk.vellora");
    saveAndWait(*model, url, true);
    ASSERT_TRUE(desktop.alerts.isEmpty());
    EXPECT_EQ(model->project().currentProjectPath(), url);
    EXPECT_FALSE(model->project().hasUnsavedChanges());
    ASSERT_TRUE(model->project().currentProjectId());
    EXPECT_EQ(storedRecentProjects().value(0), url.toString(QUrl::FullyEncoded));
    EXPECT_EQ(model->project().recentProjects(), QList<QUrl>{url});
    model->projectStore().setHasUnsavedChanges(true);
    ASSERT_TRUE(model->projectStore().isAutosavePending());
    model->projectStore().saveProjectToURL(url, true);
    EXPECT_FALSE(model->projectStore().isAutosavePending())
        << "the save writes what it would write";
    waitForSaves(*model);
    EXPECT_FALSE(model->projectStore().isAutosavePending());
    EXPECT_FALSE(model->project().hasUnsavedChanges());

    auto other = makeModel();
    openAndWait(*other, url);
    ASSERT_TRUE(desktop.alerts.isEmpty());
    EXPECT_EQ(other->project().currentProjectPath(), url);
    EXPECT_EQ(other->project().currentProjectId(), model->project().currentProjectId());
    ASSERT_EQ(other->media().mediaFiles().size(), 2);
    for (qsizetype i = 0; i < 2; ++i) {
        EXPECT_EQ(other->media().mediaFiles()[i].id, model->media().mediaFiles()[i].id);
        EXPECT_EQ(other->media().mediaFiles()[i].url, model->media().mediaFiles()[i].url);
        EXPECT_EQ(other->media().mediaFiles()[i].duration, model->media().mediaFiles()[i].duration);
        EXPECT_EQ(other->media().mediaFiles()[i].creationDate,
                  model->media().mediaFiles()[i].creationDate);
    }
    EXPECT_EQ(other->media().totalDuration(), 15);
    EXPECT_EQ(other->transcripts().transcriptions().keys().size(), 2);
    for (const QUuid &fileId : model->transcripts().transcriptions().keys())
        EXPECT_EQ(other->transcripts().transcriptions().value(fileId).first().id,
                  model->transcripts().transcriptions().value(fileId).first().id);
    EXPECT_EQ(other->cuts().aiEditRegions(), model->cuts().aiEditRegions());
    EXPECT_EQ(other->transcription().currentTranscriptionId(), QStringLiteral("tr-1"));
    EXPECT_EQ(other->cloud().publishedTranscriptionId(), QStringLiteral("pub-1"));
    EXPECT_FALSE(other->playback().isAutoSkipEnabled());
    EXPECT_EQ(other->cuts().cutBufferFramesBefore(), 3);
    EXPECT_EQ(other->cuts().cutBufferFramesAfter(), 4);
    EXPECT_FALSE(other->project().hasUnsavedChanges());
    EXPECT_FALSE(other->projectStore().isAutosavePending());
}

// Detected silences cut the edit like any cut: a project opened again, here or after a restart,
// must cut them again and keep the settings they were found with.
TEST_F(ProjectsTest, DetectedSilencesAndTheirSettingsComeBackWithTheProject)
{
    fillEdit(*model);
    model->editSession().document().setSilenceThreshold(-52.5f);
    model->editSession().document().setMinimumSilenceDuration(0.8);
    const QList<SilenceRegion> silences{{QUuid::createUuid(), 4, 6}, {QUuid::createUuid(), 12, 13}};
    model->editSession().document().setSilenceRegions(silences);
    const QUrl url = projectUrl("quiet.vellora");
    saveAndWait(*model, url, true);
    ASSERT_TRUE(desktop.alerts.isEmpty());
    const QList<RepetitionRegion> cuts = model->editSession().tables().getEffectiveCutRegions(true);

    // Another project in between, then the first again: the switch clears nothing for good.
    openAndWait(*model, saveProjectWithBuffer("other.vellora", 0));
    EXPECT_TRUE(model->cuts().silenceRegions().isEmpty());
    openAndWait(*model, url);
    EXPECT_EQ(model->cuts().silenceRegions(), silences);

    // A restart: the instance that had it open has gone.
    const double editedDuration = model->media().editedDuration();
    model.reset();
    auto restarted = makeModel();
    openAndWait(*restarted, url);
    ASSERT_TRUE(desktop.alerts.isEmpty());
    EXPECT_EQ(restarted->cuts().silenceRegions(), silences);
    EXPECT_EQ(restarted->cuts().silenceThreshold(), -52.5f);
    EXPECT_EQ(restarted->cuts().minimumSilenceDuration(), 0.8);
    EXPECT_EQ(restarted->editSession().tables().getEffectiveCutRegions(true), cuts);
    EXPECT_EQ(restarted->media().editedDuration(), editedDuration);
    EXPECT_FALSE(restarted->project().hasUnsavedChanges());
}

// Blip removal and the shortest kept section shape the edit as the padding does: each change is
// an undo step that marks the project unsaved, and the project keeps both, so that it opens
// again, here or after a restart, with the same cuts.
TEST_F(ProjectsTest, TheSettingsThatShapeTheCutsComeBackWithTheProject)
{
    fillEdit(*model);
    // Cuts at 2-4 (padded) and 12-13: a silence at 4.5-5 leaves a blip of 0.5 s, and the kept
    // pieces at the start and the end are shorter than 2.5 s.
    model->editSession().document().setSilenceRegions({{QUuid::createUuid(), 4.5, 5}});
    const QUrl url = projectUrl("shaped.vellora");
    saveAndWait(*model, url, true);
    const QList<RepetitionRegion> plain =
        model->editSession().tables().getEffectiveCutRegions(true);

    model->editSession().document().setRemoveBlipsDuration(0.6);
    EXPECT_TRUE(model->project().hasUnsavedChanges());
    model->editSession().document().setMinKeepDuration(2.5);
    const QList<RepetitionRegion> shaped =
        model->editSession().tables().getEffectiveCutRegions(true);
    ASSERT_NE(shaped, plain);
    EXPECT_EQ(model->editSession().document().cutsUndoManager().undoText(),
              "Auto-Cut Short Sections");
    model->editSession().document().undoCuts();
    EXPECT_EQ(model->cuts().minKeepDuration(), 0);
    model->editSession().document().undoCuts();
    EXPECT_EQ(model->cuts().removeBlipsDuration(), 0);
    EXPECT_FALSE(model->project().hasUnsavedChanges());
    EXPECT_EQ(model->editSession().tables().getEffectiveCutRegions(true), plain);
    model->editSession().document().redoCuts();
    model->editSession().document().redoCuts();
    EXPECT_EQ(model->editSession().tables().getEffectiveCutRegions(true), shaped);
    saveAndWait(*model, url, true);
    const ProjectState stored = stateIn(url);
    EXPECT_EQ(stored.removeBlipsDuration, 0.6);
    EXPECT_EQ(stored.minKeepDuration, 2.5);
    model->editSession().tables().calculateEditedDuration();
    const double editedDuration = model->media().editedDuration();

    // A restart: the settings are read from the project, not from the instance that had it.
    model.reset();
    auto restarted = makeModel();
    openAndWait(*restarted, url);
    ASSERT_TRUE(desktop.alerts.isEmpty());
    EXPECT_EQ(restarted->cuts().removeBlipsDuration(), 0.6);
    EXPECT_EQ(restarted->cuts().minKeepDuration(), 2.5);
    EXPECT_EQ(restarted->editSession().tables().getEffectiveCutRegions(true), shaped);
    EXPECT_EQ(restarted->media().editedDuration(), editedDuration);
    EXPECT_FALSE(restarted->project().hasUnsavedChanges());

    // The same project as written before they were kept opens with both off, whatever was open
    // before, and cuts as it did then.
    QJsonObject older = QJsonDocument::fromJson(readText(url.toLocalFile())).object();
    older.remove("removeBlipsDuration");
    older.remove("minKeepDuration");
    older.insert("id", QUuid::createUuid().toString(QUuid::WithoutBraces));
    const QUrl olderUrl = projectUrl("older.vellora");
    writeText(olderUrl.toLocalFile(), QJsonDocument(older).toJson());
    openAndWait(*restarted, olderUrl);
    ASSERT_TRUE(desktop.alerts.isEmpty());
    EXPECT_EQ(restarted->cuts().removeBlipsDuration(), 0);
    EXPECT_EQ(restarted->cuts().minKeepDuration(), 0);
    EXPECT_EQ(restarted->editSession().tables().getEffectiveCutRegions(true), plain);
}

// The pauses of an opened project are found with its reading, off the main thread; they are
// those the edit session finds on the main thread for the same words, file by file.
TEST_F(ProjectsTest, PausesFoundWithTheReadEqualThoseFoundOnTheMainThread)
{
    const auto word = [](const char *text, double start, double end) {
        return WordTimestamp{QUuid::createUuid(), QString::fromLatin1(text), start, end};
    };
    struct Case
    {
        const char *name;
        double duration;
        QList<WordTimestamp> words;
        bool hasMediaFile = true;
    };
    const QList<Case> cases = {
        {"pauses before, between and after",
         10,
         {word("one", 0.5, 1), word("two", 1.2, 1.6), word("three", 3, 3.5)}},
        {"words out of order and touching",
         6,
         {word("c", 4, 4.5), word("a", 0, 1), word("b", 1, 2.5)}},
        {"overlapping words", 5, {word("x", 1, 3), word("y", 2, 2.5), word("z", 2.8, 4)}},
        {"no words", 4, {}},
        {"words of a file the project no longer has", 0, {word("lost", 1, 2)}, false},
    };
    QList<MediaFile> files;
    QHash<QUuid, QList<WordTimestamp>> transcriptions;
    for (const Case &c : cases) {
        const QUuid id = QUuid::createUuid();
        if (c.hasMediaFile)
            files.append({id, QUrl::fromLocalFile(QString("/media/%1.wav").arg(files.size())),
                          "f.wav", c.duration, false, QDateTime::currentDateTimeUtc()});
        transcriptions.insert(id, c.words);
    }
    model->mediaLibrary().setMediaFiles(files);
    model->editSession().document().setTranscriptions(transcriptions);
    const QUrl url = projectUrl("pauses.vellora");
    saveAndWait(*model, url, false);

    auto opened = makeModel();
    openAndWait(*opened, url);
    ASSERT_TRUE(desktop.alerts.isEmpty());
    const auto withoutIds = [](QHash<QUuid, QList<GapRegion>> gaps) {
        for (QList<GapRegion> &list : gaps) {
            for (GapRegion &gap : list)
                gap.id = QUuid();
        }
        return gaps;
    };
    const QHash<QUuid, QList<GapRegion>> landed = withoutIds(opened->transcripts().gapRegions());
    for (auto it = transcriptions.cbegin(); it != transcriptions.cend(); ++it)
        opened->editSession().document().detectGaps(
            it.key(), opened->transcripts().transcriptions()[it.key()]);
    const QHash<QUuid, QList<GapRegion>> onMainThread =
        withoutIds(opened->transcripts().gapRegions());

    ASSERT_EQ(landed.keys().size(), cases.size());
    for (auto it = transcriptions.cbegin(); it != transcriptions.cend(); ++it) {
        SCOPED_TRACE(it.key().toString().toStdString());
        EXPECT_EQ(landed.value(it.key()), onMainThread.value(it.key()));
        EXPECT_EQ(landed.contains(it.key()), onMainThread.contains(it.key()));
    }
    EXPECT_FALSE(landed.value(files.first().id).isEmpty());
}

// A project file that names a FIFO loads without opening it: nothing is probed, nothing hangs.
TEST_F(ProjectsTest, AFifoNamedInAProjectIsNotOpened)
{
    const QString fifo = QDir(projectsPath()).filePath("pipe.mp4");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const MediaFile piped{QUuid::createUuid(), QUrl::fromLocalFile(fifo), "pipe.mp4", 10, true, {}};
    model->mediaLibrary().setMediaFiles({piped});
    const QUrl url = projectUrl("piped.vellora");
    saveAndWait(*model, url, true);
    ASSERT_TRUE(desktop.alerts.isEmpty());

    auto other = makeModel();
    openAndWait(*other, url);
    ASSERT_EQ(other->media().mediaFiles().size(), 1);
    EXPECT_EQ(other->media().mediaFiles()[0].url, piped.url);
    EXPECT_FALSE(other->media().mediaFiles()[0].facts);
}

TEST_F(ProjectsTest, LoadingResetsEverythingTheDocumentDoesNotHold)
{
    fillEdit(*model);
    model->projectStore().setCurrentProjectPath(projectUrl("old.vellora"));
    model->cloudService().setAiEditProcessingId(QStringLiteral("processing-1"));
    const QUrl bare = projectUrl("bare.vellora");
    writeText(bare.toLocalFile(), R"({"id": "project-1", "mediaFiles": "none"})");

    openAndWait(*model, bare);

    // The media list that is not a list is left out, and the user is told.
    ASSERT_EQ(desktop.alerts.size(), 1);
    EXPECT_EQ(desktop.alerts[0].title, "Part of the Project Could Not Be Read");
    expectFreshEdit(*model);
    EXPECT_FALSE(model->cloud().aiEditProcessingId());
    EXPECT_FALSE(model->project().currentProjectId()); // not a UUID: the next save assigns one
    EXPECT_EQ(model->project().currentProjectPath(), bare);
    EXPECT_FALSE(model->project().hasUnsavedChanges());
}

TEST_F(ProjectsTest, AFailedLoadLeavesTheOpenProjectAlone)
{
    fillEdit(*model);
    const QUrl open = projectUrl("open.vellora");
    saveAndWait(*model, open, true);
    const auto words = model->transcripts().transcriptions();
    const QString notJson = QDir(projectsPath()).filePath("broken.vellora");
    writeText(notJson, "not json at all");
    const QString array = QDir(projectsPath()).filePath("array.vellora");
    writeText(array, "[1, 2, 3]");

    struct Case
    {
        QString path;
        QString message;
    };
    const QList<Case> cases = {
        {notJson, "Failed to load project: Invalid project file format"},
        {array, "Failed to load project: Invalid project file format"},
        {QDir(projectsPath()).filePath("absent.vellora"), "Failed to load project: Could not read"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        desktop.alerts.clear();
        openAndWait(*model, QUrl::fromLocalFile(c.path));
        ASSERT_EQ(desktop.alerts.size(), 1);
        EXPECT_EQ(desktop.alerts[0].title, "Load Failed");
        EXPECT_TRUE(desktop.alerts[0].message.startsWith(c.message))
            << desktop.alerts[0].message.toStdString();
        EXPECT_EQ(desktop.alerts[0].style, AlertStyle::Critical);
        EXPECT_EQ(desktop.alerts[0].buttons, QStringList{"OK"});
        EXPECT_EQ(model->project().currentProjectPath(), open);
        EXPECT_EQ(model->media().mediaFiles().size(), 2);
        EXPECT_EQ(model->transcripts().transcriptions().keys().size(), words.keys().size());
        EXPECT_TRUE(model->cuts().canUndoCuts());
    }
}

TEST_F(ProjectsTest, AFailedSaveReportsOnlyWhenInteractiveAndKeepsTheState)
{
    fillEdit(*model);
    model->projectStore().setHasUnsavedChanges(true);
    const QUrl nowhere = QUrl::fromLocalFile(projectsPath() + "/missing/p.vellora");

    saveAndWait(*model, nowhere, false);
    EXPECT_TRUE(desktop.alerts.isEmpty());
    saveAndWait(*model, nowhere, true);
    ASSERT_EQ(desktop.alerts.size(), 1);
    EXPECT_EQ(desktop.alerts[0].title, "Save Failed");
    EXPECT_TRUE(desktop.alerts[0].message.startsWith("Failed to save project: "));
    EXPECT_EQ(desktop.alerts[0].style, AlertStyle::Critical);
    EXPECT_FALSE(model->project().currentProjectPath());
    EXPECT_TRUE(model->project().hasUnsavedChanges());
    EXPECT_TRUE(model->project().currentProjectId()); // the writer's id stays
    EXPECT_TRUE(storedRecentProjects().isEmpty());
}

// ---- Autosave ----

TEST_F(ProjectsTest, ABurstOfChangesEndsInOneAutosave)
{
    // The delay is far longer than any burst, so no save can fall between two changes however
    // slow the machine; each change re-arms the one pending save.
    model = makeModel(3600);
    fillEdit(*model);
    const QUrl url = projectUrl("burst.vellora");
    saveAndWait(*model, url, true);
    test::LogCapture log;

    for (int i = 1; i <= 10; ++i) {
        model->editSession().document().setCutBufferFramesAfter(i);
        model->projectStore().setHasUnsavedChanges(true);
        test::runEventLoopFor(5ms);
        EXPECT_TRUE(model->projectStore().isAutosavePending());
    }
    EXPECT_TRUE(log.texts("com.vellora.app.project").filter("Autosaved").isEmpty());
    // Re-arming replaces the pending save: a short delay now brings it forward.
    model->projectStore().scheduleAutosave(0.05);
    ASSERT_TRUE(test::waitUntil([&] { return !model->project().hasUnsavedChanges(); }));
    EXPECT_FALSE(model->projectStore().isAutosavePending());

    EXPECT_EQ(log.texts("com.vellora.app.project").filter("Autosaved").size(), 1);
    EXPECT_TRUE(log.contains("Autosaved 2 clip(s) to burst.vellora"));
    EXPECT_EQ(stateIn(url).cutBufferFramesAfter, 10);
    // The autosave is silent and leaves the recent list alone.
    EXPECT_TRUE(desktop.alerts.isEmpty());
    EXPECT_EQ(storedRecentProjects().size(), 1);
}

// A failed autosave is shown at once and stays shown, without an alert on every retry, until a
// save succeeds; the edit stays marked unsaved meanwhile.
TEST_F(ProjectsTest, AFailedAutosaveIsShownUntilASaveSucceeds)
{
    fillEdit(*model);
    const QUrl url = projectUrl("p.vellora");
    saveAndWait(*model, url, true);
    EXPECT_TRUE(model->project().saveProblem().isEmpty());
    {
        test::ReadOnlyFolder readOnly(url.toLocalFile());
        for (int edit = 8; edit <= 9; ++edit) {
            model->editSession().document().setCutBufferFramesAfter(edit);
            model->projectStore().setHasUnsavedChanges(true);
            model->projectStore().runPendingAutosaveNow();
            waitForSaves(*model);
            EXPECT_TRUE(model->project().saveProblem().contains("p.vellora"))
                << model->project().saveProblem().toStdString();
            EXPECT_TRUE(model->project().hasUnsavedChanges());
        }
        EXPECT_TRUE(desktop.alerts.isEmpty());
    }
    model->projectStore().setHasUnsavedChanges(true);
    model->projectStore().runPendingAutosaveNow();
    waitForSaves(*model);
    EXPECT_TRUE(model->project().saveProblem().isEmpty());
    EXPECT_FALSE(model->project().hasUnsavedChanges());
    EXPECT_EQ(stateIn(url).cutBufferFramesAfter, 9);
}

// Both Clear buttons change what the project keeps: each is one undo step, and the project
// writes itself, both after the clear and after its undo.
TEST_F(ProjectsTest, EachClearIsOneUndoStepAndWrittenByTheAutosave)
{
    struct Case
    {
        const char *name;
        std::function<void(EditDocument &)> clear;
        std::function<qsizetype(const ProjectState &)> countInFile;
    };
    const std::vector<Case> cases{
        {"Clear Silences", [](EditDocument &e) { e.clearSilences(); },
         [](const ProjectState &s) {
             return s.silenceRegions.value_or(QList<SilenceRegion>{}).size();
         }},
        {"Clear Cuts", [](EditDocument &e) { e.clearAIEdits(); },
         [](const ProjectState &s) {
             return s.aiEditRegions.value_or(QList<RepetitionRegion>{}).size();
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        model = makeModel(0.02);
        fillEdit(*model);
        const QUrl url = projectUrl("clear.vellora");
        saveAndWait(*model, url, true);
        model->editSession().document().clearCutsHistory();
        ASSERT_EQ(c.countInFile(stateIn(url)), 1);
        ASSERT_FALSE(model->project().hasUnsavedChanges());

        c.clear(model->editSession().document());
        EXPECT_TRUE(model->cuts().silenceRegions().isEmpty() ||
                    model->cuts().aiEditRegions().isEmpty());
        EXPECT_EQ(model->editSession().document().cutsUndoManager().count(), 1);
        EXPECT_EQ(model->editSession().document().cutsUndoManager().undoText(), c.name);
        EXPECT_TRUE(model->project().hasUnsavedChanges());
        EXPECT_TRUE(model->projectStore().isAutosavePending());
        ASSERT_TRUE(test::waitUntil([&] { return !model->project().hasUnsavedChanges(); }));
        waitForSaves(*model);
        EXPECT_EQ(c.countInFile(stateIn(url)), 0);

        model->editSession().document().undoCuts();
        EXPECT_FALSE(model->cuts().canUndoCuts());
        EXPECT_EQ(model->cuts().silenceRegions().size(), 1);
        EXPECT_EQ(model->cuts().aiEditRegions().size(), 1);
        EXPECT_TRUE(model->projectStore().isAutosavePending());
        ASSERT_TRUE(test::waitUntil([&] { return !model->project().hasUnsavedChanges(); }));
        waitForSaves(*model);
        EXPECT_EQ(c.countInFile(stateIn(url)), 1);
    }
}

// Changes derived from what changed outside the history: the pauses found again from changed
// words, and the silences dropped when the media change. Neither is an undo step (undone alone,
// the pauses would disagree with the words, the silences belong to media that are no longer
// there), but each marks the project unsaved and arms the autosave. Pauses found again where
// they were change nothing.
TEST_F(ProjectsTest, DerivedChangesAreNoUndoStepButArmTheAutosave)
{
    const auto wordsOfFirstFile = [](VelloraViewModel &m) {
        const QUuid id = m.media().mediaFiles().first().id;
        return std::pair{id, m.transcripts().transcriptions().value(id)};
    };
    struct Case
    {
        const char *name;
        std::function<void(VelloraViewModel &)> change;
        bool changes;
    };
    const std::vector<Case> cases{
        {"pauses of changed words",
         [&](VelloraViewModel &m) {
             auto [id, words] = wordsOfFirstFile(m);
             words.append({QUuid::createUuid(), "again", 4, 4.5});
             m.editSession().document().detectGaps(id, words);
         },
         true},
        {"pauses found again",
         [&](VelloraViewModel &m) {
             const auto [id, words] = wordsOfFirstFile(m);
             m.editSession().document().detectGaps(id, words);
         },
         false},
        {"silences of changed media",
         [](VelloraViewModel &m) { m.editSession().loudness().invalidateSilenceAnalysis(); }, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        model = makeModel(0.02);
        fillEdit(*model);
        const auto [id, words] = wordsOfFirstFile(*model);
        model->editSession().document().detectGaps(id, words);
        const QUrl url = projectUrl("derived.vellora");
        saveAndWait(*model, url, true);
        model->editSession().document().clearCutsHistory();
        ASSERT_FALSE(model->project().hasUnsavedChanges());

        c.change(*model);
        EXPECT_EQ(model->editSession().document().cutsUndoManager().count(), 0);
        EXPECT_EQ(model->project().hasUnsavedChanges(), c.changes);
        EXPECT_EQ(model->projectStore().isAutosavePending(), c.changes);
        ASSERT_TRUE(test::waitUntil([&] { return !model->project().hasUnsavedChanges(); }));
        waitForSaves(*model);
        EXPECT_EQ(stateIn(url).silenceRegions.value_or(QList<SilenceRegion>{}).size(),
                  model->cuts().silenceRegions().size());
    }
}

// The unsaved mark follows the undo history: undoing back to the step the file holds leaves
// nothing to save, unless a change the history does not hold came in between.
TEST_F(ProjectsTest, TheUnsavedMarkFollowsTheHistory)
{
    fillEdit(*model);
    const QUrl url = projectUrl("history.vellora");
    saveAndWait(*model, url, true);
    ASSERT_FALSE(model->project().hasUnsavedChanges());
    EditSession &edits = model->editSession();

    edits.document().clearAIEdits();
    EXPECT_TRUE(model->project().hasUnsavedChanges());
    edits.document().undoCuts();
    EXPECT_FALSE(model->project().hasUnsavedChanges()) << "back at the saved step";
    edits.document().redoCuts();
    EXPECT_TRUE(model->project().hasUnsavedChanges());
    edits.document().undoCuts();
    ASSERT_FALSE(model->project().hasUnsavedChanges());

    // A slider's drag over the padding is one step, and undone as one.
    const int steps = edits.document().cutsUndoManager().index();
    edits.document().setCutBufferFramesAfter(5);
    edits.document().setCutBufferFramesAfter(6);
    edits.document().setCutBufferFramesBefore(2);
    EXPECT_EQ(edits.document().cutsUndoManager().index(), steps + 1);
    EXPECT_EQ(edits.document().cutsUndoManager().undoText(), "Padding");
    EXPECT_TRUE(model->project().hasUnsavedChanges());
    edits.document().undoCuts();
    EXPECT_EQ(model->cuts().cutBufferFramesBefore(), 3);
    EXPECT_EQ(model->cuts().cutBufferFramesAfter(), 4);
    EXPECT_FALSE(model->project().hasUnsavedChanges());

    // Words landing are no undo step: undoing past them leaves the project unsaved.
    edits.document().clearSilences();
    const QUuid fileId = model->media().mediaFiles().first().id;
    edits.document().landWords({{fileId, {{QUuid::createUuid(), "again", 1, 1.5}}}},
                               EditDocument::WordLanding::Merge);
    edits.document().undoCuts();
    EXPECT_TRUE(model->project().hasUnsavedChanges());
    saveAndWait(*model, url, false);
    EXPECT_FALSE(model->project().hasUnsavedChanges());
    EXPECT_EQ(stateIn(url)
                  .transcriptions.value_or(QHash<QUuid, QList<WordTimestamp>>{})
                  .value(fileId)
                  .value(0)
                  .word,
              "again");

    // A save started before an undo does not make the step it left look saved.
    edits.document().clearSilences();
    model->projectStore().saveProjectToURL(url, false);
    edits.document().undoCuts();
    waitForSaves(*model);
    EXPECT_TRUE(model->project().hasUnsavedChanges());
}

TEST_F(ProjectsTest, NoAutosaveWithoutAProjectFileOrMedia)
{
    fillEdit(*model);
    model->projectStore().setHasUnsavedChanges(true);
    EXPECT_FALSE(model->projectStore().isAutosavePending()) << "no project file";

    model->mediaLibrary().setMediaFiles({});
    model->projectStore().setCurrentProjectPath(projectUrl("empty.vellora"));
    model->projectStore().setHasUnsavedChanges(true);
    EXPECT_FALSE(model->projectStore().isAutosavePending()) << "no media";
    model->projectStore().setHasUnsavedChanges(false);
    EXPECT_FALSE(model->projectStore().isAutosavePending());
}

TEST_F(ProjectsTest, APendingAutosaveIsWrittenBeforeAnotherProjectLoads)
{
    const QUrl first = saveProjectWithBuffer("first.vellora", 1);
    const QUrl second = saveProjectWithBuffer("second.vellora", 2);
    openAndWait(*model, first);
    model->editSession().document().setCutBufferFramesBefore(7);
    model->projectStore().setHasUnsavedChanges(true);
    ASSERT_TRUE(model->projectStore().isAutosavePending());

    openAndWait(*model, second);
    EXPECT_EQ(stateIn(first).cutBufferFramesBefore, 7);
    EXPECT_EQ(model->cuts().cutBufferFramesBefore(), 2);
    EXPECT_FALSE(model->projectStore().isAutosavePending());

    // Reopening the open project reads its last edits.
    model->editSession().document().setCutBufferFramesBefore(9);
    model->projectStore().setHasUnsavedChanges(true);
    openAndWait(*model, second);
    EXPECT_EQ(model->cuts().cutBufferFramesBefore(), 9);
}

// ---- Opening without freezing the window ----

// The document is read, parsed and its media probed off the main thread: the call returns with
// the state untouched, and the project lands later in one step: when its part announces it, the
// rest of the document is already there, and no part has been announced twice.
TEST_F(ProjectsTest, OpeningReturnsAtOnceAndTheProjectLandsInOneStep)
{
    auto saved = makeModel();
    fillEdit(*saved);
    const QUrl url = projectUrl("talk.vellora");
    saveAndWait(*saved, url, false);

    QList<StatePart *> parts{&model->media(),    &model->transcripts(),   &model->cuts(),
                             &model->playback(), &model->transcription(), &model->project(),
                             &model->cloud()};
    QList<int> heard(parts.size(), 0);
    for (qsizetype i = 0; i < parts.size(); ++i)
        QObject::connect(parts[i], &StatePart::changed, parts[i], [&heard, i] { ++heard[i]; });
    struct Landing
    {
        QList<int> heard;
        qsizetype files = 0;
        qsizetype transcripts = 0;
        qint64 bufferBefore = 0;
        double totalDuration = 0;
    };
    std::optional<Landing> landing;
    QObject::connect(&model->project(), &StatePart::changed, &model->project(), [&] {
        if (!landing && model->project().currentProjectPath() == url)
            landing =
                Landing{heard, model->media().mediaFiles().size(),
                        model->transcripts().transcriptions().size(),
                        model->cuts().cutBufferFramesBefore(), model->media().totalDuration()};
    });

    model->projectStore().loadProjectFromURL(url);
    EXPECT_TRUE(model->projectStore().isOpening());
    EXPECT_FALSE(model->project().currentProjectPath());
    EXPECT_TRUE(model->media().mediaFiles().isEmpty());
    EXPECT_TRUE(model->transcripts().transcriptions().isEmpty());
    EXPECT_EQ(heard, QList<int>(parts.size(), 0)) << "nothing is announced before the read ends";

    ASSERT_TRUE(test::waitUntil([&] { return landing.has_value(); }));
    EXPECT_FALSE(model->projectStore().isOpening());
    EXPECT_EQ(landing->files, 2);
    EXPECT_EQ(landing->transcripts, 2);
    EXPECT_EQ(landing->bufferBefore, 3);
    EXPECT_EQ(landing->totalDuration, 15);
    for (qsizetype i = 0; i < parts.size(); ++i)
        EXPECT_LE(landing->heard[i], 1) << "part " << i;
    EXPECT_FALSE(model->project().hasUnsavedChanges());
    EXPECT_TRUE(desktop.alerts.isEmpty());
}

// The user opened one project and then another before the first was read: the second stays
// open, whichever read ends first, and so does a new project started meanwhile.
TEST_F(ProjectsTest, AnOpenOrNewProjectStartedMeanwhileWinsOverAnEarlierOpen)
{
    // The first document is long, so its read ends after the second's.
    auto large = makeModel();
    const MediaFile file{QUuid::createUuid(),
                         QUrl::fromLocalFile("/media/long.mp4"),
                         "long.mp4",
                         7200,
                         true,
                         QDateTime::currentDateTimeUtc()};
    large->mediaLibrary().setMediaFiles({file});
    QList<WordTimestamp> words;
    for (int i = 0; i < 20000; ++i)
        words.append({QUuid::createUuid(), QStringLiteral("word"), i * 0.3, i * 0.3 + 0.2});
    large->editSession().document().setTranscriptions({{file.id, words}});
    const QUrl slow = projectUrl("slow.vellora");
    saveAndWait(*large, slow, false);
    const QUrl quick = saveProjectWithBuffer("quick.vellora", 4);

    test::LogCapture log;
    model->projectStore().loadProjectFromURL(slow);
    model->projectStore().loadProjectFromURL(quick);
    waitForOpen(*model);
    EXPECT_TRUE(test::waitUntil([&] { return log.contains("Dropped the project read from"); }));
    EXPECT_EQ(model->project().currentProjectPath(), quick);
    EXPECT_EQ(model->cuts().cutBufferFramesBefore(), 4);
    ASSERT_EQ(model->media().mediaFiles().size(), 1);
    EXPECT_EQ(model->media().mediaFiles()[0].name, "x.mp4");
    EXPECT_TRUE(model->transcripts().transcriptions().isEmpty());

    // A new project instead of the second open.
    log.clear();
    model->projectStore().loadProjectFromURL(slow);
    model->projectStore().startNewProject();
    EXPECT_FALSE(model->projectStore().isOpening());
    EXPECT_TRUE(test::waitUntil([&] { return log.contains("Dropped the project read from"); }));
    EXPECT_FALSE(model->project().currentProjectPath());
    expectFreshEdit(*model);
}

// A damaged or missing document still gives its own error, once its read has ended; until then
// the open project stays as it is.
TEST_F(ProjectsTest, ADamagedProjectAlertsWhenItsReadEnds)
{
    const QUrl open = saveProjectWithBuffer("open.vellora", 5);
    openAndWait(*model, open);
    const QString broken = QDir(projectsPath()).filePath("broken.vellora");
    writeText(broken, "{\"id\": ");

    model->projectStore().loadProjectFromURL(QUrl::fromLocalFile(broken));
    EXPECT_TRUE(desktop.alerts.isEmpty());
    ASSERT_TRUE(test::waitUntil([&] { return !desktop.alerts.isEmpty(); }));
    EXPECT_FALSE(model->projectStore().isOpening());
    ASSERT_EQ(desktop.alerts.size(), 1);
    EXPECT_EQ(desktop.alerts[0].title, "Load Failed");
    EXPECT_TRUE(
        desktop.alerts[0].message.startsWith("Failed to load project: Invalid project file format"))
        << desktop.alerts[0].message.toStdString();
    EXPECT_EQ(desktop.alerts[0].style, AlertStyle::Critical);
    EXPECT_EQ(model->project().currentProjectPath(), open);
    EXPECT_EQ(model->cuts().cutBufferFramesBefore(), 5);
}

// ---- Saving without freezing the window ----

// The document is built and written off the main thread from the edit as it was when the user
// saved: the call returns before the outcome reaches the state, an edit made right after the
// save is not in that file but in the next, and a write that fails still alerts and keeps the
// changes unsaved.
TEST_F(ProjectsTest, ASaveWritesTheEditOfItsMomentAndReportsWhenItsWriteEnds)
{
    fillEdit(*model);
    const QUrl url = projectUrl("talk.vellora");
    saveAndWait(*model, url, true);

    QList<std::pair<QUrl, bool>> ended;
    QObject::connect(&model->projectStore(), &ProjectStore::saveEnded, model.get(),
                     [&](const QUrl &u, bool written) {
                         ended.append({u, written});
                     });
    model->editSession().document().setCutBufferFramesAfter(5);
    model->projectStore().setHasUnsavedChanges(true);
    model->projectStore().saveProjectToURL(url, true);
    EXPECT_TRUE(model->projectStore().isSaving()) << "the call does not wait for the write";
    EXPECT_TRUE(model->project().hasUnsavedChanges()) << "nothing is known of the write yet";
    // An edit right after the save.
    model->editSession().document().setCutBufferFramesAfter(6);
    model->projectStore().setHasUnsavedChanges(true);

    waitForSaves(*model);
    ASSERT_EQ(ended.size(), 1);
    EXPECT_EQ(ended[0], std::make_pair(url, true));
    EXPECT_EQ(stateIn(url).cutBufferFramesAfter, 5) << "the file holds the edit of the save";
    EXPECT_TRUE(model->project().hasUnsavedChanges()) << "the later edit is not in the file";
    EXPECT_TRUE(model->projectStore().isAutosavePending());
    EXPECT_TRUE(desktop.alerts.isEmpty());

    model->projectStore().runPendingAutosaveNow();
    waitForSaves(*model);
    EXPECT_EQ(stateIn(url).cutBufferFramesAfter, 6);
    EXPECT_FALSE(model->project().hasUnsavedChanges());

    // A folder that refuses the file: the alert comes when the write has failed.
    {
        test::ReadOnlyFolder readOnly(url.toLocalFile());
        model->editSession().document().setCutBufferFramesAfter(7);
        model->projectStore().setHasUnsavedChanges(true);
        model->projectStore().saveProjectToURL(url, true);
        EXPECT_TRUE(desktop.alerts.isEmpty());
        waitForSaves(*model);
        ASSERT_EQ(desktop.alerts.size(), 1);
        EXPECT_EQ(desktop.alerts[0].title, "Save Failed");
        EXPECT_TRUE(desktop.alerts[0].message.startsWith("Failed to save project: "))
            << desktop.alerts[0].message.toStdString();
        EXPECT_EQ(desktop.alerts[0].style, AlertStyle::Critical);
        EXPECT_EQ(desktop.alerts[0].buttons, QStringList{"OK"});
        EXPECT_TRUE(model->project().hasUnsavedChanges());
        EXPECT_EQ(ended.last(), std::make_pair(url, false));
    }
    EXPECT_EQ(stateIn(url).cutBufferFramesAfter, 6);
}

// Saves of one file in quick succession, a long document first: the file ends with the last
// state saved, and the outcomes reach the state in the order of the saves.
TEST_F(ProjectsTest, QuickSavesOfOneFileEndWithTheLastState)
{
    fillEdit(*model);
    const QUrl url = projectUrl("quick.vellora");
    saveAndWait(*model, url, true);
    QList<WordTimestamp> words;
    for (int i = 0; i < 20000; ++i)
        words.append({QUuid::createUuid(), QStringLiteral("word"), i * 0.3, i * 0.3 + 0.2});
    const QUuid fileId = model->media().mediaFiles().first().id;

    QList<qint64> inFileAtEachEnd;
    QObject::connect(&model->projectStore(), &ProjectStore::saveEnded, model.get(),
                     [&](const QUrl &, bool written) {
                         EXPECT_TRUE(written);
                         inFileAtEachEnd.append(stateIn(url).cutBufferFramesAfter);
                     });
    model->editSession().document().setTranscriptions({{fileId, words}});
    model->editSession().document().setCutBufferFramesAfter(10);
    model->projectStore().setHasUnsavedChanges(true);
    model->projectStore().saveProjectToURL(url, true);
    for (int i = 11; i <= 13; ++i) {
        model->editSession().document().setTranscriptions({{fileId, words.mid(0, i)}});
        model->editSession().document().setCutBufferFramesAfter(i);
        model->projectStore().setHasUnsavedChanges(true);
        if (i == 12)
            model->projectStore().runPendingAutosaveNow();
        else
            model->projectStore().saveProjectToURL(url, true);
    }
    waitForSaves(*model);

    const ProjectState last = stateIn(url);
    EXPECT_EQ(last.cutBufferFramesAfter, 13);
    ASSERT_TRUE(last.transcriptions);
    EXPECT_EQ(last.transcriptions->value(fileId).size(), 13);
    ASSERT_FALSE(inFileAtEachEnd.isEmpty());
    EXPECT_TRUE(std::is_sorted(inFileAtEachEnd.begin(), inFileAtEachEnd.end()));
    EXPECT_EQ(inFileAtEachEnd.last(), 13);
    EXPECT_FALSE(model->project().hasUnsavedChanges());
    EXPECT_FALSE(model->projectStore().isAutosavePending());
    EXPECT_TRUE(desktop.alerts.isEmpty());
}

// Leaving the project right after an edit, or while its file is being written: the way out is
// taken once the file holds the edit, and edits made while it was written are in it too.
TEST_F(ProjectsTest, LeavingRightAfterAnEditKeepsTheEditInTheProjectLeft)
{
    enum class Way { Open, NewProject, Leave };
    for (const Way way : {Way::Open, Way::NewProject, Way::Leave}) {
        SCOPED_TRACE(static_cast<int>(way));
        model = makeModel();
        const QUrl first = saveProjectWithBuffer("first.vellora", 1);
        const QUrl second = saveProjectWithBuffer("second.vellora", 2);
        openAndWait(*model, first);
        model->editSession().document().setCutBufferFramesBefore(7);
        model->projectStore().setHasUnsavedChanges(true);

        bool left = false;
        switch (way) {
        case Way::Open:
            model->projectStore().loadProjectFromURL(second);
            break;
        case Way::NewProject:
            model->projectStore().newProject();
            break;
        case Way::Leave:
            model->projectStore().leaveProject("Before quitting?", [&] { left = true; });
            break;
        }
        // The file is still being written: the project has not been left.
        EXPECT_EQ(model->project().currentProjectPath(), first);
        EXPECT_FALSE(left);
        // An edit while it is written.
        model->editSession().document().setCutBufferFramesAfter(8);
        model->projectStore().setHasUnsavedChanges(true);

        waitForSaves(*model);
        waitForOpen(*model);
        EXPECT_EQ(stateIn(first).cutBufferFramesBefore, 7);
        EXPECT_EQ(stateIn(first).cutBufferFramesAfter, 8);
        EXPECT_TRUE(desktop.alerts.isEmpty());
        switch (way) {
        case Way::Open:
            EXPECT_EQ(model->project().currentProjectPath(), second);
            EXPECT_EQ(model->cuts().cutBufferFramesBefore(), 2);
            break;
        case Way::NewProject:
            EXPECT_FALSE(model->project().currentProjectPath());
            expectFreshEdit(*model);
            break;
        case Way::Leave:
            EXPECT_TRUE(left);
            EXPECT_FALSE(model->project().hasUnsavedChanges());
            break;
        }
    }
}

// Save As hands over to what follows (a new project) only once the file is written.
TEST_F(ProjectsTest, SaveAsCompletesOnceTheFileHoldsTheEdit)
{
    fillEdit(*model);
    const QUrl url = projectUrl("chosen.vellora");
    desktop.savePanelAnswers.enqueue(url);
    std::optional<qint64> inFileAtCompletion;
    bool unsavedAtCompletion = true;
    model->projectStore().saveProjectAs([&] {
        inFileAtCompletion = stateIn(url).cutBufferFramesAfter;
        unsavedAtCompletion = model->project().hasUnsavedChanges();
    });
    EXPECT_FALSE(inFileAtCompletion);
    waitForSaves(*model);
    EXPECT_EQ(inFileAtCompletion, 4);
    EXPECT_FALSE(unsavedAtCompletion);
    EXPECT_EQ(model->project().currentProjectPath(), url);
}

// ---- New project ----

TEST_F(ProjectsTest, NewProjectStartsAtOnceWhenNothingIsUnsaved)
{
    fillEdit(*model);
    model->projectStore().setCurrentProjectPath(projectUrl("p.vellora"));
    model->projectStore().setCurrentProjectId(QUuid::createUuid());
    // As if just saved.
    model->editSession().document().markSaved();
    model->projectStore().newProject();
    EXPECT_TRUE(desktop.alerts.isEmpty());
    expectFreshEdit(*model);
    EXPECT_FALSE(model->project().currentProjectPath());
    EXPECT_FALSE(model->project().currentProjectId());
    EXPECT_FALSE(model->project().hasUnsavedChanges());

    // Unsaved changes without media: no question either.
    model->projectStore().setHasUnsavedChanges(true);
    model->projectStore().newProject();
    EXPECT_TRUE(desktop.alerts.isEmpty());
}

TEST_F(ProjectsTest, NewProjectWritesThePendingAutosaveInsteadOfAsking)
{
    fillEdit(*model);
    const QUrl url = projectUrl("kept.vellora");
    saveAndWait(*model, url, true);
    model->editSession().document().setCutBufferFramesAfter(11);
    model->projectStore().setHasUnsavedChanges(true);

    model->projectStore().newProject();
    waitForSaves(*model);
    EXPECT_TRUE(desktop.alerts.isEmpty());
    EXPECT_EQ(stateIn(url).cutBufferFramesAfter, 11);
    EXPECT_FALSE(model->project().currentProjectPath());
    expectFreshEdit(*model);
}

TEST_F(ProjectsTest, NewProjectAsksAboutAnEditWithoutAProjectFile)
{
    enum class Outcome { Started, Kept };
    struct Case
    {
        const char *name;
        int answer;
        std::optional<QString> savePanelPath; // relative to the projects folder
        Outcome outcome;
        bool saved;
        const char *extraAlert;
    };
    const QList<Case> cases = {
        {"Save, panel cancelled", 0, std::nullopt, Outcome::Kept, false, nullptr},
        {"Save, panel confirmed", 0, QStringLiteral("chosen.vellora"), Outcome::Started, true,
         nullptr},
        {"Save, save failed", 0, QStringLiteral("missing/chosen.vellora"), Outcome::Kept, false,
         "Save Failed"},
        {"Don't Save", 1, std::nullopt, Outcome::Started, false, nullptr},
        {"Cancel", 2, std::nullopt, Outcome::Kept, false, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QDir(projectsPath()).removeRecursively();
        QDir().mkpath(projectsPath());
        desktop = {};
        model = makeModel();
        fillEdit(*model);
        model->projectStore().setHasUnsavedChanges(true);
        desktop.alertAnswers.enqueue(c.answer);
        const QUrl chosen = projectUrl(c.savePanelPath.value_or(QString()));
        if (c.answer == 0)
            desktop.savePanelAnswers.enqueue(c.savePanelPath ? std::optional(chosen)
                                                             : std::nullopt);

        model->projectStore().newProject();
        waitForSaves(*model);

        ASSERT_GE(desktop.alerts.size(), 1);
        EXPECT_EQ(desktop.alerts[0].title, "Unsaved Changes");
        EXPECT_EQ(desktop.alerts[0].message,
                  "Do you want to save your current project before creating a new one?");
        EXPECT_EQ(desktop.alerts[0].style, AlertStyle::Warning);
        EXPECT_EQ(desktop.alerts[0].buttons, QStringList({"Save", "Don't Save", "Cancel"}));
        EXPECT_EQ(desktop.alerts.size(), c.extraAlert ? 2 : 1);
        if (c.extraAlert && desktop.alerts.size() > 1) {
            EXPECT_EQ(desktop.alerts[1].title, c.extraAlert);
        }
        EXPECT_EQ(desktop.savePanels.size(), c.answer == 0 ? 1 : 0);
        EXPECT_EQ(c.outcome == Outcome::Started, model->media().mediaFiles().isEmpty());
        if (c.saved) {
            EXPECT_EQ(stateIn(chosen).mediaFiles.size(), 2);
        } else {
            EXPECT_TRUE(QDir(projectsPath()).entryList(QDir::Files).isEmpty());
        }
    }
}

TEST_F(ProjectsTest, NewProjectDoesNotStartWhenSavingTheOpenProjectFails)
{
    fillEdit(*model);
    const QString folder = projectsPath() + "/sub";
    QDir().mkpath(folder);
    const QUrl url = QUrl::fromLocalFile(folder + "/p.vellora");
    saveAndWait(*model, url, true);
    // The folder goes away: the flushed autosave does not make the file again, and when told
    // to, the save cannot.
    QDir(folder).removeRecursively();
    model->projectStore().setHasUnsavedChanges(true);
    desktop.alertAnswers.enqueue(0);
    desktop.alertAnswers.enqueue(0);

    model->projectStore().newProject();
    waitForSaves(*model);

    ASSERT_EQ(desktop.alerts.size(), 3);
    EXPECT_EQ(desktop.alerts[0].title, "Unsaved Changes");
    EXPECT_EQ(desktop.alerts[1].title, "Project Missing on Disk");
    EXPECT_EQ(desktop.alerts[2].title, "Save Failed");
    EXPECT_EQ(model->media().mediaFiles().size(), 2);
    EXPECT_EQ(model->project().currentProjectPath(), url);
    EXPECT_TRUE(model->cuts().canUndoCuts());
}

// When the autosave cannot write (a read-only projects folder), leaving the edit asks first:
// the changes since the last good save are otherwise lost.
TEST_F(ProjectsTest, LeavingAfterAFailedAutosaveAsksFirst)
{
    struct Case
    {
        const char *name;
        int answer;
        bool folderWritableAgain;
        bool left;
        const char *extraAlert;
    };
    const Case cases[] = {
        {"Save, still read-only", 0, false, false, "Save Failed"},
        {"Save, writable again", 0, true, true, nullptr},
        {"Don't Save", 1, false, true, nullptr},
        {"Cancel", 2, false, false, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        desktop = {};
        model = makeModel();
        fillEdit(*model);
        const QUrl url = projectUrl("p.vellora");
        saveAndWait(*model, url, true);
        ASSERT_FALSE(model->project().hasUnsavedChanges());
        bool left = false;
        {
            auto readOnly = std::make_optional<test::ReadOnlyFolder>(url.toLocalFile());
            model->editSession().document().setCutBufferFramesAfter(9);
            model->projectStore().setHasUnsavedChanges(true);
            ASSERT_TRUE(model->projectStore().isAutosavePending());
            if (c.folderWritableAgain) {
                // The user frees the folder while the question is open.
                desktop.holdAlertAnswers = true;
            }
            desktop.alertAnswers.enqueue(c.answer);
            model->projectStore().leaveProject("Before quitting?", [&] { left = true; });
            waitForSaves(*model);
            ASSERT_GE(desktop.alerts.size(), 1);
            EXPECT_EQ(desktop.alerts[0].title, "Unsaved Changes");
            EXPECT_EQ(desktop.alerts[0].message, "Before quitting?");
            EXPECT_EQ(desktop.alerts[0].buttons, QStringList({"Save", "Don't Save", "Cancel"}));
            if (c.folderWritableAgain) {
                readOnly.reset();
                ASSERT_EQ(desktop.heldAlertCompletions.size(), 1);
                desktop.heldAlertCompletions.takeFirst()(c.answer);
            }
            waitForSaves(*model);
        }
        EXPECT_EQ(left, c.left);
        EXPECT_EQ(desktop.alerts.size(), c.extraAlert ? 2 : 1);
        if (c.extraAlert && desktop.alerts.size() > 1) {
            EXPECT_EQ(desktop.alerts[1].title, c.extraAlert);
        }
        // Nothing is lost unless the user chose to: the edit stays open or is on disk.
        EXPECT_EQ(model->project().currentProjectPath(), url);
        EXPECT_EQ(model->cuts().cutBufferFramesAfter(), 9);
        EXPECT_EQ(stateIn(url).cutBufferFramesAfter, c.folderWritableAgain ? 9 : 4);
        EXPECT_EQ(model->project().hasUnsavedChanges(), !c.folderWritableAgain);
    }

    // Nothing unsaved: the way out is free, without a question.
    desktop = {};
    bool left = false;
    model->projectStore().setHasUnsavedChanges(false);
    model->projectStore().leaveProject("Before quitting?", [&] { left = true; });
    EXPECT_TRUE(left);
    EXPECT_TRUE(desktop.alerts.isEmpty());
}

TEST_F(ProjectsTest, OpeningAnotherProjectAsksWhenTheAutosaveFailed)
{
    const QUrl other = saveProjectWithBuffer("other.vellora", 2);
    fillEdit(*model);
    const QUrl url = projectUrl("p.vellora");
    saveAndWait(*model, url, true);
    test::ReadOnlyFolder readOnly(url.toLocalFile());
    model->editSession().document().setCutBufferFramesAfter(9);
    model->projectStore().setHasUnsavedChanges(true);

    desktop.openPanelAnswers.enqueue(QList<QUrl>{other});
    desktop.alertAnswers.enqueue(2);
    model->projectStore().openProject();
    waitForSaves(*model);
    waitForOpen(*model);
    ASSERT_EQ(desktop.alerts.size(), 1);
    EXPECT_EQ(desktop.alerts[0].title, "Unsaved Changes");
    EXPECT_EQ(desktop.alerts[0].message,
              "Do you want to save your current project before opening another one?");
    EXPECT_EQ(model->project().currentProjectPath(), url);
    EXPECT_EQ(model->cuts().cutBufferFramesAfter(), 9);

    desktop.openPanelAnswers.enqueue(QList<QUrl>{other});
    desktop.alertAnswers.enqueue(1);
    model->projectStore().openProject();
    waitForSaves(*model);
    waitForOpen(*model);
    EXPECT_EQ(model->project().currentProjectPath(), other);
    EXPECT_EQ(model->cuts().cutBufferFramesBefore(), 2);
}

// A is open and saved; while B is read, A is edited and that edit cannot be written. B does not
// replace A's edit unasked: Cancel keeps A open with the edit, "Don't Save" opens B.
TEST_F(ProjectsTest, AnEditMadeWhileAnotherProjectOpensIsAskedAboutWhenItCannotBeWritten)
{
    const QUrl other = saveProjectWithBuffer("other.vellora", 2);
    for (const int answer : {2, 1}) {
        SCOPED_TRACE(answer);
        desktop = {};
        model = makeModel();
        fillEdit(*model);
        const QUrl url = projectUrl("p.vellora");
        saveAndWait(*model, url, true);
        test::ReadOnlyFolder readOnly(url.toLocalFile());

        model->projectStore().loadProjectFromURL(other);
        // The read of B is on its way: the edit comes before it lands.
        model->editSession().document().setCutBufferFramesAfter(9);
        model->projectStore().setHasUnsavedChanges(true);
        desktop.alertAnswers.enqueue(answer);
        waitForOpen(*model);
        waitForSaves(*model);

        ASSERT_EQ(desktop.alerts.size(), 1);
        EXPECT_EQ(desktop.alerts[0].title, "Unsaved Changes");
        EXPECT_EQ(desktop.alerts[0].message,
                  "Do you want to save your current project before opening another one?");
        if (answer == 2) {
            EXPECT_EQ(model->project().currentProjectPath(), url);
            EXPECT_EQ(model->cuts().cutBufferFramesAfter(), 9);
            EXPECT_TRUE(model->project().hasUnsavedChanges());
        } else {
            EXPECT_EQ(model->project().currentProjectPath(), other);
            EXPECT_EQ(model->cuts().cutBufferFramesBefore(), 2);
        }
    }
}

// ---- Another writer and damaged records ----

// Another program writes the open project (4 media files instead of 2). The autosave of an edit
// made here writes nothing and says why; a command save asks, and replaces the file or saves the
// edit as a copy only when told to.
TEST_F(ProjectsTest, AFileChangedByAnotherWriterIsNeverOverwrittenSilently)
{
    const QUrl url = writeFilledProject("p.vellora");
    openAndWait(*model, url);
    ASSERT_EQ(model->project().currentProjectPath(), url);

    const auto writeTheirs = [&] {
        ProjectState theirs = stateIn(url);
        for (int i = 0; i < 2; ++i)
            theirs.mediaFiles.append({QUuid::createUuid(),
                                      QUrl::fromLocalFile(QStringLiteral("/media/%1.wav").arg(i)),
                                      "x.wav", 1, false, QDateTime::currentDateTimeUtc()});
        const auto bytes =
            serializeProject(makeProjectData(theirs, QDateTime::currentDateTimeUtc()));
        EXPECT_TRUE(bytes && writeProjectFile(url.toLocalFile(), *bytes));
        return readText(url.toLocalFile());
    };
    const auto edit = [&](qint64 frames) {
        model->editSession().document().setCutBufferFramesAfter(frames);
        model->projectStore().setHasUnsavedChanges(true);
    };

    const QByteArray theirs = writeTheirs();
    edit(9);
    model->projectStore().runPendingAutosaveNow();
    waitForSaves(*model);
    EXPECT_EQ(readText(url.toLocalFile()), theirs);
    EXPECT_TRUE(model->project().hasUnsavedChanges());
    EXPECT_TRUE(model->project().saveProblem().contains("changed by another program"))
        << model->project().saveProblem().toStdString();
    EXPECT_TRUE(desktop.alerts.isEmpty());

    // A command save asks; Cancel leaves their file.
    desktop.alertAnswers.enqueue(2);
    saveAndWait(*model, url, true);
    ASSERT_EQ(desktop.alerts.size(), 1);
    EXPECT_EQ(desktop.alerts[0].title, "Project Changed on Disk");
    EXPECT_EQ(desktop.alerts[0].buttons, QStringList({"Replace", "Save as Copy…", "Cancel"}));
    EXPECT_EQ(readText(url.toLocalFile()), theirs);

    // Replace writes this edit.
    desktop.alertAnswers.enqueue(0);
    saveAndWait(*model, url, true);
    waitForSaves(*model);
    EXPECT_EQ(stateIn(url).mediaFiles.size(), 2);
    EXPECT_EQ(stateIn(url).cutBufferFramesAfter, 9);
    EXPECT_FALSE(model->project().hasUnsavedChanges());
    EXPECT_TRUE(model->project().saveProblem().isEmpty());

    // Once more, saved as a copy: their file stays, the edit goes to the copy.
    const QByteArray theirsAgain = writeTheirs();
    edit(10);
    const QUrl copy = projectUrl("copy.vellora");
    desktop.alertAnswers.enqueue(1);
    desktop.savePanelAnswers.enqueue(copy);
    saveAndWait(*model, url, true);
    waitForSaves(*model);
    EXPECT_EQ(readText(url.toLocalFile()), theirsAgain);
    EXPECT_EQ(stateIn(copy).cutBufferFramesAfter, 10);
    EXPECT_EQ(model->project().currentProjectPath(), copy);
    EXPECT_TRUE(model->project().saveProblem().isEmpty());
}

// A project open in one instance is not opened by a second; a lock left by an instance that
// crashed does not keep it closed.
TEST_F(ProjectsTest, AProjectOpenElsewhereIsNotOpenedTwiceButAStaleLockIsTakenOver)
{
    const QUrl url = saveProjectWithBuffer("p.vellora", 1);
    openAndWait(*model, url);
    ASSERT_EQ(model->project().currentProjectPath(), url);

    auto second = makeModel();
    openAndWait(*second, url);
    ASSERT_EQ(desktop.alerts.size(), 1);
    EXPECT_EQ(desktop.alerts[0].title, "Project Already Open");
    EXPECT_FALSE(second->project().currentProjectPath());
    // The first can reopen its own project.
    openAndWait(*model, url);
    EXPECT_EQ(model->project().currentProjectPath(), url);
    EXPECT_EQ(desktop.alerts.size(), 1);

    // An instance that takes the lock and dies without letting it go.
    const QUrl crashed = saveProjectWithBuffer("crashed.vellora", 2);
    const QString lockPath = projectsPath() + "/.crashed.vellora.lock";
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        QLockFile lock(lockPath);
        _exit(lock.tryLock(0) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_TRUE(QFile::exists(lockPath));
    openAndWait(*second, crashed);
    EXPECT_EQ(second->project().currentProjectPath(), crashed);
    EXPECT_EQ(desktop.alerts.size(), 1);
}

// Reopening the open project (the open panel, its row in the sidebar) while an edit is being
// made keeps the edit: nothing older lands in its place, and the autosaves after it go on
// writing.
TEST_F(ProjectsTest, ReopeningTheOpenProjectKeepsAnEditMadeMeanwhile)
{
    const QUrl url = writeFilledProject("p.vellora");
    openAndWait(*model, url);
    ASSERT_EQ(model->project().currentProjectPath(), url);

    model->projectStore().loadProjectFromURL(url);
    model->editSession().document().setCutBufferFramesAfter(9);
    model->projectStore().setHasUnsavedChanges(true);
    waitForOpen(*model);
    waitForSaves(*model);
    EXPECT_EQ(model->cuts().cutBufferFramesAfter(), 9);

    model->editSession().document().setCutBufferFramesAfter(10);
    model->projectStore().setHasUnsavedChanges(true);
    model->projectStore().runPendingAutosaveNow();
    waitForSaves(*model);
    EXPECT_EQ(stateIn(url).cutBufferFramesAfter, 10);
    EXPECT_FALSE(model->project().hasUnsavedChanges());
    EXPECT_TRUE(model->project().saveProblem().isEmpty())
        << model->project().saveProblem().toStdString();
    EXPECT_TRUE(desktop.alerts.isEmpty());
}

// Another instance has the project open (its lock is held by another process): it is neither
// renamed under it, which would leave its next save writing the old name again beside the
// renamed file, nor replaced by a Save As.
TEST_F(ProjectsTest, AProjectOpenInAnotherInstanceIsNeitherRenamedNorReplaced)
{
    const QUrl url = saveProjectWithBuffer("ren.vellora", 1);
    const QByteArray theirs = readText(url.toLocalFile());
    LockHeldByAnotherProcess otherInstance(url);
    ASSERT_TRUE(otherInstance.held());

    model->projectStore().renameProject(url, "ren2");
    waitForSaves(*model);
    ASSERT_EQ(desktop.alerts.size(), 1);
    EXPECT_EQ(desktop.alerts[0].title, "Project Already Open");
    EXPECT_EQ(desktop.alerts[0].message, "\"ren.vellora\" is open in another Vellora window. "
                                         "Close it there first, then rename it here.");
    EXPECT_EQ(readText(url.toLocalFile()), theirs);
    EXPECT_FALSE(QFile::exists(projectUrl("ren2.vellora").toLocalFile()));

    fillEdit(*model);
    model->projectStore().setHasUnsavedChanges(true);
    saveAndWait(*model, url, true);
    ASSERT_EQ(desktop.alerts.size(), 2);
    EXPECT_EQ(desktop.alerts[1].title, "Save Failed");
    EXPECT_TRUE(desktop.alerts[1].message.contains("is open in another Vellora window"))
        << desktop.alerts[1].message.toStdString();
    EXPECT_EQ(readText(url.toLocalFile()), theirs);
    EXPECT_FALSE(model->project().currentProjectPath());
    EXPECT_TRUE(model->project().hasUnsavedChanges());
}

// Another program moves the open project's file away: the autosave does not make it again as
// if nothing had happened (two diverging copies), but says so and keeps the edit; a command
// save asks, and writes it there again only when told to.
TEST_F(ProjectsTest, AnOpenProjectMovedAwayIsNotMadeAgainSilently)
{
    const QUrl url = writeFilledProject("ren.vellora");
    openAndWait(*model, url);
    ASSERT_EQ(model->project().currentProjectPath(), url);
    const QUrl moved = projectUrl("ren2.vellora");
    ASSERT_TRUE(QFile::rename(url.toLocalFile(), moved.toLocalFile()));

    model->editSession().document().setCutBufferFramesAfter(9);
    model->projectStore().setHasUnsavedChanges(true);
    model->projectStore().runPendingAutosaveNow();
    waitForSaves(*model);
    EXPECT_FALSE(QFile::exists(url.toLocalFile()));
    EXPECT_TRUE(model->project().hasUnsavedChanges());
    EXPECT_EQ(model->cuts().cutBufferFramesAfter(), 9);
    EXPECT_TRUE(model->project().saveProblem().contains("moved or deleted"))
        << model->project().saveProblem().toStdString();
    EXPECT_TRUE(desktop.alerts.isEmpty());

    desktop.alertAnswers.enqueue(2);
    saveAndWait(*model, url, true);
    ASSERT_EQ(desktop.alerts.size(), 1);
    EXPECT_EQ(desktop.alerts[0].title, "Project Missing on Disk");
    EXPECT_EQ(desktop.alerts[0].buttons, QStringList({"Save Again", "Save as Copy…", "Cancel"}));
    EXPECT_FALSE(QFile::exists(url.toLocalFile()));

    desktop.alertAnswers.enqueue(0);
    saveAndWait(*model, url, true);
    waitForSaves(*model);
    EXPECT_EQ(stateIn(url).cutBufferFramesAfter, 9);
    EXPECT_EQ(stateIn(moved).cutBufferFramesAfter, 4);
    EXPECT_FALSE(model->project().hasUnsavedChanges());
    EXPECT_TRUE(model->project().saveProblem().isEmpty());
}

// A lock file that names nobody (left empty or unreadable by a crash while it was written) does
// not keep the project closed; one of another computer, which cannot be checked from here, is
// shown with its owner and date, and taken over only when the user says so.
TEST_F(ProjectsTest, ALockOfNobodyIsTakenOverAndOneOfAnotherComputerOnlyWhenTheUserSays)
{
    struct Case
    {
        const char *name;
        QByteArray lock;
        std::optional<int> answer; // the answer to the alert, when one comes
        bool opens;
        QString computer = QStringLiteral("studio-workstation");
        // When the lock file was last written, from now.
        qint64 writtenSecs = -3600;
    };
    const QByteArray otherComputer = "4242\nvellora\nstudio-workstation\n";
    // A computer of this one's host name, or this one under an earlier machine id: whether its
    // process still runs cannot be told from here. This process's id makes sure it runs here.
    const QString host = QSysInfo::machineHostName();
    const QByteArray sameNameOtherMachine = QByteArray::number(QCoreApplication::applicationPid()) +
                                            "\nvellora\n" + host.toUtf8() +
                                            "\n0123456789abcdef0123456789abcdef\n";
    ASSERT_NE(QSysInfo::machineUniqueId(), "0123456789abcdef0123456789abcdef");
    const QList<Case> cases = {
        {"empty", "", std::nullopt, true},
        {"unreadable", "not a lock\n", std::nullopt, true},
        {"empty, dated an hour ahead", "", std::nullopt, true, {}, 3600},
        {"another computer, cancelled", otherComputer, 1, false},
        {"another computer, opened anyway", otherComputer, 0, true},
        {"this host name on another machine, cancelled", sameNameOtherMachine, 1, false, host},
        {"this host name on another machine, opened anyway", sameNameOtherMachine, 0, true, host},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        desktop = {};
        model = makeModel();
        const QUrl url = saveProjectWithBuffer("locked.vellora", 2);
        const QString lockPath = lockPathOf(url);
        writeText(lockPath, c.lock);
        setModified(lockPath, QDateTime::currentDateTime().addSecs(c.writtenSecs));
        if (c.answer)
            desktop.alertAnswers.enqueue(*c.answer);

        openAndWait(*model, url);
        if (c.opens) {
            ASSERT_TRUE(
                test::waitUntil([&] { return model->project().currentProjectPath() == url; }));
        }
        ASSERT_EQ(desktop.alerts.size(), c.answer ? 1 : 0);
        if (c.answer) {
            EXPECT_EQ(desktop.alerts[0].title, "Project Already Open");
            EXPECT_TRUE(desktop.alerts[0].message.contains(
                "\"locked.vellora\" is open in Vellora on the computer \"" + c.computer + "\"."))
                << desktop.alerts[0].message.toStdString();
            EXPECT_EQ(desktop.alerts[0].buttons, QStringList({"Open Anyway", "Cancel"}));
        }
        if (c.opens) {
            EXPECT_EQ(model->cuts().cutBufferFramesBefore(), 2);
            EXPECT_TRUE(readText(lockPath).startsWith(
                QByteArray::number(QCoreApplication::applicationPid()) + "\n"));
        } else {
            EXPECT_FALSE(model->project().currentProjectPath());
            EXPECT_EQ(readText(lockPath), c.lock);
        }
    }
}

// The folder of the open project is moved: its lock file goes with it. The project opens from
// its new place in this window, and once this window has left it, in another.
TEST_F(ProjectsTest, AMovedProjectFolderDoesNotStayLocked)
{
    const QString before = QDir(projectsPath()).filePath("Show");
    const QString after = QDir(projectsPath()).filePath("Show moved");
    ASSERT_TRUE(QDir().mkpath(before));
    const QUrl written = saveProjectWithBuffer("p.vellora", 2);
    ASSERT_TRUE(QFile::rename(written.toLocalFile(), before + "/p.vellora"));
    const QUrl url = QUrl::fromLocalFile(before + "/p.vellora");
    const QUrl moved = QUrl::fromLocalFile(after + "/p.vellora");
    openAndWait(*model, url);
    ASSERT_EQ(model->project().currentProjectPath(), url);
    ASSERT_TRUE(QDir().rename(before, after));
    ASSERT_TRUE(QFile::exists(lockPathOf(moved)));

    openAndWait(*model, moved);
    EXPECT_EQ(model->project().currentProjectPath(), moved);
    EXPECT_TRUE(desktop.alerts.isEmpty());

    // Held by this window, the project stays closed to another until this window leaves it.
    auto second = makeModel();
    openAndWait(*second, moved);
    ASSERT_EQ(desktop.alerts.size(), 1);
    EXPECT_EQ(desktop.alerts[0].title, "Project Already Open");
    model->projectStore().startNewProject();
    ASSERT_TRUE(test::waitUntil([&] { return !QFile::exists(lockPathOf(moved)); }));

    // Moved again while open elsewhere, and let go of there: the lock left behind holds nobody.
    openAndWait(*model, moved);
    ASSERT_EQ(model->project().currentProjectPath(), moved);
    ASSERT_TRUE(QDir().rename(after, before));
    model->projectStore().startNewProject();
    ASSERT_TRUE(QFile::exists(lockPathOf(url)));
    // The lock is let go of in the pool: until then it is held.
    ASSERT_TRUE(test::waitUntil([&] {
        const int fd = ::open(QFile::encodeName(lockPathOf(url)).constData(), O_RDONLY);
        const bool free = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        ::close(fd);
        return free;
    }));
    openAndWait(*second, url);
    EXPECT_EQ(second->project().currentProjectPath(), url);
    EXPECT_EQ(desktop.alerts.size(), 1);
}

// After a save found the open project changed by another writer, choosing the project again (its
// row) says what the user can do: reload the file, or keep this version over it.
TEST_F(ProjectsTest, ChoosingAnOpenProjectChangedOnDiskOffersReloadOrKeep)
{
    for (const int answer : {0, 1, 2}) {
        SCOPED_TRACE(answer);
        const QUrl url = openWithAnEditTheDiskRefuses();
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(desktop.alerts.isEmpty());

        desktop.alertAnswers.enqueue(answer);
        model->projectStore().openChosenProject(url);
        waitForOpen(*model);
        waitForSaves(*model);
        ASSERT_EQ(desktop.alerts.size(), 1);
        EXPECT_EQ(desktop.alerts[0].title, "Project Changed on Disk");
        EXPECT_EQ(desktop.alerts[0].buttons,
                  QStringList({"Reload", "Keep This Version", "Cancel"}));
        EXPECT_EQ(model->project().currentProjectPath(), url);
        const qint64 expectedInWindow = answer == 0 ? 9 : 3;
        EXPECT_EQ(model->cuts().cutBufferFramesAfter(), expectedInWindow);
        EXPECT_EQ(stateIn(url).cutBufferFramesAfter, answer == 1 ? 3 : 9);
        EXPECT_EQ(model->project().hasUnsavedChanges(), answer == 2);
        EXPECT_EQ(model->project().saveProblem().isEmpty(), answer != 2);
    }
}

// An edit made after choosing Reload, while the file is read (a setting, or a word cut still in
// its batch), is asked about when the file lands, as with any other open: Cancel keeps it in the
// window, "Don't Save" takes the file's version. The file is left as the other writer wrote it.
TEST_F(ProjectsTest, AnEditMadeWhileTheOpenProjectIsReloadedIsAskedAbout)
{
    for (const bool wordCut : {false, true}) {
        for (const int answer : {2, 1}) {
            SCOPED_TRACE(std::string(wordCut ? "word cut" : "setting") + ", answer " +
                         std::to_string(answer));
            const QUrl url = openWithAnEditTheDiskRefuses();
            ASSERT_FALSE(HasFatalFailure());
            const qsizetype regions = model->cuts().aiEditRegions().size();
            const QUuid word = model->transcripts().transcriptions().cbegin()->first().id;

            desktop.alertAnswers.enqueue(0);
            desktop.alertAnswers.enqueue(answer);
            model->projectStore().openChosenProject(url);
            // The file is being read: the edit comes before it lands.
            if (wordCut) {
                model->editSession().wordCuts().enqueue({{word, true}});
            } else {
                model->editSession().document().setCutBufferFramesAfter(5);
                model->projectStore().setHasUnsavedChanges(true);
            }
            waitForOpen(*model);
            waitForSaves(*model);

            ASSERT_EQ(desktop.alerts.size(), 2);
            EXPECT_EQ(desktop.alerts[0].title, "Project Changed on Disk");
            EXPECT_EQ(desktop.alerts[1].title, "Unsaved Changes");
            EXPECT_EQ(desktop.alerts[1].message,
                      "Do you want to save your current project before opening another one?");
            EXPECT_EQ(model->project().currentProjectPath(), url);
            const bool kept = answer == 2;
            EXPECT_EQ(model->project().hasUnsavedChanges(), kept);
            EXPECT_EQ(model->cuts().cutBufferFramesAfter(), kept ? (wordCut ? 3 : 5) : 9);
            EXPECT_EQ(model->cuts().aiEditRegions().size() > regions, kept && wordCut);
            EXPECT_GE(model->cuts().aiEditRegions().size(), regions);
            EXPECT_EQ(stateIn(url).cutBufferFramesAfter, 9);
        }
    }
}

// Every save keeps the date the project was created, and a newer format's version.
TEST_F(ProjectsTest, SavesKeepTheCreationDateAndANewerFormat)
{
    const QUrl url = writeFilledProject("p.vellora");
    QJsonObject doc = QJsonDocument::fromJson(readText(url.toLocalFile())).object();
    doc["createdDate"] = 700000000;
    doc["version"] = "1.5";
    writeText(url.toLocalFile(), QJsonDocument(doc).toJson());
    desktop.alertAnswers.enqueue(0);
    openAndWait(*model, url);
    ASSERT_EQ(model->project().currentProjectPath(), url);
    for (const qint64 frames : {5, 6}) {
        model->editSession().document().setCutBufferFramesAfter(frames);
        model->projectStore().setHasUnsavedChanges(true);
        model->projectStore().runPendingAutosaveNow();
        waitForSaves(*model);
        const QJsonObject written = QJsonDocument::fromJson(readText(url.toLocalFile())).object();
        EXPECT_EQ(written["cutBufferFramesAfter"].toInt(), frames);
        EXPECT_EQ(written["createdDate"].toDouble(), 700000000.0);
        EXPECT_GT(written["modifiedDate"].toDouble(), 700000000.0);
        EXPECT_EQ(written["version"].toString(), "1.5");
    }

    // A new project is created by its first save, and later ones keep that date.
    model->projectStore().startNewProject();
    fillEdit(*model);
    const QUrl fresh = projectUrl("fresh.vellora");
    saveAndWait(*model, fresh, false);
    const double created =
        QJsonDocument::fromJson(readText(fresh.toLocalFile())).object()["createdDate"].toDouble();
    model->editSession().document().setCutBufferFramesAfter(7);
    model->projectStore().setHasUnsavedChanges(true);
    saveAndWait(*model, fresh, false);
    const QJsonObject again = QJsonDocument::fromJson(readText(fresh.toLocalFile())).object();
    EXPECT_EQ(again["cutBufferFramesAfter"].toInt(), 7);
    EXPECT_EQ(again["createdDate"].toDouble(), created);
    EXPECT_EQ(again["version"].toString(), "1.0");
}

// What the reader does not know is written back unchanged; what it cannot use, and a newer
// format, are announced, and the original kept before the first write.
TEST_F(ProjectsTest, UnknownMembersAreWrittenBackAndUnusableValuesAnnounced)
{
    const QUrl url = writeFilledProject("n.vellora");
    QJsonObject doc = QJsonDocument::fromJson(readText(url.toLocalFile())).object();
    const QJsonObject future{{"lanes", QJsonArray{1, "two", QJsonObject{{"three", true}}}}};
    doc["version"] = "2.0";
    doc["timelineLayout"] = future;
    doc["cutBufferFramesBefore"] = "3";
    doc["transcriptionId"] = 42;
    QJsonArray media = doc["mediaFiles"].toArray();
    QJsonObject first = media[0].toObject();
    first["colorLabel"] = "red";
    media[0] = first;
    doc["mediaFiles"] = media;
    const QByteArray original = QJsonDocument(doc).toJson();
    writeText(url.toLocalFile(), original);

    openAndWait(*model, url);
    ASSERT_EQ(model->project().currentProjectPath(), url);
    ASSERT_EQ(desktop.alerts.size(), 2);
    EXPECT_EQ(desktop.alerts[0].title, "Project From a Newer Version");
    EXPECT_TRUE(desktop.alerts[0].message.contains("(project format 2.0)"))
        << desktop.alerts[0].message.toStdString();
    EXPECT_EQ(desktop.alerts[1].title, "Part of the Project Could Not Be Read");
    EXPECT_TRUE(desktop.alerts[1].message.contains("2 unreadable values"))
        << desktop.alerts[1].message.toStdString();

    model->editSession().document().setCutBufferFramesAfter(7);
    model->projectStore().setHasUnsavedChanges(true);
    model->projectStore().runPendingAutosaveNow();
    waitForSaves(*model);
    EXPECT_EQ(readText(projectsPath() + "/n (original).vellora"), original);
    const QJsonObject written = QJsonDocument::fromJson(readText(url.toLocalFile())).object();
    EXPECT_EQ(written["timelineLayout"].toObject(), future);
    EXPECT_EQ(written["mediaFiles"].toArray()[0].toObject()["colorLabel"], "red");
    EXPECT_FALSE(written["mediaFiles"].toArray()[1].toObject().contains("colorLabel"));
    EXPECT_EQ(written["cutBufferFramesAfter"], 7);
}

// A media record whose "url" is a number: the project opens with the other file and says what
// was left out, and the first write keeps the original beside it, once.
TEST_F(ProjectsTest, ADamagedRecordIsAnnouncedAndTheOriginalKeptBeforeItIsWritten)
{
    const QUrl url = writeFilledProject("d.vellora");
    QJsonObject doc = QJsonDocument::fromJson(readText(url.toLocalFile())).object();
    QJsonArray media = doc["mediaFiles"].toArray();
    QJsonObject damaged = media[1].toObject();
    damaged["url"] = 42;
    media[1] = damaged;
    doc["mediaFiles"] = media;
    const QByteArray original = QJsonDocument(doc).toJson();
    writeText(url.toLocalFile(), original);

    openAndWait(*model, url);
    EXPECT_EQ(model->media().mediaFiles().size(), 1);
    ASSERT_EQ(desktop.alerts.size(), 1);
    EXPECT_EQ(desktop.alerts[0].title, "Part of the Project Could Not Be Read");
    EXPECT_TRUE(desktop.alerts[0].message.contains("1 media file"))
        << desktop.alerts[0].message.toStdString();

    const QString kept = projectsPath() + "/d (original).vellora";
    for (int edit = 1; edit <= 2; ++edit) {
        model->editSession().document().setCutBufferFramesAfter(edit);
        model->projectStore().setHasUnsavedChanges(true);
        model->projectStore().runPendingAutosaveNow();
        waitForSaves(*model);
        EXPECT_EQ(readText(kept), original);
        EXPECT_EQ(stateIn(url).cutBufferFramesAfter, edit);
    }
    EXPECT_EQ(QDir(projectsPath()).entryList({"d*"}, QDir::Files),
              QStringList({"d (original).vellora", "d.vellora"}));
    EXPECT_EQ(desktop.alerts.size(), 1);
}

// ---- Automatic creation ----

// A new project whose file cannot be made keeps trying: the projects folder is made again when
// it was deleted while the program runs, and after a failed write (a full disk) an autosave
// stays pending, the notice says what happened, and the file is made once it can be.
TEST_F(ProjectsTest, ANewProjectKeepsTryingUntilItsFileIsMade)
{
    enum class Cause { FolderDeleted, DiskFull };
    for (const Cause cause : {Cause::FolderDeleted, Cause::DiskFull}) {
        SCOPED_TRACE(cause == Cause::FolderDeleted ? "folder deleted" : "disk full");
        desktop = {};
        model = makeModel();
        QDir(projectsPath()).removeRecursively();
        if (cause == Cause::DiskFull)
            QDir().mkpath(projectsPath());
        fillEdit(*model);
        model->projectStore().setHasUnsavedChanges(true);
        {
            std::optional<FileSizeLimit> full;
            if (cause == Cause::DiskFull)
                full.emplace(100);
            model->projectStore().autoCreateProject();
            waitForSaves(*model);
            if (cause == Cause::DiskFull) {
                ASSERT_EQ(desktop.alerts.size(), 1);
                EXPECT_EQ(desktop.alerts[0].title, "Save Failed");
                EXPECT_FALSE(model->project().currentProjectPath());
                EXPECT_TRUE(model->project().saveProblem().contains("new project"))
                    << model->project().saveProblem().toStdString();
                EXPECT_TRUE(model->projectStore().isAutosavePending());
                // Leaving asks once, instead of trying again and again; Cancel stays.
                desktop.alertAnswers.enqueue(2);
                model->projectStore().newProject();
                waitForSaves(*model);
                ASSERT_EQ(desktop.alerts.size(), 2);
                EXPECT_EQ(desktop.alerts[1].title, "Unsaved Changes");
                EXPECT_EQ(model->media().mediaFiles().size(), 2);
            }
        }
        if (cause == Cause::DiskFull) {
            EXPECT_TRUE(model->projectStore().isAutosavePending());
            // The disk has room again.
            model->projectStore().runPendingAutosaveNow();
            waitForSaves(*model);
        }
        const std::optional<QUrl> path = model->project().currentProjectPath();
        ASSERT_TRUE(path);
        EXPECT_EQ(stateIn(*path).cutBufferFramesAfter, 4);
        EXPECT_FALSE(model->project().hasUnsavedChanges());
        EXPECT_TRUE(model->project().saveProblem().isEmpty());
        EXPECT_EQ(QDir(projectsPath()).entryList({"*.vellora"}, QDir::Files).size(), 1);
        EXPECT_EQ(model->project().recentProjects().value(0), *path);
    }
}

class GermanLocale
{
public:
    GermanLocale() { QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany)); }
    ~GermanLocale() { QLocale::setDefault(m_previous); }

private:
    QLocale m_previous;
};

TEST_F(ProjectsTest, AutoCreatedProjectIsNamedAfterTheFirstFileAndTheTime)
{
    GermanLocale locale;
    test::LogCapture log;
    model->mediaLibrary().setMediaFiles(
        {{QUuid::createUuid(), QUrl::fromLocalFile("/m/interview.final.mov"), "interview.final.mov",
          4, true, QDateTime::currentDateTimeUtc()}});
    model->projectStore().setHasUnsavedChanges(true);

    model->projectStore().autoCreateProject();
    waitForSaves(*model);

    ASSERT_TRUE(desktop.alerts.isEmpty());
    ASSERT_TRUE(model->project().currentProjectPath());
    const QString name = model->project().currentProjectPath()->fileName();
    EXPECT_TRUE(QRegularExpression("^interview\\.final \\d\\d-\\d\\d-\\d\\d\\.vellora$")
                    .match(name)
                    .hasMatch())
        << name.toStdString();
    EXPECT_EQ(QFileInfo(model->project().currentProjectPath()->toLocalFile()).absolutePath(),
              projectsPath());
    EXPECT_FALSE(model->project().hasUnsavedChanges());
    EXPECT_EQ(model->project().recentProjects(),
              QList<QUrl>{*model->project().currentProjectPath()});
    const QString id =
        model->project().currentProjectId()->toString(QUuid::WithoutBraces).toUpper();
    EXPECT_TRUE(log.contains(QStringLiteral("Auto-created project: %1 with ID: %2").arg(name, id)));
    EXPECT_EQ(stateIn(*model->project().currentProjectPath()).id,
              model->project().currentProjectId());
}

TEST_F(ProjectsTest, AutoCreatedProjectNeverReplacesAnEarlierOne)
{
    GermanLocale locale;
    // Earlier projects for every second the creation could fall on.
    const QTime now = QTime::currentTime();
    QStringList taken;
    for (int s = -1; s <= 5; ++s) {
        const QString name = "Untitled " + now.addSecs(s).toString("HH-mm-ss") + ".vellora";
        writeText(QDir(projectsPath()).filePath(name), "earlier");
        taken.append(name);
    }

    model->projectStore().autoCreateProject();
    waitForSaves(*model);

    ASSERT_TRUE(model->project().currentProjectPath());
    const QString name = model->project().currentProjectPath()->fileName();
    EXPECT_TRUE(
        QRegularExpression("^Untitled \\d\\d-\\d\\d-\\d\\d 2\\.vellora$").match(name).hasMatch())
        << name.toStdString();
    for (const QString &earlier : taken)
        EXPECT_EQ(readText(QDir(projectsPath()).filePath(earlier)), "earlier");
}

// The new project's name is found with its write, off the main thread, and until the write ends
// the project is being saved like any other: an edit made meanwhile and leaving (a quit) right
// away end with one new file that holds the edit, and no question.
TEST_F(ProjectsTest, AnAutoCreatedProjectIsSavedLikeAnyOtherWhileItsNameIsFound)
{
    test::LogCapture log;
    model->mediaLibrary().setMediaFiles({{QUuid::createUuid(), QUrl::fromLocalFile("/m/talk.mov"),
                                          "talk.mov", 4, true, QDateTime::currentDateTimeUtc()}});
    model->projectStore().setHasUnsavedChanges(true);

    model->projectStore().autoCreateProject();
    EXPECT_TRUE(model->projectStore().isSaving());
    EXPECT_FALSE(log.contains("Auto-created project")) << "the name is not known yet";
    model->editSession().document().setCutBufferFramesAfter(9);
    model->projectStore().setHasUnsavedChanges(true);
    bool left = false;
    model->projectStore().leaveProject("Before quitting?", [&] { left = true; });
    EXPECT_FALSE(left);
    waitForSaves(*model);

    EXPECT_TRUE(left);
    EXPECT_TRUE(desktop.alerts.isEmpty());
    const QStringList files = QDir(projectsPath()).entryList(QDir::Files);
    ASSERT_EQ(files.size(), 1);
    EXPECT_TRUE(files[0].startsWith("talk ")) << files[0].toStdString();
    EXPECT_TRUE(log.contains("Auto-created project: " + files[0]));
    EXPECT_EQ(model->project().currentProjectPath(), projectUrl(files[0]));
    EXPECT_EQ(stateIn(projectUrl(files[0])).cutBufferFramesAfter, 9);
    EXPECT_FALSE(model->project().hasUnsavedChanges());
}

// ---- Save As and Open ----

TEST_F(ProjectsTest, SaveAsProposesANameFromTheFirstMediaFile)
{
    const QList<std::pair<QString, QString>> cases = {
        {"Talk.MP4", "Talk.vellora"},
        {"Talk.mov", "Talk.mov.vellora"},
        {"a.mp4.b.MP4", "a.b.vellora"},
        {QString(), "Untitled Project.vellora"},
    };
    for (const auto &[media, proposed] : cases) {
        desktop.savePanels.clear();
        if (media.isEmpty())
            model->mediaLibrary().setMediaFiles({});
        else
            model->mediaLibrary().setMediaFiles(
                {{QUuid::createUuid(), QUrl::fromLocalFile("/m/" + media), media, 1, true,
                  QDateTime::currentDateTimeUtc()}});
        model->projectStore().saveProjectAs();
        ASSERT_EQ(desktop.savePanels.size(), 1);
        EXPECT_EQ(desktop.savePanels[0].suggestedName, proposed);
        EXPECT_EQ(desktop.savePanels[0].title, "Save Project");
        EXPECT_EQ(desktop.savePanels[0].message, "Enter a name for your project");
        EXPECT_EQ(desktop.savePanels[0].directory, projectsPath());
        EXPECT_EQ(desktop.savePanels[0].defaultSuffix, "vellora");
    }
}

// An open project is saved again under its own name, in its own folder, not under the name of
// its first media file.
TEST_F(ProjectsTest, SaveAsOfAnOpenProjectProposesItsOwnNameAndFolder)
{
    QTemporaryDir elsewhere;
    const QList<std::pair<QString, QString>> cases = {
        {"a_river 10-42.vellora", "a_river 10-42.vellora"},
        {"Talk.vellora.json", "Talk.vellora"},
    };
    model->mediaLibrary().setMediaFiles(
        {{QUuid::createUuid(), QUrl::fromLocalFile("/m/a_river.mp4"), "a_river.mp4", 1, true,
          QDateTime::currentDateTimeUtc()}});
    for (const auto &[file, proposed] : cases) {
        SCOPED_TRACE(file.toStdString());
        desktop.savePanels.clear();
        model->projectStore().setCurrentProjectPath(
            QUrl::fromLocalFile(QDir(elsewhere.path()).filePath(file)));
        model->projectStore().saveProjectAs();
        ASSERT_EQ(desktop.savePanels.size(), 1);
        EXPECT_EQ(desktop.savePanels[0].suggestedName, proposed);
        EXPECT_EQ(desktop.savePanels[0].directory, elsewhere.path());
    }
}

TEST_F(ProjectsTest, SaveAsRunsItsCompletionOnlyAfterASuccessfulSave)
{
    fillEdit(*model);
    int completions = 0;
    const auto complete = [&completions] { ++completions; };

    model->projectStore().saveProjectAs(complete); // cancelled
    EXPECT_EQ(completions, 0);

    desktop.savePanelAnswers.enqueue(projectUrl("missing/p.vellora"));
    model->projectStore().saveProjectAs(complete);
    waitForSaves(*model);
    EXPECT_EQ(completions, 0);
    ASSERT_EQ(desktop.alerts.size(), 1);
    EXPECT_EQ(desktop.alerts[0].title, "Save Failed");

    desktop.savePanelAnswers.enqueue(projectUrl("p.vellora"));
    model->projectStore().saveProjectAs(complete);
    waitForSaves(*model);
    EXPECT_EQ(completions, 1);
    EXPECT_EQ(model->project().currentProjectPath(), projectUrl("p.vellora"));
    EXPECT_EQ(model->project().recentProjects(), QList<QUrl>{projectUrl("p.vellora")});
}

TEST_F(ProjectsTest, OpenProjectLoadsTheChosenFile)
{
    const QUrl url = saveProjectWithBuffer("chosen.vellora", 5);
    model->projectStore().openProject();
    waitForOpen(*model);
    ASSERT_EQ(desktop.openPanels.size(), 1);
    EXPECT_EQ(desktop.openPanels[0].title, "Open Project");
    EXPECT_EQ(desktop.openPanels[0].message, "Open a Vellora project");
    EXPECT_FALSE(desktop.openPanels[0].allowsMultipleSelection);
    EXPECT_FALSE(desktop.openPanels[0].canChooseDirectories);
    EXPECT_FALSE(model->project().currentProjectPath()) << "cancelled";

    desktop.openPanelAnswers.enqueue(QList<QUrl>{url});
    model->projectStore().openProject();
    waitForOpen(*model);
    EXPECT_EQ(model->project().currentProjectPath(), url);
    EXPECT_EQ(model->cuts().cutBufferFramesBefore(), 5);
}

// ---- Rename ----

TEST_F(ProjectsTest, RenameMovesTheFileInsideItsFolder)
{
    struct Case
    {
        const char *name;
        QString typed;
        std::optional<QString> expectedFile; // absent: nothing moves
        const char *alert;
    };
    const QList<Case> cases = {
        {"cleaned name", " \n a/b:c  ", QStringLiteral("a-b-c.vellora"), nullptr},
        {"blanks only", "  \n ", std::nullopt, nullptr},
        {"the same name", "p", std::nullopt, nullptr},
        {"a name in use", "other", std::nullopt, "Name Already Used"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QDir(projectsPath()).removeRecursively();
        QDir().mkpath(projectsPath());
        desktop = {};
        const QUrl p = saveProjectWithBuffer("p.vellora", 1);
        writeText(projectUrl("other.vellora").toLocalFile(), "other");
        model->projectStore().setCurrentProjectPath(p);

        model->projectStore().renameProject(p, c.typed);
        // The name is checked and the file moved off the main thread.
        EXPECT_TRUE(desktop.alerts.isEmpty());
        EXPECT_EQ(model->project().currentProjectPath(), p);
        waitForSaves(*model);

        if (c.expectedFile) {
            EXPECT_FALSE(QFile::exists(p.toLocalFile()));
            EXPECT_EQ(stateIn(projectUrl(*c.expectedFile)).cutBufferFramesBefore, 1);
            EXPECT_EQ(model->project().currentProjectPath(), projectUrl(*c.expectedFile));
            EXPECT_TRUE(model->project().recentProjects().contains(projectUrl(*c.expectedFile)));
        } else {
            EXPECT_TRUE(QFile::exists(p.toLocalFile()));
            EXPECT_EQ(model->project().currentProjectPath(), p);
        }
        EXPECT_EQ(readText(projectUrl("other.vellora").toLocalFile()), "other");
        ASSERT_EQ(desktop.alerts.size(), c.alert ? 1 : 0);
        if (c.alert) {
            EXPECT_EQ(desktop.alerts[0].title, c.alert);
            EXPECT_EQ(desktop.alerts[0].message, "A project named \"other\" already exists.");
            EXPECT_EQ(desktop.alerts[0].style, AlertStyle::Warning);
        }
    }
}

TEST_F(ProjectsTest, RenamingAnotherProjectLeavesTheOpenOneAndReportsAFailedMove)
{
    const QUrl open = saveProjectWithBuffer("open.vellora", 1);
    const QUrl other = saveProjectWithBuffer("other.vellora", 2);
    model->projectStore().setCurrentProjectPath(open);
    model->projectStore().renameProject(other, "renamed");
    waitForSaves(*model);
    EXPECT_EQ(model->project().currentProjectPath(), open);
    EXPECT_EQ(stateIn(projectUrl("renamed.vellora")).cutBufferFramesBefore, 2);

    model->projectStore().renameProject(projectUrl("gone.vellora"), "new");
    waitForSaves(*model);
    ASSERT_EQ(desktop.alerts.size(), 1);
    EXPECT_EQ(desktop.alerts[0].title, "Rename Failed");
    EXPECT_EQ(desktop.alerts[0].style, AlertStyle::Critical);
    EXPECT_FALSE(QFile::exists(projectUrl("new.vellora").toLocalFile()));
}

// A rename of the open project never races its writes: the move waits for the writes started
// before it, and a save made while it is on its way (the autosave, a command save of the path
// the window shows) goes to the new name. One file is left, under the new name, holding the
// last edit.
TEST_F(ProjectsTest, RenamingTheOpenProjectWhileItIsSavedLeavesOneFileWithTheLastEdit)
{
    enum class Before { AutosaveArmed, AutosaveWriting, SaveWriting };
    enum class After { Autosave, CommandSave };
    for (const Before before :
         {Before::AutosaveArmed, Before::AutosaveWriting, Before::SaveWriting}) {
        for (const After after : {After::Autosave, After::CommandSave}) {
            SCOPED_TRACE(testing::Message() << "before " << static_cast<int>(before) << ", after "
                                            << static_cast<int>(after));
            QDir(projectsPath()).removeRecursively();
            QDir().mkpath(projectsPath());
            desktop = {};
            model = makeModel();
            fillEdit(*model);
            // A long document, so that its write is still going when the rename comes.
            const QUuid fileId = model->media().mediaFiles().first().id;
            QList<WordTimestamp> words;
            for (int i = 0; i < 20000; ++i)
                words.append({QUuid::createUuid(), QStringLiteral("word"), i * 0.3, i * 0.3 + 0.2});
            model->editSession().document().setTranscriptions({{fileId, words}});
            const QUrl p = projectUrl("p.vellora");
            saveAndWait(*model, p, true);

            model->editSession().document().setCutBufferFramesAfter(5);
            model->projectStore().setHasUnsavedChanges(true);
            ASSERT_TRUE(model->projectStore().isAutosavePending());
            if (before == Before::AutosaveWriting)
                model->projectStore().runPendingAutosaveNow();
            else if (before == Before::SaveWriting)
                model->projectStore().saveProjectToURL(p, true);

            model->projectStore().renameProject(p, "renamed");
            EXPECT_EQ(model->project().currentProjectPath(), p) << "the move lands later";
            model->editSession().document().setCutBufferFramesAfter(6);
            model->projectStore().setHasUnsavedChanges(true);
            if (after == After::Autosave)
                model->projectStore().runPendingAutosaveNow();
            else
                model->projectStore().saveProjectToURL(*model->project().currentProjectPath(),
                                                       true);
            waitForSaves(*model);

            const QUrl renamed = projectUrl("renamed.vellora");
            EXPECT_TRUE(desktop.alerts.isEmpty());
            EXPECT_EQ(QDir(projectsPath()).entryList(QDir::Files), QStringList{"renamed.vellora"});
            const ProjectState inFile = stateIn(renamed);
            EXPECT_EQ(inFile.cutBufferFramesAfter, 6);
            ASSERT_TRUE(inFile.transcriptions);
            EXPECT_EQ(inFile.transcriptions->value(fileId).size(), 20000);
            EXPECT_EQ(model->project().currentProjectPath(), renamed);
            EXPECT_FALSE(model->project().hasUnsavedChanges());
            EXPECT_FALSE(model->projectStore().isAutosavePending());
            EXPECT_TRUE(model->project().recentProjects().contains(renamed));
            EXPECT_FALSE(model->project().recentProjects().contains(p));
        }
    }
}

// A rename of the project being opened is refused until it has opened: it would land under the
// old name, and its saves would write the old file again beside the renamed one.
TEST_F(ProjectsTest, AProjectBeingOpenedIsRenamedOnlyOnceItHasOpened)
{
    const QUrl b = saveProjectWithBuffer("b.vellora", 2);
    model->projectStore().loadProjectFromURL(b);
    model->projectStore().renameProject(b, "b2");
    ASSERT_EQ(desktop.alerts.size(), 1);
    EXPECT_EQ(desktop.alerts[0].title, "Project Is Opening");
    waitForOpen(*model);
    waitForSaves(*model);
    EXPECT_EQ(model->project().currentProjectPath(), b);
    EXPECT_TRUE(QFile::exists(b.toLocalFile()));
    EXPECT_FALSE(QFile::exists(projectUrl("b2.vellora").toLocalFile()));

    model->projectStore().renameProject(b, "b2");
    waitForSaves(*model);
    EXPECT_EQ(model->project().currentProjectPath(), projectUrl("b2.vellora"));
    model->editSession().document().setCutBufferFramesAfter(3);
    model->projectStore().setHasUnsavedChanges(true);
    model->projectStore().runPendingAutosaveNow();
    waitForSaves(*model);
    EXPECT_EQ(QDir(projectsPath()).entryList(QDir::Files), QStringList{"b2.vellora"});
    EXPECT_EQ(desktop.alerts.size(), 1);
}

// ---- Projects folder and recent list ----

TEST_F(ProjectsTest, TheFolderListsProjectFilesNewestFirst)
{
    const QDateTime base = QDateTime::currentDateTimeUtc().addDays(-1);
    const QList<std::pair<QString, int>> files = {
        {"a.vellora", 10}, {"b.vellora.json", 20}, {"c.json", 30},
        {"d.VELLORA", 40}, {".e.vellora", 50},     {"f.vellora", 10},
    };
    for (const auto &[name, minutes] : files) {
        const QString path = QDir(projectsPath()).filePath(name);
        writeText(path, "{}");
        setModified(path, base.addSecs(minutes * 60));
    }

    model->projectStore().loadProjectsFromDirectory();
    waitForSaves(*model);

    QStringList names;
    for (const QUrl &url : model->project().recentProjects())
        names.append(url.fileName());
    ASSERT_EQ(names.size(), 3);
    EXPECT_EQ(names[0], "b.vellora.json");
    // Equal dates keep the folder's order, which differs from machine to machine.
    EXPECT_EQ(QSet<QString>(names.begin() + 1, names.end()),
              QSet<QString>({"a.vellora", "f.vellora"}));
}

// The folder is listed off the main thread and the listing lands in one step; of two listings
// started one after the other, only the later one lands, whichever ends first.
TEST_F(ProjectsTest, TheFolderIsListedOffTheMainThreadAndTheLaterListingWins)
{
    writeText(QDir(projectsPath()).filePath("a.vellora"), "{}");
    model->projectStore().setRecentProjects({});
    test::LogCapture log;

    model->projectStore().loadProjectsFromDirectory();
    EXPECT_TRUE(model->projectStore().isListing());
    EXPECT_TRUE(model->project().recentProjects().isEmpty()) << "the call does not list";
    writeText(QDir(projectsPath()).filePath("b.vellora"), "{}");
    model->projectStore().loadProjectsFromDirectory();
    waitForSaves(*model);

    QStringList names;
    for (const QUrl &url : model->project().recentProjects())
        names.append(url.fileName());
    names.sort();
    EXPECT_EQ(names, (QStringList{"a.vellora", "b.vellora"}));
    EXPECT_EQ(log.texts("com.vellora.app.project").filter("projects into sidebar"),
              QStringList{"Loaded 2 projects into sidebar"})
        << "the earlier listing never lands";
}

TEST_F(ProjectsTest, TheStoredListKeepsTenAndRemovingKeepsTheRest)
{
    const QDateTime base = QDateTime::currentDateTimeUtc().addDays(-1);
    for (int i = 0; i < 25; ++i) {
        const QString path = QDir(projectsPath()).filePath(QString("p%1.vellora").arg(i));
        writeText(path, "{}");
        setModified(path, base.addSecs(i * 60));
    }
    model = makeModel();
    ASSERT_EQ(model->project().recentProjects().size(), 25);
    EXPECT_EQ(model->project().recentProjects()[0].fileName(), "p24.vellora");

    const QUrl third = model->project().recentProjects()[2];
    model->projectStore().addToRecentProjects(third);
    EXPECT_EQ(model->project().recentProjects().size(), 10);
    EXPECT_EQ(model->project().recentProjects()[0], third);
    EXPECT_EQ(model->project().recentProjects().count(third), 1);
    EXPECT_EQ(storedRecentProjects().size(), 10);
    EXPECT_EQ(storedRecentProjects()[0], third.toString(QUrl::FullyEncoded));

    model->projectStore().loadProjectsFromDirectory();
    waitForSaves(*model);
    model->projectStore().removeFromRecentProjects(third);
    model->projectStore().saveRecentProjects();
    EXPECT_EQ(storedRecentProjects().size(), 24);
    EXPECT_FALSE(storedRecentProjects().contains(third.toString(QUrl::FullyEncoded)));
}

// "Remove from Recents" on a project of the projects folder holds through every later listing
// of the folder (each save, load, rename and start-up) until the project is opened or saved
// again; the file itself stays.
TEST_F(ProjectsTest, ARemovedProjectStaysRemovedUntilItIsOpenedAgain)
{
    for (const char *name : {"a.vellora", "b.vellora", "c.vellora"})
        writeText(QDir(projectsPath()).filePath(name), "{}");
    model = makeModel();
    const QUrl a = projectUrl("a.vellora");
    const QUrl b = projectUrl("b.vellora");
    auto shown = [&] {
        QStringList names;
        for (const QUrl &url : model->project().recentProjects())
            names.append(url.fileName());
        names.sort();
        return names;
    };
    ASSERT_EQ(shown(), (QStringList{"a.vellora", "b.vellora", "c.vellora"}));

    model->projectStore().removeFromRecentProjects(a);
    model->projectStore().saveRecentProjects();
    model->projectStore().removeFromRecentProjects(b);
    model->projectStore().saveRecentProjects();
    model->projectStore().loadProjectsFromDirectory();
    waitForSaves(*model);
    EXPECT_EQ(shown(), (QStringList{"c.vellora"}));
    model = makeModel();
    EXPECT_EQ(shown(), (QStringList{"c.vellora"}));
    EXPECT_TRUE(QFile::exists(a.toLocalFile()));

    // Opening or saving it puts it back, for good.
    model->projectStore().addToRecentProjects(a);
    model->projectStore().loadProjectsFromDirectory();
    waitForSaves(*model);
    EXPECT_EQ(shown(), (QStringList{"a.vellora", "c.vellora"}));
    model = makeModel();
    EXPECT_EQ(shown(), (QStringList{"a.vellora", "c.vellora"}));

    // A project file of the same name written later is a new project and shows again.
    QFile::remove(b.toLocalFile());
    model->projectStore().loadProjectsFromDirectory();
    waitForSaves(*model);
    writeText(b.toLocalFile(), "{}");
    model->projectStore().loadProjectsFromDirectory();
    waitForSaves(*model);
    EXPECT_EQ(shown(), (QStringList{"a.vellora", "b.vellora", "c.vellora"}));
}

TEST_F(ProjectsTest, TheStoredListDropsMissingFilesAndIgnoresAnUnreadableValue)
{
    QTemporaryDir elsewhere;
    const QString kept = elsewhere.filePath("kept.vellora");
    writeText(kept, "{}");
    const QByteArray stored =
        QJsonDocument(QJsonArray{
                          QUrl::fromLocalFile(kept).toString(),
                          QUrl::fromLocalFile(elsewhere.filePath("gone.vellora")).toString(),
                      })
            .toJson(QJsonDocument::Compact);
    temp.settings().setData("recentProjects", stored);
    model->projectStore().setRecentProjects({});
    model->projectStore().loadRecentProjects();
    waitForSaves(*model);
    EXPECT_EQ(model->project().recentProjects(), QList<QUrl>{QUrl::fromLocalFile(kept)});
    EXPECT_EQ(temp.settings().dataValue("recentProjects"), stored);

    for (const QByteArray &bad :
         {QByteArray("not json"), QByteArray(R"({"a":1})"), QByteArray(R"(["file:///x", 3])")}) {
        temp.settings().setData("recentProjects", bad);
        model->projectStore().setRecentProjects({projectUrl("shown.vellora")});
        model->projectStore().loadRecentProjects();
        waitForSaves(*model);
        EXPECT_EQ(model->project().recentProjects(), QList<QUrl>{projectUrl("shown.vellora")})
            << bad.toStdString();
    }
}

// The stored list's files are looked for off the main thread, and the list lands once they
// were, unless the list was assigned meanwhile: a save or a listing that landed first shows the
// projects as they are now.
TEST_F(ProjectsTest, TheStoredListIsCheckedOffTheMainThreadAndNeverHidesALaterList)
{
    QTemporaryDir elsewhere;
    const QString kept = elsewhere.filePath("kept.vellora");
    writeText(kept, "{}");
    temp.settings().setData(
        "recentProjects",
        QJsonDocument(
            QJsonArray{QUrl::fromLocalFile(kept).toString(),
                       QUrl::fromLocalFile(elsewhere.filePath("gone.vellora")).toString()})
            .toJson(QJsonDocument::Compact));

    model->projectStore().setRecentProjects({});
    model->projectStore().loadRecentProjects();
    EXPECT_TRUE(model->projectStore().isListing());
    EXPECT_TRUE(model->project().recentProjects().isEmpty()) << "the call looks for no file";
    waitForSaves(*model);
    EXPECT_EQ(model->project().recentProjects(), QList<QUrl>{QUrl::fromLocalFile(kept)});

    model->projectStore().setRecentProjects({});
    model->projectStore().loadRecentProjects();
    const QUrl saved = projectUrl("saved.vellora");
    model->projectStore().addToRecentProjects(saved);
    waitForSaves(*model);
    EXPECT_EQ(model->project().recentProjects(), QList<QUrl>{saved});
}

// The projects folder is made by the store's first listing, off the main thread, and at start-up
// its listing replaces the stored list. A folder that cannot be made (a file stands in its
// place) is reported when it is listed, and the stored list shows instead.
TEST_F(ProjectsTest, TheProjectsFolderIsMadeByTheFirstListing)
{
    QTemporaryDir elsewhere;
    const QString kept = elsewhere.filePath("kept.vellora");
    writeText(kept, "{}");
    temp.settings().setData("recentProjects",
                            QJsonDocument(QJsonArray{QUrl::fromLocalFile(kept).toString()})
                                .toJson(QJsonDocument::Compact));
    model.reset();
    QDir(projectsPath()).removeRecursively();
    {
        test::LogCapture log;
        model = makeModel();
        EXPECT_TRUE(QFileInfo(projectsPath()).isDir());
        EXPECT_TRUE(model->project().recentProjects().isEmpty());
        EXPECT_TRUE(log.contains("Loaded 0 projects into sidebar"));
        EXPECT_FALSE(log.contains("Error loading projects from directory"));
    }

    model.reset();
    QDir(projectsPath()).removeRecursively();
    writeText(projectsPath(), "not a folder");
    {
        test::LogCapture log;
        model = makeModel();
        EXPECT_TRUE(log.contains("Error loading projects from directory"));
        EXPECT_EQ(model->project().recentProjects(), QList<QUrl>{QUrl::fromLocalFile(kept)});
    }
    QFile::remove(projectsPath());
    QDir().mkpath(projectsPath());
}

} // namespace
} // namespace vellora
