// Every background job belongs to the project that started it: leaving the project (opening
// another, starting a new one, quitting) ends the job, and nothing of it reaches the project
// that comes next or the file of the one that was left.

#include "cloud/account_key_store.h"
#include "cloud/cloud_client.h"
#include "cloud/cloud_service.h"
#include "cloud/service_addresses.h"
#include "model/edit_session.h"
#include "model/media_library.h"
#include "platform/notification_bus.h"
#include "project/project_file.h"
#include "project/project_store.h"
#include "state/vellora_view_model.h"
#include "support/fake_vellora_server.h"
#include "support/log_capture.h"
#include "support/media_factory.h"
#include "support/project_save_wait.h"
#include "support/scripted_desktop_services.h"
#include "support/test_util.h"
#include "transcription/transcription_service.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkReply>
#include <QTemporaryDir>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace vellora {
namespace {

using namespace std::chrono_literals;
using test::ScriptedAnswer;

// The API key that SetUp stores through the model's account key store and TearDown clears again
// while a model is still there.
const QString kKey = QStringLiteral("vk_lifecycle_key");
// The AI result endpoint: the AiResults case gives it a delayed answer and waits until the server
// has received exactly one request to it.
const QString kAiResult = QStringLiteral("/api/ai/result");

// The five jobs and the three ways out are combined at the end of the file into fifteen cases, one
// for each pair.
enum class Job { OnDeviceTranscription, ServerUpload, Import, SilenceDetection, AiResults };
enum class Leave { OpenAnother, NewProject, Quit };

// Gives the text used in SCOPED_TRACE and in the generated test names; the empty string after the
// switch is reached only for a value outside the enumerators.
const char *name(Job job)
{
    switch (job) {
    case Job::OnDeviceTranscription:
        return "on-device transcription";
    case Job::ServerUpload:
        return "server upload";
    case Job::Import:
        return "import";
    case Job::SilenceDetection:
        return "silence detection";
    case Job::AiResults:
        return "AI results";
    }
    return "";
}

const char *name(Leave leave)
{
    switch (leave) {
    case Leave::OpenAnother:
        return "open another project";
    case Leave::NewProject:
        return "new project";
    case Leave::Quit:
        return "quit";
    }
    return "";
}

// What a job could change in a project file.
struct Edit
{
    // The media list, the words per media id, the cuts and the silences are the four parts of a
    // project file that a job could change; the rest of the file is ignored.
    QList<MediaFile> media;
    QHash<QUuid, QList<WordTimestamp>> words;
    QList<RepetitionRegion> cuts;
    QList<SilenceRegion> silences;
    // The defaulted comparison checks all four fields, so one EXPECT_EQ compares a whole file's
    // edit.
    bool operator==(const Edit &) const = default;
};

// A read failure is a nonfatal failure and returns an empty Edit. Optional sections that are
// absent become empty lists, so a file without transcriptions equals one whose transcriptions are
// empty.
Edit editIn(const QUrl &url)
{
    const Result<ProjectState> read = readProjectFile(url.toLocalFile());
    EXPECT_TRUE(read) << url.toLocalFile().toStdString();
    if (!read)
        return {};
    return {read->mediaFiles, read->transcriptions.value_or(QHash<QUuid, QList<WordTimestamp>>{}),
            read->aiEditRegions.value_or(QList<RepetitionRegion>{}),
            read->silenceRegions.value_or(QList<SilenceRegion>{})};
}

// Each call makes a new id. The duration is probed from the real file, and the creation time is
// fixed.
MediaFile mediaFileFor(const QString &path, bool isVideo = false)
{
    return {QUuid::createUuid(),
            QUrl::fromLocalFile(path),
            QFileInfo(path).fileName(),
            test::ffprobeDuration(path),
            isVideo,
            QDateTime::fromSecsSinceEpoch(1000, Qt::UTC)};
}

// Writes straight into the store's projects directory as stem.vellora. A failed serialization or
// write is recorded as a nonfatal failure, but the URL is still returned.
QUrl writeProjectToFolder(const QString &stem, const ProjectState &state)
{
    const QString path = QDir(ProjectStore::projectsDirectory().toLocalFile())
                             .filePath(stem + QStringLiteral(".vellora"));
    const auto bytes = serializeProject(makeProjectData(state, QDateTime::currentDateTimeUtc()));
    EXPECT_TRUE(bytes && writeProjectFile(path, *bytes)) << path.toStdString();
    return QUrl::fromLocalFile(path);
}

class ProjectLifecycleTest : public ::testing::TestWithParam<std::tuple<Job, Leave>>
{
protected:
    // The media are made once for all fifteen cases. Deleting the QTemporaryDir in
    // TearDownTestSuite removes the directory and every file in it.
    static inline QTemporaryDir *media = nullptr;
    static inline QString speech, longNoise, toneWithPause, extra;

    static void SetUpTestSuite()
    {
        media = new QTemporaryDir;
        // Long enough that every job is still at work when the project is left.
        const QString sentence = test::makeSpeech(
            media->filePath("sentence.wav"),
            "the quick brown fox jumps over the lazy dog near the river bank and we walked "
            "home slowly after the long meeting in the city");
        // With -stream_loop 7, ffmpeg reads the sentence eight times in all, so transcription and
        // upload have long audio to work through.
        speech = test::makeMedia(media->filePath("speech.m4a"),
                                 {"-stream_loop", "7", "-i", sentence, "-c:a", "aac"});
        // Fifteen hundred seconds of pink noise at 8 kHz and a low bit rate: long audio in a small
        // file, used only by the silence detection case.
        longNoise = test::makeMedia(media->filePath("noise.m4a"),
                                    {"-f", "lavfi", "-i", "anoisesrc=d=1500:c=pink:r=8000:a=0.3",
                                     "-c:a", "aac", "-b:a", "16k"});
        // Project B's file: a tone with a pause that a silence detection would find.
        toneWithPause =
            test::makeMedia(media->filePath("tone.m4a"),
                            {"-f", "lavfi", "-i", "sine=frequency=300:duration=3:sample_rate=16000",
                             "-f", "lavfi", "-i", "anullsrc=r=16000:cl=mono:d=2", "-filter_complex",
                             "[0:a][1:a]concat=n=2:v=0:a=1", "-c:a", "aac"});
        // The file the Import case adds; expectNothingOfALanded checks that it never appears in
        // the media that follow.
        extra = test::makeTone(media->filePath("extra.m4a"), 2);
    }
    static void TearDownTestSuite()
    {
        delete media;
        media = nullptr;
    }

    Job job() const { return std::get<0>(GetParam()); }
    Leave leave() const { return std::get<1>(GetParam()); }

    // Each case starts with an empty projects directory holding only A and B. The settings point
    // at the fake server. A short autosave delay and debounce let saves settle quickly. The key
    // store gets a service name with a new UUID, so no case sees another's key.
    void SetUp() override
    {
        QDir(ProjectStore::projectsDirectory().toLocalFile()).removeRecursively();
        QDir().mkpath(ProjectStore::projectsDirectory().toLocalFile());
        temp.settings().setString(QLatin1String(settings_key::kApiBaseUrl), server.baseUrl());
        VelloraViewModel::Timings timings;
        timings.autosaveDelaySeconds = 0.05;
        timings.editedDurationDebounce = 10ms;
        model = std::make_unique<VelloraViewModel>(temp.settings(), bus, desktop, timings);
        model->setAccountKeyStore(std::make_unique<AccountKeyStore>(
            temp.settings(),
            QStringLiteral("com.vellora.app.test.") + QUuid::createUuid().toString(QUuid::Id128)));
        ASSERT_TRUE(model->accountKeyStore().setApiKey(kKey));
        // Lets any save the model started on its own finish before A and B are written.
        ASSERT_TRUE(test::waitForSaves(model->projectStore()));

        // A: the media the job works on, one word.
        ProjectState a;
        a.id = QUuid::createUuid();
        // The silence detection case works on the long noise, and every other case on the looped
        // speech.
        const MediaFile aFile = mediaFileFor(job() == Job::SilenceDetection ? longNoise : speech);
        a.mediaFiles = {aFile};
        a.transcriptions = QHash<QUuid, QList<WordTimestamp>>{
            {aFile.id, {{QUuid::createUuid(), "alpha", 0.5, 1.0}}}};
        projectA = writeProjectToFolder("A", a);
        // B: its own words, a cut and a silence that no detection found.
        ProjectState b;
        b.id = QUuid::createUuid();
        const MediaFile bFile = mediaFileFor(toneWithPause);
        b.mediaFiles = {bFile};
        b.transcriptions = QHash<QUuid, QList<WordTimestamp>>{
            {bFile.id,
             {{QUuid::createUuid(), "bravo", 0.2, 0.6}, {QUuid::createUuid(), "charlie", 1, 1.5}}}};
        b.aiEditRegions = QList<RepetitionRegion>{
            {QUuid::createUuid(), 1.0, 1.5, QStringLiteral("Manual cut"), 1.0}};
        b.silenceRegions = QList<SilenceRegion>{{QUuid::createUuid(), 2.5, 2.7}};
        projectB = writeProjectToFolder("B", b);
        // B's content as written, before any job runs; the test compares B's file with it after
        // the job has settled.
        bWritten = editIn(projectB);

        // Waiting for the amplitude data means the only job of A at work when A is left is the one
        // that startJob starts.
        open(projectA);
        // A's own loudness analysis, started by the open, is over.
        ASSERT_TRUE(
            test::waitUntil([&] { return !model->media().audioAmplitudeData().isEmpty(); }, 60s));
    }

    void TearDown() override
    {
        // After a Quit case the model has been reset, so the key is cleared only while a model
        // still exists.
        if (model)
            model->accountKeyStore().clear();
    }

    // Returns once loading is over and the current path is url. A failed ASSERT here ends only
    // this helper, so the test checks HasFatalFailure after each helper.
    void open(const QUrl &url)
    {
        model->projectStore().loadProjectFromURL(url);
        ASSERT_TRUE(test::waitUntil(
            [&] {
                return !model->projectStore().isOpening() &&
                       model->project().currentProjectPath() == url;
            },
            60s));
    }

    // Starts the job in project A and returns once it is at work.
    void startJob(test::LogCapture &log)
    {
        // Each case returns only after a sign that the job has begun: a log line, a hanging
        // request, a busy flag, or a request received by the server.
        switch (job()) {
        case Job::OnDeviceTranscription:
            model->transcriptionService().transcribeOnDevice();
            ASSERT_TRUE(
                test::waitUntil([&] { return log.contains("Starting transcription of:"); }, 60s));
            return;
        case Job::ServerUpload:
            // The hanging answer keeps the upload request open, so the upload is still in flight
            // when A is left. The wait that follows expects exactly one such request.
            server.script(QStringLiteral("/api/upload"), ScriptedAnswer::hang());
            model->transcriptionService().transcribeAllWithWhisperX();
            model->transcriptionService().startTranscriptionWithConfirmation();
            ASSERT_TRUE(test::waitUntil([&] { return server.openHangingRequests() == 1; }, 60s));
            return;
        case Job::Import:
            model->mediaLibrary().addMediaFile(QUrl::fromLocalFile(extra));
            // The busy flag is checked straight after the call, so the import must report itself
            // as running at once.
            ASSERT_TRUE(model->mediaLibrary().isImporting());
            return;
        case Job::SilenceDetection:
            model->editSession().loudness().setAudioAmplitudeData({});
            model->editSession().loudness().detectSilence();
            ASSERT_TRUE(model->cuts().isDetectingSilence());
            return;
        case Job::AiResults:
            // The delayed answer is still on its way when A is left. The wait below only makes
            // sure the request has reached the server.
            server.script(kAiResult, ScriptedAnswer::json(200, R"({"cuts":[
                {"start_time":0.1,"end_time":0.4,"reason":"ramble"}]})")
                                         .delayed(300));
            model->cloudService().setAiEditProcessingId(QStringLiteral("run-a"));
            model->cloudService().fetchAIEditResultsNow();
            ASSERT_TRUE(test::waitUntil([&] { return server.requests(kAiResult).size() == 1; }));
            return;
        }
    }

    // Leaves A the way the case says; for Quit the state object goes.
    void leaveProject()
    {
        // Each way of leaving returns once it is complete, so the file of A read straight
        // afterwards is the state at the moment A was left.
        switch (leave()) {
        case Leave::OpenAnother:
            open(projectB);
            return;
        case Leave::NewProject:
            model->projectStore().newProject();
            // A new project counts as reached once there is no project path and no media.
            ASSERT_TRUE(test::waitUntil([&] {
                return !model->project().currentProjectPath() &&
                       model->media().mediaFiles().isEmpty();
            }));
            return;
        case Leave::Quit: {
            bool left = false;
            // The callback marks that leaving is done. The model is then destroyed, as at program
            // end, and the helpers that follow treat a null model as the quit case.
            model->projectStore().leaveProject(QStringLiteral("quit?"), [&] { left = true; });
            ASSERT_TRUE(test::waitUntil([&] { return left; }));
            model.reset();
            return;
        }
        }
    }

    // Waits until whatever the job left on its way has arrived: the pool's work has returned,
    // the answers it posted were handled, and the server's answers were received.
    void waitForJobToSettle()
    {
        // Settled means the global pool has no running thread and, while a model exists, every
        // live reply of the cloud client has finished and no import is running.
        ASSERT_TRUE(test::waitUntil(
            [&] {
                if (QThreadPool::globalInstance()->activeThreadCount() != 0)
                    return false;
                // After Quit only the pool can be checked, because the model and its cloud client
                // are gone.
                if (!model)
                    return true;
                for (const QNetworkReply *reply :
                     model->cloudService().cloudClient().liveReplies()) {
                    if (!reply->isFinished())
                        return false;
                }
                return !model->mediaLibrary().isImporting();
            },
            60s));
        // The results the last jobs posted, and the autosave they would arm.
        if (!model)
            return;
        // The first wait finishes pending saves. processEvents then delivers queued results, which
        // may arm another autosave, and the second wait lets that save finish before the files are
        // read.
        ASSERT_TRUE(test::waitForSaves(model->projectStore()));
        QCoreApplication::processEvents();
        ASSERT_TRUE(test::waitForSaves(model->projectStore()));
    }

    // "alpha" is the only word in A and extra is the only file the Import job adds, so neither may
    // show up in the project that comes next.
    void expectNothingOfALanded()
    {
        ASSERT_TRUE(model);
        EXPECT_FALSE(model->transcription().isTranscribing());
        EXPECT_FALSE(model->cuts().isDetectingSilence());
        EXPECT_FALSE(model->mediaLibrary().isImporting());
        for (const QList<WordTimestamp> &words : model->transcripts().transcriptions()) {
            for (const WordTimestamp &word : words)
                EXPECT_NE(word.word, "alpha");
        }
        for (const MediaFile &file : model->media().mediaFiles())
            EXPECT_NE(file.url.toLocalFile(), extra);
    }

    // The fixture's members are destroyed in the reverse order of their declaration, so the model
    // goes before the desktop services, bus, settings, server and redirected temp directory it was
    // built with.
    test::RedirectedTempDir tmp;
    test::FakeVelloraServer server;
    test::TempSettings temp;
    NotificationBus bus;
    test::ScriptedDesktopServices desktop;
    std::unique_ptr<VelloraViewModel> model;
    QUrl projectA, projectB;
    // B's content as SetUp wrote it.
    Edit bWritten;
};

TEST_P(ProjectLifecycleTest, AJobOfTheProjectLeftNeverLandsAnywhere)
{
    SCOPED_TRACE(std::string(name(job())) + ", then " + name(leave()));
    test::LogCapture log;
    // startJob's assertions end only startJob, so a fatal failure there has to stop the test here.
    startJob(log);
    if (HasFatalFailure())
        return;
    leaveProject();
    if (HasFatalFailure())
        return;
    // What A's file held when A was left stays as it is; B's edit is its own.
    const Edit aLeft = editIn(projectA);
    waitForJobToSettle();
    if (HasFatalFailure())
        return;

    EXPECT_EQ(editIn(projectA), aLeft);
    EXPECT_EQ(editIn(projectB), bWritten);
    // A stopped upload is the one job the window tells of, unless the program quit: it is not
    // resumed by itself.
    if (job() == Job::ServerUpload && leave() != Leave::Quit) {
        // Exactly one alert, titled Upload Stopped.
        ASSERT_EQ(desktop.alerts.size(), 1);
        EXPECT_EQ(desktop.alerts[0].title, QStringLiteral("Upload Stopped"));
    } else {
        // value(0) gives an empty title when there are no alerts, so the message can be built in
        // every case.
        EXPECT_TRUE(desktop.alerts.isEmpty()) << desktop.alerts.value(0).title.toStdString();
    }
    switch (leave()) {
    case Leave::OpenAnother: {
        expectNothingOfALanded();
        // The model's words, cuts and silences must match what B's file holds.
        const ProjectState b = *readProjectFile(projectB.toLocalFile());
        EXPECT_EQ(model->transcripts().transcriptions(), *b.transcriptions);
        EXPECT_EQ(model->cuts().aiEditRegions(), *b.aiEditRegions);
        EXPECT_EQ(model->cuts().silenceRegions(), *b.silenceRegions);
        EXPECT_EQ(model->project().currentProjectPath(), projectB);
        break;
    }
    case Leave::NewProject:
        expectNothingOfALanded();
        EXPECT_TRUE(model->media().mediaFiles().isEmpty());
        EXPECT_TRUE(model->transcripts().transcriptions().isEmpty());
        EXPECT_TRUE(model->cuts().aiEditRegions().isEmpty());
        EXPECT_TRUE(model->cuts().silenceRegions().isEmpty());
        break;
    // Only the files and the temp leftovers below can be checked, because the model is gone.
    case Leave::Quit:
        break;
    }
    // Nothing of a stopped join or upload is left behind.
    EXPECT_TRUE(test::waitUntil([&] { return tmp.leftovers().isEmpty(); }, 10s))
        << tmp.leftovers().join(' ').toStdString();
}

// The name generator turns, for example, "server upload quit" into server_upload_quit, because
// test names may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    EveryJobAndEveryWayOut,
    ProjectLifecycleTest,
    ::testing::Combine(::testing::Values(Job::OnDeviceTranscription,
                                         Job::ServerUpload,
                                         Job::Import,
                                         Job::SilenceDetection,
                                         Job::AiResults),
                       ::testing::Values(Leave::OpenAnother, Leave::NewProject, Leave::Quit)),
    [](const ::testing::TestParamInfo<std::tuple<Job, Leave>> &param) {
        std::string text =
            std::string(name(std::get<0>(param.param))) + " " + name(std::get<1>(param.param));
        // The cast to unsigned char keeps std::isalnum defined for bytes above 127.
        for (char &c : text)
            c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return text;
    });

} // namespace
} // namespace vellora
