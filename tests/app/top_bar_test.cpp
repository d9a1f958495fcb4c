#include "app/file_list_view.h"
#include "app/main_window.h"
#include "app/project_naming.h"
#include "app/top_bar.h"
#include "model/edit_session.h"
#include "project/project_store.h"
#include "shell_fixture.h"
#include "widgets/shell_widgets.h"

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QSplitter>

#include <gtest/gtest.h>

namespace vellora {
namespace {

using test::ShellTest;

class TopBarTest : public ShellTest
{
protected:
    VelloraTopBar m_bar{*m_viewModel, m_viewModel->editSession(), m_viewModel->cloudService(),
                        m_viewModel->exportService()};

    QAction *exportEntry(const QString &title) const
    {
        for (QAction *action : m_bar.exportMenu()->actions()) {
            if (action->text() == title)
                return action;
        }
        ADD_FAILURE() << "no entry " << title.toStdString();
        return nullptr;
    }
};

TEST(ProjectNaming, NamesDropOnlyTheLastExtension)
{
    struct Case
    {
        std::optional<QUrl> path;
        const char *expected;
    };
    const Case cases[] = {
        {std::nullopt, "Untitled"},
        {QUrl::fromLocalFile("/p/Talk.vellora"), "Talk"},
        {QUrl::fromLocalFile("/p/Talk.vellora.json"), "Talk.vellora"},
        {QUrl::fromLocalFile("/p/My talk (final).vellora"), "My talk (final)"},
        {QUrl::fromLocalFile("/p/<b>bold.vellora"), "<b>bold"},
        {QUrl::fromLocalFile("/p/.vellora"), ".vellora"},
        {QUrl::fromLocalFile("/p/NoExtension"), "NoExtension"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(topBarProjectName(c.path), QString::fromUtf8(c.expected));
    }
}

TEST_F(TopBarTest, ProjectNameFollowsTheProjectFileOnOneLine)
{
    EXPECT_EQ(m_bar.projectNameLabel()->text(), QStringLiteral("Untitled"));
    m_viewModel->projectStore().setCurrentProjectPath(QUrl::fromLocalFile(path("Talk.vellora")));
    settle();
    EXPECT_EQ(m_bar.projectNameLabel()->text(), QStringLiteral("Talk"));

    const QString longName(300, QLatin1Char('x'));
    m_viewModel->projectStore().setCurrentProjectPath(
        QUrl::fromLocalFile(path(longName + ".vellora")));
    settle();
    m_bar.resize(1200, 52);
    m_bar.show();
    QApplication::processEvents();
    const QString shown = m_bar.projectNameLabel()->displayedText();
    EXPECT_TRUE(shown.endsWith(QStringLiteral("…")));
    EXPECT_LT(shown.size(), longName.size());
    EXPECT_EQ(m_bar.projectNameLabel()->height(), m_bar.projectNameLabel()->sizeHint().height());
}

TEST_F(TopBarTest, DurationsPillShowsOnlyWithMedia)
{
    m_bar.show();
    settle();
    EXPECT_FALSE(m_bar.durationsPill()->isVisible());

    loadMedia({mediaRecord("long.mp4", 3725, true)});
    settle();
    EXPECT_TRUE(m_bar.durationsPill()->isVisible());
    EXPECT_EQ(m_bar.originalDurationText(), QStringLiteral("62:05"));
    EXPECT_EQ(m_bar.editedDurationText(), QStringLiteral("62:05"));
    const QStringList labels = [this] {
        QStringList texts;
        for (const QLabel *label : m_bar.durationsPill()->findChildren<QLabel *>())
            texts << label->text();
        return texts;
    }();
    EXPECT_TRUE(labels.contains(QStringLiteral("ORIGINAL")));
    EXPECT_TRUE(labels.contains(QStringLiteral("EDITED")));

    m_viewModel->editSession().setAiEditRegions(
        {RepetitionRegion{QUuid::createUuid(), 0, 65, QStringLiteral("Manual cut"), 1}});
    m_viewModel->editSession().calculateEditedDuration();
    settle();
    EXPECT_EQ(m_bar.editedDurationText(), QStringLiteral("61:00"));

    loadMedia({});
    settle();
    EXPECT_FALSE(m_bar.durationsPill()->isVisible());
}

TEST_F(TopBarTest, ExportMenuEnablingFollowsCutsAndTranscript)
{
    loadMedia({mediaRecord("a.mp4", 10, true)});
    const QUuid fileId = m_viewModel->media().mediaFiles().first().id;
    const QHash<QUuid, QList<WordTimestamp>> transcript = {
        {fileId, {WordTimestamp{QUuid::createUuid(), "hello", 0.5, 1.0}}}};
    const QList<RepetitionRegion> cuts = {
        RepetitionRegion{QUuid::createUuid(), 2, 3, QStringLiteral("Manual cut"), 1}};

    struct Case
    {
        const char *name;
        bool withTranscript;
        bool withCuts;
        bool menu, timeline, media, transcriptEntry;
    };
    const Case cases[] = {
        {"neither", false, false, false, true, false, false},
        {"transcript only", true, false, true, true, false, true},
        {"cuts only", false, true, true, true, true, false},
        {"both", true, true, true, true, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        m_viewModel->editSession().setTranscriptions(
            c.withTranscript ? transcript : QHash<QUuid, QList<WordTimestamp>>{});
        m_viewModel->editSession().setAiEditRegions(c.withCuts ? cuts : QList<RepetitionRegion>{});
        settle();
        EXPECT_EQ(m_bar.exportButton()->isEnabled(), c.menu);
        for (const char *title : {"Final Cut Pro…", "Adobe Premiere…", "DaVinci Resolve…"})
            EXPECT_EQ(exportEntry(QString::fromUtf8(title))->isEnabled(), c.timeline);
        EXPECT_EQ(exportEntry(QStringLiteral("Video (MP4)…"))->isEnabled(), c.media);
        EXPECT_EQ(exportEntry(QStringLiteral("Audio (M4A)…"))->isEnabled(), c.media);
        EXPECT_EQ(exportEntry(QStringLiteral("Export Transcript…"))->isEnabled(),
                  c.transcriptEntry);
    }
}

TEST_F(TopBarTest, ExportMenuHasTheTimelineAndMediaSectionsInOrder)
{
    QStringList shown;
    for (const QAction *action : m_bar.exportMenu()->actions())
        shown << (action->isSeparator() ? QStringLiteral("|") + action->text() : action->text());
    EXPECT_EQ(shown,
              (QStringList{"|Timeline", "Final Cut Pro…", "Adobe Premiere…", "DaVinci Resolve…",
                           "|Media", "Video (MP4)…", "Audio (M4A)…", "|", "Export Transcript…"}));
}

class WindowTogglesTest : public ShellTest
{
protected:
    MainWindow m_window{*m_viewModel};
};

TEST_F(WindowTogglesTest, TogglesHideAndShowTheSidebarAndTheControlsStrip)
{
    m_window.show();
    VelloraTopBar &bar = *m_window.topBar();
    EXPECT_EQ(bar.sidebarToggle()->toolTip(), QStringLiteral("Hide projects"));
    EXPECT_EQ(bar.controlsToggle()->toolTip(), QStringLiteral("Hide controls"));

    bar.sidebarToggle()->click();
    QApplication::processEvents();
    EXPECT_FALSE(m_window.sidebar()->isVisible());
    EXPECT_EQ(bar.sidebarToggle()->toolTip(), QStringLiteral("Show projects"));
    // The two remaining columns share the width, each at least 320 wide.
    EXPECT_GE(m_window.transcriptColumnSlot()->width(), 320);
    EXPECT_GE(m_window.previewSplit()->width(), 320);

    QWidget *strip = m_window.controlsStrip();
    bar.controlsToggle()->click();
    EXPECT_EQ(m_window.controlsStrip(), nullptr);
    EXPECT_EQ(bar.controlsToggle()->toolTip(), QStringLiteral("Show controls"));
    bar.controlsToggle()->click();
    ASSERT_NE(m_window.controlsStrip(), nullptr);
    EXPECT_NE(m_window.controlsStrip(), strip);
    EXPECT_TRUE(m_window.controlsStrip()->isVisible());

    bar.sidebarToggle()->click();
    EXPECT_TRUE(m_window.sidebar()->isVisible());
    EXPECT_EQ(bar.sidebarToggle()->toolTip(), QStringLiteral("Hide projects"));
}

TEST_F(WindowTogglesTest, SplitsKeepTheirSizeLimits)
{
    EXPECT_GE(m_window.minimumWidth(), 1200);
    EXPECT_GE(m_window.minimumHeight(), 700);
    m_window.resize(1200, 700);
    m_window.show();
    QApplication::processEvents();
    EXPECT_GE(m_window.sidebar()->width(), 180);
    EXPECT_LE(m_window.sidebar()->width(), 400);
    EXPECT_GE(m_window.transcriptColumnSlot()->width(), 320);
    EXPECT_GE(m_window.previewSplit()->width(), 320);
    EXPECT_GE(m_window.previewSlot()->height(), 180);
    EXPECT_GE(m_window.timelineSlot()->height(), 150);

    // Dragging the sidebar wider stops at its maximum.
    m_window.columns()->setSizes({900, 520, 460});
    EXPECT_LE(m_window.sidebar()->width(), 400);
}

} // namespace
} // namespace vellora
