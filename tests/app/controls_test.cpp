/*
 * Drives the settings strip's controls through their widgets and checks what lands in the shared
 * view model, and what flows back again. SliderScale's conversions between model values, slider
 * steps and label text are tested on their own first. The fixture then builds Free and Premium
 * control views over one view model, so a write from one view's slider also shows on the other
 * view's labels. Sign-in goes through a key store made for each test, and a Premium view reads
 * that store when it is built, so calling signIn before or after construction decides which layout
 * a test sees. Later tests cover the tab strip, keys dropped across a project switch, button
 * feedback, and silence detection on generated audio.
 */
#include "app/connect_guide_sheet.h"
#include "app/control_widgets.h"
#include "app/controls_view.h"
#include "app/free_controls_view.h"
#include "app/premium_controls_view.h"
#include "cloud/account_key_store.h"
#include "cloud/cloud_service.h"
#include "editor/switch_button.h"
#include "editor/theme.h"
#include "model/edit_session.h"
#include "shell_fixture.h"
#include "support/media_factory.h"
#include "support/project_save_wait.h"
#include "transcription/transcription_service.h"

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QSignalSpy>
#include <QSlider>
#include <QTest>
#include <QToolButton>
#include <QWindow>

#include <gtest/gtest.h>

namespace vellora {
namespace {

using namespace std::chrono_literals;

TEST(SliderScaleTest, StepsMapToSettingsAndBack)
{
    // setting is the model value, step the slider position it should map to, and back the value
    // that step maps to again; back differs from setting only where the step was clamped.
    struct Case
    {
        const char *what;
        double setting;
        int step;
        double back;
    };
    // Highlight lead uses one step per millisecond and stops at 2500, so 3.0 s clamps to step 2500
    // and comes back as 2.5 s.
    const Case lead[] = {{"zero", 0, 0, 0},
                         {"0.35 s", 0.35, 350, 0.35},
                         {"the end", 2.5, 2500, 2.5},
                         {"set elsewhere above the end", 3.0, 2500, 2.5}};
    for (const Case &c : lead) {
        EXPECT_EQ(SliderScale::highlightLeadStep(c.setting), c.step) << c.what;
        EXPECT_DOUBLE_EQ(SliderScale::highlightLeadSeconds(c.step), c.back) << c.what;
    }
    // Auto-cut uses one step per 10 ms, so 0.37 s is step 37 and 5 s is step 500; zero stays zero
    // for off.
    const Case autoCut[] = {
        {"off", 0, 0, 0}, {"10 ms", 0.01, 1, 0.01}, {"0.37 s", 0.37, 37, 0.37}, {"5 s", 5, 500, 5}};
    for (const Case &c : autoCut) {
        EXPECT_EQ(SliderScale::autoCutStep(c.setting), c.step) << c.what;
        EXPECT_DOUBLE_EQ(SliderScale::autoCutSeconds(c.step), c.back) << c.what;
    }
    // Minimum length uses one step per 0.1 s, so 2 s is step 20.
    const Case length[] = {{"0.1 s", 0.1, 1, 0.1}, {"0.5 s", 0.5, 5, 0.5}, {"2 s", 2.0, 20, 2.0}};
    for (const Case &c : length) {
        EXPECT_EQ(SliderScale::minLengthStep(c.setting), c.step) << c.what;
        EXPECT_DOUBLE_EQ(SliderScale::minLengthSeconds(c.step), c.back) << c.what;
    }
    // Blips: the left end is off, then 0.10 s to 1.00 s in steps of 0.05 s.
    const Case blips[] = {
        {"off", 0, 0, 0}, {"0.1 s", 0.1, 1, 0.1}, {"0.25 s", 0.25, 4, 0.25}, {"1 s", 1.0, 19, 1.0}};
    // Step n above zero is 0.10 + (n - 1) x 0.05 s: 0.25 s gives (0.25 - 0.10) / 0.05 + 1 = 4, and
    // 1.00 s gives 19.
    for (const Case &c : blips) {
        EXPECT_EQ(SliderScale::blipsStep(c.setting), c.step) << c.what;
        EXPECT_DOUBLE_EQ(SliderScale::blipsSeconds(c.step), c.back) << c.what;
    }
    // Threshold steps are whole decibels: -40.7 dB lands on step -41 and -40.0 dB on -40.
    EXPECT_EQ(SliderScale::thresholdStep(-40.7f), -41);
    EXPECT_EQ(SliderScale::thresholdStep(-40.0f), -40);
    EXPECT_FLOAT_EQ(SliderScale::thresholdDecibels(-41), -41.0f);

    // Whole milliseconds with no unit, and past the slider's range too: 3.0 s prints 3000.
    EXPECT_EQ(SliderScale::millisecondsText(2.5), "2500");
    EXPECT_EQ(SliderScale::millisecondsText(0.35), "350");
    EXPECT_EQ(SliderScale::millisecondsText(3.0), "3000");
    // For -40.7 dB the text reads -40 while thresholdStep put the same value on -41, so label and
    // slider can differ by one decibel.
    EXPECT_EQ(SliderScale::sensitivityText(-40.7f), "Sensitivity: below -40 dB");
    EXPECT_EQ(SliderScale::sensitivityText(-40.0f), "Sensitivity: below -40 dB");
    EXPECT_EQ(SliderScale::sensitivityText(-60.0f), "Sensitivity: below -60 dB");
    // One decimal place is kept, so 2 s prints as 2.0s.
    EXPECT_EQ(SliderScale::minLengthText(0.5), "0.5s");
    EXPECT_EQ(SliderScale::minLengthText(2.0), "2.0s");
    // Zero reads as Off rather than a duration; 0.25 prints as 0.25s.
    EXPECT_EQ(SliderScale::blipsText(0), "Remove Blips: Off");
    EXPECT_EQ(SliderScale::blipsText(0.25), "Remove Blips: 0.25s");
}

// Adds a private account key store to the shell fixture, so a key stored in one test never reaches
// another.
class ControlsTest : public test::ShellTest
{
protected:
    ControlsTest()
    {
        // The store's name ends in a fresh UUID, which keeps its stored key apart from every other
        // test's.
        m_viewModel->setAccountKeyStore(std::make_unique<AccountKeyStore>(
            m_settings.settings(),
            QStringLiteral("com.vellora.app.test.") + QUuid::createUuid().toString(QUuid::Id128)));
    }
    // Clears the key so whatever signIn stored does not outlive the test.
    ~ControlsTest() override { m_viewModel->accountKeyStore().clear(); }

    void signIn()
    {
        // A failed ASSERT in a void helper returns only from signIn, not from the test. Premium
        // views built after this call start signed in.
        ASSERT_TRUE(m_viewModel->accountKeyStore().setApiKey("vk_live_controls_0123"));
    }

    // Uses isHidden rather than isVisible: most views here are never shown as windows, and
    // isVisible is false for every widget of an unshown window, while isHidden reflects only
    // whether the widget itself was hidden.
    static bool shown(QWidget *widget) { return !widget->isHidden(); }
};

TEST_F(ControlsTest, SettingBlocksWriteAndShowTheirValues)
{
    // Each block round-trips: moving the slider writes the model through SliderScale, and a model
    // change made elsewhere moves the slider and rewrites the label.
    FreeControlsView free(*m_viewModel, controlsServices());
    QSlider *lead = free.highlightBlock()->slider();
    // The top step, 2500, writes 2.5 s, and the label shows it in milliseconds.
    lead->setValue(lead->maximum());
    EXPECT_DOUBLE_EQ(m_viewModel->playback().highlightLeadSeconds(), 2.5);
    EXPECT_EQ(free.highlightBlock()->valueLabel()->text(), "2500");
    m_viewModel->editSession().transport().setHighlightLeadSeconds(0.35);
    EXPECT_EQ(free.highlightBlock()->valueLabel()->text(), "350");
    EXPECT_EQ(lead->value(), 350);
    // A value above the range set elsewhere shows itself while the slider sits at its end.
    m_viewModel->editSession().transport().setHighlightLeadSeconds(3.0);
    EXPECT_EQ(free.highlightBlock()->valueLabel()->text(), "3000");
    EXPECT_EQ(lead->value(), 2500);
    // Clamping the slider to 2500 does not write 2.5 back into the model.
    EXPECT_DOUBLE_EQ(m_viewModel->playback().highlightLeadSeconds(), 3.0);
    // Moving the slider by hand replaces the out-of-range value: step 2499 writes 2.499 s.
    lead->setValue(2499);
    EXPECT_DOUBLE_EQ(m_viewModel->playback().highlightLeadSeconds(), 2.499);

    QSlider *autoCut = free.autoCutBlock()->slider();
    // Step 37 writes 0.37 s as the minimum keep duration, and the label shows 370.
    autoCut->setValue(37);
    EXPECT_DOUBLE_EQ(m_viewModel->cuts().minKeepDuration(), 0.37);
    EXPECT_EQ(free.autoCutBlock()->valueLabel()->text(), "370");
    // The top step, 500, writes 5.0 s.
    autoCut->setValue(autoCut->maximum());
    EXPECT_DOUBLE_EQ(m_viewModel->cuts().minKeepDuration(), 5.0);
    autoCut->setValue(0);
    EXPECT_EQ(free.autoCutBlock()->valueLabel()->text(), "0");

    // The Premium silence sliders.
    PremiumControlsView premium(*m_viewModel, controlsServices());
    SilenceRemovalSection *silence = premium.silenceSection();
    // -40.7 dB reads as below -40 dB on this tab as well.
    m_viewModel->editSession().document().setSilenceThreshold(-40.7f);
    EXPECT_EQ(silence->sensitivityLabel()->text(), "Sensitivity: below -40 dB");
    m_viewModel->editSession().document().setSilenceThreshold(-60.0f);
    EXPECT_EQ(silence->sensitivityLabel()->text(), "Sensitivity: below -60 dB");
    // At -60 dB the label shows the real value while the slider stops at -55. Moving the slider
    // one step to -54 then writes a whole -54 dB.
    EXPECT_EQ(silence->sensitivitySlider()->value(), -55);
    silence->sensitivitySlider()->setValue(-54);
    EXPECT_FLOAT_EQ(m_viewModel->cuts().silenceThreshold(), -54.0f);
    // Step 5 is 0.5 s on the minimum length scale.
    silence->minLengthSlider()->setValue(5);
    EXPECT_EQ(silence->minLengthLabel()->text(), "Min length: 0.5s");
    silence->minLengthSlider()->setValue(silence->minLengthSlider()->maximum());
    EXPECT_EQ(silence->minLengthLabel()->text(), "Min length: 2.0s");
    EXPECT_DOUBLE_EQ(m_viewModel->cuts().minimumSilenceDuration(), 2.0);
    // The free view's label reads the same setting, so a write from the Premium slider shows on
    // both tabs.
    EXPECT_EQ(free.minDurationLabel()->text(), "Min Duration: 2.0s");
}

// The silence threshold shows its value in decibels on both tabs, and the keys move it by whole
// decibels: an arrow by one, Page Up and Down by six.
TEST_F(ControlsTest, ThresholdSlidersShowDecibelsAndStepByWholeDecibels)
{
    FreeControlsView free(*m_viewModel, controlsServices());
    PremiumControlsView premium(*m_viewModel, controlsServices());
    // Both tabs start from a whole-decibel value, so each key press has an exact expected result.
    m_viewModel->editSession().document().setSilenceThreshold(-40.0f);
    EXPECT_EQ(free.thresholdLabel()->text(), "Threshold: -40 dB");
    // The same key sequence runs on the free threshold slider and on the Premium sensitivity
    // slider, each checked against its own label prefix.
    const struct
    {
        QSlider *slider;
        QLabel *label;
        const char *prefix;
    } sliders[] = {
        {free.thresholdSlider(), free.thresholdLabel(), "Threshold: "},
        {premium.silenceSection()->sensitivitySlider(),
         premium.silenceSection()->sensitivityLabel(), "Sensitivity: below "},
    };
    for (const auto &s : sliders) {
        SCOPED_TRACE(s.prefix);
        // The threshold is reset for each slider, so the second one starts from -40 dB rather than
        // the -46 the first left behind.
        m_viewModel->editSession().document().setSilenceThreshold(-40.0f);
        QTest::keyClick(s.slider, Qt::Key_Right);
        EXPECT_FLOAT_EQ(m_viewModel->cuts().silenceThreshold(), -39.0f);
        EXPECT_EQ(s.label->text(), QString::fromLatin1(s.prefix) + "-39 dB");
        // Page Down lowers it by six, from -39 to -45; Left then takes one more, to -46.
        QTest::keyClick(s.slider, Qt::Key_PageDown);
        EXPECT_FLOAT_EQ(m_viewModel->cuts().silenceThreshold(), -45.0f);
        QTest::keyClick(s.slider, Qt::Key_Left);
        EXPECT_FLOAT_EQ(m_viewModel->cuts().silenceThreshold(), -46.0f);
        EXPECT_EQ(s.label->text(), QString::fromLatin1(s.prefix) + "-46 dB");
    }
}

TEST_F(ControlsTest, PaddingSlidersWriteBothCountsInFreeAndOwnCountInPremium)
{
    FreeControlsView free(*m_viewModel, controlsServices());
    // Padding counts are in frames, shown with an f suffix.
    EXPECT_EQ(free.paddingBeforeLabel()->text(), "Padding Before: 0f");
    // Writing unequal counts straight into the document is how a loaded project's padding reaches
    // the view.
    m_viewModel->editSession().document().setCutBufferFramesBefore(2);
    m_viewModel->editSession().document().setCutBufferFramesAfter(7);
    // Different counts from a project show as they are.
    EXPECT_EQ(free.paddingAfterLabel()->text(), "Padding After: 7f");
    // In the free view, moving Before to 5 writes 5 to both counts and replaces the 7; both labels
    // follow.
    free.paddingBeforeSlider()->setValue(5);
    EXPECT_EQ(m_viewModel->cuts().cutBufferFramesBefore(), 5);
    EXPECT_EQ(m_viewModel->cuts().cutBufferFramesAfter(), 5);
    EXPECT_EQ(free.paddingBeforeLabel()->text(), "Padding Before: 5f");
    EXPECT_EQ(free.paddingAfterLabel()->text(), "Padding After: 5f");
    // Moving After also writes Before, so the link holds in both directions.
    free.paddingAfterSlider()->setValue(30);
    EXPECT_EQ(m_viewModel->cuts().cutBufferFramesBefore(), 30);

    PremiumControlsView premium(*m_viewModel, controlsServices());
    // The Premium view starts from 30 and 30 left by the free view; moving Before to 3 leaves
    // After at 30.
    premium.paddingBeforeSlider()->setValue(3);
    EXPECT_EQ(m_viewModel->cuts().cutBufferFramesBefore(), 3);
    EXPECT_EQ(m_viewModel->cuts().cutBufferFramesAfter(), 30);
    // Moving After to 12 likewise leaves Before at 3. The Premium labels use shorter prefixes than
    // the free ones.
    premium.paddingAfterSlider()->setValue(12);
    EXPECT_EQ(m_viewModel->cuts().cutBufferFramesBefore(), 3);
    EXPECT_EQ(premium.paddingBeforeLabel()->text(), "Before: 3f");
    EXPECT_EQ(premium.paddingAfterLabel()->text(), "After: 12f");
}

TEST_F(ControlsTest, BlipsSliderTurnsBlipsOnAndOffAgain)
{
    FreeControlsView free(*m_viewModel, controlsServices());
    EXPECT_EQ(free.blipsLabel()->text(), "Remove Blips: Off");
    EXPECT_EQ(free.blipsSlider()->value(), 0);
    // Step 4 is 0.10 + 3 x 0.05 = 0.25 s.
    free.blipsSlider()->setValue(4);
    EXPECT_DOUBLE_EQ(m_viewModel->cuts().removeBlipsDuration(), 0.25);
    EXPECT_EQ(free.blipsLabel()->text(), "Remove Blips: 0.25s");
    // The lowest step means off and writes 0 s.
    free.blipsSlider()->setValue(free.blipsSlider()->minimum());
    EXPECT_DOUBLE_EQ(m_viewModel->cuts().removeBlipsDuration(), 0.0);
    EXPECT_EQ(free.blipsLabel()->text(), "Remove Blips: Off");

    // The snap switch follows and writes the setting.
    const bool snap = m_viewModel->cuts().snapCutsToAudioDips();
    EXPECT_EQ(free.snapSwitch()->isChecked(), snap);
    // A click flips the model; writing the document back must then move the switch without any
    // click.
    free.snapSwitch()->click();
    EXPECT_EQ(m_viewModel->cuts().snapCutsToAudioDips(), !snap);
    m_viewModel->editSession().document().setSnapCutsToAudioDips(snap);
    EXPECT_EQ(free.snapSwitch()->isChecked(), snap);
}

// The counts read in the singular for one and the plural for more ("1 cut", not "1 cuts").
TEST_F(ControlsTest, CountRowsShowOneRegionAndClearEmptiesThem)
{
    // A 20 s audio file gives the regions somewhere to lie and an edited duration to measure.
    loadMedia({mediaRecord("a.m4a", 20, false)});
    // The free view is built before signIn and the Premium view after it, so the Premium view
    // shows its signed-in layout, which holds the cut-count row.
    FreeControlsView free(*m_viewModel, controlsServices());
    signIn();
    PremiumControlsView premium(*m_viewModel, controlsServices());
    // With no regions, every result row starts hidden.
    EXPECT_FALSE(shown(free.resultRow()));
    EXPECT_FALSE(shown(premium.silenceSection()->resultLine()));
    EXPECT_FALSE(shown(premium.cutCountRow()));

    m_viewModel->editSession().document().setSilenceRegions(
        {SilenceRegion{QUuid::createUuid(), 3.0, 4.5},
         SilenceRegion{QUuid::createUuid(), 6.0, 7.0}});
    EXPECT_EQ(free.resultLabel()->text(), "2 regions");
    EXPECT_EQ(premium.silenceSection()->resultLabel()->text(), "2 silences cut");
    // Going from two regions to one checks the singular text on both tabs.
    m_viewModel->editSession().document().setSilenceRegions(
        {SilenceRegion{QUuid::createUuid(), 3.0, 4.5}});
    EXPECT_TRUE(shown(free.resultRow()));
    EXPECT_EQ(free.resultLabel()->text(), "1 region");
    EXPECT_EQ(premium.silenceSection()->resultLabel()->text(), "1 silence cut");
    // Recomputed here so the duration read next leaves out the one 1.5 s region (3.0 to 4.5 s);
    // clearing it must then make the edited duration longer.
    m_viewModel->editSession().tables().calculateEditedDuration();
    const double edited = m_viewModel->media().editedDuration();
    // Clear empties the regions, which hides the result rows on both views and recomputes the
    // edited duration.
    free.clearButton()->click();
    EXPECT_TRUE(m_viewModel->cuts().silenceRegions().isEmpty());
    EXPECT_FALSE(shown(free.resultRow()));
    EXPECT_FALSE(shown(premium.silenceSection()->resultLine()));
    EXPECT_GT(m_viewModel->media().editedDuration(), edited);

    m_viewModel->editSession().document().setSilenceRegions(
        {SilenceRegion{QUuid::createUuid(), 3.0, 4.5}});
    // The Premium section's Clear empties the same list of regions.
    premium.silenceSection()->clearButton()->click();
    EXPECT_TRUE(m_viewModel->cuts().silenceRegions().isEmpty());

    // One manual cut is enough for the cut-count row; Clear removes it.
    m_viewModel->editSession().document().setAiEditRegions(
        {{QUuid::createUuid(), 1.0, 2.0, "Manual cut", 1.0}});
    EXPECT_TRUE(shown(premium.cutCountRow()));
    EXPECT_EQ(premium.cutCountLabel()->text(), "1 cut");
    m_viewModel->editSession().document().setAiEditRegions(
        {{QUuid::createUuid(), 1.0, 2.0, "Manual cut", 1.0},
         {QUuid::createUuid(), 4.0, 5.0, "Manual cut", 1.0}});
    EXPECT_EQ(premium.cutCountLabel()->text(), "2 cuts");
    // The cut-count row hides once the list of cuts is empty.
    premium.clearCutsButton()->click();
    EXPECT_TRUE(m_viewModel->cuts().aiEditRegions().isEmpty());
    EXPECT_FALSE(shown(premium.cutCountRow()));
}

// Keys on a control made while the left project's settings were on screen are dropped once they
// are delivered, however long they waited; keys made once the opened project's settings showed
// apply to it. Without an X server the mark is the input clock's time when the frame was handed
// over.
TEST_F(ControlsTest, KeysMadeBeforeTheOpenedProjectsSettingsShowedAreDropped)
{
    // The whole strip is built on the free tab and shown, because the keys here go to a real
    // window and reach the focused slider through it.
    ControlsView controls(*m_viewModel, controlsServices());
    controls.selectTab(QStringLiteral("free"));
    controls.resize(1500, 300);
    controls.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&controls));
    auto *panel = qobject_cast<FreeControlsView *>(controls.panel());
    ASSERT_NE(panel, nullptr);
    QSlider *after = panel->paddingAfterSlider();
    after->setFocus();
    // Saving gives the first project an id; newProject below clears it, which is the switch this
    // test crosses.
    m_viewModel->projectStore().saveProjectToURL(QUrl::fromLocalFile(path("First.vellora")), false);
    ASSERT_TRUE(test::waitForSaves(m_viewModel->projectStore()));
    ASSERT_TRUE(m_viewModel->project().currentProjectId());
    settle();

    // Keys as the window system delivers them: to the window, stamped by a clock that runs
    // with real time.
    QWindow *window = controls.windowHandle();
    // The clock the keys are stamped with. Its base plus the elapsed milliseconds stays far below
    // 2^32 in any test run, so the quint32 cast below keeps stamps in order.
    QElapsedTimer serverClock;
    serverClock.start();
    const auto serverTime = [&] { return quint64(1'000'000'000) + quint64(serverClock.elapsed()); };
    // Sends to the QWindow rather than to the slider, so the key takes the same route as
    // window-system input and passes through the input gate.
    const auto pressRightMadeAt = [&](quint64 stamp) {
        QKeyEvent key(QEvent::KeyPress, Qt::Key_Right, Qt::NoModifier);
        key.setTimestamp(stamp);
        QApplication::sendEvent(window, &key);
    };
    // A mouse move stamped by the same clock goes first, so the window has seen this clock before
    // any key arrives.
    QMouseEvent move(QEvent::MouseMove, QPointF(5, 5), controls.mapToGlobal(QPointF(5, 5)),
                     Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    move.setTimestamp(serverTime());
    QApplication::sendEvent(window, &move);

    // Taken before the switch: a key with this stamp was made while the first project's settings
    // were still on screen.
    const quint64 madeOnTheLeftProject = serverTime();
    m_viewModel->projectStore().newProject();
    ASSERT_FALSE(m_viewModel->project().currentProjectId());
    // Waits until the gate stops dropping all input, so any drop seen next comes from the key's
    // stamp and not from a gate that drops everything.
    ASSERT_TRUE(test::waitUntil([&] { return !controls.inputGate().dropsInput(); }));
    const qint64 framesAfter = m_viewModel->cuts().cutBufferFramesAfter();
    // Delivered after the new settings showed but stamped before the switch, so the After count
    // must not move.
    pressRightMadeAt(madeOnTheLeftProject);
    EXPECT_EQ(m_viewModel->cuts().cutBufferFramesAfter(), framesAfter);

    // Made after the settings showed.
    const std::optional<quint32> shownAt = controls.inputGate().shownAt();
    ASSERT_TRUE(shownAt);
    // Waits until the clock is more than one unit past shownAt, so the next stamp is plainly
    // later. The clock is cast to quint32 to match shownAt's type.
    ASSERT_TRUE(test::waitUntil([&] { return quint32(serverTime()) > *shownAt + 1; }));
    pressRightMadeAt(serverTime());
    // Right arrow on the focused padding-after slider adds one frame.
    EXPECT_EQ(m_viewModel->cuts().cutBufferFramesAfter(), framesAfter + 1);
}

TEST_F(ControlsTest, DisabledModernButtonKeepsItsFeedbackButIgnoresClicks)
{
    ModernButton button("Transcribe", "waveform.bubble", Qt::blue, Qt::darkBlue);
    button.resize(160, 40);
    button.show();
    QSignalSpy triggered(&button, &ModernButton::triggered);
    // With the normal look, one click gives one triggered signal.
    QTest::mouseClick(&button, Qt::LeftButton);
    EXPECT_EQ(triggered.count(), 1);

    // With the disabled look, the body is drawn at 40% opacity.
    button.setDisabledLook(true);
    EXPECT_DOUBLE_EQ(button.bodyOpacity(), 0.4);
    // An enter event is sent directly because the test moves no real cursor.
    QEnterEvent enter(QPointF(10, 10), QPointF(10, 10), button.mapToGlobal(QPointF(10, 10)));
    QCoreApplication::sendEvent(&button, &enter);
    EXPECT_TRUE(button.isHovered());
    // QTRY_COMPARE polls because the scale animates toward its target; when hovered, the target is
    // 1.05.
    QTRY_COMPARE(button.shownScale(), 1.05);
    QTest::mousePress(&button, Qt::LeftButton);
    EXPECT_TRUE(button.isHeld());
    // When held, the target is 0.95 x 0.95 = 0.9025.
    QTRY_COMPARE(button.shownScale(), 0.95 * 0.95);
    QTest::mouseRelease(&button, Qt::LeftButton);
    EXPECT_FALSE(button.isHeld());
    // Released while still hovered, the scale goes back to the hover target, not to 1.
    QTRY_COMPARE(button.shownScale(), 1.05);
    // A full click now emits nothing, so the count stays at 1 from the earlier click.
    QTest::mouseClick(&button, Qt::LeftButton);
    EXPECT_EQ(triggered.count(), 1);
}

TEST_F(ControlsTest, UploadEstimateFollowsMediaAndBandwidthMode)
{
    // Signing in before construction gives the signed-in layout, which is where the estimate
    // lives.
    signIn();
    PremiumControlsView premium(*m_viewModel, controlsServices());
    EXPECT_TRUE(premium.showsSignedIn());
    // With no media, the estimate is 0.0 MB and Precise looks disabled, while Fetch Transcript
    // does not depend on media.
    EXPECT_EQ(premium.estimateLabel()->text(), "Estimated upload: ~0.0 MB");
    EXPECT_TRUE(premium.preciseButton()->isDisabledLook());
    EXPECT_FALSE(premium.fetchTranscriptButton()->isDisabledLook());
    // The last-upload label stays hidden until an upload size is known.
    EXPECT_FALSE(shown(premium.lastUploadLabel()));

    // 400 s of audio plus 200 s of video estimate to about 4.6 MB.
    loadMedia({mediaRecord("a.m4a", 400, false), mediaRecord("b.mp4", 200, true)});
    EXPECT_EQ(premium.estimateLabel()->text(), "Estimated upload: ~4.6 MB");
    EXPECT_FALSE(premium.preciseButton()->isDisabledLook());
    // Low bandwidth mode lowers the estimate for the same media to about 1.7 MB.
    premium.lowBandwidthSwitch()->click();
    EXPECT_TRUE(m_viewModel->transcription().lowBandwidthMode());
    EXPECT_EQ(premium.estimateLabel()->text(), "Estimated upload: ~1.7 MB");
    // 5,242,880 bytes is 5 x 1,048,576 and shows as 5.0 MB, so this label counts a megabyte as
    // 2^20 bytes.
    m_viewModel->transcriptionService().setLastUploadSizeBytes(5'242'880);
    EXPECT_TRUE(shown(premium.lastUploadLabel()));
    EXPECT_EQ(premium.lastUploadLabel()->text(), "(Last: 5.0 MB)");
}

TEST_F(ControlsTest, PremiumTabFollowsTheKeyStoreAndTheKeyClearedNotice)
{
    {
        // No key is stored yet, so this view is built signed out.
        PremiumControlsView signedOut(*m_viewModel, controlsServices());
        EXPECT_FALSE(signedOut.showsSignedIn());
        EXPECT_TRUE(shown(signedOut.signedOutLayout()));
        EXPECT_FALSE(shown(signedOut.signedInLayout()));
        // In the window's strip every text of the panel gets the height it needs.
        ControlsView strip(*m_viewModel, controlsServices());
        strip.setFixedSize(1500, 300);
        strip.show();
        QApplication::processEvents();
        auto *shownPanel = qobject_cast<PremiumControlsView *>(strip.panel());
        ASSERT_NE(shownPanel, nullptr);
        // Hidden labels are skipped. Wrapped labels need heightForWidth at their width; all other
        // labels need the height of their size hint.
        for (const QLabel *label : shownPanel->signedOutLayout()->findChildren<QLabel *>()) {
            if (!label->isVisible())
                continue;
            const int needed = label->wordWrap() ? label->heightForWidth(label->width())
                                                 : label->sizeHint().height();
            EXPECT_GE(label->height(), needed) << label->text().toStdString();
        }
        // The section titles on the light panel are drawn dark enough to read.
        const auto titles = signedOut.signedOutLayout()->findChildren<QLabel *>("sectionTitle");
        ASSERT_EQ(titles.size(), 2);
        for (const QLabel *title : titles) {
            // Gray levels run from 0 to 255, so a gap of more than 100 below the panel's
            // surfaceAlt colour keeps each title clearly darker than the panel.
            const int ink = qGray(title->palette().color(QPalette::WindowText).rgb());
            EXPECT_GT(qGray(Theme::Palette::surfaceAlt.rgb()) - ink, 100)
                << title->text().toStdString();
        }
    }
    // The signed-out views are gone after the block; this one is built with a key stored.
    signIn();
    PremiumControlsView premium(*m_viewModel, controlsServices());
    EXPECT_TRUE(premium.showsSignedIn());
    // The notice with a key still stored keeps the signed-in layout.
    m_bus.postApiKeyCleared();
    EXPECT_TRUE(premium.showsSignedIn());
    // The notice switches layouts only once the store is empty.
    m_viewModel->accountKeyStore().clear();
    m_bus.postApiKeyCleared();
    EXPECT_FALSE(premium.showsSignedIn());
    EXPECT_TRUE(shown(premium.signedOutLayout()));
    EXPECT_FALSE(shown(premium.signedInLayout()));

    // The strip makes the Premium tab afresh each time it is chosen, reading the store anew.
    signIn();
    // signIn runs again because the store was cleared; the strip's Premium panel is made now and
    // reads that key.
    ControlsView strip(*m_viewModel, controlsServices());
    EXPECT_TRUE(qobject_cast<PremiumControlsView *>(strip.panel())->showsSignedIn());
    strip.selectTab("free");
    EXPECT_NE(qobject_cast<FreeControlsView *>(strip.panel()), nullptr);
    // Choosing Premium again gives a new panel, built from the store again.
    strip.selectTab("premium");
    EXPECT_NE(qobject_cast<PremiumControlsView *>(strip.panel()), nullptr);
}

TEST_F(ControlsTest, ConnectWithAIOpensTheGuideWithoutAProject)
{
    signIn();
    QWidget host;
    // The view is parented to a shown host, so the guide sheet has a window to open over; no
    // project is loaded.
    auto *premium = new PremiumControlsView(*m_viewModel, controlsServices(), &host);
    host.show();
    premium->connectButton()->click();
    // The sheet exists straight after the click.
    ASSERT_NE(premium->guideSheet(), nullptr);
    EXPECT_TRUE(premium->guideSheet()->isVisible());
    premium->guideSheet()->close();
    // QTRY_COMPARE keeps processing events until the view no longer reports a sheet.
    QTRY_COMPARE(premium->guideSheet(), nullptr);
}

TEST_F(ControlsTest, DetectSilenceOnARecordingShowsTheRegionCount)
{
    // A 3 s tone, 2 s of silence and the same tone again, joined by ffmpeg's concat filter into
    // one audio-only stream (v=0:a=1), leave one quiet stretch in the middle.
    const QString tone = test::makeTone(path("tone.m4a"), 3.0);
    const QString quiet = test::makeSilence(path("quiet.m4a"), 2.0);
    const QString joined =
        test::makeMedia(path("joined.m4a"), {"-i", tone, "-i", quiet, "-i", tone, "-filter_complex",
                                             "[0:a][1:a][2:a]concat=n=3:v=0:a=1"});
    // An empty path means the joined file could not be made.
    ASSERT_FALSE(joined.isEmpty());
    // The duration is read from the joined file itself with ffprobe.
    MediaFile file = mediaRecord("joined.m4a", test::ffprobeDuration(joined), false);
    loadMedia({file});
    FreeControlsView free(*m_viewModel, controlsServices());
    free.show();
    EXPECT_FALSE(free.detectButton()->isDisabledLook());
    // Detection runs in the background; the wait allows up to 60 s for the result row to show.
    free.detectButton()->click();
    ASSERT_TRUE(test::waitUntil([&] { return shown(free.resultRow()); }, 60s));
    // The middle silence is the single region found. Afterwards the analyzing row is hidden and
    // Detect shows again.
    EXPECT_EQ(free.resultLabel()->text(), "1 region");
    EXPECT_FALSE(shown(free.analyzingRow()));
    EXPECT_TRUE(shown(free.detectButton()));
}

} // namespace
} // namespace vellora
