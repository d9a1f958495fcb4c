/*
 * Drives the view model's cloud service against a fake server. The operations covered are
 * publishing the transcript, listing edit versions, applying a version's cuts, fetching AI edit
 * results and signing out, checking the headers each request carries and what each answer does to
 * the model. The fixture stores a key holding &, =, + and / in a key store of its own, two media
 * files of 10 and 5 seconds and three words. The timeline therefore runs from 0 to 15 s, with the
 * second file's word 10 s later. Requests leave asynchronously, so waitForRequests, waitForQuiet
 * and unansweredRequests judge an answer handled by the client's live replies, not only by what
 * the server recorded.
 */
#include "cloud/account_key_store.h"
#include "cloud/browser_sign_in.h"
#include "cloud/cloud_client.h"
#include "cloud/cloud_service.h"
#include "cloud/service_addresses.h"
#include "model/edit_session.h"
#include "model/media_library.h"
#include "platform/notification_bus.h"
#include "project/project_store.h"
#include "state/vellora_view_model.h"
#include "support/fake_vellora_server.h"
#include "support/log_capture.h"
#include "support/project_save_wait.h"
#include "support/scripted_desktop_services.h"
#include "support/test_util.h"
#include "transcription/transcription_service.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>

namespace vellora {
namespace {

using namespace std::chrono_literals;
using test::ScriptedAnswer;

// A key whose characters would change a query written without encoding.
const QString kKey = QStringLiteral("vk_live_a&b=c+d/9xQ");
// Paths the fake server is scripted on and the test reads its recorded requests from.
const QString kPublish = QStringLiteral("/api/transcribe/publish");
const QString kHistory = QStringLiteral("/api/ai/history");
const QString kResult = QStringLiteral("/api/ai/result");

// Builds a history answer with success true and one edit per entry (processing id, version number,
// status), each claiming 2 cuts.
QByteArray historyBody(const QList<std::tuple<const char *, int, const char *>> &entries)
{
    QJsonArray edits;
    for (const auto &[id, number, status] : entries)
        edits.append(QJsonObject{{"processing_id", id},
                                 {"version_number", number},
                                 {"status", status},
                                 {"cuts_count", 2}});
    return QJsonDocument(QJsonObject{{"success", true}, {"edits", edits}}).toJson();
}

class CloudOperationsTest : public ::testing::Test
{
protected:
    static ViewModelTimings shortTimings()
    {
        ViewModelTimings timings;
        // Puts autosave far beyond a test's length.
        timings.autosaveDelaySeconds = 600;
        // Short enough for the cases that wait for a time-out, long enough that a loaded
        // machine still answers the others in time (at 300 ms a publish or a lookup could time
        // out before it reached the test's server).
        timings.publishTimeout = 2000ms;
        timings.cloudRequestTimeout = 2000ms;
        // At 60 ms a running sync makes three lookups well within one wait.
        timings.versionSyncInterval = 60ms;
        return timings;
    }

    void SetUp() override
    {
        temp.settings().setString(QLatin1String(settings_key::kApiBaseUrl), server.baseUrl());
        // A fresh UUID in the service name keeps each test's stored key apart from every other
        // test's.
        model.setAccountKeyStore(std::make_unique<AccountKeyStore>(
            temp.settings(),
            QStringLiteral("com.vellora.app.test.") + QUuid::createUuid().toString(QUuid::Id128)));
        ASSERT_TRUE(model.accountKeyStore().setApiKey(kKey));
        // Durations of 10 and 5 s: the second file's word at 1.0-1.5 sits at 11.0-11.5 on the
        // timeline, and the total is 15 s.
        files = {{QUuid::createUuid(), QUrl::fromLocalFile("/m/a.mp4"), "a.mp4", 10, true, {}},
                 {QUuid::createUuid(), QUrl::fromLocalFile("/m/b.mp4"), "b.mp4", 5, true, {}}};
        model.mediaLibrary().setMediaFiles(files);
        model.projectStore().setCurrentProjectId(project);
        // Words 0.5-1.0 and 2.6-3.0 in the first file, 1.0-1.5 (11.0-11.5) in the second.
        model.editSession().document().setTranscriptions(
            {{files[0].id,
              {{QUuid::createUuid(), "hello", 0.5, 1.0}, {QUuid::createUuid(), "there", 2.6, 3.0}}},
             {files[1].id, {{QUuid::createUuid(), "world", 1.0, 1.5}}}});
    }
    // Removes the key stored in SetUp so it does not stay behind the test.
    void TearDown() override { model.accountKeyStore().clear(); }

    // The project id as requests carry it: no braces, upper case.
    QString projectText() const { return project.toString(QUuid::WithoutBraces).toUpper(); }

    // Waits until `path` has seen `count` requests and the answers have been handled (or the
    // requests given up).
    void waitForRequests(const QString &path, qsizetype count)
    {
        // The server having recorded the request does not mean its answer was handled, so the
        // replies are checked as well.
        ASSERT_TRUE(test::waitUntil([&] { return server.requests(path).size() >= count; }));
        // Only the requests made so far: a running sync keeps making new ones.
        QList<QPointer<QNetworkReply>> waiting;
        // QPointer turns null when a reply is deleted, which counts as finished below.
        for (QNetworkReply *reply : model.cloudService().cloudClient().liveReplies()) {
            if (!reply->isFinished() && reply->url().path() == path)
                waiting.append(reply);
        }
        ASSERT_TRUE(test::waitUntil(
            [&] {
                return std::all_of(waiting.begin(), waiting.end(),
                                   [](const QPointer<QNetworkReply> &reply) {
                                       return !reply || reply->isFinished();
                                   });
            },
            20s));
    }
    // Waits until every request sent has been answered or given up; any request that an answer
    // leads to has left by then.
    void waitForQuiet()
    {
        // Twenty seconds covers the 2 s time-outs of several requests in a row on a loaded
        // machine.
        ASSERT_TRUE(test::waitUntil([&] { return unansweredRequests() == 0; }, 20s));
    }
    // Requests of the state object (to `path`, when given) still waiting for their answer. An
    // answer is handled as its request finishes.
    qsizetype unansweredRequests(const QString &path = QString())
    {
        // Counts live replies not yet finished, optionally only those to `path`.
        qsizetype waiting = 0;
        for (const QNetworkReply *reply : model.cloudService().cloudClient().liveReplies()) {
            if (!reply->isFinished() && (path.isNull() || reply->url().path() == path))
                ++waiting;
        }
        return waiting;
    }

    // Declared before the model, so the model, destroyed first, never outlives the server,
    // settings, bus or desktop it uses.
    test::FakeVelloraServer server;
    test::TempSettings temp;
    NotificationBus bus;
    // Records the alerts the model shows; tests clear and read `desktop.alerts`.
    test::ScriptedDesktopServices desktop;
    VelloraViewModel model{temp.settings(), bus, desktop, shortTimings()};
    QList<MediaFile> files;
    QUuid project = QUuid::createUuid();
};

// ---- Publishing ----

TEST_F(CloudOperationsTest, PublishSendsTimelineWordsWithTheKeyOnlyInXApiKey)
{
    server.script(kPublish, ScriptedAnswer::json(200, "{}"));
    // With no id yet, an unforced publish makes a lower-case 36-character id at once, before the
    // request reaches the server.
    model.cloudService().publishLocalTranscriptIfNeeded(false);
    ASSERT_TRUE(model.cloud().publishedTranscriptionId());
    const QString id = *model.cloud().publishedTranscriptionId();
    EXPECT_EQ(id.size(), 36);
    EXPECT_EQ(id, id.toLower());
    // Making an id changes the project, so it is marked unsaved.
    EXPECT_TRUE(model.project().hasUnsavedChanges());
    // A request that never arrived ends the test here rather than in reading a missing request.
    ASSERT_NO_FATAL_FAILURE(waitForRequests(kPublish, 1));

    const test::RecordedRequest request = server.requests(kPublish).first();
    EXPECT_EQ(request.method, "POST");
    // The key goes only in X-API-Key; the other two key headers are absent.
    EXPECT_EQ(request.header("X-API-Key"), kKey.toUtf8());
    EXPECT_TRUE(request.header("Authorization").isNull());
    EXPECT_TRUE(request.header("X-Vellora-API-Key").isNull());
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    const QJsonObject body = QJsonDocument::fromJson(request.body).object();
    EXPECT_EQ(body["transcription_id"].toString(), id);
    EXPECT_EQ(body["project_uuid"].toString(), projectText());
    EXPECT_EQ(body["filename"].toString(), QStringLiteral("a.mp4"));
    EXPECT_EQ(body["language"].toString(), QStringLiteral("en"));
    // The duration is 10 + 5: the whole timeline, not the first file alone.
    EXPECT_DOUBLE_EQ(body["duration"].toDouble(), 15);
    const QJsonArray words = body["words"].toArray();
    // Three words in timeline order; the third is shifted by the first file's 10 s and has only
    // word, start and end.
    ASSERT_EQ(words.size(), 3);
    EXPECT_EQ(words[2].toObject()["word"].toString(), QStringLiteral("world"));
    EXPECT_DOUBLE_EQ(words[2].toObject()["start"].toDouble(), 11.0);
    EXPECT_DOUBLE_EQ(words[2].toObject()["end"].toDouble(), 11.5);
    EXPECT_EQ(words[2].toObject().keys().size(), 3);
    // Adopted as the project's transcription id.
    EXPECT_EQ(model.transcription().currentTranscriptionId(), id);

    // With an id in place, an unforced publish does nothing; a forced one sends the same id.
    model.cloudService().publishLocalTranscriptIfNeeded(false);
    // The unforced call just above sent nothing, so only this forced one makes the second request.
    model.cloudService().publishLocalTranscriptIfNeeded(true);
    waitForRequests(kPublish, 2);
    EXPECT_EQ(server.requests(kPublish).size(), 2);
    EXPECT_EQ(QJsonDocument::fromJson(server.requests(kPublish).last().body)["transcription_id"],
              id);
}

// The application hands in its network access and key store; requests go through them.
TEST_F(CloudOperationsTest, HandedInServicesCarryTheRequests)
{
    // A network manager and key store made by the test stand for the application's own; requests
    // must go through them and not the model's.
    QNetworkAccessManager network;
    AccountKeyStore keys(temp.settings(), QStringLiteral("com.vellora.app.test.") +
                                              QUuid::createUuid().toString(QUuid::Id128));
    const QString sharedKey = QStringLiteral("vk_shared_key");
    ASSERT_TRUE(keys.setApiKey(sharedKey));
    VelloraViewModel shared{temp.settings(), bus, desktop, shortTimings()};
    shared.useSharedServices(network, keys);
    shared.mediaLibrary().setMediaFiles(files);
    shared.projectStore().setCurrentProjectId(project);
    shared.editSession().document().setTranscriptions(model.transcripts().transcriptions());
    EXPECT_EQ(&shared.network(), &network);
    EXPECT_EQ(&shared.accountKeyStore(), &keys);

    QSignalSpy finished(&network, &QNetworkAccessManager::finished);
    server.script(kPublish, ScriptedAnswer::json(200, "{}"));
    shared.cloudService().publishLocalTranscriptIfNeeded(false);
    waitForRequests(kPublish, 1);
    EXPECT_EQ(server.requests(kPublish).first().header("X-API-Key"), sharedKey.toUtf8());
    // The finished signal may already have fired before the check, so either one emission or a
    // wait for it passes.
    EXPECT_TRUE(finished.count() == 1 || finished.wait());
    // This store is not the fixture's, so TearDown would leave its key; it is cleared here.
    keys.clear();
}

TEST_F(CloudOperationsTest, SignOutForgetsTheAccountTellsEveryViewAndStopsTheRequests)
{
    BrowserSignIn &signIn = model.cloudService().browserSignIn();
    ASSERT_TRUE(model.accountKeyStore().setUserEmail(QStringLiteral("ann@example.org")));
    ASSERT_TRUE(signIn.hasApiKey());
    QSignalSpy cleared(&bus, &NotificationBus::apiKeyCleared);
    QSignalSpy changed(&signIn, &BrowserSignIn::changed);

    model.cloudService().signOut();
    EXPECT_FALSE(signIn.hasApiKey());
    EXPECT_EQ(signIn.userEmail(), std::nullopt);
    // At least one change, since several fields may each report; the bus reports the cleared key
    // exactly once.
    EXPECT_GE(changed.size(), 1);
    EXPECT_EQ(cleared.size(), 1);
    EXPECT_EQ(model.accountKeyStore().apiKey(), std::nullopt);
    EXPECT_EQ(model.accountKeyStore().userEmail(), std::nullopt);

    // The key is gone from memory too: nothing leaves with it.
    model.cloudService().refreshEditVersions();
    model.cloudService().publishLocalTranscriptIfNeeded(true);
    // Runs queued work, so any request the two calls above would queue has had its chance to
    // leave.
    ASSERT_TRUE(test::flushPostedEvents());
    EXPECT_EQ(unansweredRequests(), 0);
    EXPECT_TRUE(server.requests(kHistory).isEmpty());
    EXPECT_TRUE(server.requests(kPublish).isEmpty());
}

TEST_F(CloudOperationsTest, PublishAnswersAdjustOnlyTheIds)
{
    struct Case
    {
        const char *name;
        ScriptedAnswer answer;
        bool adopted;
        bool publishedKept;
    };
    // A 2xx answer, even with a broken body, adopts the published id as the transcription id. 401,
    // 500 and no answer keep the published id without adopting it, and only 403 drops it.
    const Case cases[] = {
        {"201", ScriptedAnswer::json(201, "{}"), true, true},
        {"200 with a malformed body", ScriptedAnswer::json(200, "{oops"), true, true},
        {"401", ScriptedAnswer::json(401, R"({"error":"bad key"})"), false, true},
        {"403", ScriptedAnswer::json(403, R"({"error":"forbidden"})"), false, false},
        {"500", ScriptedAnswer::html(500, "<html>down</html>"), false, true},
        {"no answer within the time-out", ScriptedAnswer::hang(), false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        server.rescript(kPublish, c.answer);
        const qsizetype before = server.requests(kPublish).size();
        // Each round starts with no transcription id and the same published id, so its outcome
        // depends on the answer alone.
        model.transcriptionService().setCurrentTranscriptionId(std::nullopt);
        model.cloudService().setPublishedTranscriptionId(QStringLiteral("kept-id"));
        model.cloudService().publishLocalTranscriptIfNeeded(true);
        waitForRequests(kPublish, before + 1);
        EXPECT_EQ(model.transcription().currentTranscriptionId(),
                  c.adopted ? std::optional<QString>("kept-id") : std::nullopt);
        EXPECT_EQ(model.cloud().publishedTranscriptionId(),
                  c.publishedKept ? std::optional<QString>("kept-id") : std::nullopt);
    }
}

TEST_F(CloudOperationsTest, PublishNeedsAKeyWordsAndNoIdUnlessForced)
{
    server.script(kPublish, ScriptedAnswer::json(200, "{}"));
    // A transcription id from the server already in place makes an unforced publish do nothing.
    model.transcriptionService().setCurrentTranscriptionId(QStringLiteral("server-id"));
    model.cloudService().publishLocalTranscriptIfNeeded(false);
    EXPECT_EQ(model.cloud().publishedTranscriptionId(), std::nullopt);

    // Words only for a file outside the media list: an id is made, nothing is sent.
    model.transcriptionService().setCurrentTranscriptionId(std::nullopt);
    model.editSession().document().setTranscriptions(
        {{QUuid::createUuid(), {{QUuid::createUuid(), "x", 0, 1}}}});
    model.cloudService().publishLocalTranscriptIfNeeded(false);
    EXPECT_TRUE(model.cloud().publishedTranscriptionId());

    model.cloudService().setPublishedTranscriptionId(std::nullopt);
    // With an empty key even a forced publish makes no id and sends nothing.
    ASSERT_TRUE(model.accountKeyStore().setApiKey(QString()));
    model.cloudService().publishLocalTranscriptIfNeeded(true);
    EXPECT_EQ(model.cloud().publishedTranscriptionId(), std::nullopt);
    // A request sent after the publish would have been is the sentinel.
    model.cloudService().refreshEditVersions();
    waitForRequests(kHistory, 1);
    // None of the three publishes above sent a request: the first had an id, the second no words
    // for a listed file, the third no key.
    EXPECT_TRUE(server.requests(kPublish).isEmpty());
}

// ---- Every request ----

TEST_F(CloudOperationsTest, NoRequestFollowsARedirectToAnotherServer)
{
    // The other host answers whatever reaches it, and records whether a key header came along.
    test::FakeVelloraServer elsewhere;
    // The other host accepts all three paths, so a followed redirect would succeed there and be
    // recorded.
    for (const QString &path : {kPublish, kHistory, kResult})
        elsewhere.script(path, ScriptedAnswer::json(200, R"({"success":true,"cuts":[]})"));
    for (const int status : {301, 302, 307, 308}) {
        SCOPED_TRACE(status);
        for (const QString &path : {kPublish, kHistory, kResult})
            server.rescript(path, ScriptedAnswer::redirect(status, elsewhere.baseUrl() + path));
        const qsizetype before = server.requests().size();
        model.cloudService().publishLocalTranscriptIfNeeded(true);
        model.cloudService().refreshEditVersions();
        // With a processing id set, the fetch polls the result path directly.
        model.cloudService().setAiEditProcessingId(QStringLiteral("run-1"));
        model.cloudService().fetchAIEditResultsNow();
        // Each round sends one request to each of the three paths.
        ASSERT_TRUE(test::waitUntil([&] { return server.requests().size() >= before + 3; }));
        // A followed redirect would have reached the other host before its request ended.
        waitForQuiet();
    }
    // At least one request per path for each of the four statuses.
    EXPECT_GE(server.requests(kPublish).size(), 4);
    EXPECT_GE(server.requests(kHistory).size(), 4);
    EXPECT_GE(server.requests(kResult).size(), 4);
    for (const test::RecordedRequest &request : elsewhere.requests()) {
        EXPECT_TRUE(request.header("Authorization").isNull()) << request.path.toStdString();
        EXPECT_TRUE(request.header("X-Vellora-API-Key").isNull()) << request.path.toStdString();
        EXPECT_TRUE(request.header("X-API-Key").isNull()) << request.path.toStdString();
    }
    EXPECT_TRUE(elsewhere.requests().isEmpty());
}

TEST_F(CloudOperationsTest, ATimeOutCountsFromWhenTheRequestLeaves)
{
    // Six requests take every connection to the server and hold them until their time-out.
    server.script(QStringLiteral("/api/stall"), ScriptedAnswer::hang());
    // Six requests fill the connections Qt keeps to one host, and each holds its connection until
    // its 1.5 s time-out.
    for (int i = 0; i < 6; ++i)
        model.cloudService().cloudClient().get(QStringLiteral("/api/stall"), {}, kKey,
                                               KeyHeaders::ApiKeyOnly, 1500ms);
    ASSERT_TRUE(test::waitUntil([&] { return server.openHangingRequests() == 6; }));
    // A seventh waits its turn for longer than its own time-out, then is answered at once.
    server.script(kHistory, ScriptedAnswer::json(200, historyBody({{"p1", 1, "completed"}})));
    // This request waits about 1.5 s for a free connection, longer than its 500 ms time-out, and
    // must still be answered.
    QNetworkReply *queued = model.cloudService().cloudClient().get(
        kHistory, {}, kKey, KeyHeaders::BearerAndApiKey, 500ms);
    QSignalSpy finished(queued, &QNetworkReply::finished);
    ASSERT_TRUE(finished.wait(20'000));
    const CloudAnswer answer = readCloudAnswer(*queued);
    EXPECT_EQ(answer.transportError, std::nullopt);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(server.requests(kHistory).size(), 1);
    // The reply returned by get is the caller's to release; waitForQuiet then lets the stalled
    // ones end.
    queued->deleteLater();
    waitForQuiet();
}

// ---- Edit versions ----

TEST_F(CloudOperationsTest, HistoryRequestAndAnswerTable)
{
    server.script(kHistory, ScriptedAnswer::json(200, historyBody({{"p1", 1, "completed"}})));
    model.cloudService().refreshEditVersions();
    waitForRequests(kHistory, 1);
    const test::RecordedRequest request = server.requests(kHistory).first();
    EXPECT_EQ(request.query.queryItemValue("project_uuid"), projectText());
    // The history lookup carries the key as a bearer token and in X-API-Key, but not in
    // X-Vellora-API-Key.
    EXPECT_EQ(request.header("Authorization"), "Bearer " + kKey.toUtf8());
    EXPECT_EQ(request.header("X-API-Key"), kKey.toUtf8());
    EXPECT_TRUE(request.header("X-Vellora-API-Key").isNull());
    ASSERT_EQ(model.cloud().editVersions().size(), 1);
    // The first list after nothing was known does not set the new-version dot.
    EXPECT_FALSE(model.cloud().newVersionAvailable());

    // Answers that leave the list as it was.
    const ScriptedAnswer unchanged[] = {
        ScriptedAnswer::html(500, "<html>down</html>"),
        ScriptedAnswer::json(200, "{not json"),
        ScriptedAnswer::json(200, R"({"success":false,"edits":[]})"),
        ScriptedAnswer::json(200, ""),
        ScriptedAnswer::hang(),
    };
    // Each answer is a fresh lookup; the list stays at the one version from before.
    for (const ScriptedAnswer &answer : unchanged) {
        server.rescript(kHistory, answer);
        const qsizetype before = server.requests(kHistory).size();
        model.cloudService().refreshEditVersions();
        waitForRequests(kHistory, before + 1);
        EXPECT_EQ(model.cloud().editVersions().size(), 1);
    }

    // The status is not examined: a 401 with a good body still lists.
    server.rescript(kHistory, ScriptedAnswer::json(401, historyBody({{"p2", 2, "completed"},
                                                                     {"p1", 1, "completed"}})));
    model.cloudService().refreshEditVersions();
    // The request is already recorded; this waits for its reply to finish before reading the list.
    waitForRequests(kHistory, server.requests(kHistory).size());
    ASSERT_TRUE(test::waitUntil([&] { return model.cloud().editVersions().size() == 2; }));
    EXPECT_TRUE(model.cloud().newVersionAvailable());

    // An empty list empties the versions and leaves the dot.
    server.rescript(kHistory, ScriptedAnswer::json(200, historyBody({})));
    model.cloudService().refreshEditVersions();
    ASSERT_TRUE(test::waitUntil([&] { return model.cloud().editVersions().isEmpty(); }));
    EXPECT_TRUE(model.cloud().newVersionAvailable());
}

// A lookup that runs out of time reads the same whether the headers had come or not.
TEST_F(CloudOperationsTest, ALookupThatTimesOutSaysSoBeforeAndAfterTheHeaders)
{
    const ScriptedAnswer answers[] = {
        ScriptedAnswer::hang(),
        ScriptedAnswer::json(200, R"({"success":true,)").announcing(4096),
    };
    for (const ScriptedAnswer &answer : answers) {
        SCOPED_TRACE(answer.kind == ScriptedAnswer::Kind::Hang ? "before" : "after the headers");
        desktop.alerts.clear();
        server.rescript(kHistory, answer);
        const qsizetype before = server.requests(kHistory).size();
        // With no processing id, the fetch starts with a history lookup, and it is this lookup
        // that runs out of time.
        model.cloudService().fetchAIEditResultsNow();
        waitForRequests(kHistory, before + 1);
        // One alert either way, with the same title.
        ASSERT_EQ(desktop.alerts.size(), 1);
        EXPECT_EQ(desktop.alerts[0].title, QStringLiteral("Couldn't Reach Server"));
    }
}

TEST_F(CloudOperationsTest, ApplyingAVersionReplacesTheCutsInOneUndoStep)
{
    // A manual cut from 5 to 6 s, which the applied version replaces.
    const RepetitionRegion manual{QUuid::createUuid(), 5, 6, "Manual cut", 1};
    model.editSession().document().setAiEditRegions({manual});
    // The dot and a saved project are set first so the apply is seen to clear the one and unsave
    // the other.
    model.cloudService().setNewVersionAvailable(true);
    model.projectStore().setHasUnsavedChanges(false);
    QSignalSpy cutsChanged(&bus, &NotificationBus::transcriptCutsChanged);
    AIEditVersion version;
    // The &, = and + in the id would split the query if it were not encoded.
    version.processingId = QStringLiteral("run&x=1+2");
    version.versionNumber = 3;
    // A time cut, a cut of word index 2 (world, 11-11.5 s) and an inverted cut (9 to 8 s).
    server.script(kResult, ScriptedAnswer::json(200, R"({"cuts":[
        {"start_time":12.0,"end_time":13.84,"reason":"ramble"},
        {"startIndex":2,"endIndex":2},
        {"start_time":9.0,"end_time":8.0}]})"));
    model.cloudService().applyEditVersion(version);
    ASSERT_TRUE(
        test::waitUntil([&] { return model.cloud().activeVersionProcessingId().has_value(); }));

    const test::RecordedRequest request = server.requests(kResult).first();
    EXPECT_EQ(request.query.queryItemValue("id", QUrl::FullyDecoded), version.processingId);
    // The query holds only the id and a `ts` of the current time in seconds, within 5 s.
    EXPECT_EQ(request.query.queryItems().size(), 2);
    EXPECT_NEAR(request.query.queryItemValue("ts").toLongLong(), QDateTime::currentSecsSinceEpoch(),
                5);
    EXPECT_EQ(request.header("Cache-Control"), "no-cache");
    EXPECT_EQ(request.header("Authorization"), "Bearer " + kKey.toUtf8());

    QStringList shown;
    // Each region reads as "start-end reason", for example "1-2.6 Silence/pause".
    for (const RepetitionRegion &r : model.cuts().aiEditRegions())
        shown.append(QStringLiteral("%1-%2 %3").arg(r.startTime).arg(r.endTime).arg(r.reason));
    // Silences between words (1.0-2.6 and 3.0-11.0) and after the last (11.5-15) join the cuts,
    // sorted; the inverted cut is dropped; the manual cut is gone.
    EXPECT_EQ(shown, (QStringList{"1-2.6 Silence/pause", "3-11 Silence/pause",
                                  "11-11.5 AI removed content", "11.5-15 Ending silence",
                                  "12-13.84 ramble"}));
    EXPECT_EQ(model.cloud().activeVersionProcessingId(), version.processingId);
    EXPECT_FALSE(model.cloud().newVersionAvailable());
    EXPECT_TRUE(model.project().hasUnsavedChanges());
    // The whole apply reports the cuts changed once, not once per region.
    EXPECT_EQ(cutsChanged.size(), 1);

    EXPECT_EQ(model.editSession().document().cutsUndoManager().count(), 1);
    EXPECT_EQ(model.editSession().document().cutsUndoManager().undoText(),
              QStringLiteral("Apply AI Edit"));
    model.editSession().document().cutsUndoManager().undo();
    // One undo takes the document back to the manual cut alone.
    EXPECT_EQ(model.cuts().aiEditRegions(), QList<RepetitionRegion>{manual});
}

TEST_F(CloudOperationsTest, AVersionWithoutCutsAlertsAndChangesNothing)
{
    const RepetitionRegion manual{QUuid::createUuid(), 5, 6, "Manual cut", 1};
    model.editSession().document().setAiEditRegions({manual});
    AIEditVersion version;
    version.processingId = QStringLiteral("p9");
    version.versionNumber = 7;
    // No cuts key, a cuts list without objects, a server error and no answer all count as no cuts.
    for (const ScriptedAnswer &answer :
         {ScriptedAnswer::json(200, R"({"status":"running"})"),
          ScriptedAnswer::json(200, R"({"cuts":[1,2]})"), ScriptedAnswer::html(500, "<html>"),
          ScriptedAnswer::hang()}) {
        desktop.alerts.clear();
        server.rescript(kResult, answer);
        model.cloudService().applyEditVersion(version);
        ASSERT_TRUE(test::waitUntil([&] { return !desktop.alerts.isEmpty(); }));
        EXPECT_EQ(desktop.alerts.first().title, QStringLiteral("Couldn't Load Version"));
        // The message names the version number, 7 here, not the processing id.
        EXPECT_EQ(desktop.alerts.first().message,
                  QStringLiteral("The server didn't return cuts for version 7."));
        EXPECT_EQ(model.cuts().aiEditRegions(), QList<RepetitionRegion>{manual});
        EXPECT_EQ(model.cloud().activeVersionProcessingId(), std::nullopt);
    }
}

TEST_F(CloudOperationsTest, VersionSyncRepeatsAndStopsWithoutAProject)
{
    server.script(kHistory, ScriptedAnswer::json(200, historyBody({{"p1", 1, "completed"}})));
    model.cloudService().startVersionSync();
    EXPECT_TRUE(model.cloudService().isVersionSyncRunning());
    // Three lookups at the 60 ms interval show the sync repeating.
    waitForRequests(kHistory, 3);
    model.projectStore().setCurrentProjectId(std::nullopt);
    // With no project, starting the sync stops a running one.
    model.cloudService().startVersionSync();
    EXPECT_FALSE(model.cloudService().isVersionSyncRunning());
}

TEST_F(CloudOperationsTest, LoadingAProjectRestartsTheSyncAndForgetsTheOldVersions)
{
    QTemporaryDir dir;
    const QUrl saved = QUrl::fromLocalFile(dir.filePath("Talk.vellora"));
    model.projectStore().saveProjectToURL(saved, false);
    ASSERT_TRUE(test::waitForSaves(model.projectStore()));
    // Opening the project already open reads nothing, so the project loaded is a copy.
    const QUrl url = QUrl::fromLocalFile(dir.filePath("Copy.vellora"));
    // The copy is opened so the load really reads a project, since opening the project already
    // open reads nothing.
    ASSERT_TRUE(QFile::copy(saved.toLocalFile(), url.toLocalFile()));
    server.script(kHistory, ScriptedAnswer::json(200, historyBody({{"old", 1, "completed"}})));
    server.script(kHistory, ScriptedAnswer::json(200, historyBody({}).replace("[]", "[]")));
    model.cloudService().refreshEditVersions();
    ASSERT_TRUE(test::waitUntil([&] { return !model.cloud().editVersions().isEmpty(); }));
    // State the load must clear: active version, dot and processing id.
    model.cloudService().setActiveVersionProcessingId(QStringLiteral("old"));
    model.cloudService().setNewVersionAvailable(true);
    model.cloudService().setAiEditProcessingId(QStringLiteral("old-run"));

    // The next answer is held back: the list must be empty from the load on.
    server.rescript(kHistory,
                    ScriptedAnswer::json(200, historyBody({{"new", 1, "completed"}})).delayed(200));
    const qsizetype before = server.requests(kHistory).size();
    model.projectStore().loadProjectFromURL(url);
    ASSERT_TRUE(test::waitUntil([&] { return !model.projectStore().isOpening(); }));
    EXPECT_TRUE(model.cloud().editVersions().isEmpty());
    EXPECT_EQ(model.cloud().activeVersionProcessingId(), std::nullopt);
    EXPECT_FALSE(model.cloud().newVersionAvailable());
    EXPECT_EQ(model.cloud().aiEditProcessingId(), std::nullopt);
    // The load starts the sync again, which sends the lookup awaited below.
    EXPECT_TRUE(model.cloudService().isVersionSyncRunning());
    waitForRequests(kHistory, before + 1);
    ASSERT_TRUE(test::waitUntil([&] { return !model.cloud().editVersions().isEmpty(); }));
    EXPECT_EQ(model.cloud().editVersions().first().processingId, QStringLiteral("new"));
    // The first answer after the load never sets the dot.
    EXPECT_FALSE(model.cloud().newVersionAvailable());
}

TEST_F(CloudOperationsTest, AnswersForAProjectNoLongerOpenAreDropped)
{
    // Each answer is held 150 ms so the project changes while all three are on their way.
    server.script(kHistory,
                  ScriptedAnswer::json(200, historyBody({{"p1", 1, "completed"}})).delayed(150));
    server.script(
        kResult,
        ScriptedAnswer::json(200, R"({"cuts":[{"start_time":1,"end_time":2}]})").delayed(150));
    server.script(kPublish, ScriptedAnswer::json(200, "{}").delayed(150));
    model.cloudService().refreshEditVersions();
    model.cloudService().setAiEditProcessingId(QStringLiteral("run-a"));
    model.cloudService().fetchAIEditResultsNow();
    model.cloudService().publishLocalTranscriptIfNeeded(true);
    // The publish is sent last, so once it has arrived the other two have been sent as well.
    ASSERT_TRUE(test::waitUntil([&] { return server.requests(kPublish).size() == 1; }));
    // The project is left, and another opens, while the answers are on their way.
    model.projectStore().closeProject();
    model.projectStore().setCurrentProjectId(QUuid::createUuid());
    waitForRequests(kHistory, 1);
    waitForRequests(kResult, 1);
    waitForRequests(kPublish, 1);
    // Each was sent once and not sent again for the new project.
    EXPECT_EQ(server.requests(kHistory).size(), 1);
    EXPECT_EQ(server.requests(kResult).size(), 1);
    // None of the late answers changed the model or raised an alert.
    EXPECT_TRUE(model.cloud().editVersions().isEmpty());
    EXPECT_TRUE(model.cuts().aiEditRegions().isEmpty());
    EXPECT_EQ(model.cloud().activeVersionProcessingId(), std::nullopt);
    EXPECT_EQ(model.transcription().currentTranscriptionId(), std::nullopt);
    EXPECT_TRUE(desktop.alerts.isEmpty());
}

// ---- AI edit results ----

TEST_F(CloudOperationsTest, FetchLooksUpTheLatestCompletedRunAndAppliesItsCuts)
{
    // The history names the project in lower case, yet its entries still match the open project.
    const QString lower = projectText().toLower();
    // The running entry is passed over for the completed one, whose status is written with a
    // capital.
    server.script(kHistory, ScriptedAnswer::json(200, QStringLiteral(R"({"success":true,"edits":[
        {"project_uuid":"%1","status":"processing","processing_id":"newer"},
        {"project_uuid":"%1","status":"Completed","processing_id":"run-7"}]})")
                                                          .arg(lower)
                                                          .toUtf8()));
    // A cut of word 0 (hello, 0.5-1.0 s).
    server.script(kResult,
                  ScriptedAnswer::json(
                      200, R"({"status":"completed","cuts":[{"startIndex":0,"endIndex":0}]})"));
    model.cloudService().fetchAIEditResultsNow();
    ASSERT_TRUE(
        test::waitUntil([&] { return model.cloud().activeVersionProcessingId().has_value(); }));

    const test::RecordedRequest lookup = server.requests(kHistory).first();
    // The lookup carries the key in all three headers.
    EXPECT_EQ(lookup.header("X-Vellora-API-Key"), kKey.toUtf8());
    EXPECT_EQ(lookup.header("Authorization"), "Bearer " + kKey.toUtf8());
    EXPECT_EQ(lookup.header("X-API-Key"), kKey.toUtf8());
    const test::RecordedRequest poll = server.requests(kResult).first();
    EXPECT_EQ(poll.query.queryItemValue("id"), QStringLiteral("run-7"));
    EXPECT_EQ(poll.header("X-Vellora-API-Key"), kKey.toUtf8());
    EXPECT_EQ(poll.header("Cache-Control"), "no-cache");

    EXPECT_EQ(model.cloud().aiEditProcessingId(), QStringLiteral("run-7"));
    // The run found is remembered per project in the settings, under lastAIProcessingId_ and the
    // upper-case project id.
    EXPECT_EQ(temp.settings().stringValue("lastAIProcessingId_" + projectText()),
              QStringLiteral("run-7"));
    EXPECT_EQ(model.cloud().activeVersionProcessingId(), QStringLiteral("run-7"));
    ASSERT_FALSE(model.cuts().aiEditRegions().isEmpty());
    // A word-index cut from a fetch reads "AI detected filler", unlike a version's "AI removed
    // content".
    EXPECT_EQ(model.cuts().aiEditRegions().first().reason, QStringLiteral("AI detected filler"));
    // A successful fetch refreshes the version list as well.
    waitForRequests(kHistory, 2);

    // A remembered id is polled again without a lookup; each apply is its own undo step.
    model.cloudService().setAiEditProcessingId(std::nullopt);
    model.cloudService().fetchAIEditResultsNow();
    waitForRequests(kResult, 2);
    EXPECT_EQ(server.requests(kResult).last().query.queryItemValue("id"), QStringLiteral("run-7"));
    // Both fetches applied cuts, so the undo stack holds two steps.
    EXPECT_EQ(model.editSession().document().cutsUndoManager().count(), 2);
}

TEST_F(CloudOperationsTest, FetchAnswerTable)
{
    // With a processing id set, every fetch below polls the result directly.
    model.cloudService().setAiEditProcessingId(QStringLiteral("run-1"));
    const RepetitionRegion manual{QUuid::createUuid(), 5, 6, "Manual cut", 1};
    struct Case
    {
        const char *name;
        ScriptedAnswer answer;
        const char *alertTitle;
        const char *alertMessage;
    };
    // Only a 401 and an answer with an error text raise an alert. A running status, FAILED in
    // capitals, a malformed or empty body and no answer pass silently.
    const Case cases[] = {
        {"401, body not read", ScriptedAnswer::json(401, R"({"cuts":[]})"), "Invalid API Key",
         "The Vellora API key is invalid for fetching AI edit results. Please open Settings and "
         "re-enter a valid key."},
        {"server error", ScriptedAnswer::json(200, R"({"error":"quota used up"})"), "AI Edit Error",
         "quota used up"},
        {"still running", ScriptedAnswer::json(200, R"({"status":"processing"})"), nullptr,
         nullptr},
        {"FAILED in capitals is no failed run", ScriptedAnswer::json(200, R"({"status":"FAILED"})"),
         nullptr, nullptr},
        {"malformed JSON", ScriptedAnswer::json(500, "<html>"), nullptr, nullptr},
        {"empty body", ScriptedAnswer::json(200, ""), nullptr, nullptr},
        {"no answer within the time-out", ScriptedAnswer::hang(), nullptr, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        model.editSession().document().setAiEditRegions({manual});
        desktop.alerts.clear();
        server.rescript(kResult, c.answer);
        const qsizetype before = server.requests(kResult).size();
        model.cloudService().fetchAIEditResultsNow();
        waitForRequests(kResult, before + 1);
        if (c.alertTitle) {
            ASSERT_EQ(desktop.alerts.size(), 1);
            EXPECT_EQ(desktop.alerts.first().title, QString::fromUtf8(c.alertTitle));
            EXPECT_EQ(desktop.alerts.first().message, QString::fromUtf8(c.alertMessage));
        } else {
            EXPECT_TRUE(desktop.alerts.isEmpty());
        }
        // No case changes the cuts or forgets the processing id.
        EXPECT_EQ(model.cuts().aiEditRegions(), QList<RepetitionRegion>{manual});
        EXPECT_EQ(model.cloud().aiEditProcessingId(), QStringLiteral("run-1"));
    }

    // An empty cut list is a result: only the silences remain.
    server.rescript(kResult, ScriptedAnswer::json(200, R"({"cuts":[]})"));
    model.cloudService().fetchAIEditResultsNow();
    // With no cuts, three regions remain: the silences 1-2.6, 3-11 and 11.5-15 s.
    ASSERT_TRUE(test::waitUntil([&] { return model.cuts().aiEditRegions().size() == 3; }));
    for (const RepetitionRegion &r : model.cuts().aiEditRegions())
        EXPECT_TRUE(r.reason.contains(QStringLiteral("silence"), Qt::CaseInsensitive));
}

// A server text that quotes the key, plainly or as JSON escapes it, reaches neither the log nor
// the window; a long one is shown and logged cut short.
TEST_F(CloudOperationsTest, AnAnswerQuotingTheKeyIsShownAndLoggedWithoutIt)
{
    test::LogCapture log;
    QString escaped = kKey;
    // The key as JSON may write it, with each slash escaped.
    escaped.replace(QLatin1Char('/'), QLatin1String("\\/"));
    // Each character as a JSON escape: the decoded text holds the key.
    QString unicodeEscaped;
    for (const QChar c : kKey)
        unicodeEscaped += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
    const QByteArray quoting =
        (R"({"error":"Quota exceeded for key )" + kKey + " (" + escaped + ") (" + unicodeEscaped +
         R"() )" + QString(5000, QLatin1Char('x')) + R"("})")
            .toUtf8();
    model.cloudService().setAiEditProcessingId(QStringLiteral("run-1"));
    server.rescript(kResult, ScriptedAnswer::json(200, quoting));
    model.cloudService().fetchAIEditResultsNow();
    waitForRequests(kResult, 1);
    ASSERT_EQ(desktop.alerts.size(), 1);
    EXPECT_TRUE(desktop.alerts[0].message.startsWith(QStringLiteral("Quota exceeded for key ")));
    EXPECT_FALSE(desktop.alerts[0].message.contains(kKey));
    EXPECT_FALSE(desktop.alerts[0].message.contains(escaped));
    // The shown message is cut to at most 301 characters.
    EXPECT_LE(desktop.alerts[0].message.size(), 301);

    server.rescript(kPublish, ScriptedAnswer::json(401, quoting));
    model.cloudService().publishLocalTranscriptIfNeeded(true);
    waitForRequests(kPublish, 1);
    // A failed publish logs its status.
    ASSERT_TRUE(log.contains(QStringLiteral("Transcript publish HTTP 401")));

    // A status that is no status is refused, not written out whole.
    server.rescript(
        kResult,
        ScriptedAnswer::json(200, R"({"status":")" + QByteArray(2 * 1024 * 1024, 's') + R"("})"));
    model.cloudService().fetchAIEditResultsNow();
    waitForRequests(kResult, 2);
    ASSERT_TRUE(test::waitUntil([&] {
        return log.contains(
            QStringLiteral("Response holds an unusable status (2097152 characters)"));
    }));
    // No logged line holds the key in either form, and each stays under 1000 characters.
    for (const test::LoggedMessage &m : log.messages()) {
        EXPECT_FALSE(m.text.contains(kKey)) << m.text.toStdString();
        EXPECT_FALSE(m.text.contains(escaped)) << m.text.toStdString();
        EXPECT_LT(m.text.size(), 1000);
    }
}

TEST_F(CloudOperationsTest, AFailingRunFallsBackToTheHistoryOncePerFetch)
{
    test::LogCapture log;
    // The fetch starts from this remembered run and polls it without a lookup.
    temp.settings().setString("lastAIProcessingId_" + projectText(), "bad-run");
    // The history keeps naming the run whose result keeps reporting failure.
    server.script(kHistory, ScriptedAnswer::json(200, QStringLiteral(R"({"success":true,"edits":[
        {"project_uuid":"%1","status":"completed","processing_id":"bad-run"}]})")
                                                          .arg(projectText())
                                                          .toUtf8()));
    // Every poll of the result reports failure, with no error text.
    server.script(kResult, ScriptedAnswer::json(200, R"({"status":"failed"})"));
    model.cloudService().fetchAIEditResultsNow();
    ASSERT_TRUE(test::waitUntil([&] { return !desktop.alerts.isEmpty(); }));
    waitForQuiet();
    // Poll bad-run, fail, look it up once in the history, poll it again, fail, and stop: 2 polls
    // and 1 lookup, then a single alert.
    EXPECT_EQ(server.requests(kResult).size(), 2);
    EXPECT_EQ(server.requests(kHistory).size(), 1);
    EXPECT_EQ(desktop.alerts.size(), 1);
    EXPECT_EQ(desktop.alerts.first().title, QStringLiteral("No Completed AI Edit"));
    // The failing run is forgotten both in memory and in the settings.
    EXPECT_EQ(model.cloud().aiEditProcessingId(), std::nullopt);
    EXPECT_EQ(temp.settings().stringValue("lastAIProcessingId_" + projectText()), std::nullopt);
    // The failed answer has no error text, so the log shows the placeholder.
    EXPECT_TRUE(log.contains(QStringLiteral("Server said: (no detail)")));
}

TEST_F(CloudOperationsTest, FetchWithoutProjectOrKeyAlerts)
{
    model.projectStore().setCurrentProjectId(std::nullopt);
    // Without a project the fetch alerts at once.
    model.cloudService().fetchAIEditResultsNow();
    ASSERT_EQ(desktop.alerts.size(), 1);
    EXPECT_EQ(desktop.alerts.first().title, QStringLiteral("No Project Loaded"));

    model.projectStore().setCurrentProjectId(project);
    model.accountKeyStore().clear();
    model.cloudService().fetchAIEditResultsNow();
    ASSERT_EQ(desktop.alerts.size(), 2);
    EXPECT_EQ(desktop.alerts.last().title, QStringLiteral("Missing API Key"));
    // Neither fetch reached the server.
    EXPECT_TRUE(server.requests().isEmpty());
}

TEST_F(CloudOperationsTest, NoLogLineHoldsTheKey)
{
    test::LogCapture log;
    // A failed publish, a history answer and an applied result, so that error and success lines
    // are both logged.
    server.script(kPublish, ScriptedAnswer::json(500, "{}"));
    server.script(kHistory, ScriptedAnswer::json(200, historyBody({{"p1", 1, "completed"}})));
    server.script(kResult, ScriptedAnswer::json(200, R"({"cuts":[]})"));
    model.cloudService().publishLocalTranscriptIfNeeded(true);
    model.cloudService().setAiEditProcessingId(QStringLiteral("run-1"));
    model.cloudService().fetchAIEditResultsNow();
    waitForRequests(kResult, 1);
    waitForRequests(kPublish, 1);
    // The check is for the key's prefix, so a line holding only part of the key fails as well.
    for (const test::LoggedMessage &m : log.messages())
        EXPECT_FALSE(m.text.contains(QStringLiteral("vk_live"))) << m.text.toStdString();
}

} // namespace
} // namespace vellora
