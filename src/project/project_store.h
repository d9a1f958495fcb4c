#pragma once

// Project files: the open project's lifecycle, saving and autosave, and the projects listing.
// A service of the state object, owned by VelloraViewModel; the writer of its ProjectSession.
// Main thread; reading, parsing and writing documents run in its task scope.

#include "platform/task_scope.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <QUuid>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

namespace vellora {

class VelloraViewModel;
struct ProjectState;

class ProjectStore : public QObject
{
    Q_OBJECT

public:
    explicit ProjectStore(VelloraViewModel &model, QObject *parent = nullptr);
    ~ProjectStore() override;

    // The folder of the user's projects, Vellora/Projects in the Videos folder; worked out and
    // created on first use.
    static QUrl projectsDirectory();

    // ---- The project part's values ----
    void setCurrentProjectPath(std::optional<QUrl> value);
    void setCurrentProjectId(std::optional<QUuid> value);
    // Assigning true (also an equal value) arms the autosave.
    void setHasUnsavedChanges(bool value);
    void setRecentProjects(QList<QUrl> value);

    // ---- Autosave ----

    // Re-arms the one pending autosave `delaySeconds` from now, when a project file is open and
    // media exist; a burst of calls ends in one save.
    void scheduleAutosave(double delaySeconds);
    // Runs a pending autosave at once.
    void runPendingAutosaveNow();
    bool isAutosavePending() const { return m_autosaveTimer.isActive(); }

    // ---- Recent projects and the projects folder ----

    void loadRecentProjects();
    void loadProjectsFromDirectory();
    void saveRecentProjects();
    void addToRecentProjects(const QUrl &url);
    void removeFromRecentProjects(const QUrl &url);

    // ---- Lifecycle ----

    // Before the user leaves the open edit (a new project, another project, quitting): writes
    // the pending word cuts and autosave, and when changes are still unsaved (the autosave
    // failed) asks "Unsaved Changes" with `question` (Save / Don't Save / Cancel). `leave` runs
    // at once when nothing is unsaved, after a successful save or on "Don't Save"; on "Cancel"
    // or a failed save it never runs and the project stays open.
    void leaveProject(const QString &question, std::function<void()> leave);

    void autoCreateProject();
    void newProject();
    void startNewProject();
    void openProject();
    // `completion` runs only after the project was saved where the user chose.
    void saveProjectAs(std::function<void()> completion = {});
    void saveProjectToURL(const QUrl &url, bool interactive);
    // Reads the project at `url`, parses it and probes its media off the main thread, then
    // replaces the open edit with it in one step on a later turn of the event loop (or alerts
    // "Load Failed"). A later open or new project drops the result of an earlier open.
    void loadProjectFromURL(const QUrl &url);
    // Whether an open started by loadProjectFromURL() has not landed yet.
    bool isOpening() const { return m_openingTicket != 0; }
    void renameProject(const QUrl &url, const QString &newName);

private:
    void onHasUnsavedChangesAssigned();
    // Writes the project to `url`; true when it was written.
    bool saveProject(const QUrl &url, bool interactive);
    void runAutosave();
    // Puts the last edits of the open project on disk before another one replaces it.
    void flushEditBeforeLeavingProject();
    // Replaces the open edit by the document read from `url`, media facts already probed.
    void applyLoadedProject(const QUrl &url, ProjectState doc);

    VelloraViewModel &m_model;

    // The pending autosave; connected on first use.
    QTimer m_autosaveTimer;
    bool m_autosaveTimerConnected = false;
    // Counts the saves of this object; an autosave written off the main thread is dropped when a
    // later save came first. The autosave whose write is running, 0 when none is.
    std::shared_ptr<std::atomic<quint64>> m_latestSave = std::make_shared<std::atomic<quint64>>(0);
    quint64 m_autosaveInFlight = 0;
    // Counts the opens and new projects; the open whose document is being read, 0 when none is.
    quint64 m_lastOpen = 0;
    quint64 m_openingTicket = 0;

    // Reads and writes of project documents. Declared last so that it goes first.
    TaskScope m_tasks;
};

} // namespace vellora
