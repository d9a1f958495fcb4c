/*
 * Drives the server transcription path of the state object against a scripted fake server: joining
 * the project's media into one audio file, uploading it, polling and fetching the result, and
 * placing the words back on each media file by a saved mapping or by the media durations. The
 * fixture gives each test a fresh state object over temporary settings and a stored key, with
 * project A open and holding a 10 s and a 5 s tone. It also seeds an existing word and cut that
 * failed or cancelled runs must leave alone. Helpers count poll lines in a log capture, because
 * the log is the only view of when a poll leaves and when its answer is read. Tests wait on the
 * event loop with waitUntil rather than fixed sleeps. Several build a second state object over the
 * same settings, for other timings or to stand for a restart.
 */
#include "cloud/account_key_store.h"
#include "cloud/service_addresses.h"
#include "model/edit_session.h"
#include "model/media_library.h"
#include "platform/notification_bus.h"
#include "project/project_store.h"
#include "state/vellora_view_model.h"
#include "support/fake_vellora_server.h"
#include "support/log_capture.h"
#include "support/media_factory.h"
#include "support/scripted_desktop_services.h"
#include "support/test_util.h"
#include "transcription/server_api_transcriber.h"
#include "transcription/server_jobs.h"
#include "transcription/server_result.h"
#include "transcription/temporary_audio_file.h"
#include "transcription/transcription_service.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace vellora {
namespace {

using namespace std::chrono_literals;

// The key stored in SetUp. Every poll must carry it in three headers, and no log line or shown
// error text may contain it.
const QString kKey = QStringLiteral("vk_live_poll-9Xr-secret");
// The message expected for every sign-in failure: a 401 or 403, a missing key, or an error text
// that the service classes as an auth error.
const QString kReLogin =
    QStringLiteral("Invalid or expired API key. Click here to Login to Vellora again.");
// The message expected when a body cannot be read as JSON. In the tables below that covers an HTML
// 404 page, an empty 200 body and a redirect's own page.
const QString kCdn = QStringLiteral("Couldn't read the server's response — likely a network or "
                                    "CDN hiccup. Check your connection and try again.");

// Words at 1.0 s and 11.0 s of the combined audio: one in each of a 10 s and a 5 s file.
const QByteArray kReady = R"({"success":true,"transcription_id":"tr-9","transcription":{
    "filename":"x.m4a","language":"en","total_duration":15,"segments":[],
    "words":[{"word":"hello","start":1.0,"end":1.5},{"word":"world","start":11.0,"end":11.5}]}})";
// Success false with no error text. A poll reads this as not ready and keeps going; a fetch ends
// silently on it.
const QByteArray kNotReady = R"({"success":false})";

// Scripts and request lists are keyed by path alone, because the fake server's base URL is set
// once in SetUp. This only turns a literal into a QString.
QString apiPath(const char *path)
{
    return QLatin1String(path);
}

// Answers to polls that the state object has read (a line per answer, whatever it was).
qsizetype pollAnswersHandled(const test::LogCapture &log)
{
    // Counts answers whatever their outcome, so a test can wait until N answers have been read
    // without knowing which log line each produced.
    qsizetype handled = 0;
    for (const test::LoggedMessage &m : log.messages()) {
        // A time-out or transport failure logs "Poll error" rather than a status code line. Either
        // one is one answer handled, so both prefixes are counted.
        if (m.text.startsWith(QLatin1String("Poll response status code")) ||
            m.text.startsWith(QLatin1String("Poll error")))
            ++handled;
    }
    return handled;
}

// Polls the state object has sent.
qsizetype pollsSent(const test::LogCapture &log)
{
    qsizetype sent = 0;
    for (const test::LoggedMessage &m : log.messages()) {
        // This line is logged when a poll leaves, so the count includes polls whose answers have
        // not arrived yet.
        if (m.text.startsWith(QLatin1String("Polling for transcription results")))
            ++sent;
    }
    return sent;
}

// Polls the state object had sent when it first logged a line starting with `text`.
qsizetype pollsSentBefore(const test::LogCapture &log, const QString &text)
{
    qsizetype sent = 0;
    for (const test::LoggedMessage &m : log.messages()) {
        // The loop stops at the first match, so only polls logged before it count. If `text` never
        // appears, every poll sent is counted.
        if (m.text.startsWith(text))
            break;
        if (m.text.startsWith(QLatin1String("Polling for transcription results")))
            ++sent;
    }
    return sent;
}

// Suite-level statics hold the tone files so they are made at most once per suite. Everything else
// is rebuilt for each test, including the state object, the settings, the fake server and the
// redirected temp folder.
class ServerTranscriptionTest : public ::testing::Test
{
protected:
    // Created in SetUpTestSuite and deleted in TearDownTestSuite, so the tones and any project
    // files written into it live across all tests of the suite.
    static inline QTemporaryDir *media = nullptr;
    // Only paths are set up front. The audio behind them is written by makeMedia, on first use.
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
        // The existence checks make a tone once per suite, even though many tests call makeMedia.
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

    // With a 40 ms first delay and a 20 ms interval, several polls go out within a few hundred
    // milliseconds. All other timing fields keep their defaults, including the request time-out.
    static ViewModelTimings shortTimings()
    {
        ViewModelTimings timings;
        timings.firstPollDelay = 40ms;
        timings.pollInterval = 20ms;
        return timings;
    }

    void SetUp() override
    {
        // Test mode is switched on before any settings or paths are used, so standard locations
        // resolve to test folders rather than the user's own.
        QStandardPaths::setTestModeEnabled(true);
        // Every request the state object makes goes to the fake server through this base URL. The
        // EveryAnswerRow test swaps it per row.
        temp.settings().setString(QLatin1String(settings_key::kApiBaseUrl), server.baseUrl());
        // The key store is keyed by `service`, which is unique for each fixture instance, so a key
        // stored here cannot be seen by another test.
        model.setAccountKeyStore(std::make_unique<AccountKeyStore>(temp.settings(), service));
        // If the key cannot be stored, SetUp fails and the test body does not run.
        ASSERT_TRUE(model.accountKeyStore().setApiKey(kKey));
        // The order of the files matters. Placed by duration, files[0] covers 0–10 s and files[1]
        // covers 10–15 s of the joined audio, so kReady's words at 1.0 and 11.0 land one on each
        // file.
        files = {file(tone10, 10), file(tone5, 5)};
        openProjectA(model);
        // The edit that a failed or cancelled run must leave alone.
        model.editSession().document().setTranscriptions(
            {{files[0].id, {{QUuid::createUuid(), "old", 0.5, 0.9}}}});
        model.editSession().document().setAiEditRegions(
            {{QUuid::createUuid(), 2, 3, "Manual cut", 1}});
    }
    // Removes the stored key so it does not outlive the test under the unique service name.
    void TearDown() override { model.accountKeyStore().clear(); }

    // Project A with its two media files, as opening it leaves the state object.
    void openProjectA(VelloraViewModel &target)
    {
        // Sets only the media and the id. projectOpened is not emitted, so no kept result is
        // applied by this call.
        target.mediaLibrary().setMediaFiles(files);
        target.projectStore().setCurrentProjectId(projectA);
    }

    // A state object of its own over the same settings and key, for other timings or a restart.
    std::unique_ptr<VelloraViewModel> anotherModel(const ViewModelTimings &timings)
    {
        // This object shares settings, the bus and the desktop services with `model`. It therefore
        // sees the same stored jobs, saved mapping and alerts list.
        auto other = std::make_unique<VelloraViewModel>(temp.settings(), bus, desktop, timings);
        other->setAccountKeyStore(std::make_unique<AccountKeyStore>(temp.settings(), service));
        return other;
    }

    static MediaFile file(const QString &path, double duration)
    {
        // The fields are a new id, a local file URL, the file name and the duration in seconds.
        // The last two values are passed as they stand.
        return {QUuid::createUuid(),
                QUrl::fromLocalFile(path),
                QFileInfo(path).fileName(),
                duration,
                false,
                {}};
    }

    bool oldEditKept() const
    {
        // True only while files[0] holds exactly the one word "old" and exactly one cut region
        // exists, which is the state SetUp left.
        return model.transcripts().transcriptions().value(files[0].id).size() == 1 &&
               model.transcripts().transcriptions().value(files[0].id).first().word == "old" &&
               model.cuts().aiEditRegions().size() == 1;
    }

    // Files left in the redirected temporary folder. Joined audio that was not removed shows up
    // here.
    QStringList leftovers() const { return tmp.leftovers(); }

    // Whether a result is kept on disk for `project`.
    bool keptOnDisk(const QUuid &project) const
    {
        return QFileInfo::exists(model.serverJobs().keptResultPath(project));
    }
    // The keys of the stored server jobs' records.
    QStringList storedJobKeys()
    {
        // A substring filter over all settings keys, so any key containing "serverJobs/" counts as
        // a stored job record.
        return temp.settings().allKeys().filter(QStringLiteral("serverJobs/"));
    }

    // Runs "Precise Transcribe" and "Start" and waits until the upload has been answered.
    void startAndWaitForUpload()
    {
        // The join reads the two tones, so they must exist before Start.
        makeMedia();
        model.transcriptionService().transcribeAllWithWhisperX();
        model.transcriptionService().startTranscriptionWithConfirmation();
        // The upload's outcome resets the flag and, in the same turn, shows an error or starts
        // polling.
        ASSERT_TRUE(test::waitUntil([&] { return !model.transcription().isTranscribing(); }, 60s));
    }

    void saveMapping(const QByteArray &json, std::optional<QUuid> project)
    {
        // Raw bytes are written so tests can also store malformed mappings. When `project` is
        // empty, the stored project id is left as it was.
        temp.settings().setData(QLatin1String(settings_key::kLastFileMappingData), json);
        if (project)
            temp.settings().setString(QLatin1String(settings_key::kLastFileMappingProjectId),
                                      project->toString(QUuid::WithoutBraces).toUpper());
    }

    QByteArray twoFileMapping() const
    {
        // The mapping a join of both files saves: files[0] from 0 to 10 s and files[1] from 10 to
        // 15 s. kReady's word at 11.0 thus lands on files[1] at 11.0 − 10 = 1.0 s.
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

    // Members are built in declaration order. tmp and temp must exist before `model`, which takes
    // temp.settings(), and bus and desktop must exist before `model` too.
    test::RedirectedTempDir tmp;
    test::TempSettings temp;
    test::FakeVelloraServer server;
    // A new UUID per fixture keeps the key store's entries apart between tests and between runs.
    QString service =
        QStringLiteral("com.vellora.app.test.") + QUuid::createUuid().toString(QUuid::Id128);
    NotificationBus bus;
    test::ScriptedDesktopServices desktop;
    // Built with shortTimings, so polls in `model` come quickly. Tests needing other timings use
    // anotherModel.
    VelloraViewModel model{temp.settings(), bus, desktop, shortTimings()};
    QList<MediaFile> files;
    QUuid projectA = QUuid::createUuid();
};

TEST_F(ServerTranscriptionTest, StartJoinsUploadsPollsAndAppliesTheResult)
{
    // The capture starts before the run so that every poll line is counted.
    test::LogCapture log;
    server.script(apiPath("/api/upload"),
                  test::ScriptedAnswer::json(200, R"({"success":true,"transcription_id":"u-1"})"));
    // Not ready until the test has looked at the state after the upload.
    server.script(apiPath("/api/result"), test::ScriptedAnswer::json(200, kNotReady));
    makeMedia();
    QList<TranscriptionStage> stages;
    // Appends a stage only when it differs from the last one recorded, so the list is the sequence
    // of distinct stages seen on change signals.
    QObject::connect(&model.transcription(), &StatePart::changed, [&] {
        if (stages.isEmpty() || stages.last() != model.transcription().transcriptionStage())
            stages.append(model.transcription().transcriptionStage());
    });

    // This only opens the prompt. It records project A as the run's project and does not start
    // anything.
    model.transcriptionService().transcribeAllWithWhisperX();
    EXPECT_TRUE(model.transcription().showTranscriptionModal());
    EXPECT_FALSE(model.transcription().transcriptionConfirmed());
    EXPECT_EQ(model.transcription().transcriptionProjectId(), projectA);
    model.transcriptionService().startTranscriptionWithConfirmation();
    EXPECT_TRUE(model.transcription().isTranscribing());
    EXPECT_TRUE(model.transcription().transcriptionConfirmed());
    // The stage moves to ExtractingAudio synchronously on Start, before any join work runs.
    EXPECT_EQ(model.transcription().transcriptionStage(), TranscriptionStage::ExtractingAudio);
    EXPECT_TRUE(oldEditKept()) << "Start must not clear the transcript or the cuts";

    ASSERT_TRUE(test::waitUntil([&] { return !model.transcription().isTranscribing(); }, 60s));
    // Once the accepted upload has been read, the stage is left at Transcribing and polling has
    // begun in that same turn.
    EXPECT_EQ(model.transcription().transcriptionStage(), TranscriptionStage::Transcribing);
    EXPECT_TRUE(model.transcriptionService().isPollingForTranscription());
    EXPECT_TRUE(oldEditKept());

    // The mapping was saved with its project before the upload.
    const std::optional<QList<FileMappingEntry>> saved = readSavedFileMapping(temp.settings());
    // The saved mapping holds both files, as joined.
    ASSERT_TRUE(saved && saved->size() == 2);
    // The second entry starts where the 10 s file ends and ends 5 s later, at 15 s.
    EXPECT_NEAR((*saved)[1].startTime, 10, 1e-3);
    EXPECT_NEAR((*saved)[1].endTime, 15, 1e-3);
    EXPECT_EQ(temp.settings().stringValue(QLatin1String(settings_key::kLastFileMappingProjectId)),
              projectA.toString(QUuid::WithoutBraces).toUpper());
    const QList<test::RecordedRequest> uploads = server.requests(apiPath("/api/upload"));
    ASSERT_EQ(uploads.size(), 1);
    // The upload carries the project id in the same upper-case, brace-less form the polls use.
    EXPECT_TRUE(
        uploads[0].body.contains(projectA.toString(QUuid::WithoutBraces).toUpper().toUtf8()));
    // The joined audio goes as an audio/mp4 part. The header ends in a blank line before the
    // bytes.
    EXPECT_TRUE(uploads[0].body.contains("Content-Type: audio/mp4\r\n\r\n"));
    // The joined file goes up under its own name: the prefix and a new UUID.
    const QRegularExpressionMatch name =
        QRegularExpression(R"(filename="whisperx_combined_([0-9A-F-]{36})\.m4a")")
            .match(QString::fromLatin1(uploads[0].body.left(2000)));
    ASSERT_TRUE(name.hasMatch());
    EXPECT_FALSE(QUuid::fromString(name.captured(1)).isNull());

    // Two not-ready answers have been read and the progress modal is still shown. Polling outlasts
    // a not-ready answer.
    ASSERT_TRUE(test::waitUntil([&] { return pollAnswersHandled(log) >= 2; }));
    EXPECT_TRUE(model.transcription().showTranscriptionModal());
    // From here every poll gets the ready answer.
    server.rescript(apiPath("/api/result"), test::ScriptedAnswer::json(200, kReady));
    ASSERT_TRUE(test::waitUntil([&] { return !model.transcription().showTranscriptionModal(); }));
    const QList<test::RecordedRequest> polls = server.requests(apiPath("/api/result"));
    // Polls leave on every tick, answered or not, so a slow run may send more than three.
    ASSERT_GE(polls.size(), 3);
    for (const test::RecordedRequest &poll : polls) {
        EXPECT_EQ(poll.method, "GET");
        // Each poll asks for the project id, not the transcription id the upload returned.
        EXPECT_EQ(poll.query.toString(), "id=" + projectA.toString(QUuid::WithoutBraces).toUpper());
        // The key goes in all three headers of every poll.
        EXPECT_EQ(poll.header("Authorization"), "Bearer " + kKey.toUtf8());
        EXPECT_EQ(poll.header("X-Vellora-API-Key"), kKey.toUtf8());
        EXPECT_EQ(poll.header("X-API-Key"), kKey.toUtf8());
    }
    EXPECT_FALSE(model.transcriptionService().isPollingForTranscription());
    EXPECT_FALSE(model.transcription().transcriptionConfirmed());
    // The id recorded is the one in the result ("tr-9"), not the upload's "u-1".
    EXPECT_EQ(model.transcription().currentTranscriptionId(), QStringLiteral("tr-9"));
    ASSERT_EQ(model.transcripts().transcriptions().value(files[0].id).size(), 1);
    EXPECT_EQ(model.transcripts().transcriptions().value(files[0].id)[0].word,
              QStringLiteral("hello"));
    ASSERT_EQ(model.transcripts().transcriptions().value(files[1].id).size(), 1);
    // "world" at 11.0 s in the joined audio becomes 11.0 − 10 = 1.0 s within files[1].
    EXPECT_NEAR(model.transcripts().transcriptions().value(files[1].id)[0].startTime, 1.0, 1e-3);
    // Applying a new transcript clears the cuts made on the old words.
    EXPECT_TRUE(model.cuts().aiEditRegions().isEmpty());
    EXPECT_TRUE(model.project().hasUnsavedChanges());
    // The list starts with Idle because opening the prompt changed the part while the stage was
    // still Idle. It ends with Idle once the result is applied.
    EXPECT_EQ(stages, (QList<TranscriptionStage>{
                          TranscriptionStage::Idle, TranscriptionStage::ExtractingAudio,
                          TranscriptionStage::Uploading, TranscriptionStage::Transcribing,
                          TranscriptionStage::Idle}));
    // The joined audio file has been removed by the end of the run.
    EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(' ').toStdString();
    // No log line contains the key, even though it went out in every poll's headers.
    EXPECT_FALSE(log.contains(kKey));
}

TEST_F(ServerTranscriptionTest, PrecisePromptNeedsMediaAndTouchesNothingElse)
{
    // The flag is set without a run, to see that the prompt ignores it.
    model.transcriptionService().setIsTranscribing(true);
    model.transcriptionService().transcribeAllWithWhisperX();
    // A second call leaves the same state: the prompt stays open and the stage stays Idle.
    model.transcriptionService().transcribeAllWithWhisperX();
    EXPECT_TRUE(model.transcription().isTranscribing());
    EXPECT_TRUE(model.transcription().showTranscriptionModal());
    EXPECT_EQ(model.transcription().transcriptionStage(), TranscriptionStage::Idle);

    model.transcriptionService().setShowTranscriptionModal(false);
    // With no media the prompt does not open at all.
    model.mediaLibrary().setMediaFiles({});
    model.transcriptionService().transcribeAllWithWhisperX();
    EXPECT_FALSE(model.transcription().showTranscriptionModal());
}

TEST_F(ServerTranscriptionTest, FirstPollWaitsForItsDelayAndPollingNeverGivesUpOnNotReady)
{
    server.script(apiPath("/api/result"), test::ScriptedAnswer::json(200, kNotReady));
    ViewModelTimings slow;
    // A one-hour first delay means `waiting`'s first poll never leaves while this test runs.
    slow.firstPollDelay = std::chrono::hours(1);
    VelloraViewModel waiting(temp.settings(), bus, desktop, slow);
    waiting.setAccountKeyStore(std::make_unique<AccountKeyStore>(temp.settings(), service));
    const QUuid waitingProject = QUuid::createUuid();
    // `waiting` polls its own project, so any request with that id would show that its delay was
    // skipped.
    waiting.transcriptionService().startPollingForTranscription(waitingProject);

    // The polls of an object started later are the sentinel: a poll that did not wait for its
    // delay would have reached the server before them.
    model.transcriptionService().startPollingForTranscription(projectA);
    // Five requests, all from `model`, give `waiting` ample time in which a poll without a delay
    // would have been sent.
    ASSERT_TRUE(test::waitUntil([&] { return server.requests().size() >= 5; }));
    EXPECT_TRUE(waiting.transcriptionService().isPollingForTranscription());
    for (const test::RecordedRequest &poll : server.requests())
        EXPECT_EQ(poll.query.toString(), "id=" + projectA.toString(QUuid::WithoutBraces).toUpper());
    EXPECT_TRUE(model.transcriptionService().isPollingForTranscription());
    // Not-ready answers show no error however many arrive.
    EXPECT_FALSE(model.transcription().showTranscriptionErrorModal());
}

TEST_F(ServerTranscriptionTest, EveryAnswerRowForPollAndFetch)
{
    // Each row gives one scripted answer and what both a poll and a fetch must do with it. "*" in
    // a shows field accepts any message.
    struct Case
    {
        const char *name;
        std::optional<test::ScriptedAnswer> answer; // none: nothing listens
        std::optional<QString> pollShows;           // none: polling goes on silently
        std::optional<QString> fetchShows;          // none: the fetch ends silently
        bool fetchApplies = false;
    };
    const QString unexpected = QStringLiteral("Unexpected server response. Please try again.");
    // For example, the 204 row expects polling to go on silently while a fetch shows "No data
    // received from the server.". The 500 row shows the server's own error text both ways.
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
    // A mapping for A is saved so that a ready fetch can place its words on files[1].
    saveMapping(twoFileMapping(), projectA);
    test::LogCapture log;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // With no answer scripted, the base URL points at an unused loopback address, so the
        // request fails to connect rather than reaching the server.
        temp.settings().setString(QLatin1String(settings_key::kApiBaseUrl),
                                  c.answer ? server.baseUrl() : test::unusedLoopbackUrl());
        if (c.answer)
            server.rescript(apiPath("/api/result"), *c.answer);

        // Poll.
        model.transcriptionService().setShowTranscriptionErrorModal(false);
        model.transcriptionService().setTranscriptionErrorMessage({});
        // The log is cleared per row so pollAnswersHandled counts only this row's answers.
        log.clear();
        model.transcriptionService().startPollingForTranscription(projectA);
        // The ready row is told apart by name, since its answer ends polling rather than showing
        // or staying silent.
        const bool ready = c.name == std::string("ready");
        if (ready) {
            ASSERT_TRUE(test::waitUntil(
                [&] { return !model.transcriptionService().isPollingForTranscription(); }));
        } else if (c.pollShows) {
            ASSERT_TRUE(test::waitUntil(
                [&] { return model.transcription().showTranscriptionErrorModal(); }));
        } else {
            // Two answers read, and polling goes on.
            ASSERT_TRUE(test::waitUntil([&] { return pollAnswersHandled(log) >= 2; }));
        }
        if (ready) {
            EXPECT_FALSE(model.transcriptionService().isPollingForTranscription());
            EXPECT_EQ(model.transcripts().transcriptions().value(files[1].id).size(), 1);
        } else if (c.pollShows) {
            EXPECT_FALSE(model.transcriptionService().isPollingForTranscription());
            EXPECT_TRUE(model.transcription().showTranscriptionErrorModal());
            if (*c.pollShows != "*") {
                EXPECT_EQ(model.transcription().transcriptionErrorMessage(), *c.pollShows);
            }
        } else {
            EXPECT_TRUE(model.transcriptionService().isPollingForTranscription());
            EXPECT_FALSE(model.transcription().showTranscriptionErrorModal());
        }
        // Polling is stopped before the fetch half, so no leftover poll changes the transcript or
        // shows an error during it.
        model.transcriptionService().cancelServerTranscription();

        // Fetch.
        model.transcriptionService().setShowTranscriptionErrorModal(false);
        model.transcriptionService().setTranscriptionErrorMessage({});
        // Transcripts are emptied first, so files[1]'s word count tells whether the fetch applied
        // its result.
        model.editSession().document().setTranscriptions({});
        model.transcriptionService().checkServerForTranscriptions();
        // The fetch marks the run and sets the Transcribing stage synchronously, before any answer
        // arrives.
        EXPECT_TRUE(model.transcription().isTranscribing());
        EXPECT_EQ(model.transcription().transcriptionStage(), TranscriptionStage::Transcribing);
        ASSERT_TRUE(test::waitUntil([&] { return !model.transcription().isTranscribing(); }));
        // A message is shown on the turn after the reset; none may follow a silent end.
        if (c.fetchShows) {
            ASSERT_TRUE(test::waitUntil(
                [&] { return model.transcription().showTranscriptionErrorModal(); }));
        } else {
            // For silent rows, pending events are run so that a message posted late would be
            // visible at the check below.
            ASSERT_TRUE(test::flushPostedEvents());
        }
        EXPECT_EQ(model.transcription().transcriptionStage(), TranscriptionStage::Idle);
        // The error modal must be shown exactly when the row names a fetch message.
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
    // Every row fetches the same ready result. Only the saved mapping differs between rows.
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
    // A second-file count of 2 means the bad entry was skipped and both words, at 1.0 s and 11.0
    // s, fell within files[1]'s 0–15 s. A count of 1 means the words were placed by media
    // durations.
    const Case cases[] = {
        {"no saved mapping: media durations", std::nullopt, std::nullopt, 1},
        {"saved mapping with a bad entry", onlySecond, projectA, 2},
        {"mapping of another project: media durations", onlySecond, QUuid::createUuid(), 1},
        {"unreadable mapping: media durations", QByteArray("{"), projectA, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The mapping is removed per row so an earlier row's mapping cannot carry over. The first
        // row saves none.
        temp.settings().remove(QLatin1String(settings_key::kLastFileMappingData));
        if (c.mapping)
            saveMapping(*c.mapping, c.mappingProject);
        model.transcriptionService().checkServerForTranscriptions();
        ASSERT_TRUE(test::waitUntil([&] { return !model.transcription().isTranscribing(); }));
        EXPECT_EQ(model.transcripts().transcriptions().value(files[1].id).size(),
                  c.secondFileWords);
        EXPECT_FALSE(model.transcription().showTranscriptionErrorModal());
    }
}

// A new transcript empties the cuts made on the old one, but they are the user's work: one
// "Transcribe" step brings them back, and the window and the log say what went.
TEST_F(ServerTranscriptionTest, ANewTranscriptClearsTheCutsAsOneUndoStep)
{
    test::LogCapture log;
    server.script(apiPath("/api/result"), test::ScriptedAnswer::json(200, kReady));
    // The undo step "Cut Word" is taken before a second cut is added, so the state to restore
    // holds two cuts: SetUp's and the one below.
    model.editSession().document().snapshotCutsForUndo(QStringLiteral("Cut Word"));
    model.editSession().document().setAiEditRegions(
        model.cuts().aiEditRegions() +
        QList<RepetitionRegion>{{QUuid::createUuid(), 4, 5, "Manual cut", 1}});
    const QList<RepetitionRegion> cuts = model.cuts().aiEditRegions();
    // A silence region is set too, to check that undoing the transcript's step restores silences
    // along with cuts.
    const QList<SilenceRegion> silences{{QUuid::createUuid(), 12, 13}};
    model.editSession().document().setSilenceRegions(silences);

    model.transcriptionService().startPollingForTranscription(projectA);
    ASSERT_TRUE(
        test::waitUntil([&] { return !model.transcriptionService().isPollingForTranscription(); }));
    ASSERT_EQ(model.transcripts().transcriptions().value(files[0].id).value(0).word, "hello");
    EXPECT_TRUE(model.cuts().aiEditRegions().isEmpty());
    EXPECT_TRUE(model.cuts().canUndoCuts());
    EXPECT_EQ(model.editSession().document().cutsUndoManager().undoText(),
              QStringLiteral("Transcribe"));
    // Two cuts cleared: SetUp's region from 2 to 3 s plus the one from 4 to 5 s added above.
    EXPECT_TRUE(log.contains(QStringLiteral("cleared 2 cut(s)")));
    ASSERT_EQ(desktop.alerts.size(), 1);
    EXPECT_EQ(desktop.alerts[0].title, QStringLiteral("Cuts Removed"));
    EXPECT_TRUE(desktop.alerts[0].message.startsWith(
        QStringLiteral("The new transcript replaced the words your 2 cuts were made on")));

    // One undo brings back both the cut regions and the silences from before the transcript.
    model.editSession().document().undoCuts();
    EXPECT_EQ(model.cuts().aiEditRegions(), cuts);
    EXPECT_EQ(model.cuts().silenceRegions(), silences);
    // Only the cuts come back; the words stay the new transcript's.
    EXPECT_EQ(model.transcripts().transcriptions().value(files[0].id).value(0).word, "hello");
    // After that undo, the next step down is the earlier "Cut Word" snapshot.
    EXPECT_EQ(model.editSession().document().cutsUndoManager().undoText(),
              QStringLiteral("Cut Word"));
    model.editSession().document().redoCuts();
    EXPECT_TRUE(model.cuts().aiEditRegions().isEmpty());
    // Redo cleared the cuts again. Two undos then pass the Transcribe step and the Cut Word step,
    // leaving only SetUp's one cut.
    model.editSession().document().undoCuts();
    model.editSession().document().undoCuts();
    EXPECT_EQ(model.cuts().aiEditRegions().size(), 1);
}

// A join that could not read the first file saved a mapping without it: a result replaces only
// the words of the file the join held, and only the cuts made on those words go; a cut across
// both files keeps its part on the first.
TEST_F(ServerTranscriptionTest, AResultReplacesOnlyTheFilesItsJoinHeld)
{
    server.script(apiPath("/api/result"), test::ScriptedAnswer::json(200, kReady));
    // The mapping covers only files[1], at 0–5 s of the joined audio. The word at 1.0 s therefore
    // lands on files[1].
    saveMapping(
        QJsonDocument(QJsonArray{QJsonObject{{"fileID", files[1].id.toString(QUuid::WithoutBraces)},
                                             {"startTime", 0},
                                             {"endTime", 5}}})
            .toJson(QJsonDocument::Compact),
        projectA);
    // SetUp's cut from 2 to 3 s, which lies on files[0] under media durations.
    const RepetitionRegion onFirst = model.cuts().aiEditRegions().value(0);
    // From 9 to 11 s, so it crosses the 10 s boundary between the two files.
    const RepetitionRegion across{QUuid::createUuid(), 9, 11, "Manual cut", 1};
    // The third cut, 11–12 s, lies wholly on files[1]. replaceCutRegions below stores all three as
    // one "Cut Word" step.
    const QList<RepetitionRegion> cuts{onFirst, across, {QUuid::createUuid(), 11, 12, "Cut", 1}};
    model.editSession().document().replaceCutRegions(QStringLiteral("Cut Word"), cuts);
    const auto oldWords = model.transcripts().transcriptions().value(files[0].id);

    model.transcriptionService().startPollingForTranscription(projectA);
    ASSERT_TRUE(
        test::waitUntil([&] { return !model.transcriptionService().isPollingForTranscription(); }));
    // files[0] keeps its old word because the mapping did not hold it.
    EXPECT_EQ(model.transcripts().transcriptions().value(files[0].id), oldWords);
    EXPECT_EQ(model.transcripts().transcriptions().value(files[1].id).value(0).word, "hello");
    // The cut on files[0] stays. The crossing cut is trimmed to its 9–10 s part on files[0]. The
    // 11–12 s cut goes.
    EXPECT_EQ(model.cuts().aiEditRegions(),
              (QList<RepetitionRegion>{onFirst, {across.id, 9, 10, "Manual cut", 1}}));
    ASSERT_EQ(desktop.alerts.size(), 1);
    // Two cuts were affected: the trimmed one and the removed one.
    EXPECT_TRUE(desktop.alerts[0].message.contains(QStringLiteral("your 2 cuts were made on")));
    model.editSession().document().undoCuts();
    EXPECT_EQ(model.cuts().aiEditRegions(), cuts);

    // A fetch of the same result leaves the file out too.
    model.transcriptionService().checkServerForTranscriptions();
    ASSERT_TRUE(test::waitUntil([&] { return !model.transcription().isTranscribing(); }));
    EXPECT_EQ(model.transcripts().transcriptions().value(files[0].id), oldWords);
}

TEST_F(ServerTranscriptionTest, PolledResultWithoutSavedMappingUsesTheMediaDurations)
{
    // No mapping is saved in this test's fresh settings, so placement falls back to the 10 s and 5
    // s media durations.
    server.script(apiPath("/api/result"), test::ScriptedAnswer::json(200, kReady));
    model.transcriptionService().startPollingForTranscription(projectA);
    ASSERT_TRUE(
        test::waitUntil([&] { return !model.transcriptionService().isPollingForTranscription(); }));
    EXPECT_EQ(model.transcripts().transcriptions().value(files[0].id).size(), 1);
    EXPECT_EQ(model.transcripts().transcriptions().value(files[1].id).size(), 1);
    EXPECT_TRUE(model.project().hasUnsavedChanges());
}

TEST_F(ServerTranscriptionTest, AResultForAProjectNotOpenIsKeptAndAppliedWhenItOpens)
{
    test::LogCapture log;
    // The second pass builds a new state object before A is opened, so the kept result must be
    // found from settings and disk rather than from memory.
    for (const bool restart : {false, true}) {
        SCOPED_TRACE(restart ? "after a restart" : "in the same state object");
        // The mapping and the ready answer are set per pass, since the first pass ends by
        // forgetting A's job.
        saveMapping(twoFileMapping(), projectA);
        server.rescript(apiPath("/api/result"), test::ScriptedAnswer::json(200, kReady));
        std::unique_ptr<VelloraViewModel> state = anotherModel(shortTimings());
        openProjectA(*state);
        state->transcriptionService().transcribeAllWithWhisperX();
        // Confirming records A as the run's project before another project is opened.
        state->transcriptionService().confirmTranscription();

        // Project B is open when A's result arrives.
        const QUuid fileB = QUuid::createUuid();
        const QHash<QUuid, QList<WordTimestamp>> wordsB{
            {fileB, {{QUuid::createUuid(), "other", 0, 1}}}};
        // A new random id stands for project B, with its own media and words below.
        state->projectStore().setCurrentProjectId(QUuid::createUuid());
        state->mediaLibrary().setMediaFiles(
            {{fileB, QUrl::fromLocalFile(tone5), "b.m4a", 5, false, {}}});
        state->editSession().document().setTranscriptions(wordsB);
        // Clearing the id and the unsaved flag makes any write into B visible in the checks after
        // polling ends.
        state->transcriptionService().setCurrentTranscriptionId(std::nullopt);
        state->projectStore().setHasUnsavedChanges(false);
        state->transcriptionService().startPollingForTranscription(projectA);

        // Polling ends and the progress closes; B is left as it was.
        ASSERT_TRUE(test::waitUntil(
            [&] { return !state->transcriptionService().isPollingForTranscription(); }));
        EXPECT_FALSE(state->transcription().showTranscriptionModal());
        EXPECT_EQ(state->transcription().transcriptionStage(), TranscriptionStage::Idle);
        EXPECT_FALSE(state->transcription().showTranscriptionErrorModal());
        ASSERT_EQ(state->transcripts().transcriptions().size(), 1);
        EXPECT_EQ(state->transcripts().transcriptions().value(fileB).first().word, "other");
        EXPECT_FALSE(state->transcription().currentTranscriptionId().has_value());
        EXPECT_FALSE(state->project().hasUnsavedChanges());
        // The result is kept both on disk and in the jobs object for A, and B is not touched.
        ASSERT_TRUE(test::waitUntil(
            [&] { return keptOnDisk(projectA) && state->serverJobs().hasKept(projectA); }));
        // Polls sent so far. Opening A must not add any.
        const qsizetype sent = pollsSent(log);

        if (restart)
            state = anotherModel(shortTimings());
        // A is opened as the project loader does it: its id, its media, its stored words, and
        // then the opening is announced.
        state->projectStore().setCurrentProjectId(projectA);
        state->mediaLibrary().setMediaFiles(files);
        state->editSession().document().setTranscriptions(
            {{files[0].id, {{QUuid::createUuid(), "stored", 0.5, 0.9}}}});
        state->projectStore().setHasUnsavedChanges(false);
        // Announcing the opening is what applies the kept result. Setting the id and the media
        // alone does not.
        emit state->projectStore().projectOpened();
        // The result marks the project unsaved, since its words differ from the stored ones.
        ASSERT_TRUE(test::waitUntil([&] { return state->project().hasUnsavedChanges(); }));
        ASSERT_EQ(state->transcripts().transcriptions().value(files[0].id).size(), 1);
        // "stored", set as the project's own words, was replaced by the kept "hello".
        EXPECT_EQ(state->transcripts().transcriptions().value(files[0].id)[0].word, "hello");
        ASSERT_EQ(state->transcripts().transcriptions().value(files[1].id).size(), 1);
        EXPECT_EQ(state->transcripts().transcriptions().value(files[1].id)[0].word, "world");
        EXPECT_EQ(state->transcription().currentTranscriptionId(), QStringLiteral("tr-9"));
        // The result stays kept until the project's file holds its words.
        EXPECT_TRUE(keptOnDisk(projectA));
        EXPECT_FALSE(storedJobKeys().isEmpty());
        QTemporaryDir saveDir;
        // Saving writes the kept words into the project's file, which lets the kept copy and its
        // job record go.
        state->projectStore().saveProjectToURL(
            QUrl::fromLocalFile(saveDir.filePath(QStringLiteral("A.vellora"))), false);
        ASSERT_TRUE(test::waitUntil([&] { return !keptOnDisk(projectA); }));
        EXPECT_TRUE(storedJobKeys().isEmpty());
        // The kept result was applied without another poll.
        EXPECT_EQ(pollsSent(log), sent) << "the kept result needs no request";
    }
}

TEST_F(ServerTranscriptionTest, AFetchAnsweredAfterAProjectSwitchIsDropped)
{
    saveMapping(twoFileMapping(), projectA);
    // The answer is held back so that the project switch below happens before it arrives.
    server.script(apiPath("/api/result"), test::ScriptedAnswer::json(200, kReady).delayed(100));
    model.transcriptionService().checkServerForTranscriptions();
    // B is opened before A's answer arrives.
    const QHash<QUuid, QList<WordTimestamp>> otherWords{
        {QUuid::createUuid(), {{QUuid::createUuid(), "other", 0, 1}}}};
    // Switching to another project and its words before the answer; the flag is cleared so any
    // write would set it again.
    model.projectStore().setCurrentProjectId(QUuid::createUuid());
    model.editSession().document().setTranscriptions(otherWords);
    model.projectStore().setHasUnsavedChanges(false);
    ASSERT_TRUE(test::waitUntil([&] { return !model.transcription().isTranscribing(); }));
    // One request went out, and its answer was read and dropped.
    ASSERT_EQ(server.requests().size(), 1);
    EXPECT_EQ(model.transcripts().transcriptions().size(), 1);
    // The other project's single word is still there, unchanged by A's result.
    EXPECT_EQ(model.transcripts().transcriptions().begin().value().first().word, "other");
    EXPECT_FALSE(model.project().hasUnsavedChanges());
    EXPECT_EQ(model.transcription().transcriptionStage(), TranscriptionStage::Idle);
}

TEST_F(ServerTranscriptionTest, JoinFailureKeepsTheEditAndStoresNoMapping)
{
    // The only media file does not exist, so the join fails before any request.
    model.mediaLibrary().setMediaFiles({file(media->filePath("missing.wav"), 4)});
    model.transcriptionService().transcribeAllWithWhisperX();
    model.transcriptionService().startTranscriptionWithConfirmation();
    ASSERT_TRUE(
        test::waitUntil([&] { return model.transcription().showTranscriptionErrorModal(); }, 60s));
    // The shown error starts with the join's failure text and is not marked as a sign-in error.
    EXPECT_TRUE(model.transcription().transcriptionErrorMessage().startsWith(
        "Combined audio export failed"));
    EXPECT_FALSE(model.transcription().transcriptionErrorIsAuthError());
    EXPECT_FALSE(model.transcription().isTranscribing());
    EXPECT_FALSE(model.transcription().showTranscriptionModal());
    EXPECT_EQ(model.transcription().transcriptionStage(), TranscriptionStage::Idle);
    EXPECT_TRUE(oldEditKept());
    // No mapping is stored when the join fails, so a stale one cannot place a later result.
    EXPECT_FALSE(temp.settings().contains(QLatin1String(settings_key::kLastFileMappingData)));
    // The server saw no request at all.
    EXPECT_TRUE(server.requests().isEmpty());
}

TEST_F(ServerTranscriptionTest, RejectedUploadAsksToSignInAgainAndKeepsTheEdit)
{
    // A 403 on upload is an auth failure, so the sign-in message and the auth flag are expected.
    server.script(apiPath("/api/upload"), test::ScriptedAnswer::json(403, "{}"));
    startAndWaitForUpload();
    EXPECT_TRUE(model.transcription().showTranscriptionErrorModal());
    EXPECT_EQ(model.transcription().transcriptionErrorMessage(), kReLogin);
    EXPECT_TRUE(model.transcription().transcriptionErrorIsAuthError());
    // No polling begins after a rejected upload.
    EXPECT_FALSE(model.transcriptionService().isPollingForTranscription());
    EXPECT_TRUE(oldEditKept());
    // Saved before the upload, so it is there although the upload failed.
    EXPECT_TRUE(readSavedFileMapping(temp.settings()).has_value());
    // The joined audio was removed after the failed upload.
    EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(' ').toStdString();
}

TEST_F(ServerTranscriptionTest, WithoutAProjectTheUploadGoesAndTheFirstPollFails)
{
    // No project is open when Start runs.
    model.projectStore().setCurrentProjectId(std::nullopt);
    server.script(apiPath("/api/upload"),
                  test::ScriptedAnswer::json(200, R"({"success":true,"transcription_id":"u"})"));
    startAndWaitForUpload();
    ASSERT_EQ(server.requests(apiPath("/api/upload")).size(), 1);
    // Without a project the upload body has no project_id field.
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
    test::LogCapture log;
    // The upload is held open, so the run stays in the Uploading stage until it is cancelled.
    server.script(apiPath("/api/upload"), test::ScriptedAnswer::hang());
    model.transcriptionService().transcribeAllWithWhisperX();
    model.transcriptionService().startTranscriptionWithConfirmation();
    // The join is done and the upload has reached the server.
    ASSERT_TRUE(test::waitUntil([&] { return server.openHangingRequests() == 1; }, 60s));
    EXPECT_EQ(model.transcription().transcriptionStage(), TranscriptionStage::Uploading);

    model.transcriptionService().cancelTranscription(); // what the controls' Cancel does
    // Cancel aborts the upload's connection, so the held request closes.
    EXPECT_TRUE(test::waitUntil([&] { return server.openHangingRequests() == 0; }));
    // Past the first poll's delay, counted from whatever the aborted upload still posted.
    ASSERT_TRUE(test::waitPastTimers(shortTimings().firstPollDelay));
    // No poll went out, even from the schedule of an upload that was aborted.
    EXPECT_EQ(pollsSent(log), 0);
    EXPECT_FALSE(model.transcriptionService().isPollingForTranscription());
    EXPECT_FALSE(model.transcription().showTranscriptionModal());
    EXPECT_FALSE(model.transcription().showTranscriptionErrorModal());
    EXPECT_EQ(model.transcription().transcriptionStage(), TranscriptionStage::Idle);
    EXPECT_TRUE(oldEditKept());
    EXPECT_TRUE(server.requests(apiPath("/api/result")).isEmpty());
    // The joined audio was removed on cancel.
    EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(' ').toStdString();
}

// Leaving a project while its audio goes up stops the upload and says so once the next project
// is open.
TEST_F(ServerTranscriptionTest, LeavingAProjectDuringItsUploadSaysTheUploadStopped)
{
    makeMedia();
    server.script(apiPath("/api/upload"), test::ScriptedAnswer::hang());
    // The project's file name gives the name "Alpha" that the alert quotes.
    model.projectStore().setCurrentProjectPath(QUrl::fromLocalFile(tmp.filePath("Alpha.vellora")));
    model.transcriptionService().transcribeAllWithWhisperX();
    model.transcriptionService().startTranscriptionWithConfirmation();
    ASSERT_TRUE(test::waitUntil([&] { return server.openHangingRequests() == 1; }, 60s));
    // Closing the project is what stops the upload. The held request then closes.
    model.projectStore().closeProject();
    EXPECT_TRUE(test::waitUntil([&] { return server.openHangingRequests() == 0; }));
    // The alert is shown once the next state is in place, after the upload has stopped.
    ASSERT_TRUE(test::waitUntil([&] { return !desktop.alerts.isEmpty(); }));
    EXPECT_EQ(desktop.alerts[0].title, QStringLiteral("Upload Stopped"));
    EXPECT_EQ(desktop.alerts[0].message,
              QStringLiteral("The upload of “Alpha” stopped when the project was closed. Precise "
                             "Transcribe in that project starts it again."));
    EXPECT_FALSE(model.transcription().showTranscriptionModal());
    EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(' ').toStdString();
}

// Cancelling is an operation of the service: a write of the flag that shows the run stops
// nothing, and Cancel stops the upload whatever the flag holds.
TEST_F(ServerTranscriptionTest, OnlyCancelStopsTheRunNotAWriteOfTheFlag)
{
    makeMedia();
    server.script(apiPath("/api/upload"), test::ScriptedAnswer::hang());
    TranscriptionService &transcription = model.transcriptionService();
    transcription.transcribeAllWithWhisperX();
    transcription.startTranscriptionWithConfirmation();
    ASSERT_TRUE(test::waitUntil([&] { return server.openHangingRequests() == 1; }, 60s));

    // Writing the flag leaves the stage, the confirmation and the modal as they were. The upload
    // stays open too.
    transcription.setIsTranscribing(false);
    EXPECT_EQ(model.transcription().transcriptionStage(), TranscriptionStage::Uploading);
    EXPECT_TRUE(model.transcription().transcriptionConfirmed());
    EXPECT_TRUE(model.transcription().showTranscriptionModal());

    // Cancel resets the stage and closes the modal synchronously. The held request closes shortly
    // after.
    transcription.cancelTranscription();
    EXPECT_EQ(model.transcription().transcriptionStage(), TranscriptionStage::Idle);
    EXPECT_FALSE(model.transcription().showTranscriptionModal());
    EXPECT_TRUE(test::waitUntil([&] { return server.openHangingRequests() == 0; }));
    // The upload was not sent again.
    EXPECT_EQ(server.requests(apiPath("/api/upload")).size(), 1);
    EXPECT_TRUE(oldEditKept());
}

TEST_F(ServerTranscriptionTest, CancelStopsPolling)
{
    server.script(apiPath("/api/result"), test::ScriptedAnswer::json(200, kNotReady));
    test::LogCapture log;
    model.transcriptionService().startPollingForTranscription(projectA);
    // Two polls have left, so the schedule is running.
    ASSERT_TRUE(test::waitUntil([&] { return pollsSent(log) >= 2; }));
    model.transcriptionService().cancelServerTranscription();
    // The count is taken right after the cancel, so any later poll would raise it.
    const qsizetype sent = pollsSent(log);
    EXPECT_FALSE(model.transcriptionService().isPollingForTranscription());
    // Past the first delay and an interval: no poll leaves after the cancel.
    ASSERT_TRUE(test::waitPastTimers(shortTimings().firstPollDelay + shortTimings().pollInterval));
    EXPECT_EQ(pollsSent(log), sent);
}

TEST_F(ServerTranscriptionTest, MissingProjectOrKeyStopsBeforeAnyRequest)
{
    // With no project, a fetch stops with a message before any request.
    model.projectStore().setCurrentProjectId(std::nullopt);
    model.transcriptionService().checkServerForTranscriptions();
    ASSERT_TRUE(
        test::waitUntil([&] { return model.transcription().showTranscriptionErrorModal(); }));
    EXPECT_EQ(model.transcription().transcriptionErrorMessage(),
              QStringLiteral("No project loaded. Please open a project and try again."));

    model.transcriptionService().setShowTranscriptionErrorModal(false);
    model.projectStore().setCurrentProjectId(projectA);
    // The key is removed, which makes a fetch show the sign-in message with the auth flag.
    model.accountKeyStore().clear();
    model.transcriptionService().checkServerForTranscriptions();
    ASSERT_TRUE(
        test::waitUntil([&] { return model.transcription().showTranscriptionErrorModal(); }));
    EXPECT_EQ(model.transcription().transcriptionErrorMessage(), kReLogin);
    EXPECT_TRUE(model.transcription().transcriptionErrorIsAuthError());

    model.transcriptionService().setShowTranscriptionErrorModal(false);
    // Polling without a key stops at once with the same message.
    model.transcriptionService().startPollingForTranscription(projectA);
    ASSERT_TRUE(
        test::waitUntil([&] { return model.transcription().showTranscriptionErrorModal(); }));
    EXPECT_EQ(model.transcription().transcriptionErrorMessage(), kReLogin);
    EXPECT_FALSE(model.transcriptionService().isPollingForTranscription());
    // None of the three attempts reached the server.
    EXPECT_TRUE(server.requests().isEmpty());
}

TEST_F(ServerTranscriptionTest, ErrorTextsAndTheSignInFlag)
{
    struct Case
    {
        const char *message;
        bool isAuth;
    };
    // Rows marked true are classed as sign-in errors and shown as kReLogin. "Your API key is
    // invalid" is not classed so, and is shown as written.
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
        // A run in progress, a shown modal, a confirmation and polling are all set up first, so
        // each reset by the error can be checked.
        model.transcriptionService().setIsTranscribing(true);
        model.transcriptionService().setShowTranscriptionModal(true);
        model.transcriptionService().confirmTranscription();
        model.transcriptionService().startPollingForTranscription(projectA);
        // Showing an error ends the run's flags and stage but leaves polling as it was.
        model.transcriptionService().showTranscriptionError(QString::fromUtf8(c.message));
        EXPECT_EQ(model.transcription().transcriptionErrorMessage(),
                  c.isAuth ? kReLogin : QString::fromUtf8(c.message));
        EXPECT_EQ(model.transcription().transcriptionErrorIsAuthError(), c.isAuth);
        EXPECT_FALSE(model.transcription().isTranscribing());
        EXPECT_FALSE(model.transcription().showTranscriptionModal());
        EXPECT_FALSE(model.transcription().transcriptionConfirmed());
        EXPECT_TRUE(model.transcription().showTranscriptionErrorModal());
        EXPECT_EQ(model.transcription().transcriptionStage(), TranscriptionStage::Idle);
        // Polling belongs to an uploaded job, not to the run that failed.
        EXPECT_TRUE(model.transcriptionService().isPollingForTranscription());
        // The error is dismissed so the next row starts with no modal shown.
        model.transcriptionService().dismissTranscriptionError();
    }
}

TEST_F(ServerTranscriptionTest, UploadEstimate)
{
    // One media file of an hour (3600 s) gives the first estimate.
    model.mediaLibrary().setMediaFiles(
        {{QUuid::createUuid(), QUrl::fromLocalFile("/m.wav"), "m.wav", 3600, false, {}}});
    EXPECT_DOUBLE_EQ(model.transcriptionService().estimatedUploadSizeMB(), 27.4658203125);
    // Low-bandwidth mode gives a smaller estimate for the same hour.
    model.transcriptionService().setLowBandwidthMode(true);
    EXPECT_DOUBLE_EQ(model.transcriptionService().estimatedUploadSizeMB(), 10.2996826171875);
    model.mediaLibrary().setMediaFiles({});
    // With no media the estimate is 0.
    EXPECT_DOUBLE_EQ(model.transcriptionService().estimatedUploadSizeMB(), 0);
}

// When each poll left, taken from its log line as it is written.
std::vector<std::chrono::steady_clock::time_point> g_pollTimes;
// The handler that was installed before, which notePollTime forwards to so the log capture still
// sees every message.
QtMessageHandler g_nextHandler = nullptr;

// Records the moment each poll line is written, before passing the message on.
void notePollTime(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    if (text.startsWith(QLatin1String("Polling for transcription results")))
        g_pollTimes.push_back(std::chrono::steady_clock::now());
    if (g_nextHandler)
        g_nextHandler(type, context, text);
}

TEST_F(ServerTranscriptionTest, PollsFollowTheirScheduleFromTheAcceptedUpload)
{
    // A coarse timer may fire up to 5 % early, snapping to a grid of 25 ms here (32 and 16 ms of
    // slack); intervals off that grid make early ticks show within a few polls.
    constexpr std::size_t kPolls = 8;
    ViewModelTimings timings;
    // 640 ms and 330 ms are off the 25 ms grid described above.
    timings.firstPollDelay = 640ms;
    timings.pollInterval = 330ms;
    std::unique_ptr<VelloraViewModel> state = anotherModel(timings);
    openProjectA(*state);
    server.script(apiPath("/api/upload"),
                  test::ScriptedAnswer::json(200, R"({"success":true,"transcription_id":"u"})"));
    server.script(apiPath("/api/result"), test::ScriptedAnswer::json(200, kNotReady));
    // The accepted upload moves the stage to transcribing and starts the schedule in one step.
    std::optional<std::chrono::steady_clock::time_point> accepted;
    // Records the first moment the stage reads Transcribing, which is when the accepted upload
    // starts the schedule.
    QObject::connect(&state->transcription(), &StatePart::changed, [&] {
        if (!accepted &&
            state->transcription().transcriptionStage() == TranscriptionStage::Transcribing)
            accepted = std::chrono::steady_clock::now();
    });
    test::LogCapture log;
    // The globals outlive each test, so earlier times are cleared first.
    g_pollTimes.clear();
    // Installed after the log capture, so the chained handler passes each message on to it.
    g_nextHandler = qInstallMessageHandler(notePollTime);
    makeMedia();
    state->transcriptionService().transcribeAllWithWhisperX();
    state->transcriptionService().startTranscriptionWithConfirmation();
    const bool polled = test::waitUntil([&] { return g_pollTimes.size() >= kPolls; }, 60s);
    // The previous handler is restored before the assert, so a failed wait does not leave this one
    // installed.
    qInstallMessageHandler(g_nextHandler);
    ASSERT_TRUE(polled);
    // Polling is stopped before the checks, so no further poll lines are written while they run.
    state->transcriptionService().cancelServerTranscription();
    ASSERT_TRUE(accepted.has_value());

    // The first poll leaves its delay after the accepted upload, each next one an interval later
    // than the one before would on time: a timer that fires early fails here, a slow machine
    // does not.
    EXPECT_GE(g_pollTimes[0] - *accepted, timings.firstPollDelay);
    for (std::size_t k = 1; k < kPolls; ++k) {
        SCOPED_TRACE(k);
        // Measured from the first poll, not from the one before, so early ticks add up. For
        // example, the third poll after the first must come at least 3 × 330 ms = 990 ms later.
        EXPECT_GE(g_pollTimes[k] - g_pollTimes[0], k * timings.pollInterval);
    }
}

// A's job is polled while B is open; a Fetch for B that fails ends that fetch alone.
TEST_F(ServerTranscriptionTest, AFailedFetchOfAnotherProjectLeavesThePollingAlone)
{
    struct Case
    {
        const char *name;
        // With no answer, no project is open for the fetch.
        std::optional<test::ScriptedAnswer> answer; // none: no project open to fetch for
    };
    const Case cases[] = {
        {"HTTP 500", test::ScriptedAnswer::json(500, R"({"error":"boom"})")},
        {"time-out", test::ScriptedAnswer::hang()},
        {"no project", std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ViewModelTimings timings = shortTimings();
        // A's first poll waits; the fetch is all that is sent.
        timings.firstPollDelay = 1h;
        // A short time-out makes the hanging row fail within 300 ms.
        timings.serverRequestTimeout = 300ms;
        std::unique_ptr<VelloraViewModel> state = anotherModel(timings);
        openProjectA(*state);
        // A's polling is started while A is open.
        state->transcriptionService().startPollingForTranscription(projectA);

        state->projectStore().closeProject();
        // Closing A and opening another project, or none, puts the fetch on a project other than
        // A.
        state->projectStore().setCurrentProjectId(c.answer ? std::optional(QUuid::createUuid())
                                                           : std::nullopt);
        if (c.answer)
            server.rescript(apiPath("/api/result"), *c.answer);
        state->transcriptionService().checkServerForTranscriptions();
        ASSERT_TRUE(
            test::waitUntil([&] { return state->transcription().showTranscriptionErrorModal(); }));
        EXPECT_FALSE(state->transcription().isTranscribing());
        // The failed fetch ended only itself: A is still being polled.
        EXPECT_TRUE(state->transcriptionService().isPollingForTranscription(projectA));
    }
}

TEST_F(ServerTranscriptionTest, ATimedOutPollIsOneFailedPollAndATimedOutFetchSaysSo)
{
    ViewModelTimings timings = shortTimings();
    // A 300 ms time-out against a 5000 ms delay makes the first poll time out.
    timings.serverRequestTimeout = 300ms;
    std::unique_ptr<VelloraViewModel> state = anotherModel(timings);
    openProjectA(*state);
    // The first poll is answered long after the time-out, the others at once.
    server.script(apiPath("/api/result"), test::ScriptedAnswer::json(200, kNotReady).delayed(5000));
    server.script(apiPath("/api/result"), test::ScriptedAnswer::json(200, kNotReady));
    test::LogCapture log;
    state->transcriptionService().startPollingForTranscription(projectA);
    // The time-out is logged as a poll error carrying the shared time-out text.
    ASSERT_TRUE(test::waitUntil([&] {
        return log.contains(QStringLiteral("Poll error: ") + QLatin1String(kServerTimeoutText));
    }));
    // Polling outlives it: the next answer is read, and nothing was shown.
    const qsizetype handled = pollAnswersHandled(log);
    // Another answer is read after the time-out, so polling continued without showing anything.
    ASSERT_TRUE(test::waitUntil([&] { return pollAnswersHandled(log) > handled; }));
    EXPECT_TRUE(state->transcriptionService().isPollingForTranscription());
    EXPECT_FALSE(state->transcription().showTranscriptionErrorModal());
    state->transcriptionService().cancelServerTranscription();

    // A fetch that times out tells the user so, not that something was cancelled.
    server.rescript(apiPath("/api/result"), test::ScriptedAnswer::json(200, kReady).delayed(5000));
    state->transcriptionService().checkServerForTranscriptions();
    ASSERT_TRUE(
        test::waitUntil([&] { return state->transcription().showTranscriptionErrorModal(); }));
    // The fetch shows the time-out text itself.
    EXPECT_EQ(state->transcription().transcriptionErrorMessage(),
              QLatin1String(kServerTimeoutText));
    EXPECT_FALSE(state->transcription().isTranscribing());
    EXPECT_EQ(state->transcription().transcriptionStage(), TranscriptionStage::Idle);
}

TEST_F(ServerTranscriptionTest, APollTheServerHoldsKeepsTheNextOnesBackButNotAFetch)
{
    ViewModelTimings timings = shortTimings();
    // A 1000 ms time-out, during which about fifty 20 ms ticks pass.
    timings.serverRequestTimeout = 1000ms;
    std::unique_ptr<VelloraViewModel> state = anotherModel(timings);
    openProjectA(*state);
    // Every result request is held and never answered.
    server.script(apiPath("/api/result"), test::ScriptedAnswer::hang());
    test::LogCapture log;
    state->transcriptionService().startPollingForTranscription(projectA);
    // Ticks come every 20 ms; while the first poll waits for its time-out none of them sends.
    ASSERT_TRUE(test::waitUntil([&] {
        return log.contains(QStringLiteral("Poll error: ") + QLatin1String(kServerTimeoutText));
    }));
    // Counted in the log's order, up to the time-out itself: the wait above runs the event loop
    // past it, where the next tick may already have sent the next poll.
    EXPECT_EQ(pollsSentBefore(log, QStringLiteral("Poll error: ")), 1);
    EXPECT_GE(server.requests(apiPath("/api/result")).size(), 1);
    // Polling goes on with the next poll, which is held as well.
    ASSERT_TRUE(test::waitUntil([&] { return server.openHangingRequests() == 1; }));
    EXPECT_TRUE(state->transcriptionService().isPollingForTranscription());

    // "Fetch Results" meanwhile is sent and answered at once.
    server.rescript(apiPath("/api/result"), test::ScriptedAnswer::json(200, kReady));
    state->transcriptionService().checkServerForTranscriptions();
    ASSERT_TRUE(test::waitUntil([&] { return !state->transcription().isTranscribing(); }));
    EXPECT_FALSE(state->transcription().showTranscriptionErrorModal());
    // The fetch applied its result, although a poll was still held.
    EXPECT_EQ(state->transcripts().transcriptions().value(files[0].id).size(), 1);
    state->transcriptionService().cancelServerTranscription();
}

TEST_F(ServerTranscriptionTest, ADroppedConnectionIsOneFailedPollOrFetch)
{
    // Qt's HTTP layer resends a request whose connection dropped, but not every time: several
    // rounds make a resend show up.
    server.script(apiPath("/api/result"), test::ScriptedAnswer::closeWithoutAnswer());
    for (int round = 1; round <= 4; ++round) {
        SCOPED_TRACE(round);
        model.transcriptionService().setShowTranscriptionErrorModal(false);
        // pollForTranscription sends a single poll, outside any schedule.
        model.transcriptionService().pollForTranscription(projectA);
        ASSERT_TRUE(
            test::waitUntil([&] { return model.transcription().showTranscriptionErrorModal(); }));
        EXPECT_EQ(model.transcription().transcriptionErrorMessage(),
                  QLatin1String(kServerClosedText));
        // Round 1 expects 1 request and round 2 expects 3. A resent request would add to the
        // count.
        EXPECT_EQ(server.requests().size(), 2 * round - 1);

        model.transcriptionService().setShowTranscriptionErrorModal(false);
        model.transcriptionService().checkServerForTranscriptions();
        ASSERT_TRUE(
            test::waitUntil([&] { return model.transcription().showTranscriptionErrorModal(); }));
        EXPECT_EQ(model.transcription().transcriptionErrorMessage(),
                  QLatin1String(kServerClosedText));
        // The fetch added exactly one request.
        EXPECT_EQ(server.requests().size(), 2 * round);
    }
}

TEST_F(ServerTranscriptionTest, ResultRequestsDoNotFollowARedirectToAnotherServer)
{
    // A second server that would answer ready if a redirect led to it.
    test::FakeVelloraServer other;
    other.script(apiPath("/api/result"), test::ScriptedAnswer::json(200, kReady));
    const QString elsewhere =
        other.baseUrl() + "/api/result?id=" + projectA.toString(QUuid::WithoutBraces).toUpper();
    test::LogCapture log;
    // Both a temporary redirect that may change the method and one that keeps it.
    for (const int status : {302, 307}) {
        SCOPED_TRACE(status);
        server.rescript(apiPath("/api/result"), test::ScriptedAnswer::redirect(status, elsewhere));
        log.clear();
        // The redirect's page is the answer: a poll goes on, a fetch cannot read it.
        model.transcriptionService().pollForTranscription(projectA);
        // Exactly one poll answer is read: the redirect page, read as not ready.
        ASSERT_TRUE(test::waitUntil([&] { return pollAnswersHandled(log) == 1; }));
        EXPECT_FALSE(model.transcription().showTranscriptionErrorModal());
        model.transcriptionService().checkServerForTranscriptions();
        ASSERT_TRUE(
            test::waitUntil([&] { return model.transcription().showTranscriptionErrorModal(); }));
        // The fetch cannot read the redirect page as JSON, so it shows kCdn.
        EXPECT_EQ(model.transcription().transcriptionErrorMessage(), kCdn);
        model.transcriptionService().setShowTranscriptionErrorModal(false);
    }
    // Two statuses, each with one poll and one fetch, make four requests on this server.
    EXPECT_EQ(server.requests().size(), 4);
    // A followed redirect would have been answered before the requests ended.
    EXPECT_TRUE(other.requests().isEmpty());
    EXPECT_TRUE(oldEditKept());
}

// Polls sent for `project`, in the order they reached the server.
qsizetype pollsFor(const test::FakeVelloraServer &server, const QUuid &project)
{
    // Counts result requests whose id query matches the project in the form the polls use.
    qsizetype polls = 0;
    for (const test::RecordedRequest &r : server.requests(QStringLiteral("/api/result"))) {
        if (r.query.queryItemValue(QStringLiteral("id")) ==
            project.toString(QUuid::WithoutBraces).toUpper())
            ++polls;
    }
    return polls;
}

QByteArray readyWith(const char *word)
{
    // A ready answer with one word at 1.0 s. Its transcription id is "tr-" followed by the word,
    // so each project's result is recognisable.
    return QByteArray(R"({"success":true,"transcription_id":"tr-)") + word +
           R"(","transcription":{"filename":"x.m4a","language":"en","total_duration":15,
           "segments":[],"words":[{"word":")" +
           word + R"(","start":1.0,"end":1.5}]}})";
}

// Two projects whose server jobs run at once: A polls while B starts, fails, opens and cancels
// its card, uploads and polls; A's poll fails once and is tried again; the program restarts in
// the middle. Each result lands in its own project, and no poll asks for another's id.
TEST_F(ServerTranscriptionTest, TwoProjectsJobsArePolledKeptAndResumedEachOnItsOwn)
{
    makeMedia();
    const QUuid projectB = QUuid::createUuid();
    const QList<MediaFile> filesB = {file(tone5, 5)};
    // Scripts are keyed per project by the full path with its query, so A and B can be given
    // different answers.
    const auto resultPath = [](const QUuid &id) {
        return QStringLiteral("/api/result?id=") + id.toString(QUuid::WithoutBraces).toUpper();
    };
    // Opens a project as the loader would: closes the current one, makes sure its file exists,
    // sets path, id and media, clears the words, and announces the opening.
    const auto open = [&](VelloraViewModel &target, const QUuid &id,
                          const QList<MediaFile> &mediaFiles, const QString &name) {
        target.projectStore().closeProject();
        // The project's file is there, as it is for every project that was opened.
        const QString path = media->filePath(name + QStringLiteral(".vellora"));
        // An empty file is created only if none exists, so reopening keeps it.
        if (QFile project(path); !project.exists()) {
            ASSERT_TRUE(project.open(QIODevice::WriteOnly));
        }
        target.projectStore().setCurrentProjectPath(QUrl::fromLocalFile(path));
        target.projectStore().setCurrentProjectId(id);
        target.mediaLibrary().setMediaFiles(mediaFiles);
        target.editSession().document().setTranscriptions({});
        emit target.projectStore().projectOpened();
    };
    // Joins the words of the given media files in order, so a test can compare a project's whole
    // transcript as one string.
    const auto wordsOf = [](VelloraViewModel &target, const QList<MediaFile> &mediaFiles) {
        QStringList words;
        for (const MediaFile &f : mediaFiles)
            for (const WordTimestamp &w : target.transcripts().transcriptions().value(f.id))
                words.append(w.word);
        return words.join(' ');
    };
    server.script(resultPath(projectA), test::ScriptedAnswer::json(200, kNotReady));
    server.script(resultPath(projectB), test::ScriptedAnswer::json(200, kNotReady));
    // Upload answers in order: A is accepted, B's first upload fails with "Disk full", and B's
    // later upload is accepted after a delay. B's failed join sends no upload and uses none.
    server.script(apiPath("/api/upload"),
                  test::ScriptedAnswer::json(200, R"({"success":true,"transcription_id":"a"})"));
    server.script(apiPath("/api/upload"),
                  test::ScriptedAnswer::json(200, R"({"success":false,"error":"Disk full"})"));
    server.script(
        apiPath("/api/upload"),
        test::ScriptedAnswer::json(200, R"({"success":true,"transcription_id":"b"})").delayed(300));
    auto state = anotherModel(shortTimings());
    open(*state, projectA, files, QStringLiteral("Alpha"));
    TranscriptionService *transcription = &state->transcriptionService();

    // A uploads and polls.
    transcription->transcribeAllWithWhisperX();
    transcription->startTranscriptionWithConfirmation();
    // A's polls have begun before B is opened.
    ASSERT_TRUE(test::waitUntil([&] { return pollsFor(server, projectA) >= 2; }, 60s));

    // In B: a Start whose upload fails, then one whose join fails; A is polled throughout.
    open(*state, projectB, filesB, QStringLiteral("Bravo"));
    for (const bool joinFails : {false, true}) {
        SCOPED_TRACE(joinFails ? "join fails" : "upload fails");
        if (joinFails)
            state->mediaLibrary().setMediaFiles({file(media->filePath("missing.wav"), 4)});
        transcription->transcribeAllWithWhisperX();
        transcription->startTranscriptionWithConfirmation();
        // Each B failure shows an error while A's polling continues.
        ASSERT_TRUE(test::waitUntil(
            [&] { return state->transcription().showTranscriptionErrorModal(); }, 60s));
        EXPECT_TRUE(state->transcription().transcriptionErrorMessage().contains(
            joinFails ? QStringLiteral("Combined audio export failed")
                      : QStringLiteral("Disk full")))
            << state->transcription().transcriptionErrorMessage().toStdString();
        transcription->dismissTranscriptionError();
        const qsizetype polled = pollsFor(server, projectA);
        // More than one further poll of A after dismissing shows that A's schedule was not stopped
        // by B's failure.
        ASSERT_TRUE(test::waitUntil([&] { return pollsFor(server, projectA) > polled + 1; }));
    }
    // B gets its real media back after the failing join.
    state->mediaLibrary().setMediaFiles(filesB);

    // B's card opened and cancelled: A's polls still ask for A.
    transcription->transcribeAllWithWhisperX();
    // Opening and closing the prompt in B starts nothing, so no poll asks for B.
    transcription->closeTranscriptionModal();
    qsizetype polled = pollsFor(server, projectA);
    ASSERT_TRUE(test::waitUntil([&] { return pollsFor(server, projectA) > polled + 1; }));
    EXPECT_EQ(pollsFor(server, projectB), 0);

    // B uploads while A polls, then both poll.
    transcription->transcribeAllWithWhisperX();
    transcription->startTranscriptionWithConfirmation();
    // B's delayed upload is underway, which gives time to see A polled during it.
    ASSERT_TRUE(test::waitUntil(
        [&] {
            return state->transcription().transcriptionStage() == TranscriptionStage::Uploading;
        },
        60s));
    polled = pollsFor(server, projectA);
    ASSERT_TRUE(test::waitUntil([&] { return pollsFor(server, projectB) >= 1; }));
    // A went on being polled while B uploaded.
    EXPECT_GT(pollsFor(server, projectA), polled) << "A must be polled while B uploads";
    EXPECT_TRUE(state->transcriptionService().isPollingForTranscription(projectA));

    // A's poll fails while B is open: the card names A, and Try Again polls A, whose ready
    // result is kept for it.
    server.rescript(resultPath(projectA), test::ScriptedAnswer::json(
                                              500, R"({"success":false,"error":"Model crashed"})"));
    ASSERT_TRUE(
        test::waitUntil([&] { return state->transcription().showTranscriptionErrorModal(); }));
    EXPECT_EQ(state->transcription().transcriptionErrorMessage(),
              QStringLiteral("Transcription of “Alpha”: Model crashed"));
    server.rescript(resultPath(projectA), test::ScriptedAnswer::json(200, readyWith("alpha")));
    const qsizetype polledB = pollsFor(server, projectB);
    // Try Again polls A, whose answer is now ready. It is kept for A rather than applied to B.
    transcription->retryAfterTranscriptionError();
    ASSERT_TRUE(test::waitUntil(
        [&] { return keptOnDisk(projectA) && state->serverJobs().hasKept(projectA); }));
    EXPECT_FALSE(transcription->isPollingForTranscription(projectA));
    EXPECT_TRUE(transcription->isPollingForTranscription(projectB));
    EXPECT_GE(pollsFor(server, projectB), polledB);
    // B's words are still empty, so A's result did not land in B.
    EXPECT_EQ(wordsOf(*state, filesB), QString());

    // A restart while B's job polls: it is polled again and lands in B.
    state.reset();
    state = anotherModel(shortTimings());
    transcription = &state->transcriptionService();
    open(*state, projectB, filesB, QStringLiteral("Bravo"));
    // startUp resumes the stored job of B, so polling and its progress modal come back.
    state->startUp();
    EXPECT_TRUE(transcription->isPollingForTranscription(projectB));
    EXPECT_TRUE(state->transcription().showTranscriptionModal());
    server.rescript(resultPath(projectB), test::ScriptedAnswer::json(200, readyWith("bravo")));
    // B's ready result ends all polling and lands in B's open project.
    ASSERT_TRUE(test::waitUntil([&] { return !transcription->isPollingForTranscription(); }));
    EXPECT_EQ(wordsOf(*state, filesB), QStringLiteral("bravo"));
    EXPECT_FALSE(state->transcription().showTranscriptionModal());
    // B's job goes once the autosave has written its words, before B is left.
    ASSERT_TRUE(test::waitUntil([&] { return !state->serverJobs().stored(projectB); }));

    // A opens and takes its kept result.
    open(*state, projectA, files, QStringLiteral("Alpha"));
    // Opening A applies the result kept earlier. Its words come from the result, not from a poll.
    ASSERT_TRUE(test::waitUntil([&] { return !wordsOf(*state, files).isEmpty(); }));
    EXPECT_EQ(wordsOf(*state, files), QStringLiteral("alpha"));
    // Forgotten once the autosave has written the words.
    EXPECT_TRUE(test::waitUntil([&] { return storedJobKeys().isEmpty(); }));

    // Every poll asked for A or B, and B only once its upload was accepted.
    for (const test::RecordedRequest &poll : server.requests(apiPath("/api/result"))) {
        const QUuid id = QUuid::fromString(poll.query.queryItemValue(QStringLiteral("id")));
        EXPECT_TRUE(id == projectA || id == projectB) << poll.query.toString().toStdString();
    }
    const QList<test::RecordedRequest> uploads = server.requests(apiPath("/api/upload"));
    // Three uploads: A's, B's failed one and B's accepted one.
    ASSERT_EQ(uploads.size(), 3);
    const QList<test::RecordedRequest> all = server.requests();
    // The first request of all that polled B.
    const auto firstPollOfB =
        std::find_if(all.begin(), all.end(), [&](const test::RecordedRequest &r) {
            return r.path == apiPath("/api/result") &&
                   QUuid::fromString(r.query.queryItemValue(QStringLiteral("id"))) == projectB;
        });
    ASSERT_NE(firstPollOfB, all.end());
    // B was not polled before its accepted upload reached the server.
    EXPECT_GE(firstPollOfB->receivedAt, uploads[2].receivedAt);
    // No joined audio was left by any of the runs.
    EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(' ').toStdString();
}

// Quitting during an upload leaves no audio in the temporary folder: the service goes after the
// event loop has ended, so nothing it removes may wait for a later turn.
TEST_F(ServerTranscriptionTest, QuittingDuringAnUploadLeavesNoAudioBehind)
{
    makeMedia();
    server.script(apiPath("/api/upload"), test::ScriptedAnswer::hang());
    auto state = anotherModel(shortTimings());
    openProjectA(*state);
    state->transcriptionService().transcribeAllWithWhisperX();
    state->transcriptionService().startTranscriptionWithConfirmation();
    ASSERT_TRUE(test::waitUntil([&] { return server.openHangingRequests() == 1; }, 60s));
    // The one leftover is the joined audio of the held upload.
    ASSERT_EQ(leftovers().size(), 1);
    // Destroying the state object removes the file at once, with no further event-loop turns.
    state.reset();
    EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(' ').toStdString();
}

// Files of ours that an earlier run left (it crashed) go when the program starts; a recent one,
// maybe another instance's upload, and files of other names stay.
TEST_F(ServerTranscriptionTest, StartingRemovesStaleTemporaryAudioOfOurOwn)
{
    const auto make = [&](const QString &name, int ageHours) {
        // Writes a small file and sets its modification time `ageHours` hours in the past.
        QFile f(tmp.filePath(name));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("audio");
        f.flush();
        EXPECT_TRUE(f.setFileTime(QDateTime::currentDateTime().addSecs(-3600 * ageHours),
                                  QFileDevice::FileModificationTime));
    };
    const QString uuid = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    // Two files 48 hours old whose names follow the prefix-and-UUID pattern, one for each prefix.
    make(QStringLiteral("whisperx_combined_") + uuid + QStringLiteral(".m4a"), 48);
    make(QStringLiteral("whisperx_lowband_") + uuid + QStringLiteral(".m4a"), 48);
    // This name has the combined prefix but no UUID, so it is not one of ours.
    make(QStringLiteral("whisperx_combined_notes.m4a"), 48);
    // A file of ours made just now, which must stay.
    make(QStringLiteral("whisperx_combined_") +
             QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper() + QStringLiteral(".m4a"),
         0);
    // All four files exist before start-up.
    ASSERT_EQ(leftovers().size(), 4) << leftovers().join(' ').toStdString();
    model.startUp();
    // The two old files named by UUID are gone; the non-UUID name and the recent file remain.
    ASSERT_TRUE(test::waitUntil([&] { return leftovers().size() == 2; }))
        << leftovers().join(' ').toStdString();
    // Pending events are run so that a late removal would show in the count below.
    ASSERT_TRUE(test::flushPostedEvents());
    EXPECT_EQ(leftovers().size(), 2);
    EXPECT_TRUE(leftovers().contains(QStringLiteral("whisperx_combined_notes.m4a")));
}

// A server text quoting the key, whichever request it answers, is shown and logged without it,
// and a long one cut short.
TEST_F(ServerTranscriptionTest, AnAnswerQuotingTheKeyIsShownAndLoggedWithoutIt)
{
    // Plainly, and with every character written as a JSON escape.
    QByteArray escaped;
    for (const char c : kKey.toUtf8())
        escaped += "\\u" + QByteArray::number(uchar(c), 16).rightJustified(4, '0');
    // The error quotes the key plainly, then in escaped form, then has 40000 filler characters so
    // the cap on shown and logged length is reached.
    const QByteArray quoting = R"({"success":false,"error":"Quota exceeded for key )" +
                               kKey.toUtf8() + " and " + escaped + " " + QByteArray(40000, 'x') +
                               R"("})";
    enum class Road { Upload, Poll, Fetch };
    test::LogCapture log;
    for (const Road road : {Road::Upload, Road::Poll, Road::Fetch}) {
        SCOPED_TRACE(int(road));
        log.clear();
        // The previous road's error is dismissed so the wait below sees this road's error.
        model.transcriptionService().dismissTranscriptionError();
        // Both paths are scripted on every road, so whichever request is made meets the quoting
        // answer.
        server.rescript(apiPath("/api/upload"), test::ScriptedAnswer::json(200, quoting));
        server.rescript(apiPath("/api/result"), test::ScriptedAnswer::json(500, quoting));
        if (road == Road::Upload)
            startAndWaitForUpload();
        else if (road == Road::Poll)
            model.transcriptionService().pollForTranscription(projectA);
        else
            model.transcriptionService().checkServerForTranscriptions();
        ASSERT_TRUE(
            test::waitUntil([&] { return model.transcription().showTranscriptionErrorModal(); }));
        const QString shown = model.transcription().transcriptionErrorMessage();
        // Both forms of the key are replaced by the same marker in the shown text.
        EXPECT_TRUE(shown.contains(
            QStringLiteral("Quota exceeded for key [key removed] and [key removed]")))
            << shown.toStdString();
        // The shown text is cut to under 400 characters, down from over 40000.
        EXPECT_LT(shown.size(), 400);
        for (const test::LoggedMessage &m : log.messages()) {
            EXPECT_FALSE(m.text.contains(kKey)) << m.text.toStdString();
            // Each log line is also free of the key and under 1000 characters.
            EXPECT_LT(m.text.size(), 1000);
        }
    }
}

// A body sent a byte at a time ends at the answer's deadline; a body longer than the cap ends the
// request at once. A poll that hit its deadline lets the next poll go.
TEST_F(ServerTranscriptionTest, SlowAndHugeAnswersEndTheRequest)
{
    ViewModelTimings timings = shortTimings();
    timings.serverRequestTimeout = 300ms;
    auto state = anotherModel(timings);
    openProjectA(*state);
    test::LogCapture log;
    // The first poll's answer arrives a byte at a time. The next one comes at once.
    server.script(apiPath("/api/result"), test::ScriptedAnswer::json(200, kReady).trickled(50));
    server.script(apiPath("/api/result"), test::ScriptedAnswer::json(200, kNotReady));
    state->transcriptionService().startPollingForTranscription(projectA);
    // The trickled answer ends at the 300 ms deadline as a time-out.
    ASSERT_TRUE(test::waitUntil([&] {
        return log.contains(QStringLiteral("Poll error: ") + QLatin1String(kServerTimeoutText));
    }));
    // A second answer is read, so the poll that timed out let the next poll go.
    ASSERT_TRUE(test::waitUntil([&] { return pollAnswersHandled(log) >= 2; }));
    state->transcriptionService().cancelServerTranscription();

    // The answers too large to read are asked for with the real time-out: a loaded machine can
    // pause a transfer of 64 MB for longer than the short one, which reads as a slow server.
    auto patient = anotherModel(ViewModelTimings{});
    openProjectA(*patient);
    struct Case
    {
        const char *name;
        test::ScriptedAnswer answer;
        const char *shown;
        VelloraViewModel *asker;
    };
    // The first row uses the 300 ms object; the two large rows use the one with default timings.
    const Case cases[] = {
        {"one byte at a time", test::ScriptedAnswer::json(200, kReady).trickled(50),
         kServerTimeoutText, state.get()},
        {"256 MB announced",
         test::ScriptedAnswer::json(200, QByteArray(1 << 20, ' ')).announcing(qint64(256) << 20),
         kAnswerTooLargeText, patient.get()},
        {"a byte past the cap without a length",
         test::ScriptedAnswer::json(200, QByteArray(kMaxAnswerBytes + 1, ' ')).withoutLength(),
         kAnswerTooLargeText, patient.get()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        VelloraViewModel &asker = *c.asker;
        asker.transcriptionService().dismissTranscriptionError();
        server.rescript(apiPath("/api/result"), c.answer);
        asker.transcriptionService().checkServerForTranscriptions();
        ASSERT_TRUE(test::waitUntil(
            [&] { return asker.transcription().showTranscriptionErrorModal(); }, 120s));
        // Each row shows its own text: a time-out for the slow body and a too-large text for the
        // two large ones.
        EXPECT_EQ(asker.transcription().transcriptionErrorMessage(), QLatin1String(c.shown));
        EXPECT_FALSE(asker.transcription().isTranscribing());
    }
}

TEST(TemporaryAudioFile, IsNamedByANewUuidAndOnlyItsUserCanUseIt)
{
    test::RedirectedTempDir tmp;
    Result<TemporaryAudioFile> first = TemporaryAudioFile::create(kCombinedAudioPrefix);
    Result<TemporaryAudioFile> second = TemporaryAudioFile::create(kCombinedAudioPrefix);
    ASSERT_TRUE(first && second);
    // Two files made with the same prefix get different paths, since each name has a new UUID.
    EXPECT_NE(first->path(), second->path());
    const QFileInfo info(first->path());
    // The file lies in the redirected temporary folder.
    EXPECT_EQ(info.absolutePath(), QFileInfo(tmp.path()).absoluteFilePath());
    const QRegularExpressionMatch name =
        QRegularExpression(R"(^whisperx_combined_([0-9A-F-]{36})\.m4a$)").match(info.fileName());
    ASSERT_TRUE(name.hasMatch()) << qPrintable(info.fileName());
    EXPECT_FALSE(QUuid::fromString(name.captured(1)).isNull());
    // Masking out the owner and user read and write bits leaves no permission set, so nobody else
    // can read or write the file.
    EXPECT_EQ(info.permissions() &
                  ~(QFile::ReadUser | QFile::ReadOwner | QFile::WriteUser | QFile::WriteOwner),
              QFile::Permissions());
    // The owner can write the file, so the join can fill it.
    EXPECT_TRUE(info.permissions().testFlag(QFile::WriteOwner));
}

} // namespace
} // namespace vellora
