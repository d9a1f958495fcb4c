#pragma once

// The one state object of the editor: a façade owning the parts of the state and one service per
// subsystem, plus the few operations that span them. Lives on the main thread, as does every call
// into it.
//
// The state lives in parts, one per group of properties that views show together (media,
// transcripts, cuts, playback, transcription, project, cloud). Each part announces its group
// with its changed() signal after the values are stored, once per operation; a view connects to
// the parts it shows. Each service (media library, edit session, transcription, cloud, exports,
// project store) lives in its subsystem's folder, holds its operations and background work, and
// is the only writer of its part. Each service is handed, when this object builds it, what it
// uses (its part, the parts it reads, the peers or callbacks it calls, its delays), never this
// object; this object wires the project's lifecycle and the few signals between services. The
// application hands each view the services it calls when it builds it.

#include "cloud/cloud_state.h"
#include "model/announcements.h"
#include "model/cut_state.h"
#include "model/media_state.h"
#include "model/playback_state.h"
#include "model/records.h"
#include "model/transcript_state.h"
#include "project/project_session.h"
#include "transcription/transcription_state.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QUuid>

#include <chrono>
#include <memory>
#include <optional>

class QNetworkAccessManager;

namespace vellora {

class AccountKeyStore;
class CloudService;
class DesktopServices;
class EditSession;
class ExportService;
class MediaLibrary;
class NotificationBus;
class ProjectStore;
class ServerJobs;
class Settings;
class TranscriptionService;
struct ProjectState;

// The delays of the state object's debounced work. Tests shorten them.
struct ViewModelTimings
{
    std::chrono::milliseconds editedDurationDebounce{200};
    // What an assignment of hasUnsavedChanges = true passes to scheduleAutosave().
    double autosaveDelaySeconds = 0.8;
    // How long word-cut requests are collected after the latest one before they are applied.
    std::chrono::milliseconds wordCutCommitDelay{1500};
    // Server transcription: the wait from an accepted upload to the first poll, and between polls.
    std::chrono::milliseconds firstPollDelay{15000};
    std::chrono::milliseconds pollInterval{8000};
    // Server transcription: how long a request to the API server may go without data moving.
    std::chrono::milliseconds serverRequestTimeout{60000};
    // Cloud: the edit-version sync, and the time-outs of the service's requests.
    std::chrono::milliseconds versionSyncInterval{45000};
    std::chrono::milliseconds cloudRequestTimeout{60000};
    std::chrono::milliseconds publishTimeout{30000};
};

class VelloraViewModel : public QObject
{
    Q_OBJECT

public:
    using Timings = ViewModelTimings;

    VelloraViewModel(Settings &settings,
                     NotificationBus &bus,
                     DesktopServices &desktop,
                     Timings timings = {},
                     QObject *parent = nullptr);
    ~VelloraViewModel() override;

    Settings &settings() const { return m_settings; }
    NotificationBus &notificationBus() const { return m_bus; }
    DesktopServices &desktopServices() const { return m_desktop; }

    // ---- Services ----
    // Each subsystem's operations, background work and the part it writes. The application
    // reaches them here to build its views; a view gets the ones it calls in its constructor
    // and includes their headers.
    MediaLibrary &mediaLibrary() const { return *m_mediaLibrary; }
    EditSession &editSession() const { return *m_editSession; }
    TranscriptionService &transcriptionService() const { return *m_transcriptionService; }
    CloudService &cloudService() const { return *m_cloudService; }
    ExportService &exportService() const { return *m_exportService; }
    ServerJobs &serverJobs() const { return *m_serverJobs; }

    // The program has started: the server jobs of earlier runs are polled again, what earlier
    // runs left behind is cleared away, and an edit an earlier run could keep only in a recovery
    // copy is offered.
    void startUp();
    ProjectStore &projectStore() const { return *m_projectStore; }

    // ---- State, by part ----
    // Each part holds one group of properties that views show together and announces them with
    // its changed() signal, once per operation. Views connect to the parts they show.
    const MediaState &media() const { return m_media; }
    MediaState &media() { return m_media; }
    const TranscriptState &transcripts() const { return m_transcripts; }
    TranscriptState &transcripts() { return m_transcripts; }
    const CutState &cuts() const { return m_cuts; }
    CutState &cuts() { return m_cuts; }
    const PlaybackState &playback() const { return m_playback; }
    PlaybackState &playback() { return m_playback; }
    const TranscriptionState &transcription() const { return m_transcription; }
    TranscriptionState &transcription() { return m_transcription; }
    const ProjectSession &project() const { return m_project; }
    ProjectSession &project() { return m_project; }
    const CloudState &cloud() const { return m_cloud; }
    CloudState &cloud() { return m_cloud; }

    // ---- Shared services of the server road and the cloud operations ----

    // Hands in the application's one network access manager and account key store, which
    // outlive this object; call before any request. Without them (tests) this object makes its
    // own on first use.
    void useSharedServices(QNetworkAccessManager &network, AccountKeyStore &keys);
    // The network access of the server road and the cloud operations.
    QNetworkAccessManager &network();
    // The signed-in account's key store, read by every request to the maker's service: the one
    // set here last, else the shared one, else one made over this object's settings.
    AccountKeyStore &accountKeyStore();
    void setAccountKeyStore(std::unique_ptr<AccountKeyStore> store);

private:
    // Connects the account key store in use to the transcription service.
    void watchAccount();
    QMetaObject::Connection m_accountWatch;

    // ---- Operations that span the services, handed to the project store ----

    // The one replace-everything step of a load and of a new project: everything the open
    // project holds in every part gives way to `state` (a default state for a new project),
    // with `gaps` the pauses between its words; selection and playhead start over, the undo
    // history is emptied. The project's id and path are the project store's.
    void replaceProject(ProjectState state, QHash<QUuid, QList<GapRegion>> gaps = {});
    // What the project file holds of the state as it is now: the same fields in reverse.
    ProjectState projectState() const;

    // Announcements of one operation are held and sent once per part when the outermost batch
    // ends, so a loop over many items wakes each view once.
    class AnnouncementBatch : public Announcements::Batch
    {
    public:
        explicit AnnouncementBatch(VelloraViewModel &model) : Batch(model.m_announcements) {}
    };

    Settings &m_settings;
    NotificationBus &m_bus;
    DesktopServices &m_desktop;

    // Shared with the services; declared before the parts it may hold announcements of.
    Announcements m_announcements;
    // The parts, declared before everything that may announce into them on destruction.
    MediaState m_media;
    TranscriptState m_transcripts;
    CutState m_cuts;
    PlaybackState m_playback;
    TranscriptionState m_transcription;
    ProjectSession m_project;
    CloudState m_cloud;

    // ---- Shared services ----

    QNetworkAccessManager *m_sharedNetwork = nullptr;
    AccountKeyStore *m_sharedKeys = nullptr;
    // Made on first use when none was handed in; declared before the users of the network so
    // that their replies are aborted before it goes.
    std::unique_ptr<QNetworkAccessManager> m_ownNetwork;
    // Set by setAccountKeyStore.
    std::unique_ptr<AccountKeyStore> m_ownKeys;

    // ---- Services ----
    // Made in this order in the constructor and gone in the reverse order, before the parts and
    // the shared network they use.
    std::unique_ptr<MediaLibrary> m_mediaLibrary;
    std::unique_ptr<EditSession> m_editSession;
    std::unique_ptr<ServerJobs> m_serverJobs;
    std::unique_ptr<TranscriptionService> m_transcriptionService;
    std::unique_ptr<CloudService> m_cloudService;
    std::unique_ptr<ExportService> m_exportService;
    std::unique_ptr<ProjectStore> m_projectStore;
};

} // namespace vellora
