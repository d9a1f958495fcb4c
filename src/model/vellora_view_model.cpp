#include "model/vellora_view_model.h"

#include "cloud/cloud_service.h"
#include "model/edit_session.h"
#include "model/media_library.h"
#include "platform/log.h"
#include "platform/settings.h"
#include "project/export_service.h"
#include "project/project_store.h"
#include "transcription/transcription_service.h"

#include <QNetworkAccessManager>

#include <cmath>
#include <limits>

namespace vellora {

VelloraViewModel::VelloraViewModel(Settings &settings,
                                   NotificationBus &bus,
                                   DesktopServices &desktop,
                                   Timings timings,
                                   QObject *parent)
    : QObject(parent), m_settings(settings), m_bus(bus), m_desktop(desktop), m_timings(timings)
{
    m_mediaLibrary = std::make_unique<MediaLibrary>(*this);
    m_editSession = std::make_unique<EditSession>(*this);
    m_transcriptionService = std::make_unique<TranscriptionService>(*this);
    m_cloudService = std::make_unique<CloudService>(*this);
    m_exportService = std::make_unique<ExportService>(*this);
    m_projectStore = std::make_unique<ProjectStore>(*this);

    loadRecentProjects();
    loadProjectsFromDirectory();
}

VelloraViewModel::~VelloraViewModel() = default;

// ---- Observable properties ----

void VelloraViewModel::setMediaFiles(QList<MediaFile> value)
{
    double total = 0;
    for (const MediaFile &file : value)
        total += file.duration;
    QSet<QUuid> previousIds;
    for (const MediaFile &file : std::as_const(m_media.m_mediaFiles))
        previousIds.insert(file.id);
    AnnouncementBatch batch(*this);
    store(m_media, m_media.m_mediaFiles, std::move(value));
    setTotalDuration(total);
    followStartTimecodeReads(previousIds);
}

void VelloraViewModel::setWaveform(std::optional<QList<float>> value)
{
    store(m_media, m_media.m_waveform, std::move(value));
}

void VelloraViewModel::setTotalDuration(double value)
{
    store(m_media, m_media.m_totalDuration, value);
}

void VelloraViewModel::setIsTranscribing(bool value)
{
    store(m_transcription, m_transcription.m_isTranscribing, value);
}

void VelloraViewModel::setShowTranscriptionModal(bool value)
{
    store(m_transcription, m_transcription.m_showTranscriptionModal, value);
}

void VelloraViewModel::setTranscriptionConfirmed(bool value)
{
    store(m_transcription, m_transcription.m_transcriptionConfirmed, value);
    onTranscriptionConfirmedAssigned();
}

void VelloraViewModel::setTranscriptionProjectId(std::optional<QUuid> value)
{
    store(m_transcription, m_transcription.m_transcriptionProjectId, value);
}

void VelloraViewModel::setTranscriptionStage(TranscriptionStage value)
{
    store(m_transcription, m_transcription.m_transcriptionStage, value);
}

void VelloraViewModel::setShowTranscriptionErrorModal(bool value)
{
    store(m_transcription, m_transcription.m_showTranscriptionErrorModal, value);
}

void VelloraViewModel::setTranscriptionErrorMessage(QString value)
{
    store(m_transcription, m_transcription.m_transcriptionErrorMessage, std::move(value));
}

void VelloraViewModel::setTranscriptionErrorIsAuthError(bool value)
{
    store(m_transcription, m_transcription.m_transcriptionErrorIsAuthError, value);
}

void VelloraViewModel::setCurrentTranscriptionId(std::optional<QString> value)
{
    store(m_transcription, m_transcription.m_currentTranscriptionId, std::move(value));
}

void VelloraViewModel::setAiEditProcessingId(std::optional<QString> value)
{
    store(m_cloud, m_cloud.m_aiEditProcessingId, std::move(value));
}

void VelloraViewModel::setEditVersions(QList<AIEditVersion> value)
{
    store(m_cloud, m_cloud.m_editVersions, std::move(value));
}

void VelloraViewModel::setActiveVersionProcessingId(std::optional<QString> value)
{
    store(m_cloud, m_cloud.m_activeVersionProcessingId, std::move(value));
}

void VelloraViewModel::setNewVersionAvailable(bool value)
{
    store(m_cloud, m_cloud.m_newVersionAvailable, value);
}

void VelloraViewModel::setCurrentProjectPath(std::optional<QUrl> value)
{
    store(m_project, m_project.m_currentProjectPath, std::move(value));
}

void VelloraViewModel::setCurrentProjectId(std::optional<QUuid> value)
{
    store(m_project, m_project.m_currentProjectId, value);
}

void VelloraViewModel::setHasUnsavedChanges(bool value)
{
    store(m_project, m_project.m_hasUnsavedChanges, value);
    onHasUnsavedChangesAssigned();
}

void VelloraViewModel::setRecentProjects(QList<QUrl> value)
{
    store(m_project, m_project.m_recentProjects, std::move(value));
}

void VelloraViewModel::setLowBandwidthMode(bool value)
{
    store(m_transcription, m_transcription.m_lowBandwidthMode, value);
}

void VelloraViewModel::setLastUploadSizeBytes(std::optional<qint64> value)
{
    store(m_transcription, m_transcription.m_lastUploadSizeBytes, value);
}

// ---- Observers ----

void VelloraViewModel::onTranscriptionConfirmedAssigned()
{
    if (m_transcription.m_transcriptionConfirmed &&
        m_transcription.m_transcriptionStage == TranscriptionStage::Idle)
        setTranscriptionStage(TranscriptionStage::ExtractingAudio);
}

void VelloraViewModel::onHasUnsavedChangesAssigned()
{
    if (m_project.m_hasUnsavedChanges)
        scheduleAutosave(m_timings.autosaveDelaySeconds);
}

// ---- Plain fields ----

void VelloraViewModel::setPublishedTranscriptionId(std::optional<QString> value)
{
    m_cloud.m_publishedTranscriptionId = std::move(value);
}

QString durationText(double seconds)
{
    constexpr double kLimit = 9.2e18; // within a 64-bit signed integer
    if (!std::isfinite(seconds) || seconds >= kLimit || seconds <= -kLimit)
        seconds = 0;
    const auto whole = static_cast<qint64>(seconds);
    return QString::asprintf("%lld:%02lld", static_cast<long long>(whole / 60),
                             static_cast<long long>(whole % 60));
}

QString MediaState::editedDurationString() const
{
    return durationText(m_editedDuration);
}

QString MediaState::totalDurationString() const
{
    return durationText(m_totalDuration);
}

} // namespace vellora
