/*
 * Builds the editor's state object with its services and defines its property setters, the
 * transcription-confirmation observer, duration formatting and the project reset. Each setter
 * passes its value to store() with the part it belongs to, so a part announces only when a value
 * really changed. A setter that writes several fields opens an AnnouncementBatch, so the part
 * announces once. resetEditStateForProject returns every part to its defaults through this
 * object's own setters and the edit session's.
 */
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
    // Each service is handed this object; the order here matches their declaration order, which
    // governs when they are destroyed.
    m_mediaLibrary = std::make_unique<MediaLibrary>(*this);
    m_editSession = std::make_unique<EditSession>(*this);
    m_transcriptionService = std::make_unique<TranscriptionService>(*this);
    m_cloudService = std::make_unique<CloudService>(*this);
    m_exportService = std::make_unique<ExportService>(*this);
    m_projectStore = std::make_unique<ProjectStore>(*this);
}

VelloraViewModel::~VelloraViewModel() = default;

// ---- Observable properties ----

void VelloraViewModel::setMediaFiles(QList<MediaFile> value)
{
    // The total is summed before the list is moved into the part, since the move leaves value
    // empty.
    double total = 0;
    for (const MediaFile &file : value)
        total += file.duration;
    // The outgoing list's ids are captured before the store replaces it; followStartTimecodeReads
    // compares them with the new list to start and stop reads.
    QSet<QUuid> previousIds;
    for (const MediaFile &file : std::as_const(m_media.m_mediaFiles))
        previousIds.insert(file.id);
    // One batch, so the new list and its total reach views in a single announcement of the media
    // part.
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
    // Runs after every assignment, equal values included.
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
    // Starts the pipeline only from Idle: confirming while a stage is under way, or clearing the
    // confirmation, changes nothing.
    if (m_transcription.m_transcriptionConfirmed &&
        m_transcription.m_transcriptionStage == TranscriptionStage::Idle)
        setTranscriptionStage(TranscriptionStage::ExtractingAudio);
}

// ---- Plain fields ----

void VelloraViewModel::setPublishedTranscriptionId(std::optional<QString> value)
{
    // Assigned without store(), so no part is announced.
    m_cloud.m_publishedTranscriptionId = std::move(value);
}

QString durationText(double seconds)
{
    // 9.2e18 lies below 2^63, so the cast below stays defined; NaN, infinities and larger
    // magnitudes show as 0:00.
    constexpr double kLimit = 9.2e18; // within a 64-bit signed integer
    if (!std::isfinite(seconds) || seconds >= kLimit || seconds <= -kLimit)
        seconds = 0;
    // Truncates toward zero before splitting: 125.9 s becomes 125, shown as 2:05.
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

// ---- Switching projects ----

void VelloraViewModel::resetEditStateForProject()
{
    // One batch for the whole reset, so each part announces once, after every field is back at its
    // default.
    AnnouncementBatch batch(*this);
    clearAllFiles();
    // Set here as well, whatever clearing the media does: nothing of the previous project may
    // reach the next one, or its autosave would write it into the new file.
    setMediaFiles({});
    setTotalDuration(0);
    editSession().setEditedDuration(0);
    setWaveform(std::nullopt);
    editSession().setAudioAmplitudeData({});
    editSession().setSilenceRegions({});
    editSession().setTranscriptions({});
    editSession().setGapRegions({});
    editSession().setAiEditRegions({});
    editSession().setSelectedWords({});
    editSession().setSelectedGaps({});
    editSession().setCurrentWordId(std::nullopt);
    editSession().setPlayheadPosition(0);
    setCurrentTranscriptionId(std::nullopt);
    setPublishedTranscriptionId(std::nullopt);
    setAiEditProcessingId(std::nullopt);
    setEditVersions({});
    setActiveVersionProcessingId(std::nullopt);
    setNewVersionAvailable(false);
    // Auto-skip is turned back on and both cut buffers go to 0 frames, the defaults of a fresh
    // project.
    editSession().setIsAutoSkipEnabled(true);
    editSession().setCutBufferFramesBefore(0);
    editSession().setCutBufferFramesAfter(0);
    // Steps hold the previous project's cut lists; undone here they would replace this one's.
    editSession().clearCutsHistory();
}

} // namespace vellora
