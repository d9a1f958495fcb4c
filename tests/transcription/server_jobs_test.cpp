#include "cloud/account_key_store.h"
#include "cloud/service_addresses.h"
#include "model/edit_session.h"
#include "model/media_library.h"
#include "platform/notification_bus.h"
#include "platform/settings.h"
#include "project/project_file.h"
#include "project/project_store.h"
#include "state/vellora_view_model.h"
#include "support/fake_vellora_server.h"
#include "support/log_capture.h"
#include "support/main_thread_watchdog.h"
#include "support/scripted_desktop_services.h"
#include "support/test_util.h"
#include "transcription/server_jobs.h"
#include "transcription/server_result.h"
#include "transcription/transcription_service.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <functional>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <time.h>
#include <unistd.h>

namespace vellora {
namespace {

using namespace std::chrono_literals;

const QString kKey = QStringLiteral("vk_live_jobs-4Qe-secret");
const QByteArray kNotReady = R"({"success":false})";
const QByteArray kFailed = R"({"success":false,"error":"Model crashed"})";

QByteArray readyWithId(const QJsonValue &id)
{
    QJsonObject ready = QJsonDocument::fromJson(R"({"success":true,"transcription":{
        "filename":"x.m4a","language":"en","total_duration":15,"segments":[],
        "words":[{"word":"server","start":1.0,"end":1.5}]}})")
                            .object();
    ready.insert(QStringLiteral("transcription_id"), id);
    return QJsonDocument(ready).toJson(QJsonDocument::Compact);
}

QByteArray readyWith(const char *word)
{
    return QByteArray(R"({"success":true,"transcription_id":"tr-)") + word +
           R"(","transcription":{"filename":"x.m4a","language":"en","total_duration":15,
           "segments":[],"words":[{"word":")" +
           word + R"(","start":1.0,"end":1.5}]}})";
}

QString canonical(const QUuid &id)
{
    return id.toString(QUuid::WithoutBraces).toUpper();
}

QString resultPath(const QUuid &id)
{
    return QStringLiteral("/api/result?id=") + canonical(id);
}

qsizetype pollsFor(const test::FakeVelloraServer &server, const QUuid &project)
{
    qsizetype polls = 0;
    for (const test::RecordedRequest &r : server.requests(QStringLiteral("/api/result"))) {
        if (r.query.queryItemValue(QStringLiteral("id")) == canonical(project))
            ++polls;
    }
    return polls;
}

ViewModelTimings shortTimings()
{
    ViewModelTimings timings;
    timings.firstPollDelay = 40ms;
    timings.pollInterval = 20ms;
    return timings;
}

// A project of its own: an id, a file on disk and one media file.
struct Project
{
    QUuid id = QUuid::createUuid();
    QString path;
    QList<MediaFile> files{
        {QUuid::createUuid(), QUrl::fromLocalFile("/m.wav"), "m.wav", 10, false, {}}};
};

class ServerJobsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        temp.settings().setString(QLatin1String(settings_key::kApiBaseUrl), server.baseUrl());
        model = makeModel();
        ASSERT_TRUE(model->accountKeyStore().setApiKey(kKey));
        for (Project *project : {&a, &b, &c}) {
            project->path = projects.filePath(canonical(project->id) + QStringLiteral(".vellora"));
            QFile file(project->path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        }
    }
    void TearDown() override { model->accountKeyStore().clear(); }

    std::unique_ptr<VelloraViewModel> makeModel()
    {
        auto made =
            std::make_unique<VelloraViewModel>(temp.settings(), bus, desktop, shortTimings());
        made->setAccountKeyStore(std::make_unique<AccountKeyStore>(temp.settings(), service));
        return made;
    }

    // Opens `project` as the project loader does: its id, path and media, its words and one cut
    // of the user's, the id of the transcription its file holds, then the opening is announced.
    void open(VelloraViewModel &target,
              const Project &project,
              const std::optional<QString> &transcriptionId = std::nullopt)
    {
        target.projectStore().closeProject();
        target.projectStore().setCurrentProjectPath(QUrl::fromLocalFile(project.path));
        target.projectStore().setCurrentProjectId(project.id);
        target.mediaLibrary().setMediaFiles(project.files);
        target.editSession().document().setTranscriptions(
            {{project.files[0].id, {{QUuid::createUuid(), "mine", 0.5, 0.9}}}});
        target.editSession().document().setAiEditRegions(
            {{QUuid::createUuid(), 2, 3, "Manual cut", 1}});
        target.transcriptionService().setCurrentTranscriptionId(transcriptionId);
        target.projectStore().setHasUnsavedChanges(false);
        emit target.projectStore().projectOpened();
    }

    // Gives `project` a file of the projects folder that holds its id, where a result stored
    // without its project's path finds it.
    static void placeInProjectsFolder(Project &project)
    {
        project.path = QDir(ProjectStore::projectsDirectory().toLocalFile())
                           .filePath(canonical(project.id) + QStringLiteral(".vellora"));
        ASSERT_TRUE(QDir().mkpath(QFileInfo(project.path).path()));
        QFile file(project.path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QJsonDocument(QJsonObject{{"id", canonical(project.id)}}).toJson());
    }

    // A's result polled while A is open, its words in the edit and a save far off.
    void landPolledResultOfAUnsaved()
    {
        ViewModelTimings timings = shortTimings();
        timings.autosaveDelaySeconds = 3600;
        model = std::make_unique<VelloraViewModel>(temp.settings(), bus, desktop, timings);
        model->setAccountKeyStore(std::make_unique<AccountKeyStore>(temp.settings(), service));
        server.script(resultPath(a.id), test::ScriptedAnswer::json(200, readyWith("server")));
        open(*model, a);
        model->transcriptionService().startPollingForTranscription(a.id);
        ASSERT_TRUE(test::waitUntil([&] { return wordsOf(*model, a) == "server"; }));
    }

    QString wordsOf(const VelloraViewModel &target, const Project &project) const
    {
        QStringList words;
        for (const WordTimestamp &w :
             target.transcripts().transcriptions().value(project.files[0].id))
            words.append(w.word);
        return words.join(' ');
    }

    QStringList storedJobKeys()
    {
        temp.settings().sync();
        return temp.settings().allKeys().filter(QStringLiteral("serverJobs/"));
    }

    test::TempSettings temp;
    test::FakeVelloraServer server;
    QTemporaryDir projects;
    QString service =
        QStringLiteral("com.vellora.app.test.") + QUuid::createUuid().toString(QUuid::Id128);
    NotificationBus bus;
    test::ScriptedDesktopServices desktop;
    std::unique_ptr<VelloraViewModel> model;
    Project a, b, c;
};

// A job stored under a key of another form than the program writes, by this version or an
// earlier one, is polled once, applied once and then gone: after a restart it is not polled
// again and the user's later cut stays.
TEST_F(ServerJobsTest, AJobOfAnyKeyFormIsAppliedOnceAndForgotten)
{
    struct Case
    {
        const char *name;
        bool earlierVersion;
        QUuid::StringFormat format;
        bool lowerCase;
    };
    const Case cases[] = {
        {"earlier version, lower case", true, QUuid::WithoutBraces, true},
        {"earlier version, braced", true, QUuid::WithBraces, false},
        {"this version, lower case", false, QUuid::WithoutBraces, true},
        {"this version, braced lower case", false, QUuid::WithBraces, true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        a.id = QUuid::createUuid();
        QString key = a.id.toString(k.format);
        key = k.lowerCase ? key.toLower() : key.toUpper();
        const QByteArray record = R"({"project_name":"Alpha"})";
        if (k.earlierVersion) {
            temp.settings().setData(
                QLatin1String(settings_key::kServerTranscriptionJobs),
                QJsonDocument(QJsonObject{{key, QJsonDocument::fromJson(record).object()}})
                    .toJson(QJsonDocument::Compact));
        } else {
            temp.settings().setData(QStringLiteral("serverJobs/") + key, record);
        }
        temp.settings().sync();
        server.rescript(resultPath(a.id), test::ScriptedAnswer::json(200, readyWith("server")));

        model = makeModel();
        open(*model, a);
        model->startUp();
        ASSERT_TRUE(test::waitUntil([&] { return wordsOf(*model, a) == "server"; }));
        EXPECT_TRUE(model->cuts().aiEditRegions().isEmpty());
        // Forgotten once the autosave has written the words.
        EXPECT_TRUE(test::waitUntil([&] { return storedJobKeys().isEmpty(); }))
            << storedJobKeys().join(' ').toStdString();
        EXPECT_FALSE(
            temp.settings().contains(QLatin1String(settings_key::kServerTranscriptionJobs)));

        // The user cuts again; a restart leaves the edit alone.
        const qsizetype polls = pollsFor(server, a.id);
        model = makeModel();
        open(*model, a);
        model->startUp();
        ASSERT_TRUE(test::flushPostedEvents());
        ASSERT_TRUE(test::waitPastTimers(40ms));
        EXPECT_FALSE(model->transcriptionService().isPollingForTranscription(a.id));
        EXPECT_EQ(pollsFor(server, a.id), polls);
        EXPECT_EQ(wordsOf(*model, a), QStringLiteral("mine"));
        EXPECT_EQ(model->cuts().aiEditRegions().size(), 1);
    }
}

// A result kept for a project goes in once, and only after asking when the project was saved
// after the result came (an earlier version's kept result carries no date, which the question
// neither shows nor compares).
// "Keep My Edits" keeps the result for the next opening, which asks again; a replaced result goes
// once the project file holds its words. The earlier version stored no project path: the project
// is found in the projects folder by its id.
TEST_F(ServerJobsTest, AKeptResultOlderThanTheProjectsLastSaveAsksFirst)
{
    struct Case
    {
        const char *name;
        int answer;
        const char *words;
        qsizetype cuts;
        bool keptAfter;
    };
    const Case cases[] = {
        {"keep my edits", 0, "mine", 1, true},
        {"replace", 1, "server", 0, false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        a.id = QUuid::createUuid();
        ASSERT_NO_FATAL_FAILURE(placeInProjectsFolder(a));
        // Kept by an earlier version, under a lower-case key, in the preferences.
        const QJsonObject ready = QJsonDocument::fromJson(readyWith("server")).object();
        const QJsonObject kept{{"transcription", ready.value("transcription")},
                               {"transcription_id", ready.value("transcription_id")}};
        temp.settings().setData(QLatin1String(settings_key::kKeptServerResultPrefix) +
                                    a.id.toString(QUuid::WithoutBraces).toLower(),
                                QJsonDocument(kept).toJson(QJsonDocument::Compact));
        temp.settings().sync();
        model = makeModel();
        model->startUp();
        ASSERT_TRUE(test::waitUntil(
            [&] { return QFileInfo::exists(model->serverJobs().keptResultPath(a.id)); }));
        EXPECT_TRUE(
            temp.settings().allKeys().filter(settings_key::kKeptServerResultPrefix).isEmpty())
            << "the preferences no longer hold the result";
        ASSERT_TRUE(test::waitUntil([&] {
            const std::optional<StoredServerJob> job = model->serverJobs().stored(a.id);
            return job && job->projectPath == QUrl::fromLocalFile(a.path);
        })) << "the project is found by its id";

        const auto asked = [&] {
            return std::count_if(
                desktop.alerts.begin(), desktop.alerts.end(), [](const auto &alert) {
                    return alert.title == QStringLiteral("Replace the Transcript?");
                });
        };
        const qsizetype before = asked();
        desktop.alertAnswers.enqueue(k.answer);
        open(*model, a);
        ASSERT_TRUE(test::waitUntil([&] { return asked() > before; }));
        const auto question =
            std::find_if(desktop.alerts.rbegin(), desktop.alerts.rend(), [](const auto &alert) {
                return alert.title == QStringLiteral("Replace the Transcript?");
            });
        EXPECT_TRUE(question->message.startsWith(
            QStringLiteral("A transcription of this project was kept by an earlier version of "
                           "Vellora, which did not note when it arrived.")))
            << question->message.toStdString();
        ASSERT_TRUE(test::flushPostedEvents());
        EXPECT_EQ(wordsOf(*model, a), QString::fromUtf8(k.words));
        EXPECT_EQ(model->cuts().aiEditRegions().size(), k.cuts);
        if (!k.keptAfter) {
            // Gone once the autosave has written the words.
            ASSERT_TRUE(test::waitUntil(
                [&] { return !QFileInfo::exists(model->serverJobs().keptResultPath(a.id)); }));
        }

        // Opened again: a kept result asks again, an applied one goes in no more.
        desktop.alertAnswers.enqueue(0);
        open(*model, a);
        if (k.keptAfter) {
            ASSERT_TRUE(test::waitUntil([&] { return asked() == before + 2; }));
        }
        ASSERT_TRUE(test::flushPostedEvents());
        ASSERT_TRUE(test::waitPastTimers(40ms));
        EXPECT_EQ(asked(), before + (k.keptAfter ? 2 : 1));
        EXPECT_EQ(wordsOf(*model, a), QStringLiteral("mine"));
        EXPECT_EQ(QFileInfo::exists(model->serverJobs().keptResultPath(a.id)), k.keptAfter);
        EXPECT_EQ(model->serverJobs().hasKept(a.id), k.keptAfter);
        desktop.alertAnswers.clear();
    }
}

// A kept result that cannot be read is not dropped in silence: the user is told, and the job is
// polled again, whose answer goes in.
TEST_F(ServerJobsTest, AnUnreadableKeptResultIsSaidAndFetchedAgain)
{
    struct Case
    {
        const char *name;
        std::function<void(const QString &path)> damage;
    };
    const auto replace = [](const QByteArray &bytes) {
        return [bytes](const QString &path) {
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(bytes);
        };
    };
    const Case cases[] = {
        {"empty", replace({})},
        {"not JSON", replace("kept result")},
        {"cut in half",
         [](const QString &path) {
             QFile file(path);
             ASSERT_TRUE(file.open(QIODevice::ReadWrite));
             ASSERT_TRUE(file.resize(file.size() / 2));
         }},
        {"no transcription", replace(R"({"kept_at":"2026-01-01T00:00:00.000Z"})")},
        {"words of the wrong kind", replace(R"({"transcription":{"words":"many"}})")},
        {"missing", [](const QString &path) { ASSERT_TRUE(QFile::remove(path)); }},
        {"longer than a result can be",
         [](const QString &path) {
             QFile file(path);
             ASSERT_TRUE(file.open(QIODevice::ReadWrite));
             ASSERT_TRUE(file.resize(kMaxKeptResultBytes + 1));
         }},
    };
    const auto said = [&] {
        QStringList messages;
        for (const test::RecordedAlert &alert : desktop.alerts) {
            if (alert.title == QStringLiteral("Transcription Unreadable"))
                messages.append(alert.message);
        }
        return messages;
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        a.id = QUuid::createUuid();
        const QJsonObject ready = QJsonDocument::fromJson(readyWith("server")).object();
        model->serverJobs().add(
            {a.id, QStringLiteral("Alpha"), {}, QUrl::fromLocalFile(a.path), {}, {}});
        model->serverJobs().keep(a.id, {ready.value("transcription").toObject(),
                                        QStringLiteral("tr-server"),
                                        {},
                                        QDateTime::currentDateTimeUtc()});
        const QString kept = model->serverJobs().keptResultPath(a.id);
        ASSERT_TRUE(test::waitUntil(
            [&] { return QFileInfo::exists(kept) && model->serverJobs().hasKept(a.id); }));
        ASSERT_NO_FATAL_FAILURE(k.damage(kept));
        server.rescript(resultPath(a.id), test::ScriptedAnswer::json(200, readyWith("again")));

        const qsizetype before = said().size();
        open(*model, a);
        ASSERT_TRUE(test::waitUntil([&] { return said().size() == before + 1; }));
        EXPECT_EQ(said().last(),
                  QStringLiteral("The transcription kept for “Alpha” could not be read. Vellora "
                                 "is asking the server for it again."));
        ASSERT_TRUE(test::waitUntil([&] { return wordsOf(*model, a) == "again"; }));
        EXPECT_GE(pollsFor(server, a.id), 1);
        // Forgotten once the autosave has written the words.
        EXPECT_TRUE(test::waitUntil([&] { return !model->serverJobs().stored(a.id); }));
        ASSERT_TRUE(test::waitUntil([&] { return !QFileInfo::exists(kept); }));
    }
}

// A result follows its project, whatever path the project had when its audio went up: renamed in
// the sidebar, saved under another name in another folder (the first copy then deleted), or on a
// drive that is not mounted when the result comes. The result is kept (the window saying where it
// waits while the project cannot be found), a restart keeps it, and it goes in when the project
// is opened where it is now.
TEST_F(ServerJobsTest, AResultFollowsItsProjectWhereverItGoes)
{
    struct Case
    {
        const char *name;
        // Moves A, which lies in the folder `drive`, while B is open; returns where A is then, or
        // once the drive is back.
        std::function<QString(const QString &drive)> move;
        // Whether A cannot be found when its result comes.
        bool missing;
    };
    QTemporaryDir elsewhere;
    const Case cases[] = {
        {"renamed",
         [&](const QString &drive) {
             open(*model, b);
             model->projectStore().renameProject(QUrl::fromLocalFile(a.path),
                                                 QStringLiteral("Alpha renamed"));
             const QString renamed = QDir(drive).filePath(QStringLiteral("Alpha renamed.vellora"));
             EXPECT_TRUE(test::waitUntil(
                 [&] { return QFileInfo::exists(renamed) && !model->projectStore().isSaving(); }));
             return renamed;
         },
         false},
        {"saved as in another folder",
         [&](const QString &) {
             const QString copy = elsewhere.filePath(QStringLiteral("Alpha elsewhere.vellora"));
             desktop.savePanelAnswers.enqueue(QUrl::fromLocalFile(copy));
             model->projectStore().saveProjectAs();
             EXPECT_TRUE(test::waitUntil(
                 [&] { return QFileInfo::exists(copy) && !model->projectStore().isSaving(); }));
             open(*model, b);
             EXPECT_TRUE(QFile::remove(a.path));
             return copy;
         },
         false},
        {"on a drive not mounted",
         [&](const QString &drive) {
             open(*model, b);
             EXPECT_TRUE(QDir().rename(drive, drive + QStringLiteral(" away")));
             return a.path;
         },
         true},
    };
    // The alerts titled `title` about A's result.
    const auto alerts = [&](const QString &title) {
        QStringList messages;
        for (const test::RecordedAlert &alert : desktop.alerts) {
            if (alert.title == title && alert.message.contains(QDir::toNativeSeparators(
                                            model->serverJobs().keptResultPath(a.id))))
                messages.append(alert.message);
        }
        return messages;
    };
    const QString waiting = QStringLiteral("Transcription Waiting for Its Project");
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        desktop.alerts.clear();
        model = makeModel();
        a.id = QUuid::createUuid();
        QTemporaryDir root;
        const QString drive = root.filePath(QStringLiteral("drive"));
        ASSERT_TRUE(QDir().mkpath(drive));
        a.path = QDir(drive).filePath(QStringLiteral("Alpha.vellora"));
        ASSERT_TRUE(QFile(a.path).open(QIODevice::WriteOnly));
        server.script(resultPath(a.id), test::ScriptedAnswer::json(200, kNotReady));
        open(*model, a);
        model->transcriptionService().startPollingForTranscription(a.id);
        ASSERT_TRUE(test::waitUntil([&] { return pollsFor(server, a.id) >= 1; }));

        const QString now = k.move(drive);
        server.rescript(resultPath(a.id), test::ScriptedAnswer::json(200, readyWith("server")));
        const QString kept = model->serverJobs().keptResultPath(a.id);
        ASSERT_TRUE(test::waitUntil([&] {
            return model->serverJobs().hasKept(a.id) || !model->serverJobs().stored(a.id);
        }));
        EXPECT_TRUE(model->serverJobs().hasKept(a.id));
        EXPECT_TRUE(QFileInfo::exists(kept));
        if (k.missing) {
            ASSERT_TRUE(test::waitUntil([&] { return alerts(waiting).size() == 1; }));
        } else {
            EXPECT_EQ(model->serverJobs().stored(a.id)->projectPath, QUrl::fromLocalFile(now));
        }

        // A restart keeps it, and says again where it waits while its project is missing.
        model = makeModel();
        model->startUp();
        if (k.missing) {
            ASSERT_TRUE(test::waitUntil([&] { return alerts(waiting).size() == 2; }));
        }
        ASSERT_TRUE(test::flushPostedEvents());
        EXPECT_TRUE(model->serverJobs().hasKept(a.id));
        EXPECT_TRUE(QFileInfo::exists(kept));
        for (const test::RecordedAlert &alert : desktop.alerts)
            EXPECT_NE(alert.title, QStringLiteral("Transcription Dropped"));
        if (k.missing) {
            ASSERT_TRUE(QDir().rename(drive + QStringLiteral(" away"), drive));
        } else {
            EXPECT_EQ(alerts(waiting).size(), 0);
        }

        a.path = now;
        open(*model, a);
        EXPECT_TRUE(test::waitUntil(
            [&] { return wordsOf(*model, a) == "server" || !model->serverJobs().stored(a.id); }));
        EXPECT_EQ(wordsOf(*model, a), QStringLiteral("server"));
        EXPECT_TRUE(model->cuts().aiEditRegions().isEmpty());
    }
}

// A ready answer whose words cannot be read does not end its job: the card says why and offers
// Try Again, and the job stays stored, polled again by Try Again and by the next start, whether
// its project is open or not.
TEST_F(ServerJobsTest, AResultWhoseWordsCannotBeReadKeepsItsJob)
{
    const QByteArray unreadable =
        R"({"success":true,"transcription_id":"tr-x","transcription":{"words":"x"}})";
    for (const bool projectOpen : {true, false}) {
        SCOPED_TRACE(projectOpen ? "project open" : "project not open");
        a.id = QUuid::createUuid();
        model = makeModel();
        server.script(resultPath(a.id), test::ScriptedAnswer::json(200, unreadable));
        open(*model, a);
        model->transcriptionService().startPollingForTranscription(a.id);
        if (!projectOpen)
            open(*model, b);
        const auto failed = [&] {
            return model->transcription().showTranscriptionErrorModal() ||
                   !model->serverJobs().stored(a.id);
        };
        ASSERT_TRUE(test::waitUntil(failed));
        EXPECT_TRUE(model->transcription().showTranscriptionErrorModal());
        EXPECT_TRUE(model->transcription().transcriptionErrorMessage().contains(
            QStringLiteral("could not be read")))
            << model->transcription().transcriptionErrorMessage().toStdString();
        EXPECT_EQ(model->transcription().transcriptionErrorProjectId(), a.id);
        ASSERT_TRUE(model->serverJobs().stored(a.id));
        EXPECT_FALSE(model->serverJobs().hasKept(a.id));
        EXPECT_FALSE(model->transcriptionService().isPollingForTranscription(a.id));

        // The next start polls it again.
        qsizetype polls = pollsFor(server, a.id);
        model = makeModel();
        open(*model, projectOpen ? a : b);
        model->startUp();
        ASSERT_TRUE(test::waitUntil(failed));
        EXPECT_GT(pollsFor(server, a.id), polls);
        ASSERT_TRUE(model->serverJobs().stored(a.id));

        // Try Again polls it once more, and a readable answer then goes where it belongs.
        polls = pollsFor(server, a.id);
        server.rescript(resultPath(a.id), test::ScriptedAnswer::json(200, readyWith("server")));
        model->transcriptionService().retryAfterTranscriptionError();
        ASSERT_TRUE(test::waitUntil([&] { return pollsFor(server, a.id) > polls; }));
        if (projectOpen) {
            EXPECT_TRUE(test::waitUntil([&] { return wordsOf(*model, a) == "server"; }));
        } else {
            EXPECT_TRUE(test::waitUntil([&] { return model->serverJobs().hasKept(a.id); }));
        }
    }
}

// Answers every request with `answer`, from a thread of its own, so that sending a large answer
// takes nothing from the main thread the test watches.
class AnswerFromItsOwnThread
{
public:
    explicit AnswerFromItsOwnThread(const QByteArray &answer)
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        EXPECT_EQ(::bind(m_listener, reinterpret_cast<sockaddr *>(&address), length), 0);
        EXPECT_EQ(::listen(m_listener, 4), 0);
        ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&address), &length);
        m_port = ntohs(address.sin_port);
        const QByteArray response = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                    "Connection: close\r\nContent-Length: " +
                                    QByteArray::number(answer.size()) + "\r\n\r\n" + answer;
        m_thread = std::thread([this, response] {
            for (;;) {
                const int connection = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (connection < 0)
                    return;
                QByteArray request;
                char chunk[4096];
                while (!request.contains("\r\n\r\n")) {
                    const ssize_t got = ::recv(connection, chunk, sizeof chunk, 0);
                    if (got <= 0)
                        break;
                    request.append(chunk, got);
                }
                for (qsizetype sent = 0; sent < response.size();) {
                    const ssize_t wrote = ::send(connection, response.constData() + sent,
                                                 size_t(response.size() - sent), MSG_NOSIGNAL);
                    if (wrote <= 0)
                        break;
                    sent += wrote;
                }
                ::close(connection);
            }
        });
    }
    ~AnswerFromItsOwnThread()
    {
        ::shutdown(m_listener, SHUT_RDWR);
        ::close(m_listener);
        m_thread.join();
    }
    QString baseUrl() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_port); }

private:
    int m_listener = -1;
    quint16 m_port = 0;
    std::thread m_thread;
};

std::chrono::nanoseconds threadCpuTime()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// A large ready answer is read in slices, rid of the key and parsed off the main thread: while it
// lands and is kept, the window's thread does no stretch of work near what reading it takes.
TEST_F(ServerJobsTest, ALargeAnswerLandsWithoutHoldingTheMainThread)
{
    QByteArray words;
    for (int i = 0; i < 200'000; ++i) {
        words += (i ? "," : "") + QByteArray(R"({"word":"word)") + QByteArray::number(i) +
                 R"(","start":)" + QByteArray::number(i * 0.4) + R"(,"end":)" +
                 QByteArray::number(i * 0.4 + 0.3) + "}";
    }
    const QByteArray answer =
        R"({"success":true,"transcription_id":"tr-large","transcription":{)"
        R"("filename":"x.m4a","language":"en","total_duration":80000,"segments":[],)"
        R"("words":[)" +
        words + "]}}";
    // What reading the answer costs this thread, on this machine and build.
    const std::chrono::nanoseconds readingStarted = threadCpuTime();
    ASSERT_TRUE(whisperXResultFromJson(
        QJsonDocument::fromJson(answer).object().value(QStringLiteral("transcription"))));
    const std::chrono::nanoseconds reading = threadCpuTime() - readingStarted;
    const AnswerFromItsOwnThread large(answer);
    temp.settings().setString(QLatin1String(settings_key::kApiBaseUrl), large.baseUrl());
    open(*model, a);
    model->transcriptionService().startPollingForTranscription(a.id);
    open(*model, b);
    test::MainThreadWatchdog watchdog(60s, [] {});
    ASSERT_TRUE(test::waitUntil([&] {
        return model->serverJobs().hasKept(a.id) ||
               model->transcription().showTranscriptionErrorModal();
    }));
    EXPECT_TRUE(model->serverJobs().hasKept(a.id));
    // The stretch that ended in the wait above counts once the next beat has come.
    const int beats = watchdog.beats();
    ASSERT_TRUE(test::waitUntil([&] { return watchdog.beats() > beats; }));
    // Far above what the thread spends on a slice of the answer.
    EXPECT_LT(watchdog.longestBusyStretch(), reading / 4)
        << "reading the answer takes " << reading.count() / 1'000'000 << " ms";
}

// Three jobs fail at once: each failure stays until it is answered, and each answer acts on its
// own job.
TEST_F(ServerJobsTest, FailuresAtOnceAreEachShownAndAnsweredForTheirOwnJob)
{
    for (const Project *project : {&b, &c, &a}) {
        open(*model, *project);
        model->transcriptionService().startPollingForTranscription(project->id);
    }
    for (const Project *project : {&a, &b, &c})
        server.script(resultPath(project->id), test::ScriptedAnswer::json(500, kFailed));
    TranscriptionService &transcription = model->transcriptionService();
    ASSERT_TRUE(test::waitUntil([&] { return !transcription.isPollingForTranscription(); }));
    ASSERT_TRUE(test::flushPostedEvents());

    // Try Again for the first two shown, Close for the last one.
    QList<QUuid> answered;
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(model->transcription().showTranscriptionErrorModal());
        const std::optional<QUuid> shown = model->transcription().transcriptionErrorProjectId();
        ASSERT_TRUE(shown);
        EXPECT_FALSE(answered.contains(*shown));
        answered.append(*shown);
        server.rescript(resultPath(*shown), test::ScriptedAnswer::json(200, kNotReady));
        if (i < 2)
            transcription.retryAfterTranscriptionError();
        else
            transcription.dismissTranscriptionError();
    }
    EXPECT_FALSE(model->transcription().showTranscriptionErrorModal());
    EXPECT_TRUE(transcription.isPollingForTranscription(answered[0]));
    EXPECT_TRUE(transcription.isPollingForTranscription(answered[1]));
    EXPECT_FALSE(transcription.isPollingForTranscription(answered[2]));
}

// Sign-out stops every job's polling and shows no failure; signing in polls every stored job of
// that account again (and not those of another account).
TEST_F(ServerJobsTest, SignOutStopsAndSignInResumesEveryJobOfTheAccount)
{
    const QString me = QStringLiteral("me@example.org");
    AccountKeyStore &store = model->accountKeyStore();
    store.storeUserEmail(me);
    open(*model, a);
    model->transcriptionService().startPollingForTranscription(a.id);
    open(*model, b);
    model->transcriptionService().startPollingForTranscription(b.id);
    // C went up from another account.
    temp.settings().setData(QStringLiteral("serverJobs/") + canonical(c.id),
                            R"({"project_name":"Charlie","account":"other@example.org"})");
    temp.settings().sync();
    for (const Project *project : {&a, &b, &c})
        server.script(resultPath(project->id), test::ScriptedAnswer::json(200, kNotReady));
    ASSERT_TRUE(
        test::waitUntil([&] { return pollsFor(server, a.id) > 0 && pollsFor(server, b.id) > 0; }));

    // B is open and its card shows its job's progress.
    open(*model, b);
    ASSERT_TRUE(model->transcription().showTranscriptionModal());

    store.forget();
    ASSERT_TRUE(test::waitUntil(
        [&] { return !model->transcriptionService().isPollingForTranscription(); }));
    ASSERT_TRUE(test::flushPostedEvents());
    EXPECT_FALSE(model->transcription().showTranscriptionErrorModal());
    EXPECT_FALSE(model->transcription().showTranscriptionModal());

    store.storeUserEmail(me);
    store.storeApiKey(kKey);
    ASSERT_TRUE(test::flushPostedEvents());
    EXPECT_TRUE(model->transcriptionService().isPollingForTranscription(a.id));
    EXPECT_TRUE(model->transcriptionService().isPollingForTranscription(b.id));
    EXPECT_FALSE(model->transcriptionService().isPollingForTranscription(c.id));
    EXPECT_TRUE(model->transcription().showTranscriptionModal());
    EXPECT_EQ(model->transcription().transcriptionStage(), TranscriptionStage::Transcribing);
    const qsizetype polledA = pollsFor(server, a.id);
    const qsizetype polledB = pollsFor(server, b.id);
    EXPECT_TRUE(test::waitUntil(
        [&] { return pollsFor(server, a.id) > polledA && pollsFor(server, b.id) > polledB; }));
    EXPECT_EQ(pollsFor(server, c.id), 0);
}

// A lock file that no live instance holds (left empty by a power cut, garbage, or naming a
// holder on another host) does not keep its job from being polled, and neither does a jobs
// folder that cannot hold a lock at all.
TEST_F(ServerJobsTest, AJobIsPolledWhateverItsLockFileHolds)
{
    struct Case
    {
        const char *name;
        std::optional<QByteArray> lock;
    };
    const Case cases[] = {
        {"empty", QByteArray()},
        {"garbage", QByteArray("\x01\xfe not a lock \n\n\n")},
        {"another host", QByteArray("4242\nvellora\nsome-other-host\n{0a1b2c3d-0000-0000-0000-"
                                    "000000000000}\n")},
        {"folder cannot hold locks", std::nullopt},
    };
    const QString folder = ServerJobs::folderFor(temp.settings());
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        a.id = QUuid::createUuid();
        temp.settings().setData(QStringLiteral("serverJobs/") + canonical(a.id),
                                R"({"project_name":"Alpha"})");
        temp.settings().sync();
        QDir(folder).removeRecursively();
        QFile::remove(folder);
        if (k.lock) {
            ASSERT_TRUE(QDir().mkpath(folder));
            QFile lock(QDir(folder).filePath(canonical(a.id) + QStringLiteral(".lock")));
            ASSERT_TRUE(lock.open(QIODevice::WriteOnly));
            lock.write(*k.lock);
        } else {
            // A file where the folder should be: nothing can be made in it.
            QFile notAFolder(folder);
            ASSERT_TRUE(notAFolder.open(QIODevice::WriteOnly));
        }
        server.script(resultPath(a.id), test::ScriptedAnswer::json(200, kNotReady));

        model = makeModel();
        model->startUp();
        EXPECT_TRUE(model->transcriptionService().isPollingForTranscription(a.id));
        EXPECT_TRUE(test::waitUntil([&] { return pollsFor(server, a.id) >= 2; }, 60s));
        model = makeModel();
        QFile::remove(folder);
    }
}

// A poll's transcription id is held to what the upload takes: one that is empty, too long, holds
// a control character, is not text or had the key taken out of it is refused and logged, and the
// words land without it; 200 characters beyond the first plane are still an id.
TEST_F(ServerJobsTest, APollsTranscriptionIdIsTakenOnlyWhenUsable)
{
    const QString emoji = QString::fromUcs4(U"\U0001F600");
    struct Case
    {
        const char *name;
        QJsonValue id;
        bool usable;
    };
    const Case cases[] = {
        {"empty", QString(), false},
        {"201 characters", QString(201, QLatin1Char('t')), false},
        {"line break", QStringLiteral("tr-\nx"), false},
        {"tab", QStringLiteral("tr-\tx"), false},
        {"delete", QStringLiteral("tr-\x7fx"), false},
        {"a number", 12345, false},
        {"null", QJsonValue::Null, false},
        {"quoting the key", QStringLiteral("tr-") + kKey, false},
        {"200 emoji", emoji.repeated(200), true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        a.id = QUuid::createUuid();
        open(*model, a);
        model->transcriptionService().setCurrentTranscriptionId(std::nullopt);
        server.script(resultPath(a.id), test::ScriptedAnswer::json(200, readyWithId(k.id)));
        test::LogCapture log;
        model->transcriptionService().startPollingForTranscription(a.id);
        ASSERT_TRUE(test::waitUntil([&] { return wordsOf(*model, a) == "server"; }, 60s));
        const std::optional<QString> taken = model->transcription().currentTranscriptionId();
        if (k.usable) {
            EXPECT_EQ(taken, k.id.toString());
        } else {
            EXPECT_FALSE(taken) << taken->toStdString();
            EXPECT_TRUE(log.contains(QStringLiteral("Unusable 'transcription_id' in response")));
        }
    }
}

// Opening a project reads its job off the landing: the settings file is not written while the
// project lands, and the job is polled all the same.
TEST_F(ServerJobsTest, OpeningAProjectWritesNoSettingsWhileItLands)
{
    temp.settings().setData(QStringLiteral("serverJobs/") + canonical(a.id),
                            R"({"project_name":"Alpha"})");
    temp.settings().sync();
    server.script(resultPath(a.id), test::ScriptedAnswer::json(200, kNotReady));
    model = makeModel();
    // A preference changed and not yet written, as the recent list is when a project lands.
    temp.settings().setString(QStringLiteral("landingProbe"), QStringLiteral("pending"));
    open(*model, a);
    QFile file(temp.path());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_FALSE(file.readAll().contains("landingProbe"));
    ASSERT_TRUE(test::waitUntil(
        [&] { return model->transcriptionService().isPollingForTranscription(a.id); }));
    EXPECT_TRUE(model->transcription().showTranscriptionModal());
    EXPECT_TRUE(test::waitUntil([&] { return pollsFor(server, a.id) >= 1; }));
}

// A job's failure goes once the job succeeds after all, and a rejected key's once the user has
// signed in again; the failures of other jobs stay.
TEST_F(ServerJobsTest, AFailureCardGoesWhenItsJobRecovers)
{
    AccountKeyStore &store = model->accountKeyStore();
    TranscriptionService &transcription = model->transcriptionService();
    for (const Project *project : {&a, &b, &c}) {
        open(*model, *project);
        transcription.startPollingForTranscription(project->id);
    }
    server.script(resultPath(a.id),
                  test::ScriptedAnswer::json(500, R"({"success":false,"error":"Boom"})"));
    server.script(resultPath(b.id),
                  test::ScriptedAnswer::json(500, R"({"success":false,"error":"Bang"})"));
    server.script(resultPath(c.id), test::ScriptedAnswer::json(401, "{}"));
    ASSERT_TRUE(test::waitUntil([&] { return !transcription.isPollingForTranscription(); }));
    ASSERT_TRUE(test::flushPostedEvents());
    const auto shown = [&] {
        return model->transcription().showTranscriptionErrorModal()
                   ? model->transcription().transcriptionErrorMessage()
                   : QString();
    };

    // A's job is polled again (its project opened) and its result lands.
    server.rescript(resultPath(a.id), test::ScriptedAnswer::json(200, readyWith("alpha")));
    server.rescript(resultPath(c.id), test::ScriptedAnswer::json(200, kNotReady));
    open(*model, a);
    ASSERT_TRUE(test::waitUntil([&] { return wordsOf(*model, a) == "alpha"; }));
    ASSERT_TRUE(test::flushPostedEvents());
    EXPECT_FALSE(shown().contains(QStringLiteral("Boom"))) << shown().toStdString();

    // Signed out and in again: C's job polls with the new key, and nothing asks for it.
    store.forget();
    store.storeApiKey(kKey);
    ASSERT_TRUE(test::waitUntil([&] { return transcription.isPollingForTranscription(c.id); }));
    ASSERT_TRUE(test::flushPostedEvents());
    EXPECT_FALSE(model->transcription().transcriptionErrorIsAuthError());

    // B's failure is still there to answer, and it is the last one.
    EXPECT_TRUE(shown().contains(QStringLiteral("Bang"))) << shown().toStdString();
    transcription.dismissTranscriptionError();
    EXPECT_FALSE(model->transcription().showTranscriptionErrorModal()) << shown().toStdString();
}

// Precise Transcribe confirmed while the opened project's media has not loaded says what to wait
// for, and joins and sends nothing.
TEST_F(ServerJobsTest, APreciseRunBeforeTheMediaHasLoadedSaysWhatToWaitFor)
{
    open(*model, a);
    model->mediaLibrary().setMediaFiles({});
    model->transcriptionService().startTranscriptionWithConfirmation();
    ASSERT_TRUE(
        test::waitUntil([&] { return model->transcription().showTranscriptionErrorModal(); }));
    EXPECT_EQ(model->transcription().transcriptionErrorMessage(),
              QStringLiteral("There is no media to transcribe yet. Wait until the project's media "
                             "appears in the file list, then start Precise Transcribe again."));
    EXPECT_FALSE(model->transcription().isTranscribing());
    EXPECT_FALSE(model->transcription().showTranscriptionModal());
    ASSERT_TRUE(test::flushPostedEvents());
    EXPECT_TRUE(server.requests().isEmpty());
}

// ---- Two instances ----

constexpr char kChildSettings[] = "VELLORA_TEST_JOBS_SETTINGS";
constexpr char kChildService[] = "VELLORA_TEST_JOBS_SERVICE";
constexpr char kChildProject[] = "VELLORA_TEST_JOBS_PROJECT";
constexpr char kChildStop[] = "VELLORA_TEST_JOBS_STOP";

// The second instance of the test below, in a process of its own on the same settings file: it
// starts, opens project B, whose audio it uploads, and polls until it is told to quit.
TEST(ServerJobsSecondInstance, ChildProcess)
{
    if (qEnvironmentVariableIsEmpty(kChildSettings))
        GTEST_SKIP() << "runs only as the second instance of the two-instance tests";
    Settings settings(qEnvironmentVariable(kChildSettings));
    NotificationBus bus;
    test::ScriptedDesktopServices desktop;
    VelloraViewModel model(settings, bus, desktop, shortTimings());
    model.setAccountKeyStore(
        std::make_unique<AccountKeyStore>(settings, qEnvironmentVariable(kChildService)));
    model.startUp();
    const QUuid projectB = QUuid::fromString(qEnvironmentVariable(kChildProject));
    model.projectStore().setCurrentProjectId(projectB);
    model.transcriptionService().startPollingForTranscription(projectB);
    std::printf("READY\n");
    std::fflush(stdout);
    ASSERT_TRUE(
        test::waitUntil([] { return QFileInfo::exists(qEnvironmentVariable(kChildStop)); }, 120s));
}

// Starts the second instance, polling `project`, in `child`; `stop` is the file that ends it.
void startSecondInstance(QProcess &child,
                         const QString &settingsPath,
                         const QString &service,
                         const QUuid &project,
                         const QString &stop)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QLatin1String(kChildSettings), settingsPath);
    env.insert(QLatin1String(kChildService), service);
    env.insert(QLatin1String(kChildProject), project.toString());
    env.insert(QLatin1String(kChildStop), stop);
    env.insert(QStringLiteral("QT_LOGGING_RULES"),
               QStringLiteral("com.vellora.app.transcription.debug=true"));
    test::startChildTest(child, QStringLiteral("ServerJobsSecondInstance.ChildProcess"), env);
}

// Two instances on one settings file, each with a job of its own: each job is polled by one of
// them, A's result goes into A once, and B's job, still polled when its instance quits, stays
// stored for the next start even though the other instance wrote the jobs after B's was stored.
TEST_F(ServerJobsTest, TwoInstancesNeitherLoseNorDoubleAJob)
{
    server.script(resultPath(a.id), test::ScriptedAnswer::json(200, kNotReady));
    server.script(resultPath(b.id), test::ScriptedAnswer::json(200, kNotReady));
    open(*model, a);
    model->transcriptionService().startPollingForTranscription(a.id);
    model->startUp();

    QTemporaryDir stopDir;
    const QString stop = stopDir.filePath(QStringLiteral("stop"));
    QProcess child;
    startSecondInstance(child, temp.path(), service, b.id, stop);
    QByteArray output;
    const auto read = [&] {
        output += child.readAll();
        return output;
    };
    ASSERT_TRUE(test::waitUntil([&] { return read().contains("READY"); }, 60s))
        << output.constData();
    // Both jobs are polled, while this instance polls A and its own writes go on.
    ASSERT_TRUE(test::waitUntil(
        [&] { return pollsFor(server, b.id) >= 3 && pollsFor(server, a.id) >= 3; }));
    // A's result comes: this instance applies it and, once the autosave has written its words,
    // forgets A's job, writing the jobs.
    server.rescript(resultPath(a.id), test::ScriptedAnswer::json(200, readyWith("alpha")));
    ASSERT_TRUE(test::waitUntil([&] { return wordsOf(*model, a) == "alpha"; }));
    ASSERT_TRUE(test::waitUntil([&] { return !model->serverJobs().stored(a.id); }));
    const qsizetype polledB = pollsFor(server, b.id);
    ASSERT_TRUE(test::waitUntil([&] { return pollsFor(server, b.id) >= polledB + 2; }));

    QFile(stop).open(QIODevice::WriteOnly);
    ASSERT_TRUE(child.waitForFinished(60'000));
    read();
    EXPECT_EQ(child.exitCode(), 0) << output.constData();
    const QByteArray polling = "Polling for transcription results, project ID: ";
    EXPECT_FALSE(output.contains(polling + canonical(a.id).toUtf8())) << "A was polled twice";
    EXPECT_TRUE(output.contains(polling + canonical(b.id).toUtf8())) << output.constData();
    EXPECT_FALSE(model->transcriptionService().isPollingForTranscription(b.id));

    // Nothing of A is left to be applied again; B is stored, and the next start resumes it.
    EXPECT_FALSE(QFileInfo::exists(model->serverJobs().keptResultPath(a.id)));
    EXPECT_EQ(storedJobKeys(), QStringList{QStringLiteral("serverJobs/") + canonical(b.id)});
    model = makeModel();
    model->startUp();
    EXPECT_TRUE(model->transcriptionService().isPollingForTranscription(b.id));
}

// ---- A kept result taken by an instance that dies ----

constexpr char kKeptChildSettings[] = "VELLORA_TEST_KEPT_SETTINGS";
constexpr char kKeptChildService[] = "VELLORA_TEST_KEPT_SERVICE";
constexpr char kKeptChildProject[] = "VELLORA_TEST_KEPT_PROJECT";
constexpr char kKeptChildProjectPath[] = "VELLORA_TEST_KEPT_PROJECT_PATH";
constexpr char kKeptChildFreezeAt[] = "VELLORA_TEST_KEPT_FREEZE_AT";

// Passes every message on, and stops the thread that logs the text of kKeptChildFreezeAt for
// good, after saying so: the process stands still at that step until it is killed.
void freezeAtMessage(QtMsgType, const QMessageLogContext &, const QString &message)
{
    std::fprintf(stderr, "%s\n", qUtf8Printable(message));
    if (message.contains(qEnvironmentVariable(kKeptChildFreezeAt))) {
        std::fprintf(stderr, "FROZEN\n");
        std::fflush(stderr);
        for (;;)
            std::this_thread::sleep_for(1h);
    }
}

// The instance the test below kills: it starts on the shared settings file and opens project A,
// whose result is kept, as the project loader does.
TEST(ServerJobsKeptResultChild, ChildProcess)
{
    if (qEnvironmentVariableIsEmpty(kKeptChildSettings))
        GTEST_SKIP() << "runs only as the child of AKeptResultSurvivesTheProcessDyingAtEveryStep";
    qInstallMessageHandler(freezeAtMessage);
    Settings settings(qEnvironmentVariable(kKeptChildSettings));
    NotificationBus bus;
    test::ScriptedDesktopServices desktop;
    VelloraViewModel model(settings, bus, desktop, shortTimings());
    model.setAccountKeyStore(
        std::make_unique<AccountKeyStore>(settings, qEnvironmentVariable(kKeptChildService)));
    model.startUp();
    const MediaFile media{
        QUuid::createUuid(), QUrl::fromLocalFile("/m.wav"), "m.wav", 10, false, {}};
    model.projectStore().setCurrentProjectPath(
        QUrl::fromLocalFile(qEnvironmentVariable(kKeptChildProjectPath)));
    model.projectStore().setCurrentProjectId(
        QUuid::fromString(qEnvironmentVariable(kKeptChildProject)));
    model.mediaLibrary().setMediaFiles({media});
    model.editSession().document().setTranscriptions(
        {{media.id, {{QUuid::createUuid(), "mine", 0.5, 0.9}}}});
    model.projectStore().setHasUnsavedChanges(false);
    emit model.projectStore().projectOpened();
    test::waitUntil([] { return false; }, 120s);
    ADD_FAILURE() << "was not stopped at " << qPrintable(qEnvironmentVariable(kKeptChildFreezeAt));
}

// The instance that opens A dies at each step of taking A's kept result, or of A's result polled
// while A is open: while reading it, with its words in the edit but not in the project file, and
// with them saved but the job not yet ended. The next start applies the result once (a polled
// one is polled again), asks nothing, and forgets it once the project file holds its words. A
// result an earlier version set aside under another name and lost with its record is put back
// and applied as well.
TEST_F(ServerJobsTest, AKeptResultSurvivesTheProcessDyingAtEveryStep)
{
    struct Case
    {
        const char *name;
        // The log line the child stops at; none: the earlier version's leftover.
        const char *freezeAt;
        // Whether the child's save put the words in the project file.
        bool saved;
        // Whether the result comes from a poll while A is open, rather than kept before.
        bool polled = false;
    };
    const Case cases[] = {
        {"reading", "Reading the transcription kept for project", false},
        {"in the edit", "is in the edit; it stays kept until the project is saved", false},
        {"saved", "is saved in its project", true},
        {"set aside by an earlier version", nullptr, false},
        {"polled, in the edit", "is in the edit; its job stays stored until the project is saved",
         false, true},
        {"polled, saved", "is saved in its project", true, true},
    };
    const auto asked = [&] {
        return std::count_if(desktop.alerts.begin(), desktop.alerts.end(), [](const auto &alert) {
            return alert.title == QStringLiteral("Replace the Transcript?");
        });
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        a.id = QUuid::createUuid();
        ASSERT_NO_FATAL_FAILURE(placeInProjectsFolder(a));
        const QJsonObject ready = QJsonDocument::fromJson(readyWith("server")).object();
        model = makeModel();
        const QString kept = model->serverJobs().keptResultPath(a.id);
        if (k.polled) {
            temp.settings().setData(QStringLiteral("serverJobs/") + canonical(a.id),
                                    R"({"project_name":"Alpha"})");
            temp.settings().sync();
            server.rescript(resultPath(a.id), test::ScriptedAnswer::json(200, readyWith("server")));
        } else {
            model->serverJobs().add(
                {a.id, QStringLiteral("Alpha"), {}, QUrl::fromLocalFile(a.path), {}, {}});
            model->serverJobs().keep(a.id, {ready.value("transcription").toObject(),
                                            QStringLiteral("tr-server"),
                                            {},
                                            QDateTime::currentDateTimeUtc()});
            ASSERT_TRUE(test::waitUntil(
                [&] { return QFileInfo::exists(kept) && model->serverJobs().hasKept(a.id); }));
        }
        model.reset();

        if (k.freezeAt) {
            QProcess child;
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert(QLatin1String(kKeptChildSettings), temp.path());
            env.insert(QLatin1String(kKeptChildService), service);
            env.insert(QLatin1String(kKeptChildProject), a.id.toString());
            env.insert(QLatin1String(kKeptChildProjectPath), a.path);
            env.insert(QLatin1String(kKeptChildFreezeAt), QString::fromUtf8(k.freezeAt));
            test::startChildTest(child, QStringLiteral("ServerJobsKeptResultChild.ChildProcess"),
                                 env);
            QByteArray output;
            ASSERT_TRUE(test::readChildUntil(child, output, "FROZEN")) << output.constData();
            child.kill();
            ASSERT_TRUE(child.waitForFinished(60'000));
        } else {
            // The earlier version renamed the file to take it, died, and its next start dropped
            // the record.
            ASSERT_TRUE(QFile::rename(kept, kept + QStringLiteral(".taken-0123abcd")));
            temp.settings().remove(QStringLiteral("serverJobs/") + canonical(a.id));
            temp.settings().sync();
        }

        const qsizetype askedBefore = asked();
        const qsizetype pollsBefore = pollsFor(server, a.id);
        model = makeModel();
        if (!k.polled) {
            model->startUp();
            ASSERT_TRUE(test::flushPostedEvents());
            ASSERT_TRUE(test::waitUntil([&] { return model->serverJobs().hasKept(a.id); }));
        }
        // A's words as its project file holds them, as the loader puts them in place.
        std::optional<QString> savedId;
        if (k.saved) {
            const Result<ProjectState> file = readProjectFile(a.path);
            ASSERT_TRUE(file) << qPrintable(file.error());
            savedId = file->transcriptionId;
        }
        open(*model, a, savedId);
        // The polled job is polled again, with its project open.
        if (k.polled)
            model->startUp();
        if (!k.saved) {
            ASSERT_TRUE(test::waitUntil([&] { return wordsOf(*model, a) == "server"; }));
            EXPECT_TRUE(model->cuts().aiEditRegions().isEmpty());
        }
        ASSERT_TRUE(test::waitUntil([&] { return !model->serverJobs().stored(a.id); }));
        if (k.polled) {
            EXPECT_EQ(pollsFor(server, a.id), pollsBefore + 1);
        }
        ASSERT_TRUE(test::waitUntil([&] { return !QFileInfo::exists(kept); }));
        EXPECT_EQ(asked(), askedBefore);
        if (k.saved) {
            // Applied once: the cut made after it stays.
            EXPECT_EQ(model->cuts().aiEditRegions().size(), 1);
        }
        EXPECT_TRUE(QDir(QFileInfo(kept).path())
                        .entryList({canonical(a.id) + QStringLiteral(".json*")})
                        .isEmpty());

        // Opened again, nothing more goes in.
        open(*model, a);
        ASSERT_TRUE(test::flushPostedEvents());
        ASSERT_TRUE(test::waitPastTimers(40ms));
        EXPECT_EQ(wordsOf(*model, a), QStringLiteral("mine"));
        EXPECT_EQ(asked(), askedBefore);
    }
}

// ---- A result being kept while its project opens ----

constexpr char kKeepingChildProject[] = "VELLORA_TEST_KEEPING_PROJECT";

// The instance the test below kills: it starts on the shared settings file, where A's job is
// stored, polls it while A is not open, and stands still at the step of keeping its result named
// by kKeptChildFreezeAt.
TEST(ServerJobsKeepingChild, ChildProcess)
{
    if (qEnvironmentVariableIsEmpty(kKeepingChildProject))
        GTEST_SKIP() << "runs only as the child of AKeptResultIsTakenOnlyOnceItsFileIsWhole";
    qInstallMessageHandler(freezeAtMessage);
    Settings settings(qEnvironmentVariable(kKeptChildSettings));
    NotificationBus bus;
    test::ScriptedDesktopServices desktop;
    VelloraViewModel model(settings, bus, desktop, shortTimings());
    model.setAccountKeyStore(
        std::make_unique<AccountKeyStore>(settings, qEnvironmentVariable(kKeptChildService)));
    model.startUp();
    test::waitUntil([] { return false; }, 120s);
    ADD_FAILURE() << "was not stopped at " << qPrintable(qEnvironmentVariable(kKeptChildFreezeAt));
}

// One instance keeps A's result, which came while A was not open, and dies while its file is
// being written; the other opens A at that moment. No unreadable result is said, no result file
// is left behind, and the result, asked for once more when the dying instance has let the job
// go, goes in once.
TEST_F(ServerJobsTest, AKeptResultIsTakenOnlyOnceItsFileIsWhole)
{
    temp.settings().setData(
        QStringLiteral("serverJobs/") + canonical(a.id),
        QJsonDocument(QJsonObject{{"project_name", "Alpha"},
                                  {"project_path", QUrl::fromLocalFile(a.path).toString()}})
            .toJson(QJsonDocument::Compact));
    temp.settings().sync();
    server.script(resultPath(a.id), test::ScriptedAnswer::json(200, readyWith("server")));
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QLatin1String(kKeptChildSettings), temp.path());
    env.insert(QLatin1String(kKeptChildService), service);
    env.insert(QLatin1String(kKeepingChildProject), a.id.toString());
    env.insert(QLatin1String(kKeptChildFreezeAt),
               QStringLiteral("is kept until that project is opened"));
    test::startChildTest(child, QStringLiteral("ServerJobsKeepingChild.ChildProcess"), env);
    QByteArray output;
    ASSERT_TRUE(test::readChildUntil(child, output, "FROZEN")) << output.constData();
    const qsizetype polls = pollsFor(server, a.id);

    open(*model, a);
    ASSERT_TRUE(test::flushPostedEvents());
    child.kill();
    ASSERT_TRUE(child.waitForFinished(60'000));

    ASSERT_TRUE(test::waitUntil([&] { return wordsOf(*model, a) == "server"; }));
    EXPECT_TRUE(model->cuts().aiEditRegions().isEmpty());
    for (const test::RecordedAlert &alert : desktop.alerts)
        EXPECT_NE(alert.title, QStringLiteral("Transcription Unreadable"))
            << alert.message.toStdString();
    EXPECT_EQ(pollsFor(server, a.id), polls + 1);
    // Forgotten once the autosave has written the words, and no file of it is left.
    ASSERT_TRUE(test::waitUntil([&] { return !model->serverJobs().stored(a.id); }));
    const QDir folder(QFileInfo(model->serverJobs().keptResultPath(a.id)).path());
    EXPECT_TRUE(test::waitUntil([&] {
        return folder.entryList({canonical(a.id) + QStringLiteral(".json*")}).isEmpty();
    })) << folder.entryList().join(' ').toStdString();
}

// A job polled again while its result's words wait in the edit for a save (a retry, a sign-in)
// neither lands them twice nor ends the job before that save; leaving the project without saving
// leaves the job, which its next opening polls again.
TEST_F(ServerJobsTest, AResultPolledAgainBeforeItsSaveWaitsForThatSave)
{
    landPolledResultOfAUnsaved();
    ASSERT_FALSE(HasFatalFailure());

    const qsizetype polls = pollsFor(server, a.id);
    ASSERT_TRUE(model->serverJobs().resume(a.id, 0ms));
    ASSERT_TRUE(test::waitUntil([&] {
        return pollsFor(server, a.id) == polls + 1 &&
               !model->transcriptionService().isPollingForTranscription(a.id);
    }));
    ASSERT_TRUE(test::flushPostedEvents());
    EXPECT_EQ(wordsOf(*model, a), QStringLiteral("server"));
    EXPECT_TRUE(model->serverJobs().stored(a.id)) << "its words are not saved yet";

    // Left unsaved and opened again, as the loader does: the words come again.
    open(*model, a);
    ASSERT_TRUE(test::waitUntil([&] { return wordsOf(*model, a) == "server"; }));
    EXPECT_TRUE(model->cuts().aiEditRegions().isEmpty());
    EXPECT_TRUE(model->serverJobs().stored(a.id));

    model->projectStore().saveProjectToURL(QUrl::fromLocalFile(a.path), false);
    EXPECT_TRUE(test::waitUntil([&] { return !model->serverJobs().stored(a.id); }));
}

// A Cancel retires the job whose words wait in the edit for a save: that save leaves alone the job
// a newer upload of the project started meanwhile.
TEST_F(ServerJobsTest, ASaveAfterACancelLeavesTheNextJobOfTheProject)
{
    landPolledResultOfAUnsaved();
    ASSERT_FALSE(HasFatalFailure());

    model->transcriptionService().cancelServerTranscription();
    EXPECT_FALSE(model->serverJobs().stored(a.id));
    server.rescript(resultPath(a.id), test::ScriptedAnswer::json(200, kNotReady));
    model->serverJobs().add(StoredServerJob{a.id, {}, {}, {}, {}, {}});
    model->projectStore().saveProjectToURL(QUrl::fromLocalFile(a.path), false);
    ASSERT_TRUE(test::waitUntil([&] { return !model->projectStore().isSaving(); }));
    ASSERT_TRUE(test::flushPostedEvents());
    EXPECT_TRUE(model->serverJobs().stored(a.id));
}

// The instance that polls a job quits or is killed: the other, running on with the job's project
// open, takes the job over and shows its card, without a restart or a reopen.
TEST_F(ServerJobsTest, AJobWhosePollerEndsIsTakenOverByTheRunningInstance)
{
    for (const bool killed : {true, false}) {
        SCOPED_TRACE(killed ? "killed" : "quits");
        a.id = QUuid::createUuid();
        server.script(resultPath(a.id), test::ScriptedAnswer::json(200, kNotReady));
        QTemporaryDir stopDir;
        const QString stop = stopDir.filePath(QStringLiteral("stop"));
        QProcess child;
        startSecondInstance(child, temp.path(), service, a.id, stop);
        QByteArray output;
        ASSERT_TRUE(test::readChildUntil(child, output, "READY")) << output.constData();
        ASSERT_TRUE(test::waitUntil([&] { return pollsFor(server, a.id) >= 1; }, 60s));

        model = makeModel();
        model->startUp();
        open(*model, a);
        ASSERT_TRUE(test::flushPostedEvents());
        EXPECT_FALSE(model->transcriptionService().isPollingForTranscription(a.id));

        if (killed)
            child.kill();
        else
            QFile(stop).open(QIODevice::WriteOnly);
        ASSERT_TRUE(child.waitForFinished(60'000));
        ASSERT_TRUE(test::waitUntil(
            [&] { return model->transcriptionService().isPollingForTranscription(a.id); }, 60s));
        EXPECT_TRUE(model->transcription().showTranscriptionModal());
        server.rescript(resultPath(a.id), test::ScriptedAnswer::json(200, readyWith("alpha")));
        EXPECT_TRUE(test::waitUntil([&] { return wordsOf(*model, a) == "alpha"; }, 60s));
    }
}

} // namespace
} // namespace vellora
