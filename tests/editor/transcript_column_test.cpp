/*
 * Checks the transcript column around its editor. It shows an empty state until any word exists,
 * counts words across every transcription list and builds or drops its editor as words come and
 * go. It persists a shared night-mode setting that reaches every column and its pane, and ties the
 * Follow switch to the transport's auto-scroll. showColumn builds a 520×700 column on the
 * fixture's settings and waits until it is exposed.
 */
#include "editor/switch_button.h"
#include "editor/transcript_column.h"
#include "editor/transcript_editor.h"
#include "model/edit_session.h"
#include "platform/settings.h"
#include "transcript_fixture.h"
#include "widgets/shell_widgets.h"

#include <QLabel>
#include <QTest>
#include <QTextDocument>

#include <gtest/gtest.h>

namespace vellora {
namespace {

using namespace test;

class TranscriptColumnTest : public TranscriptTest
{
protected:
    std::unique_ptr<TranscriptColumn> showColumn()
    {
        auto column = std::make_unique<TranscriptColumn>(*m_viewModel, m_viewModel->editSession(),
                                                         m_settings.settings());
        column->resize(520, 700);
        column->show();
        // EXPECT rather than ASSERT, so a window that is never exposed fails the case without
        // stopping the helper from returning the column.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(column.get()));
        return column;
    }
};

TEST_F(TranscriptColumnTest, ShowsTheEmptyStateUntilWordsArriveAndCountsEveryList)
{
    auto column = showColumn();
    EXPECT_TRUE(column->emptyState()->isVisible());
    EXPECT_FALSE(column->wordCountLabel()->isVisible());
    EXPECT_FALSE(column->followSwitch()->isVisible());
    EXPECT_FALSE(column->footer()->isVisible());
    EXPECT_TRUE(column->modeButton()->isVisible());
    EXPECT_EQ(column->editor(), nullptr);
    EXPECT_NE(column->findChild<QLabel *>(QStringLiteral("transcriptLogo")), nullptr);

    // One word of a file that is not in the media list: it counts, and the pane shows an empty
    // document.
    setWords(QUuid::createUuid(), makeWords({"orphan"}));
    settle();
    // The count includes words of a file missing from the media list, so one orphan word gives "1
    // words".
    EXPECT_EQ(column->wordCountLabel()->text(), QStringLiteral("1 words"));
    EXPECT_TRUE(column->wordCountLabel()->isVisible());
    EXPECT_TRUE(column->followSwitch()->isVisible());
    EXPECT_TRUE(column->footer()->isVisible());
    EXPECT_FALSE(column->emptyState()->isVisible());
    ASSERT_NE(column->editor(), nullptr);
    EXPECT_TRUE(column->editor()->textView()->document()->isEmpty());

    // A pane with an edit goes with the last word; a new one shows its words as the state
    // object holds them.
    const MediaFile file = appendFile("a.m4a", 10.0);
    setWords(file.id, makeWords({"one", "two"}));
    settle();
    // One orphan word plus "one" and "two" gives 3.
    EXPECT_EQ(column->wordCountLabel()->text(), QStringLiteral("3 words"));
    // Leaves a pending cut on word 0. The transcriptions are then cleared, which removes the
    // editor.
    column->editor()->coordinator().toggleWord(0);
    m_viewModel->editSession().document().setTranscriptions({});
    settle();
    EXPECT_EQ(column->editor(), nullptr);
    EXPECT_TRUE(column->emptyState()->isVisible());
    setWords(file.id, makeWords({"one"}));
    settle();
    ASSERT_NE(column->editor(), nullptr);
    auto &pane = column->editor()->coordinator();
    // The editor built for the new words shows "one" uncut: the pending toggle did not carry over
    // to the new pane.
    EXPECT_FALSE(pane.isCut(pane.words()[0].id));
}

TEST_F(TranscriptColumnTest, NightModeIsPersistedSharedAndHandedToThePane)
{
    const MediaFile file = appendFile("a.m4a", 10.0);
    setWords(file.id, makeWords({"one", "two"}));
    auto column = showColumn();
    // Both columns read the same fixture settings, so a mode change in one reaches the other.
    auto other = showColumn();
    EXPECT_FALSE(column->nightMode());
    EXPECT_EQ(column->modeButton()->toolTip(), QStringLiteral("Night mode"));

    QTest::mouseClick(column->modeButton(), Qt::LeftButton);
    settle();
    EXPECT_TRUE(column->nightMode());
    EXPECT_EQ(
        m_settings.settings().boolValue(QString::fromLatin1(settings_key::kTranscriptNightMode)),
        true);
    EXPECT_EQ(column->modeButton()->toolTip(), QStringLiteral("Day mode"));
    // The other column bound to the same setting follows, and so does its pane.
    EXPECT_TRUE(other->nightMode());
    EXPECT_EQ(other->editor()->textView()->palette().color(QPalette::Text),
              transcriptColours(true).normal);
    EXPECT_EQ(lookOf(*column->editor(), 0).colour, transcriptColours(true).normal);

    // A new column, as after a restart, comes up in night mode.
    column.reset();
    other.reset();
    // The settings are written to their file so that a new Settings object opened on the same path
    // reads the stored night mode.
    m_settings.settings().sync();
    Settings reopened(m_settings.path());
    TranscriptColumn again(*m_viewModel, m_viewModel->editSession(), reopened);
    EXPECT_TRUE(again.nightMode());
    ASSERT_NE(again.editor(), nullptr);
    // Index 1 is "two", checked in a column built only from the reopened settings.
    EXPECT_EQ(lookOf(*again.editor(), 1).colour, transcriptColours(true).normal);
}

TEST_F(TranscriptColumnTest, FollowIsBoundToAutoScroll)
{
    const MediaFile file = appendFile("a.m4a", 10.0);
    setWords(file.id, makeWords({"one"}));
    auto column = showColumn();
    SwitchButton *follow = column->followSwitch();
    EXPECT_EQ(follow->text(), QStringLiteral("Follow"));
    EXPECT_TRUE(follow->isChecked());

    QTest::mouseClick(follow, Qt::LeftButton);
    // The click turns auto-scroll off at once, with no settle() needed. Turning it on through the
    // transport ticks the switch again after settle().
    EXPECT_FALSE(m_viewModel->playback().autoScrollEnabled());
    m_viewModel->editSession().transport().setAutoScrollEnabled(true);
    settle();
    EXPECT_TRUE(follow->isChecked());
}

} // namespace
} // namespace vellora
