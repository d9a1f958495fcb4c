#pragma once

// Project files: the open project's lifecycle, saving and autosave, and the projects listing.
// A service of the state object, owned by VelloraViewModel; the writer of its ProjectSession.
// Main thread; everything that touches the disk (reading, parsing, building and writing
// documents, renaming them, listing the projects folder and checking the stored recent list) runs
// in its task scope.

#include "model/records.h"
#include "platform/task_scope.h"
#include "project/project_file.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QLockFile>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <QUuid>

#include <functional>
#include <memory>
#include <optional>

namespace vellora {

class Announcements;
class DesktopServices;
class EditDocument;
class MediaState;
class ProjectSession;
class Settings;

class ProjectStore : public QObject
{
    Q_OBJECT

public:
    // What the store works with, handed in by the façade that owns it; all of it outlives the
    // store.
    struct Dependencies
    {
        // The part this service writes.
        ProjectSession &project;
        const MediaState &media;
        // The edit whose saves the store writes: its waiting word cuts and its saved point.
        EditDocument &document;
        Announcements &announcements;
        Settings &settings;
        DesktopServices &desktopServices;
        // What an assignment of hasUnsavedChanges = true passes to scheduleAutosave().
        double autosaveDelaySeconds = 0.8;
        // What the project file holds of the state as it is now, and the one step that replaces
        // everything the open project holds (see VelloraViewModel).
        std::function<ProjectState()> projectState;
        std::function<void(ProjectState, QHash<QUuid, QList<GapRegion>>)> replaceProject;
        // Gives the files of the media list that have no recorded bytes those read of them.
        std::function<void(const QHash<QUuid, RecordedMediaContent> &)> recordFileContents;
    };

    explicit ProjectStore(Dependencies uses, QObject *parent = nullptr);
    ~ProjectStore() override;

    // The folder of the user's projects, Vellora/Projects in the Videos folder; worked out on
    // first use. The store's first job that needs the folder (its first listing) creates it.
    static QUrl projectsDirectory();

    // ---- The project part's values ----
    void setCurrentProjectPath(std::optional<QUrl> value);
    void setCurrentProjectId(std::optional<QUuid> value);
    // Assigning true (also an equal value) arms the autosave.
    void setHasUnsavedChanges(bool value);
    void setRecentProjects(QList<QUrl> value);
    void setSaveProblem(QString value);

    // ---- Autosave ----

    // Re-arms the one pending autosave `delaySeconds` from now, when media exist and a project
    // file is open or a new project's file is still to be made; a burst of calls ends in one
    // save.
    void scheduleAutosave(double delaySeconds);
    // Starts writing a pending autosave at once; the write ends on a later turn.
    void runPendingAutosaveNow();
    bool isAutosavePending() const { return m_autosaveTimer.isActive(); }

    // ---- Ending on a signal ----

    // The system asks the program to end, with nobody there to answer a question: the edit not
    // yet on disk is written to its project's file, armed autosave or not (a failed one is
    // not), and where that file cannot take it, to a recovery copy (see recovery_copies.h).
    // `done` runs once that has ended, with whether the project's own file holds the edit.
    void saveBeforeEnding(std::function<void(bool inProjectFile)> done);
    // Offers the newest recovery copy an earlier run left, if any: restored, it joins the
    // projects folder and opens; left, it is offered again at the next start.
    void offerRecoveryCopy();

    // ---- Recent projects and the projects folder ----

    // Reads the stored recent list and checks off the main thread which of its files exist; those
    // replace `recentProjects` on a later turn, unless the list was assigned meanwhile (a listing
    // of the folder or a save landed first) or a later check was started.
    void loadRecentProjects();
    // Lists the projects folder off the main thread; the listing replaces `recentProjects` in one
    // step on a later turn, unless a later listing was started meanwhile.
    void loadProjectsFromDirectory();
    // Whether a listing of the projects folder, or a check of the stored recent list, has not
    // landed yet.
    bool isListing() const { return m_listingTicket != 0 || m_recentCheckTicket != 0; }
    void saveRecentProjects();
    void addToRecentProjects(const QUrl &url);
    // The recent list as `settings` stores it; none when it holds none or a damaged one.
    static std::optional<QList<QUrl>> storedRecentProjects(const Settings &settings);
    void removeFromRecentProjects(const QUrl &url);

    // ---- Lifecycle ----

    // Before the user leaves the open edit (a new project, another project, quitting): writes
    // the pending word cuts and autosave, and once every write has ended, when changes are still
    // unsaved (the autosave failed) asks "Unsaved Changes" with `question` (Save / Don't Save /
    // Cancel). `leave` runs when nothing is unsaved (at once when nothing was being written),
    // after a successful save or on "Don't Save"; on "Cancel" or a failed save it never runs and
    // the project stays open.
    void leaveProject(const QString &question, std::function<void()> leave);

    // Gives the project a new id and saves it as a new file of the projects folder, named after
    // the first media file and the time; the write's job finds the first free name (adding " 2",
    // " 3"...), so an earlier project of the same name survives. Until the write ends the project
    // is being saved like any other: leaving waits for it, and an edit made meanwhile is saved
    // to the new file afterwards.
    // When the write fails, the autosave tries again, the projects folder made anew, until a
    // file is made.
    void autoCreateProject();
    void newProject();
    void startNewProject();
    void openProject();
    // The user chose the project at `url` (the open panel, a row of the sidebar). Unless it is
    // the open project, the edit being left is written first (or asked about, as when leaving),
    // then `url` is opened. The open project whose file another writer changed since (a save
    // found it so) is not left as it is: the user is asked whether to reload it from its file
    // or to keep this version over it.
    void openChosenProject(const QUrl &url);
    // `completion` runs only after the project was written where the user chose.
    void saveProjectAs(std::function<void()> completion = {});
    // Takes the edit as it is now and writes it to `url` off the main thread; the outcome (the
    // open project's path and unsaved flag, the recent lists, an alert) reaches the state when
    // the write ends. Writes end in the order of the saves, and the last save of a file wins.
    void saveProjectToURL(const QUrl &url, bool interactive);
    // Whether a write of a project file (a save, an autosave or a rename) has not ended yet.
    bool isSaving() const { return !m_writes.isEmpty(); }
    // Reads the project at `url`, parses it, probes its media and finds its pauses off the main
    // thread, then replaces the open edit with it in one step on a later turn of the event loop
    // (or alerts "Load Failed", or "Project Already Open" when another running instance holds
    // its lock file; one of another computer may be taken over when the user says so). The edit
    // being left is written first: the read starts, and the project lands, once its writes have
    // ended; when an edit made meanwhile could not be written, the user is asked first, as when
    // leaving. A later open or new project drops the result of an earlier open. The open project
    // is not read again: opening it only drops an earlier open. A document with records or
    // values the reader left out, or of a newer format, is announced when it lands, and its
    // original is kept beside it before the first write of it; the members the reader does not
    // know are written back unchanged. The bytes of files the document recorded none of are read
    // after it has landed.
    void loadProjectFromURL(const QUrl &url);
    // Whether an open started by loadProjectFromURL() has not landed yet.
    bool isOpening() const { return m_openingTicket != 0; }
    // Whether the bytes of the open project's files it recorded none of are still being read
    // behind its landing (see recordMissingContents()).
    bool isRecordingFileContents() const { return m_readingContents; }
    // Renames the project file at `url` off the main thread; the outcome (the open project's
    // path, the listing, the alerts "Name Already Used" or "Rename Failed") reaches the state when
    // the move ends. The move waits for the writes started before it, and a save of the file
    // started meanwhile waits for the move (a save of the open project then writes under the new
    // name), so no write lands at the old path after the file has left it. A project being
    // opened is not renamed until it has opened ("Project Is Opening"), nor one another
    // instance holds open ("Project Already Open").
    void renameProject(const QUrl &url, const QString &newName);
    // The user leaves the open project without another taking its place (quitting): its
    // background jobs end as for a switch. The edit stays as it is; nothing is written.
    void closeProject();

signals:
    // The open project is about to be left: another replaces it, a new project starts, or the
    // application quits. Every service ends the jobs it started for the project here, so that
    // none of their results reaches the next one. Emitted while the edit is still the project's.
    void projectClosing();
    // A project was opened or a new one started, its edit in place.
    void projectOpened();
    // Right after projectOpened: a project was read from its file, or a new one started empty.
    void projectLoaded();
    void newProjectStarted();
    // A write of a project document ended, after its outcome reached the state.
    void saveEnded(const QUrl &url, bool written);
    // The project file at `from` is now at `to`: a rename, or the open project (`projectId`)
    // saved under another name. What is kept for the project follows it.
    void projectFileMoved(const QUrl &from, const QUrl &to, const std::optional<QUuid> &projectId);

private:
    // A document read for an open, with the pauses of its words already found.
    struct LoadedProject
    {
        ProjectState doc;
        QHash<QUuid, QList<GapRegion>> gaps;
        // The file as read, and its lock when this instance could take it.
        ProjectFileStamp stamp;
        std::shared_ptr<QLockFile> lock;
    };

    // One write of a project file, from the save or rename that asked for it to its outcome: a
    // save's document, or a rename's move of the file.
    struct Write
    {
        enum class Kind { Save, Rename };
        // NameTaken: a rename found a file at its target. Changed: the file on disk is no longer
        // the one last read or written here, and was left alone. Gone: the open project's file
        // was moved or deleted by another program, and was not made again. HeldElsewhere:
        // another instance holds the file's lock.
        enum class Outcome {
            Running,
            Written,
            Failed,
            Superseded,
            NameTaken,
            Changed,
            Gone,
            HeldElsewhere
        };
        Kind kind = Kind::Save;
        quint64 ticket = 0;
        // The file written or renamed. Empty for a new project until its job found a free name
        // for `newProjectStem` in the projects folder.
        QUrl url;
        QString newProjectStem;
        // A rename's new file and the cleaned name the user gave it.
        QUrl target;
        QString newName;
        bool interactive = false;
        bool autosave = false;
        // Replaces the file even when another writer changed it (the user said so).
        bool force = false;
        // Where the original of a document read with records left out was kept, before this
        // write replaced it.
        QString kept;
        long clips = 0;
        // The edits counted and the project open when the state was taken.
        quint64 edits = 0;
        quint64 session = 0;
        // The edit a save writes, until its job takes it: a save of a file that a rename before
        // it is moving waits for the move.
        ProjectState state;
        bool started = false;
        Outcome outcome = Outcome::Running;
        QString error;
        // A rename's lock of the file under its new name, taken by its job; and the computer of
        // another instance holding the file's lock, when it is not this one.
        std::shared_ptr<QLockFile> lock;
        QString otherComputer;
        // Runs once the write ended, with whether the state taken is in the file.
        QList<std::function<void(bool)>> then;
    };

    void onHasUnsavedChangesAssigned();
    // Writes the project to `url` off the main thread; `then` runs once the write ended, with
    // whether it was written.
    void saveProject(const QUrl &url,
                     bool interactive,
                     std::function<void(bool)> then = {},
                     bool force = false);
    // Takes the edit as it is now for a write to `url`, or with `newProjectStem`, to the first
    // free name the job finds for a new project.
    void startWrite(const QUrl &url,
                    bool interactive,
                    bool autosave,
                    std::function<void(bool)> then,
                    const QString &newProjectStem = {},
                    bool force = false);
    // Starts the job of the save at `index` of the writes, unless a rename before it is moving
    // its file; then the rename's outcome starts it.
    void startSaveUnlessHeld(qsizetype index);
    void startSaveJob(Write &write);
    void startRenameJob(Write &rename);
    // `url`: the file a new project's job chose.
    void
    onWriteEnded(quint64 ticket, Write::Outcome outcome, const QString &error, const QUrl &url);
    // Applies the outcomes that are next in order, and starts a rename once every write before
    // it has ended.
    void advanceWrites();
    void applyWrite(Write write);
    // Asks whether to replace a file another writer changed (or write again one that was
    // moved or deleted: `gone`), or to save the edit as a copy.
    void askAboutChangedFile(const QUrl &url, bool gone);
    void applyRename(Write rename);
    // Runs `next` once every write started so far has ended; at once when none is running.
    void afterWrites(std::function<void()> next);
    void runAutosave();
    // `tried`: the edits counted when this ending last started a write of them.
    void writeBeforeEnding(std::function<void(bool)> done, std::optional<quint64> tried);
    void keepRecoveryCopy(std::function<void(bool)> done);
    void restoreRecoveryCopyAndOpen(const QString &path);
    // The open edit as a save writes it.
    ProjectState stateToWrite();
    // Whether an autosave has a file to write: the open project's, or a new one to be made.
    bool hasPlaceToSave() const;
    bool isOpenProject(const QUrl &url) const;
    // Puts the last edits of the open project on disk before another one replaces it.
    void flushEditBeforeLeavingProject();
    // Flushes the edit being left and runs `next` once its writes (and those of edits made
    // meanwhile) have ended.
    void whenLeftEditIsWritten(std::function<void()> next);
    void askBeforeLeaving(const QString &question, std::function<void()> leave);
    // `overOtherComputer`: the lock of an instance on another computer is taken over.
    void startOpen(const QUrl &url, bool overOtherComputer);
    // `reloadDropping`: the open project is read again from its file, and its edits up to that
    // count dropped.
    void readProjectInScope(const QUrl &url,
                            quint64 ticket,
                            bool overOtherComputer,
                            std::optional<quint64> reloadDropping);
    // The user chose the open project, whose file another writer changed since: asks whether
    // to reload it or to keep this version over it.
    void askAboutOpenProjectChangedOnDisk(const QUrl &url);
    void reloadOpenProject(const QUrl &url);
    // Replaces the open edit by the document read from `url`, media facts already probed.
    void applyLoadedProject(const QUrl &url, LoadedProject loaded);
    // Holds `lock` of the open project's file at `url` from now on; the lock held so far is let
    // go.
    void replaceLock(std::shared_ptr<QLockFile> lock, const QUrl &url);
    void releaseLock(std::shared_ptr<QLockFile> lock);
    // Reads behind the landing the bytes of the open project's files it recorded none of (saved
    // by a version that recorded none): each is recorded only when what a probe measures of it
    // now is what the project saved, and written to its file as no edit.
    void recordMissingContents();
    // Tells the user which records of the document at `url` the reader left out.
    void announceLeftOut(const QUrl &url, const ProjectState::LeftOut &leftOut);

    Dependencies m_uses;

    // The pending autosave; connected on first use.
    QTimer m_autosaveTimer;
    bool m_autosaveTimerConnected = false;
    // The writes that have not ended, in the order of their saves; their outcomes are applied
    // in that order, whichever job finishes first.
    QList<Write> m_writes;
    quint64 m_lastWrite = 0;
    // The last write started for each file, shared with the jobs: a write still waiting when a
    // later one of the same file was started leaves the file to it.
    struct WriteOrder;
    std::shared_ptr<WriteOrder> m_writeOrder;
    // Counts the assignments of true to the unsaved flag (edits) and the projects opened or
    // started, so that a write that ends clears the flag only for the edit it holds.
    quint64 m_edits = 0;
    quint64 m_session = 0;
    // Counts the opens and new projects; the open whose document is being read, 0 when none is,
    // and its file.
    quint64 m_lastOpen = 0;
    quint64 m_openingTicket = 0;
    QUrl m_openingUrl;
    // The lock file taken when the open project's file was opened, so that a second running
    // instance does not open it too; it follows a rename and goes with a save elsewhere. Null
    // when none could be taken.
    std::shared_ptr<QLockFile> m_lock;
    QUrl m_lockedUrl;
    // The open project's file as read, while the reader left records of it out that no write
    // has yet replaced: the first write of it keeps the original beside it.
    std::optional<QUrl> m_keepOriginal;
    // The open project's file, when a write of it found that another writer changed it; until a
    // write of it succeeds or another project is opened.
    std::optional<QUrl> m_changedOnDisk;
    // Counts the listings of the projects folder; the one on its way, 0 when none is.
    quint64 m_lastListing = 0;
    quint64 m_listingTicket = 0;
    // The same for the checks of the stored recent list; and the assignments of
    // `recentProjects`, so that a check does not replace a list assigned after it began.
    quint64 m_lastRecentCheck = 0;
    quint64 m_recentCheckTicket = 0;
    quint64 m_recentProjectsAssigned = 0;
    // The name of the open new project whose file has not been made yet; empty once it has, or
    // when the project has a file.
    QString m_newProjectStem;
    // The edits counted when the autosave was armed to try making that file again.
    std::optional<quint64> m_retryAtEdits;
    // What the open project's document holds that this version does not know; written back
    // with every save of it.
    UnknownMembers m_unknownMembers;
    QHash<QUuid, UnknownMembers> m_unknownMediaMembers;
    // The newer format the open project's document states, written back with every save of it
    // so that the newer version still takes the document for one of its own; and when the
    // project was created.
    std::optional<QString> m_newerVersion;
    std::optional<QDateTime> m_createdDate;

    // The read of the open project's files for their bytes, stopped when the project is left;
    // and whether it is on its way.
    TaskScope m_contentReads;
    bool m_readingContents = false;
    // Reads and writes of project documents. Declared last so that it goes first.
    TaskScope m_tasks;
};

} // namespace vellora
