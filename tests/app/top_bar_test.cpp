/*
 * Tests the top bar on its own and inside the main window. It checks how the project name is
 * derived and elided, when the durations pill appears and what it reads, and the order of the
 * export menu. It checks that the toggles hide and rebuild the side panes and that the splitters
 * hold their size limits. It also checks that the menu bar, the top bar and both strip tabs enable
 * each export under one rule. After each change to the view model, the tests call settle() before
 * reading widgets.
 */
#include "app/app_menus.h"
#include "app/control_widgets.h"
#include "app/controls_view.h"
#include "app/file_list_view.h"
#include "app/free_controls_view.h"
#include "app/main_window.h"
#include "app/premium_controls_view.h"
#include "app/project_naming.h"
#include "app/top_bar.h"
#include "model/edit_session.h"
#include "project/project_store.h"
#include "shell_fixture.h"
#include "widgets/shell_widgets.h"

#include <QAction>
#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QSplitter>
#include <QToolButton>

#include <gtest/gtest.h>

#include <string_view>

namespace vellora {
namespace {

using test::ShellTest;

class TopBarTest : public ShellTest
{
protected:
    // Built over the fixture's own view model and its services, so state changed through
    // m_viewModel shows up in this bar.
    VelloraTopBar m_bar{*m_viewModel, m_viewModel->editSession(), m_viewModel->cloudService(),
                        m_viewModel->exportService()};

    // Finds an export entry by exact text; on a miss it records a non-fatal failure and returns
    // nullptr, so callers must check before use.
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

// Only the last suffix goes: "Talk.vellora.json" becomes "Talk.vellora". A name that is only
// ".vellora" is kept whole, and markup characters pass through as plain text.
TEST(ProjectNaming, NamesDropOnlyTheLastExtension)
{
    struct Case
    {
        // No path means no project file, which reads "Untitled".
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
    // A fixed width gives the label a limit to elide against; showing and processing events lets
    // layout run before the drawn text is read.
    m_bar.resize(1200, 52);
    m_bar.show();
    QApplication::processEvents();
    // displayedText() is what the label draws, unlike text(): the 300-character name must come out
    // shorter and end in an ellipsis.
    const QString shown = m_bar.projectNameLabel()->displayedText();
    EXPECT_TRUE(shown.endsWith(QStringLiteral("…")));
    EXPECT_LT(shown.size(), longName.size());
    // A height equal to the size hint shows the name stays on one line instead of wrapping.
    EXPECT_EQ(m_bar.projectNameLabel()->height(), m_bar.projectNameLabel()->sizeHint().height());
}

TEST_F(TopBarTest, DurationsPillShowsOnlyWithMedia)
{
    m_bar.show();
    settle();
    EXPECT_FALSE(m_bar.durationsPill()->isVisible());

    // 3725 seconds is 62 × 60 + 5, so "62:05": minutes are not rolled into hours.
    loadMedia({mediaRecord("long.mp4", 3725, true)});
    settle();
    EXPECT_TRUE(m_bar.durationsPill()->isVisible());
    EXPECT_EQ(m_bar.originalDurationText(), QStringLiteral("62:05"));
    // With no cuts, the edited length equals the original.
    EXPECT_EQ(m_bar.editedDurationText(), QStringLiteral("62:05"));
    // Collects the texts of every label inside the pill to find its two captions.
    const QStringList labels = [this] {
        QStringList texts;
        for (const QLabel *label : m_bar.durationsPill()->findChildren<QLabel *>())
            texts << label->text();
        return texts;
    }();
    EXPECT_TRUE(labels.contains(QStringLiteral("ORIGINAL")));
    EXPECT_TRUE(labels.contains(QStringLiteral("EDITED")));

    // Cuts 0 to 65 seconds: 3725 − 65 = 3660 seconds, shown as "61:00".
    m_viewModel->editSession().document().setAiEditRegions(
        {RepetitionRegion{QUuid::createUuid(), 0, 65, QStringLiteral("Manual cut"), 1}});
    // The edited length changes only once the tables recalculate it.
    m_viewModel->editSession().tables().calculateEditedDuration();
    settle();
    EXPECT_EQ(m_bar.editedDurationText(), QStringLiteral("61:00"));

    // An empty media list hides the pill again.
    loadMedia({});
    settle();
    EXPECT_FALSE(m_bar.durationsPill()->isVisible());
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
    // A whole main window over the fixture's view model, so the toggles act on real panes.
    MainWindow m_window{*m_viewModel};
};

TEST_F(WindowTogglesTest, TogglesHideAndShowTheSidebarAndTheControlsStrip)
{
    m_window.show();
    VelloraTopBar &bar = *m_window.topBar();
    // Each tooltip names what the next click does, so it flips after every click.
    EXPECT_EQ(bar.sidebarToggle()->toolTip(), QStringLiteral("Hide projects"));
    EXPECT_EQ(bar.controlsToggle()->toolTip(), QStringLiteral("Hide controls"));

    bar.sidebarToggle()->click();
    QApplication::processEvents();
    EXPECT_FALSE(m_window.sidebar()->isVisible());
    EXPECT_EQ(bar.sidebarToggle()->toolTip(), QStringLiteral("Show projects"));
    // The two remaining columns share the width, each at least 320 wide.
    EXPECT_GE(m_window.transcriptColumnSlot()->width(), 320);
    EXPECT_GE(m_window.previewSplit()->width(), 320);

    // Keeps the old strip's address to show that hiding destroys the strip and showing builds a
    // new one.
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
    EXPECT_GE(m_window.minimumWidth(), MainWindow::kMinimumWidth);
    EXPECT_GE(m_window.minimumHeight(), MainWindow::kMinimumHeight);
    // At its minimum size every pane must still be within its limits: the sidebar 180 to 400 wide,
    // both columns at least 320 wide, the preview at least 180 high and the timeline at least 150
    // high.
    m_window.resize(MainWindow::kMinimumWidth, MainWindow::kMinimumHeight);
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
    // Asking the column splitter for 900 pixels of sidebar still leaves it at no more than 400.
    EXPECT_LE(m_window.sidebar()->width(), 400);
}

// The menu bar, the top bar and both tabs of the controls strip offer each export under one
// rule: the formats that write the edit with media, cut or not; the transcript with a
// transcript; a menu that has nothing to offer is off as a whole.
TEST_F(WindowTogglesTest, TheThreeExportMenusFollowOneRule)
{
    // One media record; its id also keys the transcript map below.
    const MediaFile file = mediaRecord("a.mp4", 10, true);
    struct Case
    {
        const char *name;
        bool media, cut, transcript;
        bool edit, transcriptEntry;
    };
    // Edit formats follow media alone; the transcript entry needs a transcript, even an empty one.
    // A cut changes neither.
    const Case cases[] = {
        {"nothing", false, false, false, false, false},
        {"media only", true, false, false, true, false},
        {"media and an empty transcript", true, false, true, true, true},
        {"media and a cut", true, true, false, true, false},
        {"media, a cut and a transcript", true, true, true, true, true},
    };
    // Each format: the top bar's title, the menu bar's command, the strip's title.
    const struct
    {
        const char *topBar;
        // A pointer to the AppMenus member, so one table can reach each menu-bar action through
        // ->*.
        QAction *AppMenus::*menuBar;
        const char *strip;
        // True when the format is ruled by c.edit, false when it is ruled by c.transcriptEntry.
        bool edit;
    } formats[] = {
        {"Final Cut Pro…", &AppMenus::exportFinalCut, "Final Cut Pro", true},
        {"Adobe Premiere…", &AppMenus::exportPremiere, "Adobe Premiere", true},
        {"DaVinci Resolve…", &AppMenus::exportResolve, "DaVinci Resolve", true},
        {"Video (MP4)…", &AppMenus::exportVideo, "Export Video", true},
        {"Audio (M4A)…", &AppMenus::exportAudio, "Export Audio", true},
        {"Export Transcript…", &AppMenus::exportTranscript, "Export Transcript", false},
    };
    const auto topBarEntry = [&](const char *title) -> QAction * {
        for (QAction *action : m_window.topBar()->exportMenu()->actions()) {
            if (action->text() == QString::fromUtf8(title))
                return action;
        }
        return nullptr;
    };
    auto *strip = static_cast<ControlsView *>(m_window.controlsStrip());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The cases run in turn on one window, so media, cuts and transcript are all set on every
        // pass to clear the previous case.
        loadMedia(c.media ? QList<MediaFile>{file} : QList<MediaFile>{});
        m_viewModel->editSession().document().setAiEditRegions(
            c.cut ? QList<RepetitionRegion>{{QUuid::createUuid(), 1.0, 2.0, "Manual cut", 1.0}}
                  : QList<RepetitionRegion>{});
        QHash<QUuid, QList<WordTimestamp>> words;
        // A transcript counts as present when the file has an entry, even with no words.
        if (c.transcript)
            words.insert(file.id, {});
        m_viewModel->editSession().document().setTranscriptions(words);
        settle();
        // Selecting a tab swaps the strip's panel, so the export block is fetched after selecting,
        // with the cast that fits that tab.
        for (const char *tab : {"free", "premium"}) {
            SCOPED_TRACE(tab);
            strip->selectTab(QString::fromLatin1(tab));
            ExportBlock *block =
                tab == std::string_view("free")
                    ? static_cast<FreeControlsView *>(strip->panel())->exportBlock()
                    : static_cast<PremiumControlsView *>(strip->panel())->exportBlock();
            // With no entry to offer, the whole button is off.
            const bool any = c.edit || c.transcriptEntry;
            EXPECT_EQ(m_window.topBar()->exportButton()->isEnabled(), any);
            EXPECT_EQ(block->menuButton()->isEnabled(), any);
            // An off button looks off: a grey face, not the accent of one that opens its menu.
            const QImage face = block->menuButton()->grab().toImage();
            // Samples the button face at its middle, two pixels from the top. A saturation above
            // 100 is the accent colour; the grey of an off button falls below it.
            const QColor faceColour = face.pixelColor(face.width() / 2, 2);
            EXPECT_EQ(faceColour.hsvSaturation() > 100, any) << faceColour.name().toStdString();
            for (const auto &format : formats) {
                SCOPED_TRACE(format.strip);
                const bool expected = format.edit ? c.edit : c.transcriptEntry;
                // Stops the case before dereferencing an entry that is missing.
                ASSERT_NE(topBarEntry(format.topBar), nullptr);
                ASSERT_NE(block->entry(QString::fromUtf8(format.strip)), nullptr);
                EXPECT_EQ(topBarEntry(format.topBar)->isEnabled(), expected);
                EXPECT_EQ((m_window.menus()->*format.menuBar)->isEnabled(), expected);
                EXPECT_EQ(block->entry(QString::fromUtf8(format.strip))->isEnabled(), expected);
            }
            // The same block shows a different button title on each tab.
            EXPECT_EQ(block->menuButton()->text(),
                      tab == std::string_view("free") ? "Choose Export Format" : "Export");
        }
    }
}

} // namespace
} // namespace vellora
