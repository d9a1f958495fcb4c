/*
 * Tests the transcription overlays, first as plain rules and then in a live window. The rules map
 * each stage to the card's title and subtitle, decide which of the three progress steps count as
 * reached, and decide whether the overlay shows in the current project. The fixture builds a view
 * model with short poll timings, points its API base address at a fake server, and stores an
 * account key and email under a per-test service name, which makes the premium controls start
 * signed in. Each windowed test drives the modal layer, the error card or a controls view, then
 * checks both the visible state and the requests and log lines that followed.
 */
#include "app/control_widgets.h"
#include "app/controls_view.h"
#include "app/free_controls_view.h"
#include "app/main_window.h"
#include "app/premium_controls_view.h"
#include "app/transcription_overlays.h"
#include "cloud/account_key_store.h"
#include "cloud/cloud_service.h"
#include "cloud/service_addresses.h"
#include "project/project_store.h"
#include "shell_fixture.h"
#include "support/fake_vellora_server.h"
#include "support/log_capture.h"
#include "support/media_factory.h"
#include "transcription/transcription_service.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QStandardPaths>
#include <QTest>

#include <gtest/gtest.h>

namespace vellora {
namespace {

using namespace std::chrono_literals;

const QString kKey = QStringLiteral("vk_live_overlay-secret-0123");
// Shared by the fixture's first poll delay and the later waits past timers, so a poll that had
// been scheduled would already have run before a test looks for one.
constexpr std::chrono::milliseconds kFirstPollDelay{40};

TEST(OverlayRules, StageTextsAndReachedSteps)
{
    using S = TranscriptionStage;
    struct Case
    {
        bool confirmed;
        S stage;
        const char *title;
        const char *subtitle;
        std::array<bool, 3> reached;
    };
    // An unconfirmed Idle reaches no step, since the empty braces make all three false. Once
    // confirmed, Idle and ExtractingAudio reach only the first step, Uploading reaches two, and
    // Transcribing reaches all three.
    const Case cases[] = {
        {false, S::Idle, "Processing Transcription", "This typically takes 5-15 minutes", {}},
        {true,
         S::Idle,
         "Processing Transcription",
         "This typically takes 5-15 minutes",
         {true, false, false}},
        {true,
         S::ExtractingAudio,
         "Extracting Audio",
         "Preparing media for upload",
         {true, false, false}},
        {true,
         S::Uploading,
         "Uploading Audio",
         "Sending audio to the Vellora server",
         {true, true, false}},
        {true,
         S::Transcribing,
         "Transcribing Audio",
         "Waiting for results from the server",
         {true, true, true}},
    };
    for (const Case &c : cases) {
        const StageTexts texts = stageTexts(c.stage);
        EXPECT_EQ(texts.title, c.title);
        EXPECT_EQ(texts.subtitle, c.subtitle);
        // Streams the title and the confirmed flag so a failing row can be told apart, because two
        // rows share the Idle texts.
        EXPECT_EQ(reachedSteps(c.confirmed, c.stage), c.reached) << c.title << c.confirmed;
    }
    const QUuid a = QUuid::createUuid();
    const QUuid b = QUuid::createUuid();
    // With the flag set, a transcription tied to a project shows only when the other id matches
    // it. One tied to no project shows whatever is open, even with no project open. With the flag
    // cleared, nothing shows.
    EXPECT_TRUE(transcriptionOverlayShown(true, a, a));
    EXPECT_FALSE(transcriptionOverlayShown(true, a, b));
    EXPECT_FALSE(transcriptionOverlayShown(true, a, std::nullopt));
    EXPECT_TRUE(transcriptionOverlayShown(true, std::nullopt, b));
    EXPECT_TRUE(transcriptionOverlayShown(true, std::nullopt, std::nullopt));
    EXPECT_FALSE(transcriptionOverlayShown(false, std::nullopt, std::nullopt));
}

class OverlayTest : public test::ShellTest
{
protected:
    // The 600 s autosave delay keeps autosave out of every test. The 20 ms poll interval and the
    // short first delay mean a poll that had started would show up in the fake server's request
    // log within the tests' waits.
    OverlayTest()
    {
        QStandardPaths::setTestModeEnabled(true);
        ViewModelTimings timings;
        timings.autosaveDelaySeconds = 600;
        timings.firstPollDelay = kFirstPollDelay;
        timings.pollInterval = 20ms;
        m_viewModel =
            std::make_unique<VelloraViewModel>(m_settings.settings(), m_bus, m_desktop, timings);
        // Sends every cloud request from this view model to the fake server, whose recorded
        // requests the tests inspect.
        m_settings.settings().setString(QLatin1String(settings_key::kApiBaseUrl), server.baseUrl());
        // A fresh UUID in the service name keeps one test's stored credentials from reaching
        // another test.
        m_viewModel->setAccountKeyStore(std::make_unique<AccountKeyStore>(
            m_settings.settings(),
            QStringLiteral("com.vellora.app.test.") + QUuid::createUuid().toString(QUuid::Id128)));
        // A stored key and email are what make the premium panel report signed in, which later
        // tests assert before acting.
        EXPECT_TRUE(m_viewModel->accountKeyStore().setApiKey(kKey));
        EXPECT_TRUE(m_viewModel->accountKeyStore().setUserEmail("ada@example.org"));
    }
    // Clears the stored key and email so they do not outlive the test.
    ~OverlayTest() override { m_viewModel->accountKeyStore().clear(); }

    // Loads a 6 s tone whose duration is probed from the file, then opens projectA. The ASSERT
    // only leaves this helper, so callers go on after a failed tone.
    void openProjectWithTone()
    {
        const QString tone = test::makeTone(path("tone.m4a"), 6.0);
        ASSERT_FALSE(tone.isEmpty());
        loadMedia({mediaRecord("tone.m4a", test::ffprobeDuration(tone), false)});
        m_viewModel->projectStore().setCurrentProjectId(projectA);
    }

    // Reads the widget's own hidden flag, unlike isVisible, so a card counts as shown even while
    // an ancestor is not yet visible.
    static bool shown(QWidget *widget) { return !widget->isHidden(); }

    // The widget a click at the centre of `widget` would reach.
    static QWidget *clickTarget(QWidget *widget)
    {
        // Returns the topmost widget at the centre in global coordinates. This tells whether the
        // column or the modal layer would receive the click.
        return QApplication::widgetAt(widget->mapToGlobal(widget->rect().center()));
    }

    test::FakeVelloraServer server;
    const QUuid projectA = QUuid::createUuid();
    const QUuid projectB = QUuid::createUuid();
};

TEST_F(OverlayTest, CardFollowsStageAndProjectAndBlursTheColumn)
{
    MainWindow window(*m_viewModel);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    ModalLayer *layer = window.modalLayer();
    EXPECT_FALSE(layer->isModalUp());
    QWidget *topBar = reinterpret_cast<QWidget *>(window.topBar());
    // Before any modal, a click on the top bar lands in the main column.
    EXPECT_TRUE(window.mainColumn()->isAncestorOf(clickTarget(topBar)) ||
                clickTarget(topBar) == window.mainColumn());

    // The card shows only when the current project matches the transcription's project and the
    // show flag is set, so all three are set before checking.
    m_viewModel->projectStore().setCurrentProjectId(projectA);
    m_viewModel->transcriptionService().setTranscriptionProjectId(projectA);
    m_viewModel->transcriptionService().setShowTranscriptionModal(true);
    ASSERT_TRUE(layer->isModalUp());
    TranscriptionCard *card = layer->transcriptionCard();
    EXPECT_TRUE(card->showsConfirmation());
    EXPECT_TRUE(shown(card));
    EXPECT_FALSE(shown(layer->errorCard()));
    // Blurred and out of reach: the column is disabled and the layer takes its clicks.
    EXPECT_FALSE(window.mainColumn()->isEnabled());
    EXPECT_FALSE(layer->blurredColumn().isNull());
    // The layer covers exactly the column's rectangle, so it takes every click aimed at the
    // column.
    EXPECT_EQ(layer->geometry(), window.mainColumn()->geometry());
    QWidget *target = clickTarget(topBar);
    EXPECT_TRUE(target == layer || layer->isAncestorOf(target));

    // Confirming moves the card from its confirmation face to progress, titled by the current
    // stage's text.
    m_viewModel->transcriptionService().confirmTranscription();
    EXPECT_FALSE(card->showsConfirmation());
    EXPECT_EQ(card->titleLabel()->text(),
              stageTexts(m_viewModel->transcription().transcriptionStage()).title);
    // Another project hides the card and lifts the blur; coming back shows it again.
    m_viewModel->projectStore().setCurrentProjectId(projectB);
    EXPECT_FALSE(layer->isModalUp());
    EXPECT_TRUE(window.mainColumn()->isEnabled());
    EXPECT_TRUE(shown(window.mainColumn()));
    m_viewModel->projectStore().setCurrentProjectId(projectA);
    EXPECT_TRUE(layer->isModalUp());
    EXPECT_FALSE(card->showsConfirmation());
    // A transcription that belongs to no project shows in every project.
    m_viewModel->transcriptionService().setTranscriptionProjectId(std::nullopt);
    m_viewModel->projectStore().setCurrentProjectId(projectB);
    EXPECT_TRUE(layer->isModalUp());

    // Saves a screenshot of the final state into the build's test output folder.
    const QDir output(QStringLiteral(VELLORA_TEST_OUTPUT_DIR));
    ASSERT_TRUE(window.grab().save(output.filePath("transcription_progress_card.png")));
}

TEST_F(OverlayTest, CancelInTheConfirmationSendsNothing)
{
    test::LogCapture log;
    openProjectWithTone();
    MainWindow window(*m_viewModel);
    window.show();
    // Opens the confirmation card without sending anything; the upload waits for confirmation.
    m_viewModel->transcriptionService().transcribeAllWithWhisperX();
    ModalLayer *layer = window.modalLayer();
    ASSERT_TRUE(layer->isModalUp());
    ASSERT_TRUE(layer->transcriptionCard()->showsConfirmation());
    QTest::mouseClick(layer->transcriptionCard()->cancelButton(), Qt::LeftButton);
    const TranscriptionState &t = m_viewModel->transcription();
    // Cancel resets every piece of transcription state, not just the modal flag.
    EXPECT_FALSE(t.showTranscriptionModal());
    EXPECT_FALSE(t.transcriptionConfirmed());
    EXPECT_EQ(t.transcriptionProjectId(), std::nullopt);
    EXPECT_EQ(t.transcriptionStage(), TranscriptionStage::Idle);
    EXPECT_FALSE(layer->isModalUp());
    EXPECT_TRUE(window.mainColumn()->isEnabled());
    // Neither an upload nor a poll, at once or once the first poll's delay has passed; the
    // window's own version refresh may ask for versions.
    ASSERT_TRUE(test::waitPastTimers(kFirstPollDelay));
    EXPECT_FALSE(log.contains(QStringLiteral("Audio extraction started")));
    EXPECT_FALSE(log.contains(QStringLiteral("Polling for transcription results")));
    EXPECT_TRUE(server.requests(QStringLiteral("/api/upload")).isEmpty());
    EXPECT_TRUE(server.requests(QStringLiteral("/api/result")).isEmpty());
}

TEST_F(OverlayTest, AuthErrorSignsOutAndTryAgainAsksTheServerAgain)
{
    openProjectWithTone();
    // Every result query gets a 401, which the error card treats as a sign-in problem.
    server.script(QStringLiteral("/api/result"), test::ScriptedAnswer::json(401, "{}"));
    MainWindow window(*m_viewModel);
    window.show();
    // With a key stored, the controls strip carries the premium panel; the cast yields null
    // otherwise.
    auto *premium = qobject_cast<PremiumControlsView *>(
        static_cast<ControlsView *>(window.controlsStrip())->panel());
    ASSERT_NE(premium, nullptr);
    EXPECT_TRUE(premium->showsSignedIn());

    // A failure that is no sign-in problem offers "Try Again".
    m_viewModel->transcriptionService().showTranscriptionError(
        QStringLiteral("The server is busy."));
    ModalLayer *layer = window.modalLayer();
    ASSERT_TRUE(test::waitUntil([&] { return layer->isModalUp(); }, 30s));
    TranscriptionErrorCard *error = layer->errorCard();
    EXPECT_TRUE(shown(error));
    EXPECT_EQ(error->leftButton()->text(), "Dismiss");
    ASSERT_EQ(error->rightButton()->text(), "Try Again");
    // The message is shown as plain text whatever it holds.
    EXPECT_EQ(error->messageLabel()->textFormat(), Qt::PlainText);

    // "Try Again" against a 401 brings the sign-in variant.
    QTest::mouseClick(error->rightButton(), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil(
        [&] { return !server.requests(QStringLiteral("/api/result")).isEmpty(); }, 30s));
    ASSERT_TRUE(test::waitUntil(
        [&] { return m_viewModel->transcription().showTranscriptionErrorModal(); }, 30s));
    EXPECT_TRUE(layer->isModalUp());
    EXPECT_EQ(error->leftButton()->text(), "Cancel");
    EXPECT_EQ(error->rightButton()->text(), "Login to Vellora again");

    // The sign-in button clears the error, the key and the email, and closes the layer. The
    // premium panel then reports signed out.
    QTest::mouseClick(error->rightButton(), Qt::LeftButton);
    EXPECT_FALSE(m_viewModel->transcription().showTranscriptionErrorModal());
    EXPECT_TRUE(m_viewModel->transcription().transcriptionErrorMessage().isEmpty());
    EXPECT_FALSE(m_viewModel->accountKeyStore().apiKey().has_value());
    EXPECT_FALSE(m_viewModel->accountKeyStore().userEmail().has_value());
    EXPECT_FALSE(premium->showsSignedIn());
    EXPECT_FALSE(layer->isModalUp());
}

TEST_F(OverlayTest, DismissClosesAndMarkupInTheMessageStaysText)
{
    MainWindow window(*m_viewModel);
    window.show();
    const QString message = QStringLiteral("<b>bad</b> file <a href='x'>name</a>.m4a");
    m_viewModel->transcriptionService().showTranscriptionError(message);
    ModalLayer *layer = window.modalLayer();
    ASSERT_TRUE(test::waitUntil([&] { return layer->isModalUp(); }));
    // The label keeps the raw markup text unchanged, since the card shows messages as plain text.
    EXPECT_EQ(layer->errorCard()->messageLabel()->text(), message);
    EXPECT_EQ(layer->errorCard()->leftButton()->text(), "Dismiss");
    QTest::mouseClick(layer->errorCard()->leftButton(), Qt::LeftButton);
    EXPECT_FALSE(layer->isModalUp());
    EXPECT_TRUE(m_viewModel->transcription().transcriptionErrorMessage().isEmpty());
}

TEST_F(OverlayTest, CancelEndsAServerRunWithoutFurtherRequests)
{
    test::LogCapture log;
    openProjectWithTone();
    // The upload never answers, which holds the run in its upload step. A 200 on the result
    // endpoint would let any stray poll complete.
    server.script(QStringLiteral("/api/upload"), test::ScriptedAnswer::hang());
    server.script(QStringLiteral("/api/result"), test::ScriptedAnswer::json(200, "{}"));
    PremiumControlsView premium(*m_viewModel, controlsServices());
    ASSERT_TRUE(premium.showsSignedIn());
    m_viewModel->transcriptionService().transcribeAllWithWhisperX();
    m_viewModel->transcriptionService().startTranscriptionWithConfirmation();
    // Exactly one open hanging request shows that the upload has reached the server before
    // cancelling.
    ASSERT_TRUE(test::waitUntil([&] { return server.openHangingRequests() == 1; }, 60s));
    ASSERT_TRUE(shown(premium.progressBox()));
    premium.cancelButton()->click();
    EXPECT_FALSE(m_viewModel->transcription().isTranscribing());
    EXPECT_FALSE(shown(premium.progressBox()));
    // The server sees the upload's connection closed, and no poll follows.
    EXPECT_TRUE(test::waitUntil([&] { return server.openHangingRequests() == 0; }, 30s));
    ASSERT_TRUE(test::waitPastTimers(kFirstPollDelay));
    EXPECT_FALSE(log.contains(QStringLiteral("Polling for transcription results")));
    EXPECT_FALSE(m_viewModel->transcriptionService().isPollingForTranscription());
    EXPECT_TRUE(server.requests(QStringLiteral("/api/result")).isEmpty());
    // Only the first upload was ever sent, and no retry followed the cancel.
    EXPECT_EQ(server.requests(QStringLiteral("/api/upload")).size(), 1);
    EXPECT_FALSE(m_viewModel->transcription().showTranscriptionErrorModal());
}

TEST_F(OverlayTest, CancelEndsAnOnDeviceRunAndNoWordsLand)
{
    // Two spoken files give the on-device transcriber real work, long enough to cancel mid-run.
    const QString first = test::makeSpeech(
        path("first.wav"), "the quick brown fox jumps over the lazy dog near the river bank "
                           "and we walked home slowly after the long meeting in the city");
    const QString second = test::makeSpeech(
        path("second.wav"), "please open the window before you leave the room and close the door");
    ASSERT_FALSE(first.isEmpty());
    ASSERT_FALSE(second.isEmpty());
    loadMedia({mediaRecord("first.wav", test::ffprobeDuration(first), false),
               mediaRecord("second.wav", test::ffprobeDuration(second), false)});
    FreeControlsView free(*m_viewModel, controlsServices());
    test::LogCapture log;
    free.transcribeButton()->click();
    ASSERT_TRUE(shown(free.transcribeProgress()));
    // Cancels only after the log shows a file has started, so the cancel hits a running job.
    ASSERT_TRUE(test::waitUntil([&] { return log.contains("Starting transcription of:"); }, 60s));
    free.cancelButton()->click();
    EXPECT_FALSE(shown(free.transcribeProgress()));
    EXPECT_TRUE(shown(free.transcribeButton()));
    // The job finishes in the background. Its result must be dropped, not stored, so no
    // transcriptions land.
    ASSERT_TRUE(test::waitUntil(
        [&] { return log.contains("Dropped the result of a cancelled or superseded"); }, 120s));
    EXPECT_TRUE(m_viewModel->transcripts().transcriptions().isEmpty());
    EXPECT_FALSE(m_viewModel->transcription().isTranscribing());
}

} // namespace
} // namespace vellora
