/*
 * Builds the File, Edit and Export menus and keeps their commands' enabled states in line with the
 * view model. Each command is a thin lambda that forwards to the project store, media library,
 * edit session or export service passed in. The view model is only read, in refresh(), which the
 * constructor runs once and hooks to the media, transcripts, cuts and project parts. The actions
 * are public members, so other code can reach a command directly.
 */
#include "app/app_menus.h"

#include "app/export_enabling.h"
#include "model/edit_session.h"
#include "model/media_library.h"
#include "project/export_service.h"
#include "project/project_store.h"
#include "state/vellora_view_model.h"

#include <QAction>
#include <QMenu>
#include <QMenuBar>
#include <QUndoStack>
#include <QWidget>

namespace vellora {

namespace {

// Adds a titled action to `menu` and connects its trigger to `action`. Because `context` is the
// receiver, the connection ends when that object is destroyed.
QAction *addCommand(QMenu *menu,
                    const QString &title,
                    const QKeySequence &shortcut,
                    QObject *context,
                    std::function<void()> action)
{
    QAction *command = menu->addAction(title);
    // An empty sequence, as the export commands pass, leaves the action without a shortcut.
    if (!shortcut.isEmpty())
        command->setShortcut(shortcut);
    QObject::connect(command, &QAction::triggered, context, std::move(action));
    return command;
}

} // namespace

AppMenus::AppMenus(QMenuBar &menuBar,
                   VelloraViewModel &viewModel,
                   ProjectStore &projects,
                   MediaLibrary &mediaLibrary,
                   EditSession &edits,
                   ExportService &exports,
                   QWidget &window)
    : QObject(&menuBar), m_viewModel(viewModel), m_projects(projects), m_mediaLibrary(mediaLibrary),
      m_edits(edits), m_exports(exports)
{
    // Titles are set verbatim: "&" would be taken for a mnemonic, and none of them has one.
    fileMenu = menuBar.addMenu(QStringLiteral("File"));
    editMenu = menuBar.addMenu(QStringLiteral("Edit"));
    exportMenu = menuBar.addMenu(QStringLiteral("Export"));

    undo = addCommand(editMenu, QStringLiteral("Undo"), QKeySequence(Qt::CTRL | Qt::Key_Z), this,
                      [this] { undoCuts(); });
    redo = addCommand(editMenu, QStringLiteral("Redo"),
                      QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Z), this, [this] { redoCuts(); });

    newProject =
        addCommand(fileMenu, QStringLiteral("New Project"), QKeySequence(Qt::CTRL | Qt::Key_N),
                   this, [this] { m_projects.newProject(); });
    openProject =
        addCommand(fileMenu, QStringLiteral("Open Project…"), QKeySequence(Qt::CTRL | Qt::Key_O),
                   this, [this] { m_projects.openProject(); });
    fileMenu->addSeparator();
    importMedia =
        addCommand(fileMenu, QStringLiteral("Import Media…"), QKeySequence(Qt::CTRL | Qt::Key_I),
                   this, [this] { m_mediaLibrary.addFiles(); });
    fileMenu->addSeparator();
    saveProject = addCommand(fileMenu, QStringLiteral("Save"), QKeySequence(Qt::CTRL | Qt::Key_S),
                             this, [this] { save(); });
    saveProjectAs = addCommand(fileMenu, QStringLiteral("Save As…"),
                               QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_S), this,
                               [this] { m_projects.saveProjectAs(); });
    fileMenu->addSeparator();
    // The lambda captures the window pointer rather than `this`, and Quit goes through the
    // window's close() so the window's own close handling runs.
    QWidget *windowPtr = &window;
    quit = addCommand(fileMenu, QStringLiteral("Quit"), QKeySequence(Qt::CTRL | Qt::Key_Q), this,
                      [windowPtr] { windowPtr->close(); });
    // QuitRole lets Qt move the command into the platform's application menu where one exists.
    quit->setMenuRole(QAction::QuitRole);

    exportFinalCut =
        addCommand(exportMenu, QStringLiteral("Final Cut Pro…"), QKeySequence(Qt::CTRL | Qt::Key_E),
                   this, [this] { m_exports.exportToFCP(); });
    exportPremiere = addCommand(exportMenu, QStringLiteral("Adobe Premiere…"), {}, this,
                                [this] { m_exports.exportToPremiere(); });
    exportResolve = addCommand(exportMenu, QStringLiteral("DaVinci Resolve…"), {}, this,
                               [this] { m_exports.exportToDaVinciResolve(); });
    exportMenu->addSeparator();
    exportVideo = addCommand(exportMenu, QStringLiteral("Video (MP4)…"), {}, this,
                             [this] { m_exports.exportVideo(); });
    exportAudio = addCommand(exportMenu, QStringLiteral("Audio (M4A)…"), {}, this,
                             [this] { m_exports.exportAudio(); });
    exportMenu->addSeparator();
    exportTranscript = addCommand(exportMenu, QStringLiteral("Transcript…"), {}, this,
                                  [this] { m_exports.exportTranscript(); });

    // refresh() is tied to these four parts, so the enabling is recomputed when any of them
    // changes; the call after it sets the initial state.
    connectToParts({&m_viewModel.media(), &m_viewModel.transcripts(), &m_viewModel.cuts(),
                    &m_viewModel.project()},
                   this, &AppMenus::refresh);
    refresh();
}

void AppMenus::refresh()
{
    // Undo and Redo follow the cut history flags kept by the cuts part.
    undo->setEnabled(m_viewModel.cuts().canUndoCuts());
    redo->setEnabled(m_viewModel.cuts().canRedoCuts());
    // Importing media needs an open project with a path; an unsaved new project leaves Import
    // disabled.
    importMedia->setEnabled(m_viewModel.project().currentProjectPath().has_value());
    // Both save commands need at least one media file in the project.
    const bool hasMedia = !m_viewModel.media().mediaFiles().isEmpty();
    saveProject->setEnabled(hasMedia);
    saveProjectAs->setEnabled(hasMedia);
    // All five edit exports share one flag, while the transcript export has its own, so a
    // transcript can be exported when an edit cannot.
    const ExportEnabling exports = exportEnabling(m_viewModel);
    for (QAction *exportCommand :
         {exportFinalCut, exportPremiere, exportResolve, exportVideo, exportAudio})
        exportCommand->setEnabled(exports.edit);
    exportTranscript->setEnabled(exports.transcript);
}

void AppMenus::save()
{
    // With a known path, Save writes straight to it; without one it falls back to the Save As
    // flow.
    if (const std::optional<QUrl> path = m_viewModel.project().currentProjectPath())
        m_projects.saveProjectToURL(*path, true);
    else
        m_projects.saveProjectAs();
}

void AppMenus::undoCuts()
{
    // Both history steps go through the edit session's document rather than the view model.
    m_edits.document().undoCuts();
}

void AppMenus::redoCuts()
{
    m_edits.document().redoCuts();
}

} // namespace vellora
