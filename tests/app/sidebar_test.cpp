#include "app/alert_dialog.h"
#include "app/file_list_view.h"
#include "app/project_row.h"
#include "model/edit_session.h"
#include "model/media_library.h"
#include "project/project_store.h"
#include "shell_fixture.h"
#include "support/media_factory.h"
#include "support/project_save_wait.h"
#include "widgets/shell_widgets.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QKeySequence>
#include <QLineEdit>
#include <QMouseEvent>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

namespace vellora {
namespace {

using test::ShellTest;

class SidebarTest : public ShellTest
{
protected:
    SidebarTest() { m_sidebar.show(); }

    ProjectRow *row(const QUrl &url) const
    {
        for (ProjectRow *candidate : m_sidebar.rows()) {
            if (candidate->projectUrl() == url)
                return candidate;
        }
        return nullptr;
    }

    static AlertDialog *openAlert()
    {
        for (QWidget *widget : QApplication::topLevelWidgets()) {
            if (auto *alert = qobject_cast<AlertDialog *>(widget); alert && alert->isVisible())
                return alert;
        }
        return nullptr;
    }

    // Runs the row's rename prompt, types `name` and presses `button`.
    void renameThroughPrompt(const QUrl &url, const QString &name, int button = 0)
    {
        ProjectRow *projectRow = row(url);
        ASSERT_NE(projectRow, nullptr);
        projectRow->promptRename();
        AlertDialog *alert = openAlert();
        ASSERT_NE(alert, nullptr);
        auto *field = alert->findChild<QLineEdit *>(QStringLiteral("renameField"));
        ASSERT_NE(field, nullptr);
        field->setText(name);
        alert->buttons().at(button)->click();
        settle();
        // A rename lists the folder again, off the main thread.
        ASSERT_TRUE(test::waitForSaves(m_viewModel->projectStore()));
    }

    QStringList projectFiles() const
    {
        return QDir(m_dir.path()).entryList({"*.vellora*"}, QDir::Files, QDir::Name);
    }

    FileListView m_sidebar{*m_viewModel, m_viewModel->projectStore(), m_viewModel->mediaLibrary()};
};

TEST_F(SidebarTest, NoProjectAndNoRecentFiles)
{
    EXPECT_TRUE(m_sidebar.emptyState()->isVisible());
    EXPECT_FALSE(m_sidebar.projectCard()->isVisible());
    EXPECT_FALSE(m_sidebar.recentSection()->isVisible());
    EXPECT_TRUE(m_sidebar.newButton()->isEnabled());
    EXPECT_TRUE(m_sidebar.openButton()->isEnabled());
    EXPECT_FALSE(m_sidebar.saveMenuButton()->isEnabled());
    EXPECT_FALSE(m_sidebar.importButton()->isEnabled());
}

TEST_F(SidebarTest, MediaWithoutAProjectFile)
{
    loadMedia({mediaRecord("a.mp4", 5, true)});
    EXPECT_TRUE(m_sidebar.emptyState()->isVisible());
    EXPECT_TRUE(m_sidebar.saveMenuButton()->isEnabled());
    EXPECT_FALSE(m_sidebar.saveAction()->isEnabled());
    EXPECT_TRUE(m_sidebar.saveAsAction()->isEnabled());
    EXPECT_FALSE(m_sidebar.importButton()->isEnabled());
}

TEST_F(SidebarTest, ProjectCardWithAndWithoutMedia)
{
    m_viewModel->projectStore().setCurrentProjectPath(writeProjectFile("Talk.vellora.json"));
    EXPECT_TRUE(m_sidebar.projectCard()->isVisible());
    EXPECT_FALSE(m_sidebar.emptyState()->isVisible());
    EXPECT_EQ(m_sidebar.cardName()->text(), QStringLiteral("Talk.vellora"));
    EXPECT_FALSE(m_sidebar.cardClips()->isVisible());
    EXPECT_FALSE(m_sidebar.saveMenuButton()->isEnabled());
    EXPECT_TRUE(m_sidebar.importButton()->isEnabled());

    loadMedia({mediaRecord("a.mp4", 65, true), mediaRecord("b.m4a", 60.9, false)});
    EXPECT_TRUE(m_sidebar.cardClips()->isVisible());
    EXPECT_EQ(m_sidebar.cardClips()->text(), QStringLiteral("2 clips \u2022 2:05"));
    EXPECT_TRUE(m_sidebar.saveMenuButton()->isEnabled());
    EXPECT_TRUE(m_sidebar.saveAction()->isEnabled());
    // One clip reads in the singular.
    loadMedia({mediaRecord("a.mp4", 13.4, true)});
    EXPECT_EQ(m_sidebar.cardClips()->text(), QStringLiteral("1 clip \u2022 0:13"));
}

TEST_F(SidebarTest, UnsavedMarkComesAndGoesWithTheFlag)
{
    m_viewModel->projectStore().setCurrentProjectPath(writeProjectFile("Talk.vellora"));
    loadMedia({mediaRecord("a.mp4", 5, true)});
    EXPECT_FALSE(m_sidebar.unsavedMark()->isVisible());
    EXPECT_EQ(m_sidebar.saveMenuSymbol(), QStringLiteral("square.and.arrow.down"));

    m_viewModel->projectStore().setHasUnsavedChanges(true);
    EXPECT_TRUE(m_sidebar.unsavedMark()->isVisible());
    EXPECT_EQ(m_sidebar.saveMenuSymbol(), QStringLiteral("square.and.arrow.down.fill"));

    m_viewModel->projectStore().setHasUnsavedChanges(false);
    EXPECT_FALSE(m_sidebar.unsavedMark()->isVisible());
    EXPECT_EQ(m_sidebar.saveMenuSymbol(), QStringLiteral("square.and.arrow.down"));
}

TEST_F(SidebarTest, RowsMarkTheOpenProjectAndShowDates)
{
    const QUrl talk = writeProjectFile("Talk.vellora");
    const QUrl other = writeProjectFile("Other.vellora");
    const QUrl missing = QUrl::fromLocalFile(path("Gone.vellora"));
    m_viewModel->projectStore().setRecentProjects({talk, other, missing});
    ASSERT_EQ(m_sidebar.rows().size(), 3);
    EXPECT_TRUE(m_sidebar.recentSection()->isVisible());

    // The open project is not in the list: the card shows it, no row is marked.
    m_viewModel->projectStore().setCurrentProjectPath(writeProjectFile("Elsewhere.vellora"));
    for (ProjectRow *projectRow : m_sidebar.rows())
        EXPECT_FALSE(projectRow->checkmark()->isVisible());

    m_viewModel->projectStore().setCurrentProjectPath(talk);
    EXPECT_TRUE(row(talk)->isCurrentProject());
    EXPECT_TRUE(row(talk)->checkmark()->isVisible());
    EXPECT_EQ(row(talk)->iconLabel()->symbol(), QStringLiteral("doc.fill"));
    EXPECT_FALSE(row(other)->checkmark()->isVisible());
    EXPECT_EQ(row(other)->iconLabel()->symbol(), QStringLiteral("doc"));

    EXPECT_EQ(row(talk)->nameLabel()->text(), QStringLiteral("Talk"));
    EXPECT_TRUE(row(talk)->dateLabel()->isVisible());
    EXPECT_EQ(row(talk)->dateLabel()->text(), QStringLiteral("now"));
    // A file that cannot be read shows its name without a date.
    EXPECT_EQ(row(missing)->nameLabel()->text(), QStringLiteral("Gone"));
    EXPECT_FALSE(row(missing)->dateLabel()->isVisible());
}

// A row's date follows the clock while the list is shown: "24 seconds ago" reads "5 minutes ago"
// five minutes on, with nothing else happening in the window.
TEST_F(SidebarTest, RowDatesFollowTheClock)
{
    const QUrl talk = writeProjectFile("Talk.vellora");
    const QDateTime written = QDateTime::currentDateTime().addSecs(-3600);
    {
        QFile file(talk.toLocalFile());
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.setFileTime(written, QFileDevice::FileModificationTime));
    }
    QDateTime now = written.addSecs(24);
    m_sidebar.setClock([&now] { return now; });
    m_viewModel->projectStore().setRecentProjects({talk});
    // Nothing else is under way that would redraw the rows.
    ASSERT_TRUE(test::waitForSaves(m_viewModel->projectStore()));
    settle();
    ASSERT_NE(row(talk), nullptr);
    EXPECT_EQ(row(talk)->dateLabel()->text(), QStringLiteral("24 seconds ago"));
    EXPECT_TRUE(m_sidebar.datesFollowTheClock());

    now = now.addSecs(5 * 60);
    EXPECT_TRUE(test::waitUntil([&] {
        return row(talk)->dateLabel()->text() == QStringLiteral("5 minutes ago");
    })) << row(talk)->dateLabel()->text().toStdString();

    // Hidden, the list leaves the clock alone, and catches up when shown again.
    m_sidebar.hide();
    EXPECT_FALSE(m_sidebar.datesFollowTheClock());
    now = now.addSecs(3600);
    m_sidebar.show();
    EXPECT_EQ(row(talk)->dateLabel()->text(), QStringLiteral("1 hour ago"));
    EXPECT_TRUE(m_sidebar.datesFollowTheClock());
}

// Names made of one media file's name and a time of day differ only at their end: in a narrow
// list they lose characters in the middle and stay apart, and the whole name is the row's tip.
TEST_F(SidebarTest, LongNamesThatDifferAtTheEndStayApart)
{
    const QString first = QStringLiteral("Interview with the river keeper at dawn 10-42 AM");
    const QString second = QStringLiteral("Interview with the river keeper at dawn 10-45 AM");
    const QUrl a = writeProjectFile(first + ".vellora");
    const QUrl b = writeProjectFile(second + ".vellora");
    m_viewModel->projectStore().setRecentProjects({a, b});
    m_sidebar.resize(180, 600);
    settle();
    const QString shownA = row(a)->nameLabel()->displayedText();
    const QString shownB = row(b)->nameLabel()->displayedText();
    EXPECT_NE(shownA, first);
    EXPECT_NE(shownA, shownB);
    EXPECT_TRUE(shownA.endsWith(QStringLiteral("42 AM"))) << shownA.toStdString();
    EXPECT_EQ(row(a)->toolTip(), first);
    EXPECT_EQ(row(b)->toolTip(), second);
}

TEST_F(SidebarTest, RenameThroughThePrompt)
{
    const QUrl talk = writeProjectFile("Talk.vellora", "talk");
    writeProjectFile("Taken.vellora", "taken");
    const QUrl json = writeProjectFile("Old.vellora.json", "json");
    m_viewModel->projectStore().setRecentProjects({talk, json});
    m_viewModel->projectStore().setCurrentProjectPath(talk);

    // The prompt starts with the display name; Cancel changes nothing.
    row(json)->promptRename();
    AlertDialog *alert = openAlert();
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->findChild<QLineEdit *>()->text(), QStringLiteral("Old.vellora"));
    EXPECT_EQ(alert->findChild<QLineEdit *>()->placeholderText(), QStringLiteral("Project name"));
    EXPECT_EQ(alert->buttons().at(0)->text(), QStringLiteral("Rename"));
    EXPECT_EQ(alert->buttons().at(1)->text(), QStringLiteral("Cancel"));
    alert->buttons().at(1)->click();
    settle();
    EXPECT_EQ(projectFiles(), (QStringList{"Old.vellora.json", "Taken.vellora", "Talk.vellora"}));

    struct Case
    {
        const char *typed;
        QStringList filesAfter;
    };
    const Case cases[] = {
        {"   ", {"Old.vellora.json", "Taken.vellora", "Talk.vellora"}},
        {"Talk", {"Old.vellora.json", "Taken.vellora", "Talk.vellora"}},
        {"  Keynote 2024 \n", {"Keynote 2024.vellora", "Old.vellora.json", "Taken.vellora"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.typed);
        renameThroughPrompt(m_viewModel->project().currentProjectPath().value_or(talk),
                            QString::fromUtf8(c.typed));
        EXPECT_EQ(projectFiles(), c.filesAfter);
        EXPECT_TRUE(m_desktop.alerts.isEmpty());
    }
    // The open project followed its file.
    const QUrl keynote = QUrl::fromLocalFile(path("Keynote 2024.vellora"));
    EXPECT_EQ(m_viewModel->project().currentProjectPath(), keynote);

    // Slashes and colons become dashes; a ".vellora.json" file takes the plain extension.
    m_viewModel->projectStore().setRecentProjects({keynote, json});
    renameThroughPrompt(json, QStringLiteral("a/b:c"));
    EXPECT_TRUE(QFile::exists(path("a-b-c.vellora")));
    EXPECT_FALSE(QFile::exists(path("Old.vellora.json")));
    EXPECT_EQ(m_viewModel->project().currentProjectPath(), keynote);

    // A taken name is refused and both files stay.
    m_viewModel->projectStore().setRecentProjects({keynote});
    renameThroughPrompt(keynote, QStringLiteral("Taken"));
    ASSERT_EQ(m_desktop.alerts.size(), 1);
    EXPECT_EQ(m_desktop.alerts[0].title, QStringLiteral("Name Already Used"));
    EXPECT_EQ(m_desktop.alerts[0].message,
              QStringLiteral("A project named \"Taken\" already exists."));
    EXPECT_EQ(m_desktop.alerts[0].buttons, QStringList{QStringLiteral("OK")});
    QFile taken(path("Taken.vellora"));
    ASSERT_TRUE(taken.open(QIODevice::ReadOnly));
    EXPECT_EQ(taken.readAll(), QByteArray("taken"));
    EXPECT_TRUE(QFile::exists(keynote.toLocalFile()));
}

TEST_F(SidebarTest, RemoveFromRecentsDropsTheRowAndStoresTheList)
{
    const QUrl a = writeProjectFile("A.vellora");
    const QUrl b = writeProjectFile("B.vellora");
    const QUrl c = writeProjectFile("C.vellora");
    m_viewModel->projectStore().setRecentProjects({a, b, c, b});

    const QList<QAction *> actions = row(a)->contextActions();
    QStringList titles;
    for (const QAction *action : actions)
        titles << (action->isSeparator() ? QStringLiteral("|") : action->text());
    EXPECT_EQ(titles, (QStringList{"Rename…", "Show in File Manager", "|", "Remove from Recents"}));

    m_sidebar.rows().at(1)->contextActions().at(3)->trigger();
    settle();
    EXPECT_EQ(m_viewModel->project().recentProjects(), (QList<QUrl>{a, c}));
    EXPECT_EQ(m_sidebar.rows().size(), 2);
    EXPECT_TRUE(QFile::exists(b.toLocalFile()));

    const std::optional<QByteArray> stored =
        m_settings.settings().dataValue(QStringLiteral("recentProjects"));
    ASSERT_TRUE(stored.has_value());
    const QJsonArray array = QJsonDocument::fromJson(*stored).array();
    ASSERT_EQ(array.size(), 2);
    EXPECT_EQ(QUrl(array[0].toString()), a);
    EXPECT_EQ(QUrl(array[1].toString()), c);
}

// The user asks to see the file: where no file manager can show it, the user is told each time.
TEST_F(SidebarTest, ShowInFileManagerRevealsTheRowsFileAsTheUsersRequest)
{
    const QUrl a = writeProjectFile("A.vellora");
    m_viewModel->projectStore().setRecentProjects({a});
    row(a)->contextActions().at(1)->trigger();
    EXPECT_EQ(m_desktop.shownOnRequest, QList<QUrl>{a});
}

// Leaving a project through its row keeps what was not yet written: the pending autosave runs
// before the other project replaces it.
TEST_F(SidebarTest, SwitchingProjectsWritesThePendingAutosaveFirst)
{
    const QString video = test::makeVideo(path("clip.mp4"), 1.0);
    ASSERT_FALSE(video.isEmpty());
    loadMedia({mediaRecord("clip.mp4", 1.0, true)});
    const QUrl first = QUrl::fromLocalFile(path("First.vellora"));
    const QUrl second = QUrl::fromLocalFile(path("Second.vellora"));
    m_viewModel->projectStore().saveProjectToURL(second, false);
    m_viewModel->projectStore().saveProjectToURL(first, false);
    ASSERT_TRUE(test::waitForSaves(m_viewModel->projectStore()));
    m_viewModel->projectStore().setRecentProjects({first, second});

    const RepetitionRegion cut{QUuid::createUuid(), 0.2, 0.4, QStringLiteral("Manual cut"), 1};
    m_viewModel->editSession().document().setAiEditRegions({cut});
    m_viewModel->projectStore().setHasUnsavedChanges(true);

    ProjectRow *target = row(second);
    ASSERT_NE(target, nullptr);
    QTest::mouseClick(target, Qt::LeftButton);
    ASSERT_TRUE(
        test::waitUntil([&] { return m_viewModel->project().currentProjectPath() == second; }));

    QFile written(first.toLocalFile());
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    EXPECT_TRUE(
        written.readAll().contains(cut.id.toString(QUuid::WithoutBraces).toUpper().toUtf8()));
}

// A click on a row opens its project also when the pointer moves on at once: on X, Qt may deliver
// a move made after the release, or one it makes up at the release's place, with the button
// still down before the release, and the release there, outside the row. Where the window system
// does not say where the release was made, the stamps tell. A press dragged off the row before
// its release is no click.
TEST_F(SidebarTest, ARowClickOpensItsProjectWhateverPositionTheReleaseCarries)
{
    const QUrl first = QUrl::fromLocalFile(path("First.vellora"));
    const QUrl second = QUrl::fromLocalFile(path("Second.vellora"));
    m_viewModel->projectStore().saveProjectToURL(second, false);
    m_viewModel->projectStore().saveProjectToURL(first, false);
    ASSERT_TRUE(test::waitForSaves(m_viewModel->projectStore()));

    struct Move
    {
        // Row coordinates as fractions of the row's size.
        QPointF at;
        // The event's stamp; the press is stamped 100.
        quint64 stamp = 0;
    };
    struct Case
    {
        const char *name;
        // The moves delivered with the button down, then the release, in the order delivered.
        QList<Move> movesWhilePressed;
        Move release;
        bool opens;
    };
    const Case cases[] = {
        {"release inside", {}, {{0.5, 0.5}, 110}, true},
        {"release at a later motion below", {}, {{0.5, 4.0}, 110}, true},
        {"release at a click elsewhere", {}, {{-3.0, -6.0}, 110}, true},
        {"moved within, released outside", {{{0.7, 0.5}, 105}}, {{0.5, 4.0}, 110}, true},
        {"a move made after the release, delivered before it",
         {{{0.5, 4.0}, 120}},
         {{0.5, 4.0}, 110},
         true},
        {"a move made up at the release's place", {{{-3.0, -6.0}, 110}}, {{-3.0, -6.0}, 110}, true},
        {"dragged off the row", {{{0.5, 1.5}, 105}, {{0.5, 4.0}, 108}}, {{0.5, 4.0}, 110}, false},
        {"dragged off and back", {{{0.5, 4.0}, 105}, {{0.5, 0.5}, 108}}, {{0.5, 0.5}, 110}, true},
        {"unstamped, dragged off the row", {{{0.5, 1.5}}, {{0.5, 4.0}}}, {{0.5, 4.0}}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        m_viewModel->projectStore().setRecentProjects({first, second});
        ASSERT_TRUE(test::waitUntil([&] { return row(second) != nullptr; }));
        ProjectRow *target = row(second);
        const auto at = [&](QPointF share) {
            return QPointF(share.x() * target->width(), share.y() * target->height());
        };
        const auto send = [&](QEvent::Type type, Move move, Qt::MouseButton button,
                              Qt::MouseButtons held) {
            QMouseEvent event(type, at(move.at), target->mapToGlobal(at(move.at)), button, held,
                              Qt::NoModifier);
            event.setTimestamp(move.stamp);
            QApplication::sendEvent(target, &event);
        };
        QSignalSpy tapped(target, &ProjectRow::tapped);
        send(QEvent::MouseButtonPress, {{0.5, 0.5}, c.release.stamp == 0 ? 0u : 100u},
             Qt::LeftButton, Qt::LeftButton);
        for (const Move &move : c.movesWhilePressed)
            send(QEvent::MouseMove, move, Qt::NoButton, Qt::LeftButton);
        send(QEvent::MouseButtonRelease, c.release, Qt::LeftButton, Qt::NoButton);
        EXPECT_EQ(tapped.size(), c.opens ? 1 : 0);
        if (c.opens) {
            ASSERT_TRUE(test::waitUntil(
                [&] { return m_viewModel->project().currentProjectPath() == second; }));
            // Back to the first project for the next case.
            m_viewModel->projectStore().loadProjectFromURL(first);
            ASSERT_TRUE(test::waitUntil(
                [&] { return m_viewModel->project().currentProjectPath() == first; }));
            settle();
        }
    }
}

// The list of projects is one Tab stop, as a list is on the desktop: its current row, at first
// the open project's, shows the focus, the arrow keys move it and Return opens its project.
TEST_F(SidebarTest, TheListIsATabStopWhoseKeysMoveAndOpen)
{
    QList<QUrl> urls;
    for (const char *name : {"Third.vellora", "Second.vellora", "First.vellora"}) {
        urls.prepend(QUrl::fromLocalFile(path(QString::fromLatin1(name))));
        m_viewModel->projectStore().saveProjectToURL(urls.first(), false);
    }
    ASSERT_TRUE(test::waitForSaves(m_viewModel->projectStore()));
    m_viewModel->projectStore().setRecentProjects(urls);
    ASSERT_EQ(m_viewModel->project().currentProjectPath(), urls[0]);
    QApplication::setActiveWindow(&m_sidebar);
    ASSERT_TRUE(test::waitUntil([&] { return m_sidebar.isActiveWindow(); }));
    settle();

    QWidget *list = m_sidebar.rowList();
    for (int press = 0; press < 20 && QApplication::focusWidget() != list; ++press) {
        QWidget *from = QApplication::focusWidget();
        QTest::keyClick(from ? from : &m_sidebar, Qt::Key_Tab);
    }
    ASSERT_EQ(QApplication::focusWidget(), list);
    // The index of the row that shows the focus, or -1.
    const auto marked = [&] {
        int found = -1;
        for (int i = 0; i < urls.size(); ++i) {
            if (row(urls[i])->showsFocus())
                found = found < 0 ? i : -2;
        }
        return found;
    };
    EXPECT_EQ(marked(), 0);
    struct Step
    {
        Qt::Key key;
        int marked;
    };
    const Step steps[] = {{Qt::Key_Down, 1}, {Qt::Key_Down, 2}, {Qt::Key_Down, 2},
                          {Qt::Key_Up, 1},   {Qt::Key_Home, 0}, {Qt::Key_End, 2}};
    for (const Step &step : steps) {
        QTest::keyClick(list, step.key);
        EXPECT_EQ(marked(), step.marked) << QKeySequence(step.key).toString().toStdString();
    }
    // Away from the list no row shows the focus; back on it, the row it left does.
    list->clearFocus();
    EXPECT_EQ(marked(), -1);
    list->setFocus(Qt::TabFocusReason);
    EXPECT_EQ(marked(), 2);
    QTest::keyClick(list, Qt::Key_Up);
    QTest::keyClick(list, Qt::Key_Return);
    EXPECT_TRUE(
        test::waitUntil([&] { return m_viewModel->project().currentProjectPath() == urls[1]; }));
}

// The open project's own row changes nothing: an edit made right after the click stays and
// goes on being saved, and an autosave that failed is not asked about as if another project
// were opening.
TEST_F(SidebarTest, TheOpenProjectsRowChangesNothing)
{
    loadMedia({mediaRecord("clip.mp4", 1.0, true)});
    const QUrl url = QUrl::fromLocalFile(path("Open.vellora"));
    ProjectStore &store = m_viewModel->projectStore();
    store.saveProjectToURL(url, false);
    ASSERT_TRUE(test::waitForSaves(store));
    store.setRecentProjects({url});
    ASSERT_EQ(m_viewModel->project().currentProjectPath(), url);

    m_sidebar.openProjectOfRow(url);
    m_viewModel->editSession().document().setCutBufferFramesAfter(3);
    store.setHasUnsavedChanges(true);
    ASSERT_TRUE(test::waitUntil([&] { return !store.isOpening(); }));
    ASSERT_TRUE(test::waitForSaves(store));
    EXPECT_EQ(m_viewModel->cuts().cutBufferFramesAfter(), 3);
    store.setHasUnsavedChanges(true);
    store.runPendingAutosaveNow();
    ASSERT_TRUE(test::waitForSaves(store));
    EXPECT_TRUE(m_viewModel->project().saveProblem().isEmpty())
        << m_viewModel->project().saveProblem().toStdString();
    QFile written(url.toLocalFile());
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    EXPECT_TRUE(written.readAll().contains("\"cutBufferFramesAfter\": 3"));

    test::ReadOnlyFolder readOnly(url.toLocalFile());
    m_viewModel->editSession().document().setCutBufferFramesAfter(4);
    store.setHasUnsavedChanges(true);
    store.runPendingAutosaveNow();
    ASSERT_TRUE(test::waitForSaves(store));
    ASSERT_FALSE(m_viewModel->project().saveProblem().isEmpty());
    ASSERT_NE(row(url), nullptr);
    QTest::mouseClick(row(url), Qt::LeftButton);
    ASSERT_TRUE(test::flushPostedEvents());
    ASSERT_TRUE(test::waitForSaves(store));
    EXPECT_TRUE(m_desktop.alerts.isEmpty()) << m_desktop.alerts.value(0).title.toStdString();
    EXPECT_EQ(m_viewModel->project().currentProjectPath(), url);
    EXPECT_EQ(m_viewModel->cuts().cutBufferFramesAfter(), 4);
}

// When the autosave cannot write, switching through a row asks first; Cancel stays.
TEST_F(SidebarTest, SwitchingProjectsAfterAFailedAutosaveAsksFirst)
{
    loadMedia({mediaRecord("clip.mp4", 1.0, true)});
    const QUrl first = QUrl::fromLocalFile(path("First.vellora"));
    const QUrl second = QUrl::fromLocalFile(path("Second.vellora"));
    m_viewModel->projectStore().saveProjectToURL(second, false);
    m_viewModel->projectStore().saveProjectToURL(first, false);
    ASSERT_TRUE(test::waitForSaves(m_viewModel->projectStore()));
    m_viewModel->projectStore().setRecentProjects({first, second});
    test::ReadOnlyFolder readOnly(first.toLocalFile());
    m_viewModel->editSession().document().setCutBufferFramesAfter(3);
    m_viewModel->projectStore().setHasUnsavedChanges(true);

    m_desktop.alertAnswers.enqueue(2);
    QTest::mouseClick(row(second), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return !m_desktop.alerts.isEmpty(); }));
    EXPECT_EQ(m_desktop.alerts[0].title, "Unsaved Changes");
    EXPECT_EQ(m_desktop.alerts[0].message,
              "Do you want to save your current project before opening another one?");
    settle();
    EXPECT_EQ(m_viewModel->project().currentProjectPath(), first);
    EXPECT_EQ(m_viewModel->cuts().cutBufferFramesAfter(), 3);

    m_desktop.alertAnswers.enqueue(1);
    QTest::mouseClick(row(second), Qt::LeftButton);
    ASSERT_TRUE(
        test::waitUntil([&] { return m_viewModel->project().currentProjectPath() == second; }));
}

} // namespace
} // namespace vellora
