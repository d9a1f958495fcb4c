#include "state/vellora_view_model.h"

#include "cloud/account_key_store.h"
#include "cloud/cloud_service.h"
#include "model/edit_session.h"
#include "model/media_library.h"
#include "platform/log.h"
#include "platform/settings.h"
#include "project/export_service.h"
#include "project/project_file.h"
#include "project/project_store.h"
#include "transcription/server_jobs.h"
#include "transcription/transcription_service.h"

#include <QNetworkAccessManager>

namespace vellora {

VelloraViewModel::VelloraViewModel(Settings &settings,
                                   NotificationBus &bus,
                                   DesktopServices &desktop,
                                   Timings timings,
                                   QObject *parent)
    : QObject(parent), m_settings(settings), m_bus(bus), m_desktop(desktop)
{
    m_editSession = std::make_unique<EditSession>(EditSession::Dependencies{
        m_media, m_transcripts, m_cuts, m_playback, m_announcements, m_settings, m_bus,
        timings.editedDurationDebounce, timings.wordCutCommitDelay});
    m_mediaLibrary = std::make_unique<MediaLibrary>(MediaLibrary::Dependencies{
        m_media, *m_editSession, m_announcements, m_settings, m_desktop});
    m_serverJobs = std::make_unique<ServerJobs>(ServerJobs::Dependencies{
        m_settings, ServerJobs::folderFor(m_settings),
        [this]() -> AccountKeyStore & { return accountKeyStore(); },
        [this]() -> CloudClient & { return m_cloudService->cloudClient(); }, timings.firstPollDelay,
        timings.pollInterval, timings.serverRequestTimeout});
    m_transcriptionService =
        std::make_unique<TranscriptionService>(TranscriptionService::Dependencies{
            m_transcription, m_media, m_cuts, m_project, m_editSession->document(), m_announcements,
            m_settings, m_bus, m_desktop, *m_serverJobs,
            [this]() -> QNetworkAccessManager & { return network(); },
            [this]() -> AccountKeyStore & { return accountKeyStore(); },
            [this]() -> CloudClient & { return m_cloudService->cloudClient(); },
            timings.firstPollDelay, timings.pollInterval, timings.serverRequestTimeout});
    m_cloudService = std::make_unique<CloudService>(CloudService::Dependencies{
        m_cloud, m_media, m_transcripts,
        [this] { return m_transcription.currentTranscriptionId(); }, m_project,
        m_editSession->document(), m_announcements, m_settings, m_bus, m_desktop,
        [this]() -> QNetworkAccessManager & { return network(); },
        [this]() -> AccountKeyStore & { return accountKeyStore(); }, timings.versionSyncInterval,
        timings.cloudRequestTimeout, timings.publishTimeout});
    // Transcription and the cloud hear of each other through the façade: a transcript made on
    // this computer is published, and a published one names the project's transcription.
    connect(m_transcriptionService.get(), &TranscriptionService::localTranscriptLanded,
            m_cloudService.get(), [this] { m_cloudService->publishLocalTranscriptIfNeeded(true); });
    connect(m_cloudService.get(), &CloudService::transcriptPublished, m_transcriptionService.get(),
            [this](const QString &id) { m_transcriptionService->setCurrentTranscriptionId(id); });
    m_exportService = std::make_unique<ExportService>(ExportService::Dependencies{
        m_media, m_transcripts, m_project, m_editSession->tables(), m_desktop});
    m_projectStore = std::make_unique<ProjectStore>(ProjectStore::Dependencies{
        m_project, m_media, m_editSession->document(), m_announcements, m_settings, m_desktop,
        timings.autosaveDelaySeconds, [this] { return projectState(); },
        [this](ProjectState state, QHash<QUuid, QList<GapRegion>> gaps) {
            replaceProject(std::move(state), std::move(gaps));
        },
        [this](const QHash<QUuid, RecordedMediaContent> &contents) {
            m_mediaLibrary->recordFileContents(contents);
        }});
    // A new project asks for its media; a loaded one starts its version sync, its loudness
    // analysis and the publishing of a transcript made on this computer.
    connect(m_projectStore.get(), &ProjectStore::newProjectStarted, m_mediaLibrary.get(),
            &MediaLibrary::addFiles);
    connect(m_projectStore.get(), &ProjectStore::projectLoaded, this, [this] {
        m_cloudService->startVersionSync();
        m_editSession->loudness().ensureAmplitudeData();
        m_cloudService->publishLocalTranscriptIfNeeded(false);
    });

    // The document's unsaved mark is the project's, which arms the autosave; the first file of
    // an edit without a project file gets one made for it.
    connect(&m_editSession->document(), &EditDocument::unsavedChangesMarked, m_projectStore.get(),
            &ProjectStore::setHasUnsavedChanges);
    connect(m_mediaLibrary.get(), &MediaLibrary::firstFileAdded, m_projectStore.get(), [this] {
        if (!m_project.currentProjectPath())
            m_projectStore->autoCreateProject();
    });

    // Every job belongs to the project that started it: each service ends its jobs when the
    // project is left, before the next project's edit takes its place.
    ProjectStore *store = m_projectStore.get();
    connect(store, &ProjectStore::projectClosing, m_mediaLibrary.get(),
            &MediaLibrary::onProjectClosing);
    connect(store, &ProjectStore::projectClosing, &m_editSession->loudness(),
            &LoudnessAnalysis::onProjectClosing);
    connect(store, &ProjectStore::projectClosing, m_transcriptionService.get(),
            &TranscriptionService::onProjectClosing);
    connect(store, &ProjectStore::projectClosing, m_cloudService.get(),
            &CloudService::onProjectClosing);
    connect(store, &ProjectStore::projectClosing, m_exportService.get(),
            &ExportService::onProjectClosing);
    connect(store, &ProjectStore::projectOpened, m_transcriptionService.get(),
            &TranscriptionService::onProjectOpened);
    // The bytes a transcription read of files the project recorded none of are recorded, and
    // saved with the words it lands.
    connect(m_transcriptionService.get(), &TranscriptionService::fileContentsRead,
            m_mediaLibrary.get(), &MediaLibrary::recordFileContents);
    // A server result kept for a project goes once the project's file holds its words.
    connect(store, &ProjectStore::saveEnded, m_transcriptionService.get(),
            &TranscriptionService::onProjectSaved);
    // A server job follows its project's file to its new name.
    connect(store, &ProjectStore::projectFileMoved, m_serverJobs.get(), &ServerJobs::projectMoved);
}

VelloraViewModel::~VelloraViewModel()
{
    // Quitting leaves the project too: its jobs are told to stop before the services go, so
    // that each service's end waits for jobs that are already returning.
    m_projectStore->closeProject();
}

void VelloraViewModel::startUp()
{
    // Server jobs of the last run are polled again before the card looks for the open project's.
    m_serverJobs->startUp();
    m_transcriptionService->startUp();
    m_projectStore->offerRecoveryCopy();
}

// ---- Shared services ----

void VelloraViewModel::useSharedServices(QNetworkAccessManager &network, AccountKeyStore &keys)
{
    m_sharedNetwork = &network;
    m_sharedKeys = &keys;
    m_cloudService->forgetSignIn();
    watchAccount();
}

void VelloraViewModel::watchAccount()
{
    // A sign-out stops the server jobs' polling and a sign-in resumes it.
    disconnect(m_accountWatch);
    m_accountWatch = connect(&accountKeyStore(), &AccountKeyStore::accountChanged,
                             m_transcriptionService.get(), &TranscriptionService::onAccountChanged);
}

QNetworkAccessManager &VelloraViewModel::network()
{
    if (m_sharedNetwork)
        return *m_sharedNetwork;
    if (!m_ownNetwork)
        m_ownNetwork = std::make_unique<QNetworkAccessManager>();
    return *m_ownNetwork;
}

AccountKeyStore &VelloraViewModel::accountKeyStore()
{
    if (!m_ownKeys && m_sharedKeys)
        return *m_sharedKeys;
    if (!m_ownKeys) {
        m_ownKeys = std::make_unique<AccountKeyStore>(m_settings);
        watchAccount();
    }
    return *m_ownKeys;
}

void VelloraViewModel::setAccountKeyStore(std::unique_ptr<AccountKeyStore> store)
{
    // The sign-in reads and writes the store it was made with.
    m_cloudService->forgetSignIn();
    m_ownKeys = std::move(store);
    watchAccount();
}

// ---- Switching projects ----

void VelloraViewModel::replaceProject(ProjectState state, QHash<QUuid, QList<GapRegion>> gaps)
{
    AnnouncementBatch batch(*this);
    // Word cuts still waiting are applied to the project being left, and its media go.
    m_mediaLibrary->clearAllFiles();
    m_mediaLibrary->setMediaFiles(std::move(state.mediaFiles));
    EditDocument::Contents document;
    if (state.transcriptions) {
        document.transcriptions = std::move(*state.transcriptions);
        document.gapRegions = std::move(gaps);
    }
    if (state.aiEditRegions)
        document.aiEditRegions = std::move(*state.aiEditRegions);
    if (state.silenceRegions)
        document.silenceRegions = std::move(*state.silenceRegions);
    document.restoredSpans = std::move(state.restoredSpans);
    document.isAutoSkipEnabled = state.isAutoSkipEnabled;
    document.cutBufferFramesBefore = state.cutBufferFramesBefore;
    document.cutBufferFramesAfter = state.cutBufferFramesAfter;
    document.removeBlipsDuration = state.removeBlipsDuration;
    document.minKeepDuration = state.minKeepDuration;
    if (state.silenceThreshold)
        document.silenceThreshold = static_cast<float>(*state.silenceThreshold);
    document.minimumSilenceDuration = state.minimumSilenceDuration;
    // Also empties the undo history and leaves the project clean, whatever clearing the media
    // marked: nothing of the previous project may reach this one.
    m_editSession->document().replaceDocument(std::move(document));
    m_transcriptionService->setCurrentTranscriptionId(state.transcriptionId);
    m_cloudService->setPublishedTranscriptionId(state.publishedTranscriptionId);
    m_cloudService->setAiEditProcessingId(std::nullopt);
    m_cloudService->setEditVersions({});
    m_cloudService->setActiveVersionProcessingId(std::nullopt);
    m_cloudService->setNewVersionAvailable(false);
}

ProjectState VelloraViewModel::projectState() const
{
    ProjectState state;
    state.id = m_project.currentProjectId();
    state.mediaFiles = m_media.mediaFiles();
    state.transcriptions = m_transcripts.transcriptions();
    state.isAutoSkipEnabled = m_playback.isAutoSkipEnabled();
    state.cutBufferFramesBefore = m_cuts.cutBufferFramesBefore();
    state.cutBufferFramesAfter = m_cuts.cutBufferFramesAfter();
    state.removeBlipsDuration = m_cuts.removeBlipsDuration();
    state.minKeepDuration = m_cuts.minKeepDuration();
    state.aiEditRegions = m_cuts.aiEditRegions();
    state.restoredSpans = m_cuts.restoredSpans();
    state.transcriptionId = m_transcription.currentTranscriptionId();
    state.publishedTranscriptionId = m_cloud.publishedTranscriptionId();
    state.silenceRegions = m_cuts.silenceRegions();
    state.silenceThreshold = m_cuts.silenceThreshold();
    state.minimumSilenceDuration = m_cuts.minimumSilenceDuration();
    return state;
}

} // namespace vellora
