/*
 * Tests the application menus: which actions are enabled at launch, after media loads, once a
 * project path and transcript exist and after a save; undo and redo of cut edits; that each
 * keyboard shortcut has one owner and fires; and that saving without a project file opens a save
 * panel. Each test gets a fresh MainWindow built on the fixture's view model and reads its actions
 * from the window's AppMenus. Tests change state directly on the project store and edit session,
 * then check the actions' enabled flags or the view model's cut list.
 */
#include "app/app_menus.h"
#include "app/file_list_view.h"
#include "app/main_window.h"
#include "model/edit_session.h"
#include "project/project_store.h"
#include "shell_fixture.h"

#include <QAction>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

namespace vellora {
namespace {

using test::ShellTest;

class MenusTest : public ShellTest
{
protected:
    // One row of an expected-state table: the text the action must show and whether it must be
    // enabled.
    struct Expected
    {
        const char *title;
        QAction *action;
        bool enabled;
    };

    // Only the listed actions are checked, so later tables list just the actions relevant to that
    // step; SCOPED_TRACE tags each failure with its row's title.
    void expectEnabling(const QList<Expected> &table)
    {
        for (const Expected &row : table) {
            SCOPED_TRACE(row.title);
            EXPECT_EQ(row.action->text(), QString::fromUtf8(row.title));
            EXPECT_EQ(row.action->isEnabled(), row.enabled);
        }
    }

    // Members initialise in declaration order, so m_window must come before m_menus, which binds
    // to the menus object the window owns.
    MainWindow m_window{*m_viewModel};
    AppMenus &m_menus = *m_window.menus();
};

TEST_F(MenusTest, EnablingAtLaunchAfterAnImportAndAfterASave)
{
    // At launch.
    expectEnabling({{"Undo", m_menus.undo, false},
                    {"Redo", m_menus.redo, false},
                    {"New Project", m_menus.newProject, true},
                    {"Open Project…", m_menus.openProject, true},
                    {"Import Media…", m_menus.importMedia, false},
                    {"Save", m_menus.saveProject, false},
                    {"Save As…", m_menus.saveProjectAs, false},
                    {"Quit", m_menus.quit, true},
                    // Nothing to export yet.
                    {"Final Cut Pro…", m_menus.exportFinalCut, false},
                    {"Adobe Premiere…", m_menus.exportPremiere, false},
                    {"DaVinci Resolve…", m_menus.exportResolve, false},
                    {"Video (MP4)…", m_menus.exportVideo, false},
                    {"Audio (M4A)…", m_menus.exportAudio, false},
                    {"Transcript…", m_menus.exportTranscript, false}});

    // Media present but no project file yet: saving works, importing through the menu waits
    // for the file.
    loadMedia({mediaRecord("a.mp4", 5, true)});
    // Media is loaded but no project path is set yet, so Import stays disabled while saving and
    // the media exports become enabled.
    expectEnabling({{"Import Media…", m_menus.importMedia, false},
                    {"Save", m_menus.saveProject, true},
                    {"Save As…", m_menus.saveProjectAs, true},
                    {"Final Cut Pro…", m_menus.exportFinalCut, true},
                    {"Adobe Premiere…", m_menus.exportPremiere, true},
                    {"DaVinci Resolve…", m_menus.exportResolve, true},
                    {"Video (MP4)…", m_menus.exportVideo, true},
                    {"Audio (M4A)…", m_menus.exportAudio, true}});

    // The import created the project file; a transcript arrives.
    m_viewModel->projectStore().setCurrentProjectPath(QUrl::fromLocalFile(path("Talk.vellora")));
    // One word for the first loaded media file's id is enough transcription to enable the
    // transcript export.
    m_viewModel->editSession().document().setTranscriptions(
        {{m_viewModel->media().mediaFiles().first().id,
          {WordTimestamp{QUuid::createUuid(), "hi", 0, 1}}}});
    expectEnabling({{"Import Media…", m_menus.importMedia, true},
                    {"Save", m_menus.saveProject, true},
                    {"Transcript…", m_menus.exportTranscript, true}});

    // After a save nothing changes but the unsaved flag.
    m_viewModel->projectStore().setHasUnsavedChanges(false);
    // Clearing the unsaved flag leaves Save enabled, and Undo stays disabled because no cut
    // snapshot was ever taken.
    expectEnabling({{"Import Media…", m_menus.importMedia, true},
                    {"Save", m_menus.saveProject, true},
                    {"Save As…", m_menus.saveProjectAs, true},
                    {"Undo", m_menus.undo, false}});
}

TEST_F(MenusTest, UndoAndRedoStepThroughTheCutHistory)
{
    loadMedia({mediaRecord("a.mp4", 10, true)});
    const RepetitionRegion cut{QUuid::createUuid(), 1, 2, QStringLiteral("Manual cut"), 1};
    // The snapshot is taken before the regions change, so undoing restores the empty cut list that
    // existed before.
    m_viewModel->editSession().document().snapshotCutsForUndo(QStringLiteral("Cut"));
    m_viewModel->editSession().document().setAiEditRegions({cut});
    ASSERT_TRUE(m_menus.undo->isEnabled());
    EXPECT_FALSE(m_menus.redo->isEnabled());

    // Undo restores the snapshot, leaving no regions, and moves the step onto the redo history.
    m_menus.undo->trigger();
    EXPECT_TRUE(m_viewModel->cuts().aiEditRegions().isEmpty());
    EXPECT_FALSE(m_menus.undo->isEnabled());
    EXPECT_TRUE(m_menus.redo->isEnabled());

    // Redo reapplies the single manual cut and returns the history to its state before the undo.
    m_menus.redo->trigger();
    EXPECT_EQ(m_viewModel->cuts().aiEditRegions(), QList<RepetitionRegion>{cut});
    EXPECT_TRUE(m_menus.undo->isEnabled());
    EXPECT_FALSE(m_menus.redo->isEnabled());
}

TEST_F(MenusTest, UndoWithAnEmptyHistoryChangesNothing)
{
    const RepetitionRegion cut{QUuid::createUuid(), 1, 2, "Manual cut", 1.0};
    // The regions are set without a snapshot, so the undo history stays empty.
    m_viewModel->editSession().document().setAiEditRegions({cut});
    // undoCuts and redoCuts are called directly, bypassing the disabled actions, to show that an
    // empty history is a no-op.
    m_menus.undoCuts();
    m_menus.redoCuts();
    EXPECT_EQ(m_viewModel->cuts().aiEditRegions(), QList<RepetitionRegion>{cut});
    EXPECT_FALSE(m_viewModel->cuts().canUndoCuts());
    EXPECT_FALSE(m_viewModel->cuts().canRedoCuts());
}

TEST_F(MenusTest, EachShortcutBelongsToOneActionAndFiresFromTheKeyboard)
{
    // Counts how many actions across the whole window claim each key sequence; any count above one
    // is an ambiguous shortcut.
    QMap<QKeySequence, int> owners;
    for (const QAction *action : m_window.findChildren<QAction *>()) {
        for (const QKeySequence &shortcut : action->shortcuts())
            ++owners[shortcut];
    }
    for (auto it = owners.cbegin(); it != owners.cend(); ++it)
        EXPECT_EQ(it.value(), 1) << it.key().toString().toStdString();

    // The sidebar shows the save shortcuts beside its items without owning them.
    EXPECT_TRUE(m_window.sidebar()->saveAction()->text().endsWith(QStringLiteral("\tCtrl+S")));
    EXPECT_TRUE(
        m_window.sidebar()->saveAsAction()->text().endsWith(QStringLiteral("\tCtrl+Shift+S")));

    // Media plus a project path enable Save and Save As; a disabled action would not respond to
    // its shortcut.
    loadMedia({mediaRecord("a.mp4", 5, true)});
    m_viewModel->projectStore().setCurrentProjectPath(QUrl::fromLocalFile(path("Talk.vellora")));
    m_window.show();
    m_window.activateWindow();
    // Key clicks are delivered as shortcuts only once the window is really active.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&m_window));
    QSignalSpy saved(m_menus.saveProject, &QAction::triggered);
    QSignalSpy savedAs(m_menus.saveProjectAs, &QAction::triggered);
    QTest::keyClick(&m_window, Qt::Key_S, Qt::ControlModifier);
    QTest::keyClick(&m_window, Qt::Key_S, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(saved.count(), 1);
    EXPECT_EQ(savedAs.count(), 1);

    QTest::keyClick(&m_window, Qt::Key_Q, Qt::ControlModifier);
    // The window closes once the save it started has been written.
    EXPECT_TRUE(test::waitUntil([&] { return !m_window.isVisible(); }));
}

TEST_F(MenusTest, SaveWithoutAProjectFileAsksForOne)
{
    // Media is loaded but no project path is set, so Save has to ask for a location; m_desktop
    // records each save panel that is requested.
    loadMedia({mediaRecord("a.mp4", 5, true)});
    m_menus.saveProject->trigger();
    EXPECT_EQ(m_desktop.savePanels.size(), 1);
}

} // namespace
} // namespace vellora
