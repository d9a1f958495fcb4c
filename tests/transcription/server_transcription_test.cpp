#include "cloud/account_key_store.h"
#include "cloud/service_addresses.h"
#include "model/vellora_view_model.h"
#include "platform/notification_bus.h"
#include "support/fake_vellora_server.h"
#include "support/log_capture.h"
#include "support/media_factory.h"
#include "support/scripted_desktop_services.h"
#include "support/test_util.h"
#include "transcription/server_result.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace vellora {
namespace {

using namespace std::chrono_literals;

const QString kKey = QStringLiteral("vk_live_poll-9Xr-secret");
const QString kReLogin =
    QStringLiteral("Invalid or expired API key. Click here to Login to Vellora again.");
const QString kCdn = QStringLiteral("Couldn't read the server's response — likely a network or "
                                    "CDN hiccup. Check your connection and try again.");

// Words at 1.0 s and 11.0 s of the combined audio: one in each of a 10 s and a 5 s file.
const QByteArray kReady = R"({"success":true,"transcription_id":"tr-9","transcription":{
    "filename":"x.m4a","language":"en","total_duration":15,"segments":[],
    "words":[{"word":"hello","start":1.0,"end":1.5},{"word":"world","start":11.0,"end":11.5}]}})";
const QByteArray kNotReady = R"({"success":false})";

QString apiPath(const char *path)
{
    return QLatin1String(path);
}

class ServerTranscriptionTest : public ::testing::Test
{
protected:
    static inline QTemporaryDir *media = nullptr;
    static inline QString tone10, tone5;

    static void SetUpTestSuite()
    {
        media = new QTemporaryDir;
        tone10 = media->filePath("tone10.m4a");
        tone5 = media->filePath("tone5.m4a");
    }
    // Only the tests that join audio pay for making it.
    static void makeMedia()
    {
        if (!QFileInfo::exists(tone10))
            test::makeTone(tone10, 10);
        if (!QFileInfo::exists(tone5))
            test::makeTone(tone5, 5, 660);
    }
    static void TearDownTestSuite()
    {
        delete media;
        media = nullptr;
    }

    static ViewModelTimings shortTimings()
    {
        ViewModelTimings timings;
        timings.firstPollDelay = 40ms;
        timings.pollInterval = 20ms;
        return timings;
    }

    void SetUp() override
    {
        QStandardPaths::setTestModeEnabled(true);
        temp.settings().setString(QLatin1String(settings_key::kApiBaseUrl), server.baseUrl());
        model.setAccountKeyStore(std::make_unique<AccountKeyStore>(temp.settings(), service));
        ASSERT_TRUE(model.accountKeyStore().setApiKey(kKey));
        files = {file(tone10, 10), file(tone5, 5)};
        model.setMediaFiles(files);
        model.setCurrentProjectId(projectA);
        // The edit that a failed or cancelled run must leave alone.
        model.setTranscriptions({{files[0].id, {{QUuid::createUuid(), "old", 0.5, 0.9}}}});
        model.setAiEditRegions({{QUuid::createUuid(), 2, 3, "Manual cut", 1}});
    }
    void TearDown() override { model.accountKeyStore().clear(); }

    static MediaFile file(const QString &path, double duration)
    {
        return {QUuid::createUuid(),
                QUrl::fromLocalFile(path),
                QFileInfo(path).fileName(),
                duration,
                false,
                {}};
    }

    bool oldEditKept() const
    {
        return model.transcripts().transcriptions().value(files[0].id).size() == 1 &&
               model.transcripts().transcriptions().value(files[0].id).first().word == "old" &&
               model.cuts().aiEditRegions().size() == 1;
    }

    QStringList leftovers() const { return tmp.leftovers(); }

    // Runs "Precise Transcribe" and "Start" and waits until the upload has been answered.
    void startAndWaitForUpload()
    {
        makeMedia();
        model.transcribeAllWithWhisperX();
        model.startTranscriptionWithConfirmation();
        ASSERT_TRUE(test::waitUntil([&] { return !model.transcription().isTranscribing(); }, 60s));
        test::runEventLoopFor(20ms);
    }

    void saveMapping(const QByteArray &json, std::optional<QUuid> project)
    {
        temp.settings().setData(QLatin1String(settings_key::kLastFileMappingData), json);
        if (project)
            temp.settings().setString(QLatin1String(settings_key::kLastFileMappingProjectId),
                                      project->toString(QUuid::WithoutBraces).toUpper());
    }

    QByteArray twoFileMapping() const
    {
        return QJsonDocument(QJsonArray{
                                 QJsonObject{{"fileID", files[0].id.toString(QUuid::WithoutBraces)},
                                             {"startTime", 0},
                                             {"endTime", 10}},
                                 QJsonObject{{"fileID", files[1].id.toString(QUuid::WithoutBraces)},
                                             {"startTime", 10},
                                             {"endTime", 15}},
                             })
            .toJson(QJsonDocument::Compact);
    }

    test::RedirectedTempDir tmp;
    test::TempSettings temp;
    test::FakeVelloraServer server;
    QString service =
        QStringLiteral("com.vellora.app.test.") + QUuid::createUuid().toString(QUuid::Id128);
    NotificationBus bus;
    test::ScriptedDesktopServices desktop;
    VelloraViewModel model{temp.settings(), bus, desktop, shortTimings()};
    QList<MediaFile> files;
    QUuid projectA = QUuid::createUuid();
};

TEST_F(ServerTranscriptionTest, StartJoinsUploadsPollsAndAppliesTheResult)
{
    test::LogCapture log;
    server.script(apiPath("/api/upload"),
                  test::ScriptedAnswer::json(200, R"({"success":true,"transcription_id":"u-1"})"));
    server.script(apiPath("/api/result"), test::ScriptedAnswer::json(200, kNotReady));
    server.script(apiPath("/api/result"), test::ScriptedAnswer::json(200, kNotReady));
    server.script(apiPath("/api/result"), test::ScriptedAnswer::json(200, kReady));
    makeMedia();
    QList<TranscriptionStage> stages;
    QObject::connect(&model.transcription(), &StatePart::changed, [&] {
        if (stages.isEmpty() || stages.last() != model.transcription().transcriptionStage())
            stages.append(model.transcription().transcriptionStage());
    });

    model.transcribeAllWithWhisperX();
    EXPECT_TRUE(model.transcription().showTranscriptionModal());
    EXPECT_FALSE(model.transcription().transcriptionConfirmed());
    EXPECT_EQ(model.transcription().transcriptionProjectId(), projectA);
    model.startTranscriptionWithConfirmation();
    EXPECT_TRUE(model.transcription().isTranscribing());
    EXPECT_TRUE(model.transcription().transcriptionConfirmed());
    EXPECT_EQ(model.transcription().transcriptionStage(), TranscriptionStage::ExtractingAudio);
    EXPECT_TRUE(oldEditKept()) << "Start must not clear the transcript or the cuts";

    ASSERT_TRUE(test::waitUntil([&] { return !model.transcription().isTranscribing(); }, 60s));
    test::runEventLoopFor(10ms);
    EXPECT_EQ(model.transcription().transcriptionStage(), TranscriptionStage::Transcribing);
    EXPECT_TRUE(model.isPollingForTranscription());
    EXPECT_TRUE(oldEditKept());

    // The mapping was saved with its project before the upload.
    const std::optional<QList<FileMappingEntry>> saved = readSavedFileMapping(temp.settings());
    ASSERT_TRUE(saved && saved->size() == 2);
    EXPECT_NEAR((*saved)[1].startTime, 10, 1e-3);
    EXPECT_NEAR((*saved)[1].endTime, 15, 1e-3);
    EXPECT_EQ(temp.settings().stringValue(QLatin1String(settings_key::kLastFileMappingProjectId)),
              projectA.toString(QUuid::WithoutBraces).toUpper());
    const QList<test::RecordedRequest> uploads = server.requests(apiPath("/api/upload"));
    ASSERT_EQ(uploads.size(), 1);
    EXPECT_TRUE(
        uploads[0].body.contains(projectA.toString(QUuid::WithoutBraces).toUpper().toUtf8()));
    EXPECT_TRUE(uploads[0].body.contains("Content-Type: audio/mp4\r\n\r\n"));

    ASSERT_TRUE(test::waitUntil([&] { return !model.transcription().showTranscriptionModal(); }));
    const QList<test::RecordedRequest> polls = server.requests(apiPath("/api/result"));
    // Polls leave on every tick, answered or not, so a slow run may send more than three.
    ASSERT_GE(polls.size(), 3);
    for (const test::RecordedRequest &poll : polls) {
        EXPECT_EQ(poll.method, "GET");
        EXPECT_EQ(poll.query.toString(), "id=" + projectA.toString(QUuid::WithoutBraces).toUpper());
        EXPECT_EQ(poll.header("Authorization"), "Bearer " + kKey.toUtf8());
        EXPECT_EQ(poll.header("X-Vellora-API-Key"), kKey.toUtf8());
        EXPECT_EQ(poll.header("X-API-Key"), kKey.toUtf8());
    }
    EXPECT_FALSE(model.isPollingForTranscription());
    EXPECT_FALSE(model.transcription().transcriptionConfirmed());
    EXPECT_EQ(model.transcription().currentTranscriptionId(), QStringLiteral("tr-9"));
    ASSERT_EQ(model.transcripts().transcriptions().value(files[0].id).size(), 1);
    EXPECT_EQ(model.transcripts().transcriptions().value(files[0].id)[0].word,
              QStringLiteral("hello"));
    ASSERT_EQ(model.transcripts().transcriptions().value(files[1].id).size(), 1);
    EXPECT_NEAR(model.transcripts().transcriptions().value(files[1].id)[0].startTime, 1.0, 1e-3);
    EXPECT_TRUE(model.cuts().aiEditRegions().isEmpty());
    EXPECT_TRUE(model.project().hasUnsavedChanges());
    EXPECT_EQ(stages, (QList<TranscriptionStage>{
                          TranscriptionStage::Idle, TranscriptionStage::ExtractingAudio,
                          TranscriptionStage::Uploading, TranscriptionStage::Transcribing,
                          TranscriptionStage::Idle}));
    EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(' ').toStdString();
    EXPECT_FALSE(log.contains(kKey));
}

TEST_F(ServerTranscriptionTest, PrecisePromptNeedsMediaAndTouchesNothingElse)
{
    model.setIsTranscribing(true);
    model.transcribeAllWithWhisperX();
    model.transcribeAllWithWhisperX();
    EXPECT_TRUE(model.transcription().isTranscribing());
    EXPECT_TRUE(model.transcription().showTranscriptionModal());
    EXPECT_EQ(model.transcription().transcriptionStage(), TranscriptionStage::Idle);

    model.setShowTranscriptionModal(false);
    model.setMediaFiles({});
    model.transcribeAllWithWhisperX();
    EXPECT_FALSE(model.transcription().showTranscriptionModal());
}

TEST_F(ServerTranscriptionTest, FirstPollWaitsForItsDelayAndPollingNeverGivesUpOnNotReady)
{
    server.script(apiPath("/api/result"), test::ScriptedAnswer::json(200, kNotReady));
    ViewModelTimings slow;
    slow.firstPollDelay = std::chrono::hours(1);
    VelloraViewModel waiting(temp.settings(), bus, desktop, slow);
    waiting.setAccountKeyStore(std::make_unique<AccountKeyStore>(temp.settings(), service));
    waiting.setTranscriptionProjectId(projectA);
    waiting.startPollingForTranscription();
    test::runEventLoopFor(100ms);
    EXPECT_TRUE(waiting.isPollingForTranscription());
    EXPECT_TRUE(server.requests().isEmpty());

    model.setTranscriptionProjectId(projectA);
    model.startPollingForTranscription();
    ASSERT_TRUE(test::waitUntil([&] { return server.requests().size() >= 5; }));
    EXPECT_TRUE(model.isPollingForTranscription());
    EXPECT_FALSE(model.transcription().showTranscriptionErrorModal());
}

TEST_F(ServerTranscriptionTest, EveryAnswerRowForPollAndFetch)
{
    struct Case
    {
        const char *name;
        std::optional<test::ScriptedAnswer> answer; // none: nothing listens
        std::optional<QString> pollShows;           // none: polling goes on silently
        std::optional<QString> fetchShows;          // none: the fetch ends silently
        bool fetchApplies = false;
    };
    const QString unexpected = QStringLiteral("Unexpected server response. Please try again.");
    const Case cases[] = {
        {"transport error", std::nullopt, QStringLiteral("*"), QStringLiteral("*")},
        {"401", test::ScriptedAnswer::json(401, kReady), kReLogin, kReLogin},
        {"403", test::ScriptedAnswer::html(403, "<p>no</p>"), kReLogin, kReLogin},
        {"no body", test::ScriptedAnswer::json(204, ""), std::nullopt,
         QStringLiteral("No data received from the server.")},
        {"404 HTML page", test::ScriptedAnswer::html(404, "<html/>"), std::nullopt, kCdn},
        {"empty body", test::ScriptedAnswer::json(200, ""), std::nullopt, kCdn},
        {"empty object", test::ScriptedAnswer::json(200, "{}"), unexpected, unexpected},
        {"success as text", test::ScriptedAnswer::json(200, R"({"success":"true"})"), unexpected,
         unexpected},
        {"ready", test::ScriptedAnswer::json(200, kReady), std::nullopt, std::nullopt, true},
        {"success without transcription", test::ScriptedAnswer::json(200, R"({"success":true})"),
         std::nullopt, QStringLiteral("Transcription data was not available. Please try again.")},
        {"500 with an error text",
         test::ScriptedAnswer::json(500, R"({"success":false,"error":"Model crashed"})"),
         QStringLiteral("Model crashed"), QStringLiteral("Model crashed")},
        {"empty error text", test::ScriptedAnswer::json(200, R"({"success":false,"error":""})"),
         std::nullopt, std::nullopt},
        {"not ready", test::ScriptedAnswer::json(200, kNotReady), std::nullopt, std::nullopt},
    };
    saveMapping(twoFileMapping(), projectA);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        temp.settings().setString(QLatin1String(settings_key::kApiBaseUrl),
                                  c.answer ? server.baseUrl() : test::unusedLoopbackUrl());
        if (c.answer)
            server.rescript(apiPath("/api/result"), *c.answer);

        // Poll.
        model.setShowTranscriptionErrorModal(false);
        model.setTranscriptionErrorMessage({});
        model.setTranscriptionProjectId(projectA);
        const qsizetype before = server.requests().size();
        model.startPollingForTranscription();
        // Two polls answered, or polling ended.
        ASSERT_TRUE(test::waitUntil([&] {
            return server.requests().size() >= before + 2 || !model.isPollingForTranscription();
        }));
        if (!c.answer || c.pollShows) {
            ASSERT_TRUE(test::waitUntil(
                [&] { return model.transcription().showTranscriptionErrorModal(); }));
        }
        test::runEventLoopFor(10ms);
        if (c.name == std::string("ready")) {
            EXPECT_FALSE(model.isPollingForTranscription());
            EXPECT_EQ(model.transcripts().transcriptions().value(files[1].id).size(), 1);
        } else if (c.pollShows) {
            EXPECT_FALSE(model.isPollingForTranscription());
            EXPECT_TRUE(model.transcription().showTranscriptionErrorModal());
            if (*c.pollShows != "*") {
                EXPECT_EQ(model.transcription().transcriptionErrorMessage(), *c.pollShows);
            }
        } else {
            EXPECT_TRUE(model.isPollingForTranscription());
            EXPECT_FALSE(model.transcription().showTranscriptionErrorModal());
        }
        model.cancelServerTranscription();

        // Fetch.
        model.setShowTranscriptionErrorModal(false);
        model.setTranscriptionErrorMessage({});
        model.setTranscriptions({});
        model.checkServerForTranscriptions();
        EXPECT_TRUE(model.transcription().isTranscribing());
        EXPECT_EQ(model.transcription().transcriptionStage(), TranscriptionStage::Transcribing);
        ASSERT_TRUE(test::waitUntil([&] { return !model.transcription().isTranscribing(); }));
        test::runEventLoopFor(10ms);
        EXPECT_EQ(model.transcription().transcriptionStage(), TranscriptionStage::Idle);
        EXPECT_EQ(model.transcription().showTranscriptionErrorModal(), c.fetchShows.has_value());
        if (c.fetchShows && *c.fetchShows != "*") {
            EXPECT_EQ(model.transcription().transcriptionErrorMessage(), *c.fetchShows);
        }
        EXPECT_EQ(model.transcripts().transcriptions().value(files[1].id).size(),
                  c.fetchApplies ? 1 : 0);
    }
}

TEST_F(ServerTranscriptionTest, FetchPlacesWordsBySavedMappingOrByMediaDurations)
{
    server.script(apiPath("/api/result"), test::ScriptedAnswer::json(200, kReady));
    struct Case
    {
        const char *name;
        std::optional<QByteArray> mapping;
        std::optional<QUuid> mappingProject;
        qsizetype secondFileWords;
    };
    // A mapping that puts the second file at 0 s, so that it is told from the computed one.
    const QByteArray onlySecond =
        QJsonDocument(
            QJsonArray{
                QJsonObject{{"fileID", "not-a-uuid"}, {"startTime", 0}},
                QJsonObject{{"fileID", files[1].id.toString()}, {"startTime", 0}, {"endTime", 15}}})
            .toJson(QJsonDocument::Compact);
    const Case cases[] = {
        {"no saved mapping: media durations", std::nullopt, std::nullopt, 1},
        {"saved mapping with a bad entry", onlySecond, projectA, 2},
        {"mapping of another project: media durations", onlySecond, QUuid::createUuid(), 1},
        {"unreadable mapping: media durations", QByteArray("{"), projectA, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        temp.settings().remove(QLatin1String(settings_key::kLastFileMappingData));
        if (c.mapping)
            saveMapping(*c.mapping, c.mappingProject);
        model.checkServerForTranscriptions();
        ASSERT_TRUE(test::waitUntil([&] { return !model.transcription().isTranscribing(); }));
        EXPECT_EQ(model.transcripts().transcriptions().value(files[1].id).size(),
                  c.secondFileWords);
        EXPECT_FALSE(model.transcription().showTranscriptionErrorModal());
    }
}

TEST_F(ServerTranscriptionTest, PolledResultWithoutSavedMappingUsesTheMediaDurations)
{
    server.script(apiPath("/api/result"), test::ScriptedAnswer::json(200, kReady));
    model.setTranscriptionProjectId(projectA);
    model.startPollingForTranscription();
    ASSERT_TRUE(test::waitUntil([&] { return !model.isPollingForTranscription(); }));
    EXPECT_EQ(model.transcripts().transcriptions().value(files[0].id).size(), 1);
    EXPECT_EQ(model.transcripts().transcriptions().value(files[1].id).size(), 1);
    EXPECT_TRUE(model.project().hasUnsavedChanges());
}

TEST_F(ServerTranscriptionTest, AResultWaitsUntilItsProjectIsOpenAgain)
{
    saveMapping(twoFileMapping(), projectA);
    server.script(apiPath("/api/result"), test::ScriptedAnswer::json(200, kReady));
    model.setTranscriptionProjectId(projectA);
    // Another project is open while the result arrives.
    const QUuid projectB = QUuid::createUuid();
    const QHash<QUuid, QList<WordTimestamp>> otherWords{
        {QUuid::createUuid(), {{QUuid::createUuid(), "other", 0, 1}}}};
    model.setCurrentProjectId(projectB);
    model.setTranscriptions(otherWords);
    model.setHasUnsavedChanges(false);
    model.startPollingForTranscription();
    ASSERT_TRUE(test::waitUntil([&] { return server.requests().size() >= 3; }));
    EXPECT_TRUE(model.isPollingForTranscription());
    EXPECT_EQ(model.transcripts().transcriptions().size(), 1);
    EXPECT_EQ(model.transcripts().transcriptions().begin().value().first().word, "other");
    EXPECT_FALSE(model.project().hasUnsavedChanges());

    // Back in A, the next poll applies the result.
    model.setCurrentProjectId(projectA);
    model.setTranscriptions({});
    ASSERT_TRUE(test::waitUntil([&] { return !model.isPollingForTranscription(); }));
    EXPECT_EQ(model.transcripts().transcriptions().value(files[0].id).size(), 1);
    EXPECT_EQ(model.transcripts().transcriptions().value(files[1].id).size(), 1);
}

TEST_F(ServerTranscriptionTest, AFetchAnsweredAfterAProjectSwitchIsDropped)
{
    saveMapping(twoFileMapping(), projectA);
    server.script(apiPath("/api/result"), test::ScriptedAnswer::json(200, kReady).delayed(100));
    model.checkServerForTranscriptions();
    // B is opened before A's answer arrives.
    const QHash<QUuid, QList<WordTimestamp>> otherWords{
        {QUuid::createUuid(), {{QUuid::createUuid(), "other", 0, 1}}}};
    model.setCurrentProjectId(QUuid::createUuid());
    model.setTranscriptions(otherWords);
    model.setHasUnsavedChanges(false);
    ASSERT_TRUE(test::waitUntil([&] { return !model.transcription().isTranscribing(); }));
    ASSERT_EQ(server.requests().size(), 1);
    EXPECT_EQ(model.transcripts().transcriptions().size(), 1);
    EXPECT_EQ(model.transcripts().transcriptions().begin().value().first().word, "other");
    EXPECT_FALSE(model.project().hasUnsavedChanges());
    EXPECT_EQ(model.transcription().transcriptionStage(), TranscriptionStage::Idle);
}

TEST_F(ServerTranscriptionTest, JoinFailureKeepsTheEditAndStoresNoMapping)
{
    model.setMediaFiles({file(media->filePath("missing.wav"), 4)});
    model.transcribeAllWithWhisperX();
    model.startTranscriptionWithConfirmation();
    ASSERT_TRUE(
        test::waitUntil([&] { return model.transcription().showTranscriptionErrorModal(); }, 60s));
    EXPECT_TRUE(model.transcription().transcriptionErrorMessage().startsWith(
        "Combined audio export failed"));
    EXPECT_FALSE(model.transcription().transcriptionErrorIsAuthError());
    EXPECT_FALSE(model.transcription().isTranscribing());
    EXPECT_FALSE(model.transcription().showTranscriptionModal());
    EXPECT_EQ(model.transcription().transcriptionStage(), TranscriptionStage::Idle);
    EXPECT_TRUE(oldEditKept());
    EXPECT_FALSE(temp.settings().contains(QLatin1String(settings_key::kLastFileMappingData)));
    EXPECT_TRUE(server.requests().isEmpty());
}

TEST_F(ServerTranscriptionTest, RejectedUploadAsksToSignInAgainAndKeepsTheEdit)
{
    server.script(apiPath("/api/upload"), test::ScriptedAnswer::json(403, "{}"));
    startAndWaitForUpload();
    EXPECT_TRUE(model.transcription().showTranscriptionErrorModal());
    EXPECT_EQ(model.transcription().transcriptionErrorMessage(), kReLogin);
    EXPECT_TRUE(model.transcription().transcriptionErrorIsAuthError());
    EXPECT_FALSE(model.isPollingForTranscription());
    EXPECT_TRUE(oldEditKept());
    // Saved before the upload, so it is there although the upload failed.
    EXPECT_TRUE(readSavedFileMapping(temp.settings()).has_value());
    EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(' ').toStdString();
}

TEST_F(ServerTranscriptionTest, WithoutAProjectTheUploadGoesAndTheFirstPollFails)
{
    model.setCurrentProjectId(std::nullopt);
    server.script(apiPath("/api/upload"),
                  test::ScriptedAnswer::json(200, R"({"success":true,"transcription_id":"u"})"));
    startAndWaitForUpload();
    ASSERT_EQ(server.requests(apiPath("/api/upload")).size(), 1);
    EXPECT_FALSE(server.requests(apiPath("/api/upload"))[0].body.contains("project_id"));
    ASSERT_TRUE(
        test::waitUntil([&] { return model.transcription().showTranscriptionErrorModal(); }));
    EXPECT_EQ(model.transcription().transcriptionErrorMessage(),
              QStringLiteral("No project ID found for transcription results."));
    EXPECT_TRUE(server.requests(apiPath("/api/result")).isEmpty());
}

TEST_F(ServerTranscriptionTest, CancelAbortsTheUploadAndPollsNothing)
{
    makeMedia();
    server.script(apiPath("/api/upload"), test::ScriptedAnswer::hang());
    model.transcribeAllWithWhisperX();
    model.startTranscriptionWithConfirmation();
    ASSERT_TRUE(test::waitUntil([&] { return server.openHangingRequests() == 1; }, 60s));
    EXPECT_EQ(model.transcription().transcriptionStage(), TranscriptionStage::Uploading);

    model.setIsTranscribing(false); // what the controls' Cancel does
    EXPECT_TRUE(test::waitUntil([&] { return server.openHangingRequests() == 0; }));
    test::runEventLoopFor(150ms);
    EXPECT_FALSE(model.isPollingForTranscription());
    EXPECT_FALSE(model.transcription().showTranscriptionModal());
    EXPECT_FALSE(model.transcription().showTranscriptionErrorModal());
    EXPECT_EQ(model.transcription().transcriptionStage(), TranscriptionStage::Idle);
    EXPECT_TRUE(oldEditKept());
    EXPECT_TRUE(server.requests(apiPath("/api/result")).isEmpty());
    EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(' ').toStdString();
}

TEST_F(ServerTranscriptionTest, CancelStopsPolling)
{
    server.script(apiPath("/api/result"), test::ScriptedAnswer::json(200, kNotReady));
    model.setTranscriptionProjectId(projectA);
    model.startPollingForTranscription();
    ASSERT_TRUE(test::waitUntil([&] { return server.requests().size() >= 2; }));
    model.cancelServerTranscription();
    // A poll already on the wire may still reach the server; none leaves afterwards.
    test::runEventLoopFor(50ms);
    const qsizetype sent = server.requests().size();
    test::runEventLoopFor(150ms);
    EXPECT_EQ(server.requests().size(), sent);
    EXPECT_FALSE(model.isPollingForTranscription());
}

TEST_F(ServerTranscriptionTest, MissingProjectOrKeyStopsBeforeAnyRequest)
{
    model.setCurrentProjectId(std::nullopt);
    model.checkServerForTranscriptions();
    ASSERT_TRUE(
        test::waitUntil([&] { return model.transcription().showTranscriptionErrorModal(); }));
    EXPECT_EQ(model.transcription().transcriptionErrorMessage(),
              QStringLiteral("No project loaded. Please open a project and try again."));

    model.setShowTranscriptionErrorModal(false);
    model.setCurrentProjectId(projectA);
    model.accountKeyStore().clear();
    model.checkServerForTranscriptions();
    ASSERT_TRUE(
        test::waitUntil([&] { return model.transcription().showTranscriptionErrorModal(); }));
    EXPECT_EQ(model.transcription().transcriptionErrorMessage(), kReLogin);
    EXPECT_TRUE(model.transcription().transcriptionErrorIsAuthError());

    model.setShowTranscriptionErrorModal(false);
    model.setTranscriptionProjectId(projectA);
    model.startPollingForTranscription();
    ASSERT_TRUE(
        test::waitUntil([&] { return model.transcription().showTranscriptionErrorModal(); }));
    EXPECT_EQ(model.transcription().transcriptionErrorMessage(), kReLogin);
    EXPECT_FALSE(model.isPollingForTranscription());
    EXPECT_TRUE(server.requests().isEmpty());
}

TEST_F(ServerTranscriptionTest, ErrorTextsAndTheSignInFlag)
{
    struct Case
    {
        const char *message;
        bool isAuth;
    };
    const Case cases[] = {
        {"Modal execution error: Unauthorized", true},
        {"AUTHENTICATION REQUIRED somewhere", true},
        {"Authentication required. Please re-auth in Preferences.", true},
        {"Modal execution error: No Vellora API key found. Please re-auth in Preferences.", true},
        {"Transcription not allowed for this plan", true},
        {"Your API key is invalid", false},
        {"Combined audio export failed for unknown reasons.", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        model.setIsTranscribing(true);
        model.setShowTranscriptionModal(true);
        model.setTranscriptionConfirmed(true);
        model.setTranscriptionProjectId(projectA);
        model.startPollingForTranscription();
        model.showTranscriptionError(QString::fromUtf8(c.message));
        EXPECT_EQ(model.transcription().transcriptionErrorMessage(),
                  c.isAuth ? kReLogin : QString::fromUtf8(c.message));
        EXPECT_EQ(model.transcription().transcriptionErrorIsAuthError(), c.isAuth);
        EXPECT_FALSE(model.transcription().isTranscribing());
        EXPECT_FALSE(model.transcription().showTranscriptionModal());
        EXPECT_FALSE(model.transcription().transcriptionConfirmed());
        EXPECT_TRUE(model.transcription().showTranscriptionErrorModal());
        EXPECT_EQ(model.transcription().transcriptionStage(), TranscriptionStage::Idle);
        EXPECT_FALSE(model.isPollingForTranscription());
    }
}

TEST_F(ServerTranscriptionTest, UploadEstimate)
{
    model.setMediaFiles(
        {{QUuid::createUuid(), QUrl::fromLocalFile("/m.wav"), "m.wav", 3600, false, {}}});
    EXPECT_DOUBLE_EQ(model.estimatedUploadSizeMB(), 27.4658203125);
    model.setLowBandwidthMode(true);
    EXPECT_DOUBLE_EQ(model.estimatedUploadSizeMB(), 10.2996826171875);
    model.setMediaFiles({});
    EXPECT_DOUBLE_EQ(model.estimatedUploadSizeMB(), 0);
}

} // namespace
} // namespace vellora
