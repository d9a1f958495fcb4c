#pragma once

// The menu bar's commands: Edit (Undo, Redo of cut edits), File (New Project, Open Project…,
// Import Media…, Save, Save As…, Quit) and Export. Every action forwards to the state object;
// the enabling follows its properties. Main thread.

#include <QObject>

class QAction;
class QMenu;
class QMenuBar;
class QWidget;

namespace vellora {

class EditSession;
class ExportService;
class MediaLibrary;
class ProjectStore;
class VelloraViewModel;

class AppMenus : public QObject
{
    Q_OBJECT

public:
    // Fills `menuBar`; Quit closes `window`.
    AppMenus(QMenuBar &menuBar,
             VelloraViewModel &viewModel,
             ProjectStore &projects,
             MediaLibrary &mediaLibrary,
             EditSession &edits,
             ExportService &exports,
             QWidget &window);

    void refresh();

    // The save step: to the open file, else through the Save As panel.
    void save();
    // Undo or redo the last cut step when the history has one, then copy its flags.
    void undoCuts();
    void redoCuts();

    QMenu *fileMenu = nullptr;
    QMenu *editMenu = nullptr;
    QMenu *exportMenu = nullptr;

    QAction *undo = nullptr;
    QAction *redo = nullptr;
    QAction *newProject = nullptr;
    QAction *openProject = nullptr;
    QAction *importMedia = nullptr;
    QAction *saveProject = nullptr;
    QAction *saveProjectAs = nullptr;
    QAction *quit = nullptr;
    QAction *exportFinalCut = nullptr;
    QAction *exportPremiere = nullptr;
    QAction *exportResolve = nullptr;
    QAction *exportVideo = nullptr;
    QAction *exportAudio = nullptr;
    QAction *exportTranscript = nullptr;

private:
    VelloraViewModel &m_viewModel;
    ProjectStore &m_projects;
    MediaLibrary &m_mediaLibrary;
    EditSession &m_edits;
    ExportService &m_exports;
};

} // namespace vellora
