#include "model/vellora_view_model.h"

#include "media/media_probe.h"
#include "platform/log.h"
#include "platform/settings.h"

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
    m_highlightLeadSeconds = settings.doubleValue(settings_key::kHighlightLead).value_or(0);
    m_snapCutsToAudioDips = settings.boolValue(settings_key::kSnapCuts).value_or(true);

    m_editedDurationTimer.setSingleShot(true);
    m_editedDurationTimer.setInterval(m_timings.editedDurationDebounce);
    connect(&m_editedDurationTimer, &QTimer::timeout, this,
            [this] { setEditedDuration(editedLength(removedDuration())); });

    connect(&m_cutsUndoManager, &QUndoStack::indexChanged, this,
            &VelloraViewModel::refreshUndoFlags);

    loadRecentProjects();
    loadProjectsFromDirectory();
}

VelloraViewModel::~VelloraViewModel()
{
    // The stack's own destructor clears it and announces the change, which would reach this
    // object after its later members are gone; it goes quietly, and first.
    QObject::disconnect(&m_cutsUndoManager, nullptr, this, nullptr);
    m_cutsUndoManager.clear();
}

// ---- Observable properties ----

void VelloraViewModel::setMediaFiles(QList<MediaFile> value)
{
    store(m_mediaFiles, std::move(value));
}

void VelloraViewModel::setWaveform(std::optional<QList<float>> value)
{
    store(m_waveform, std::move(value));
}

void VelloraViewModel::setTotalDuration(double value)
{
    store(m_totalDuration, value);
}

void VelloraViewModel::setEditedDuration(double value)
{
    store(m_editedDuration, value);
}

void VelloraViewModel::setPlayheadPosition(double value)
{
    store(m_playheadPosition, value);
}

void VelloraViewModel::setIsScrubbing(bool value)
{
    store(m_isScrubbing, value);
}

void VelloraViewModel::setIsAutoSkipEnabled(bool value)
{
    store(m_isAutoSkipEnabled, value);
}

void VelloraViewModel::setAutoScrollEnabled(bool value)
{
    store(m_autoScrollEnabled, value);
}

void VelloraViewModel::setIsTranscribing(bool value)
{
    store(m_isTranscribing, value);
}

void VelloraViewModel::setShowTranscriptionModal(bool value)
{
    store(m_showTranscriptionModal, value);
}

void VelloraViewModel::setTranscriptionConfirmed(bool value)
{
    store(m_transcriptionConfirmed, value);
    onTranscriptionConfirmedAssigned();
}

void VelloraViewModel::setTranscriptionProjectId(std::optional<QUuid> value)
{
    store(m_transcriptionProjectId, value);
}

void VelloraViewModel::setTranscriptionStage(TranscriptionStage value)
{
    store(m_transcriptionStage, value);
}

void VelloraViewModel::setShowTranscriptionErrorModal(bool value)
{
    store(m_showTranscriptionErrorModal, value);
}

void VelloraViewModel::setTranscriptionErrorMessage(QString value)
{
    store(m_transcriptionErrorMessage, std::move(value));
}

void VelloraViewModel::setTranscriptionErrorIsAuthError(bool value)
{
    store(m_transcriptionErrorIsAuthError, value);
}

void VelloraViewModel::setCurrentTranscriptionId(std::optional<QString> value)
{
    store(m_currentTranscriptionId, std::move(value));
}

void VelloraViewModel::setTranscriptions(QHash<QUuid, QList<WordTimestamp>> value)
{
    store(m_transcriptions, std::move(value));
}

void VelloraViewModel::setGapRegions(QHash<QUuid, QList<GapRegion>> value)
{
    store(m_gapRegions, std::move(value));
}

void VelloraViewModel::setAiEditRegions(QList<RepetitionRegion> value)
{
    // The cache goes stale before views hear of the change, so a view that reads the effective
    // cuts while handling the announcement already gets the new ones.
    onAiEditRegionsAssigned();
    store(m_aiEditRegions, std::move(value));
}

void VelloraViewModel::setAiEditProcessingId(std::optional<QString> value)
{
    store(m_aiEditProcessingId, std::move(value));
}

void VelloraViewModel::setEditVersions(QList<AIEditVersion> value)
{
    store(m_editVersions, std::move(value));
}

void VelloraViewModel::setActiveVersionProcessingId(std::optional<QString> value)
{
    store(m_activeVersionProcessingId, std::move(value));
}

void VelloraViewModel::setNewVersionAvailable(bool value)
{
    store(m_newVersionAvailable, value);
}

void VelloraViewModel::setCanUndoCuts(bool value)
{
    store(m_canUndoCuts, value);
}

void VelloraViewModel::setCanRedoCuts(bool value)
{
    store(m_canRedoCuts, value);
}

void VelloraViewModel::setCurrentProjectPath(std::optional<QUrl> value)
{
    store(m_currentProjectPath, std::move(value));
}

void VelloraViewModel::setCurrentProjectId(std::optional<QUuid> value)
{
    store(m_currentProjectId, value);
}

void VelloraViewModel::setHasUnsavedChanges(bool value)
{
    store(m_hasUnsavedChanges, value);
    onHasUnsavedChangesAssigned();
}

void VelloraViewModel::setRecentProjects(QList<QUrl> value)
{
    store(m_recentProjects, std::move(value));
}

void VelloraViewModel::setSelectedWords(QSet<QUuid> value)
{
    store(m_selectedWords, std::move(value));
}

void VelloraViewModel::setSelectedGaps(QSet<QUuid> value)
{
    store(m_selectedGaps, std::move(value));
}

void VelloraViewModel::setPreviewLatencyCompensation(double value)
{
    store(m_previewLatencyCompensation, value);
}

void VelloraViewModel::setHighlightLeadSeconds(double value)
{
    store(m_highlightLeadSeconds, value);
    onHighlightLeadSecondsAssigned();
}

void VelloraViewModel::setCurrentWordId(std::optional<QUuid> value)
{
    store(m_currentWordId, value);
}

void VelloraViewModel::setLowBandwidthMode(bool value)
{
    store(m_lowBandwidthMode, value);
}

void VelloraViewModel::setLastUploadSizeBytes(std::optional<qint64> value)
{
    store(m_lastUploadSizeBytes, value);
}

void VelloraViewModel::setSilenceThreshold(float value)
{
    store(m_silenceThreshold, value);
    onSilenceThresholdAssigned();
}

void VelloraViewModel::setSilenceRegions(QList<SilenceRegion> value)
{
    // The cache goes stale before views hear of the change, so a view that reads the effective
    // cuts while handling the announcement already gets the new ones.
    onSilenceRegionsAssigned();
    store(m_silenceRegions, std::move(value));
}

void VelloraViewModel::setIsDetectingSilence(bool value)
{
    store(m_isDetectingSilence, value);
}

void VelloraViewModel::setMinimumSilenceDuration(double value)
{
    store(m_minimumSilenceDuration, value);
    onMinimumSilenceDurationAssigned();
}

void VelloraViewModel::setRemoveBlipsDuration(double value)
{
    store(m_removeBlipsDuration, value);
    onRemoveBlipsDurationAssigned();
}

void VelloraViewModel::setMinKeepDuration(double value)
{
    store(m_minKeepDuration, value);
    onMinKeepDurationAssigned();
}

void VelloraViewModel::setCutBufferFramesBefore(qint64 value)
{
    store(m_cutBufferFramesBefore, value);
    onCutBufferFramesBeforeAssigned();
}

void VelloraViewModel::setCutBufferFramesAfter(qint64 value)
{
    store(m_cutBufferFramesAfter, value);
    onCutBufferFramesAfterAssigned();
}

void VelloraViewModel::setSnapCutsToAudioDips(bool value)
{
    store(m_snapCutsToAudioDips, value);
    onSnapCutsToAudioDipsAssigned();
}

// ---- Observers ----

void VelloraViewModel::onTranscriptionConfirmedAssigned()
{
    if (m_transcriptionConfirmed && m_transcriptionStage == TranscriptionStage::Idle)
        setTranscriptionStage(TranscriptionStage::ExtractingAudio);
}

void VelloraViewModel::onHasUnsavedChangesAssigned()
{
    if (m_hasUnsavedChanges)
        scheduleAutosave(m_timings.autosaveDelaySeconds);
}

void VelloraViewModel::onHighlightLeadSecondsAssigned()
{
    m_settings.setDouble(settings_key::kHighlightLead, m_highlightLeadSeconds);
}

void VelloraViewModel::onSnapCutsToAudioDipsAssigned()
{
    m_settings.setBool(settings_key::kSnapCuts, m_snapCutsToAudioDips);
    invalidateCutRegionCache();
    recalcEditedDurationSoon();
    emit changed();
}

void VelloraViewModel::onSilenceThresholdAssigned()
{
    if (!m_audioAmplitudeData.isEmpty())
        computeSilenceRegionsFromStoredData();
}

void VelloraViewModel::onMinimumSilenceDurationAssigned()
{
    onSilenceThresholdAssigned();
}

void VelloraViewModel::onCutShapingSettingAssigned()
{
    invalidateCutRegionCache();
    emit changed();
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

void VelloraViewModel::setPublishedTranscriptionId(std::optional<QString> value)
{
    m_publishedTranscriptionId = std::move(value);
}

void VelloraViewModel::setAudioAmplitudeData(QList<AmplitudeEnvelope> value)
{
    m_audioAmplitudeData = std::move(value);
    invalidateCutRegionCache();
}

// ---- Effective cuts ----

void VelloraViewModel::invalidateCutRegionCache()
{
    // Unsigned arithmetic wraps from the largest value to 0.
    ++m_cutRegionCacheVersion;
}

EffectiveCutInputs VelloraViewModel::effectiveCutInputs(bool applyBuffer) const
{
    EffectiveCutInputs in;
    in.aiEditRegions = m_aiEditRegions;
    in.silenceRegions = m_silenceRegions;
    in.removeBlipsDuration = m_removeBlipsDuration;
    in.minKeepDuration = m_minKeepDuration;
    in.cutBufferFramesBefore = m_cutBufferFramesBefore;
    in.cutBufferFramesAfter = m_cutBufferFramesAfter;
    in.applyBuffer = applyBuffer;
    // Only a buffer needs the frame rate; probing is skipped otherwise.
    const bool needsRate =
        applyBuffer && (m_cutBufferFramesBefore != 0 || m_cutBufferFramesAfter != 0);
    in.frameRate = needsRate ? projectFrameRate() : bufferFrameRate(0);
    in.snapCutsToAudioDips = m_snapCutsToAudioDips;
    in.audioAmplitudeData = m_audioAmplitudeData;
    in.totalDuration = m_totalDuration;
    return in;
}

QList<RepetitionRegion> VelloraViewModel::getEffectiveCutRegions(bool applyBuffer)
{
    std::optional<CachedCuts> &cached = m_cutRegionCache[applyBuffer ? 1 : 0];
    if (cached && cached->version == m_cutRegionCacheVersion)
        return cached->regions;

    EffectiveCuts cuts = computeEffectiveCuts(effectiveCutInputs(applyBuffer));

    m_effectiveCutInfos.clear();
    m_effectiveCutInfos.reserve(cuts.infos.size());
    for (EffectiveCutInfo &info : cuts.infos) {
        const QUuid id = info.id;
        m_effectiveCutInfos.insert(id, std::move(info));
    }

    const EffectiveCutStats &s = cuts.stats;
    qCDebug(Log::app,
            "getEffectiveCutRegions: original=%ld, afterBlips=%ld (removed %ld), afterMerge=%ld "
            "(%ld merges), final=%ld (autoAdded %ld)",
            static_cast<long>(s.original), static_cast<long>(s.afterBlips),
            static_cast<long>(s.blipsRemoved), static_cast<long>(s.afterMerge),
            static_cast<long>(s.merges), static_cast<long>(s.final),
            static_cast<long>(s.autoAdded));

    cached = CachedCuts{m_cutRegionCacheVersion, cuts.regions};
    return cuts.regions;
}

double VelloraViewModel::projectFrameRate() const
{
    for (const MediaFile &file : m_mediaFiles) {
        if (!file.isVideo)
            continue;
        // The first video file decides; a file's rate cannot change, so it is probed once.
        auto cached = m_frameRateCache.constFind(file.url);
        if (cached != m_frameRateCache.cend())
            return *cached;
        double rate = 0;
        if (file.url.isLocalFile()) {
            auto probe = probeMediaFile(file.url.toLocalFile());
            if (probe && probe->hasVideo)
                rate = probe->nominalFrameRate;
        }
        rate = bufferFrameRate(rate);
        m_frameRateCache.insert(file.url, rate);
        return rate;
    }
    return bufferFrameRate(0);
}

double VelloraViewModel::snapToEnergyDip(double timelineSeconds) const
{
    return vellora::snapToEnergyDip(timelineSeconds, m_snapCutsToAudioDips, m_audioAmplitudeData,
                                    m_totalDuration);
}

// ---- Edited duration ----

namespace {

double editedLengthOf(double total, double removed)
{
    const double edited = total - removed;
    return std::isnan(edited) || edited < 0 ? 0 : edited;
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

} // namespace

double VelloraViewModel::removedDuration()
{
    double removed = 0;
    for (const RepetitionRegion &cut : getEffectiveCutRegions(true))
        removed += cut.endTime - cut.startTime;
    return removed;
}

double VelloraViewModel::editedLength(double removed) const
{
    return editedLengthOf(m_totalDuration, removed);
}

void VelloraViewModel::calculateEditedDuration()
{
    const double removed = removedDuration();
    setEditedDuration(editedLength(removed));
    qCDebug(Log::app, "Duration calculation: Total=%fs, Cuts=%fs, Edited=%fs", m_totalDuration,
            removed, m_editedDuration);
}

void VelloraViewModel::recalcEditedDurationSoon()
{
    // Restarting the timer drops the pending run: a burst ends in one recomputation.
    m_editedDurationTimer.start();
}

QString VelloraViewModel::editedDurationString() const
{
    return durationText(m_editedDuration);
}

QString VelloraViewModel::totalDurationString() const
{
    return durationText(m_totalDuration);
}

} // namespace vellora
