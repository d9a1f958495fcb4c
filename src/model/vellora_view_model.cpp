#include "model/vellora_view_model.h"

#include "cloud/account_key_store.h"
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
    // Stored preferences are read without running their observers: nothing is written back.
    m_playback.m_highlightLeadSeconds =
        settings.doubleValue(settings_key::kHighlightLead).value_or(0);
    m_cuts.m_snapCutsToAudioDips = settings.boolValue(settings_key::kSnapCuts).value_or(true);

    m_editedDurationTimer.setSingleShot(true);
    m_editedDurationTimer.setInterval(m_timings.editedDurationDebounce);
    connect(&m_editedDurationTimer, &QTimer::timeout, this,
            [this] { setEditedDuration(editedLength(removedDuration())); });

    connect(&m_cutsUndoManager, &QUndoStack::indexChanged, this,
            &VelloraViewModel::refreshUndoFlags);

    m_mediaLibrary = std::make_unique<MediaLibrary>(*this);
    m_editSession = std::make_unique<EditSession>(*this);
    m_transcriptionService = std::make_unique<TranscriptionService>(*this);
    m_cloudService = std::make_unique<CloudService>(*this);
    m_exportService = std::make_unique<ExportService>(*this);
    m_projectStore = std::make_unique<ProjectStore>(*this);
}

VelloraViewModel::~VelloraViewModel()
{
    // The stack's own destructor clears it and announces the change, which would reach this
    // object after its later members are gone; it goes quietly, and first.
    QObject::disconnect(&m_cutsUndoManager, nullptr, this, nullptr);
    m_cutsUndoManager.clear();
}

// ---- Observable properties ----

void VelloraViewModel::setEditedDuration(double value)
{
    store(m_media, m_media.m_editedDuration, value);
}

void VelloraViewModel::setPlayheadPosition(double value)
{
    storePlayback(m_playback.m_playheadPosition, value);
}

void VelloraViewModel::setIsScrubbing(bool value)
{
    storePlayback(m_playback.m_isScrubbing, value);
}

void VelloraViewModel::setIsAutoSkipEnabled(bool value)
{
    storePlayback(m_playback.m_isAutoSkipEnabled, value);
}

void VelloraViewModel::setAutoScrollEnabled(bool value)
{
    storePlayback(m_playback.m_autoScrollEnabled, value);
}

void VelloraViewModel::setTranscriptions(QHash<QUuid, QList<WordTimestamp>> value)
{
    store(m_transcripts, m_transcripts.m_transcriptions, std::move(value),
          &m_transcripts.m_wordsRevision);
}

void VelloraViewModel::setGapRegions(QHash<QUuid, QList<GapRegion>> value)
{
    store(m_transcripts, m_transcripts.m_gapRegions, std::move(value),
          &m_transcripts.m_gapsRevision);
}

void VelloraViewModel::setAiEditRegions(QList<RepetitionRegion> value)
{
    // The cache goes stale before views hear of the change, so a view that reads the effective
    // cuts while handling the announcement already gets the new ones.
    onAiEditRegionsAssigned();
    store(m_cuts, m_cuts.m_aiEditRegions, std::move(value));
}

void VelloraViewModel::setCanUndoCuts(bool value)
{
    store(m_cuts, m_cuts.m_canUndoCuts, value);
}

void VelloraViewModel::setCanRedoCuts(bool value)
{
    store(m_cuts, m_cuts.m_canRedoCuts, value);
}

void VelloraViewModel::setSelectedWords(QSet<QUuid> value)
{
    store(m_transcripts, m_transcripts.m_selectedWords, std::move(value),
          &m_transcripts.m_selectionRevision);
}

void VelloraViewModel::setSelectedGaps(QSet<QUuid> value)
{
    store(m_transcripts, m_transcripts.m_selectedGaps, std::move(value),
          &m_transcripts.m_selectionRevision);
}

void VelloraViewModel::setPreviewLatencyCompensation(double value)
{
    if (storePlayback(m_playback.m_previewLatencyCompensation, value))
        emit m_playback.settingsChanged();
}

void VelloraViewModel::setHighlightLeadSeconds(double value)
{
    if (storePlayback(m_playback.m_highlightLeadSeconds, value))
        emit m_playback.settingsChanged();
    onHighlightLeadSecondsAssigned();
}

void VelloraViewModel::setCurrentWordId(std::optional<QUuid> value)
{
    storePlayback(m_playback.m_currentWordId, value);
}

void VelloraViewModel::setSilenceThreshold(float value)
{
    store(m_cuts, m_cuts.m_silenceThreshold, value);
    onSilenceThresholdAssigned();
}

void VelloraViewModel::setSilenceRegions(QList<SilenceRegion> value)
{
    // The cache goes stale before views hear of the change, so a view that reads the effective
    // cuts while handling the announcement already gets the new ones.
    onSilenceRegionsAssigned();
    store(m_cuts, m_cuts.m_silenceRegions, std::move(value));
}

void VelloraViewModel::setIsDetectingSilence(bool value)
{
    store(m_cuts, m_cuts.m_isDetectingSilence, value);
}

void VelloraViewModel::setMinimumSilenceDuration(double value)
{
    store(m_cuts, m_cuts.m_minimumSilenceDuration, value);
    onMinimumSilenceDurationAssigned();
}

void VelloraViewModel::setRemoveBlipsDuration(double value)
{
    store(m_cuts, m_cuts.m_removeBlipsDuration, value);
    onRemoveBlipsDurationAssigned();
}

void VelloraViewModel::setMinKeepDuration(double value)
{
    store(m_cuts, m_cuts.m_minKeepDuration, value);
    onMinKeepDurationAssigned();
}

void VelloraViewModel::setCutBufferFramesBefore(qint64 value)
{
    store(m_cuts, m_cuts.m_cutBufferFramesBefore, value);
    onCutBufferFramesBeforeAssigned();
}

void VelloraViewModel::setCutBufferFramesAfter(qint64 value)
{
    store(m_cuts, m_cuts.m_cutBufferFramesAfter, value);
    onCutBufferFramesAfterAssigned();
}

void VelloraViewModel::setSnapCutsToAudioDips(bool value)
{
    store(m_cuts, m_cuts.m_snapCutsToAudioDips, value);
    onSnapCutsToAudioDipsAssigned();
}

// ---- Observers ----

void VelloraViewModel::onHighlightLeadSecondsAssigned()
{
    m_settings.setDouble(settings_key::kHighlightLead, m_playback.m_highlightLeadSeconds);
}

void VelloraViewModel::onSnapCutsToAudioDipsAssigned()
{
    m_settings.setBool(settings_key::kSnapCuts, m_cuts.m_snapCutsToAudioDips);
    invalidateCutRegionCache();
    recalcEditedDurationSoon();
}

void VelloraViewModel::onSilenceThresholdAssigned()
{
    if (!m_media.m_audioAmplitudeData.isEmpty())
        computeSilenceRegionsFromStoredData();
}

void VelloraViewModel::onMinimumSilenceDurationAssigned()
{
    onSilenceThresholdAssigned();
}

void VelloraViewModel::onCutShapingSettingAssigned()
{
    AnnouncementBatch batch(*this);
    invalidateCutRegionCache();
    calculateEditedDuration();
}

void VelloraViewModel::onRemoveBlipsDurationAssigned()
{
    onCutShapingSettingAssigned();
}

void VelloraViewModel::onMinKeepDurationAssigned()
{
    onCutShapingSettingAssigned();
}

void VelloraViewModel::onCutBufferFramesBeforeAssigned()
{
    onCutShapingSettingAssigned();
}

void VelloraViewModel::onCutBufferFramesAfterAssigned()
{
    onCutShapingSettingAssigned();
}

void VelloraViewModel::onAiEditRegionsAssigned()
{
    invalidateCutRegionCache();
}

void VelloraViewModel::onSilenceRegionsAssigned()
{
    invalidateCutRegionCache();
}

// ---- Plain fields ----

void VelloraViewModel::setAudioAmplitudeData(QList<AmplitudeEnvelope> value)
{
    m_media.m_audioAmplitudeData = std::move(value);
    invalidateCutRegionCache();
    // The timeline draws the envelopes as its lanes' waves.
    announce(m_media);
}

// ---- Shared services ----

void VelloraViewModel::useSharedServices(QNetworkAccessManager &network, AccountKeyStore &keys)
{
    m_sharedNetwork = &network;
    m_sharedKeys = &keys;
    m_cloudService->forgetSignIn();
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
    if (!m_ownKeys)
        m_ownKeys = std::make_unique<AccountKeyStore>(m_settings);
    return *m_ownKeys;
}

void VelloraViewModel::setAccountKeyStore(std::unique_ptr<AccountKeyStore> store)
{
    // The sign-in reads and writes the store it was made with.
    m_cloudService->forgetSignIn();
    m_ownKeys = std::move(store);
}

// ---- Effective cuts ----

void VelloraViewModel::invalidateCutRegionCache()
{
    // Unsigned arithmetic wraps from the largest value to 0.
    ++m_cuts.m_cutRegionCacheVersion;
}

EffectiveCutInputs VelloraViewModel::effectiveCutInputs(bool applyBuffer) const
{
    EffectiveCutInputs in;
    in.aiEditRegions = m_cuts.m_aiEditRegions;
    in.silenceRegions = m_cuts.m_silenceRegions;
    in.removeBlipsDuration = m_cuts.m_removeBlipsDuration;
    in.minKeepDuration = m_cuts.m_minKeepDuration;
    in.cutBufferFramesBefore = m_cuts.m_cutBufferFramesBefore;
    in.cutBufferFramesAfter = m_cuts.m_cutBufferFramesAfter;
    in.applyBuffer = applyBuffer;
    // Only a buffer needs the frame rate; probing is skipped otherwise.
    const bool needsRate =
        applyBuffer && (m_cuts.m_cutBufferFramesBefore != 0 || m_cuts.m_cutBufferFramesAfter != 0);
    in.frameRate = needsRate ? projectFrameRate() : bufferFrameRate(0);
    in.snapCutsToAudioDips = m_cuts.m_snapCutsToAudioDips;
    in.audioAmplitudeData = m_media.m_audioAmplitudeData;
    in.totalDuration = m_media.m_totalDuration;
    return in;
}

QList<RepetitionRegion> VelloraViewModel::getEffectiveCutRegions(bool applyBuffer)
{
    std::optional<CachedCuts> &cached = m_cutRegionCache[applyBuffer ? 1 : 0];
    if (cached && cached->version == m_cuts.m_cutRegionCacheVersion)
        return cached->regions;

    EffectiveCuts cuts = computeEffectiveCuts(effectiveCutInputs(applyBuffer));

    QHash<QUuid, EffectiveCutInfo> &infos = m_cuts.m_effectiveCutInfos[applyBuffer ? 1 : 0];
    infos.clear();
    infos.reserve(cuts.infos.size());
    for (EffectiveCutInfo &info : cuts.infos) {
        const QUuid id = info.id;
        infos.insert(id, std::move(info));
    }

    const EffectiveCutStats &s = cuts.stats;
    qCDebug(Log::app,
            "getEffectiveCutRegions: original=%ld, afterBlips=%ld (removed %ld), afterMerge=%ld "
            "(%ld merges), final=%ld (autoAdded %ld)",
            static_cast<long>(s.original), static_cast<long>(s.afterBlips),
            static_cast<long>(s.blipsRemoved), static_cast<long>(s.afterMerge),
            static_cast<long>(s.merges), static_cast<long>(s.final),
            static_cast<long>(s.autoAdded));

    cached = CachedCuts{m_cuts.m_cutRegionCacheVersion, cuts.regions};
    return cuts.regions;
}

double VelloraViewModel::projectFrameRate() const
{
    // The first video file decides, by the rate probed when it entered the project.
    for (const MediaFile &file : m_media.m_mediaFiles) {
        if (file.isVideo)
            return bufferFrameRate(file.facts ? file.facts->frameRate : 0);
    }
    return bufferFrameRate(0);
}

double VelloraViewModel::snapToEnergyDip(double timelineSeconds) const
{
    return vellora::snapToEnergyDip(timelineSeconds, m_cuts.m_snapCutsToAudioDips,
                                    m_media.m_audioAmplitudeData, m_media.m_totalDuration);
}

// ---- Edited duration ----

namespace {

double editedLengthOf(double total, double removed)
{
    const double edited = total - removed;
    return std::isnan(edited) || edited < 0 ? 0 : edited;
}

} // namespace

QString durationText(double seconds)
{
    constexpr double kLimit = 9.2e18; // within a 64-bit signed integer
    if (!std::isfinite(seconds) || seconds >= kLimit || seconds <= -kLimit)
        seconds = 0;
    const auto whole = static_cast<qint64>(seconds);
    return QString::asprintf("%lld:%02lld", static_cast<long long>(whole / 60),
                             static_cast<long long>(whole % 60));
}

double VelloraViewModel::removedDuration()
{
    double removed = 0;
    for (const RepetitionRegion &cut : getEffectiveCutRegions(true))
        removed += cut.endTime - cut.startTime;
    return removed;
}

double VelloraViewModel::editedLength(double removed) const
{
    return editedLengthOf(m_media.m_totalDuration, removed);
}

void VelloraViewModel::calculateEditedDuration()
{
    AnnouncementBatch batch(*this);
    const double removed = removedDuration();
    setEditedDuration(editedLength(removed));
    qCDebug(Log::app, "Duration calculation: Total=%fs, Cuts=%fs, Edited=%fs",
            m_media.m_totalDuration, removed, m_media.m_editedDuration);
}

void VelloraViewModel::recalcEditedDurationSoon()
{
    // Restarting the timer drops the pending run: a burst ends in one recomputation.
    m_editedDurationTimer.start();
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
    AnnouncementBatch batch(*this);
    m_mediaLibrary->clearAllFiles();
    // Set here as well, whatever clearing the media does: nothing of the previous project may
    // reach the next one, or its autosave would write it into the new file. The empty list
    // brings the total to 0.
    m_mediaLibrary->setMediaFiles({});
    setEditedDuration(0);
    setAudioAmplitudeData({});
    setSilenceRegions({});
    setTranscriptions({});
    setGapRegions({});
    setAiEditRegions({});
    setSelectedWords({});
    setSelectedGaps({});
    setCurrentWordId(std::nullopt);
    setPlayheadPosition(0);
    m_transcriptionService->setCurrentTranscriptionId(std::nullopt);
    m_cloudService->setPublishedTranscriptionId(std::nullopt);
    m_cloudService->setAiEditProcessingId(std::nullopt);
    m_cloudService->setEditVersions({});
    m_cloudService->setActiveVersionProcessingId(std::nullopt);
    m_cloudService->setNewVersionAvailable(false);
    setIsAutoSkipEnabled(true);
    setCutBufferFramesBefore(0);
    setCutBufferFramesAfter(0);
    // Steps hold the previous project's cut lists; undone here they would replace this one's.
    m_cutsUndoManager.clear();
    refreshUndoFlags();
}

} // namespace vellora
