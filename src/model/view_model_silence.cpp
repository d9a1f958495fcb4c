// Loudness analysis and silence detection: operations of VelloraViewModel.

#include "model/silence_detector.h"
#include "model/vellora_view_model.h"
#include "platform/log.h"

#include <QPointer>

namespace vellora {

void VelloraViewModel::invalidateSilenceAnalysis()
{
    // An analysis still running measures a media list that no longer exists: stop it. Its
    // result is dropped when it arrives, and whoever waited for it is served afresh then.
    ++m_mediaGeneration;
    if (m_amplitudeRun) {
        m_amplitudeRun->cancel->store(true);
        m_amplitudeRun.reset();
    }
    setAudioAmplitudeData({});
    if (!m_cuts.m_silenceRegions.isEmpty())
        setSilenceRegions({});
}

void VelloraViewModel::analyzeAudioAmplitude()
{
    if (m_media.m_mediaFiles.isEmpty())
        return;
    if (!m_media.m_audioAmplitudeData.isEmpty()) {
        computeSilenceRegionsFromStoredData();
        return;
    }
    setIsDetectingSilence(true);
    ensureAmplitudeData([self = QPointer<VelloraViewModel>(this)] {
        if (!self)
            return;
        self->setIsDetectingSilence(false);
        self->computeSilenceRegionsFromStoredData();
    });
}

void VelloraViewModel::ensureAmplitudeData(std::function<void()> completion)
{
    if (m_media.m_mediaFiles.isEmpty() || !m_media.m_audioAmplitudeData.isEmpty()) {
        if (completion)
            completion();
        return;
    }
    if (m_amplitudeRun && m_amplitudeRun->generation == m_mediaGeneration) {
        if (completion)
            m_amplitudeRun->completions.push_back(std::move(completion));
        return;
    }

    qCInfo(Log::app, "Analyzing audio amplitude envelope");
    QList<AmplitudeAnalysisFile> files;
    auto run = std::make_shared<AmplitudeRun>();
    run->generation = m_mediaGeneration;
    for (const MediaFile &file : std::as_const(m_media.m_mediaFiles)) {
        files.append({file.id, file.url, file.name, file.duration});
        run->fileIds.append(file.id);
    }
    if (completion)
        run->completions.push_back(std::move(completion));
    m_amplitudeRun = run;

    // The pool work sees only the copied list and the cancel flag, which both an invalidation
    // and the end of this object's task scope raise; the result comes back on the main thread.
    std::shared_ptr<std::atomic<bool>> cancel = run->cancel;
    m_tasks.run(
        [files, cancel](std::stop_token stop) {
            std::stop_callback onStop(stop, [cancel] { cancel->store(true); });
            return analyzeAmplitudes(files, cancel.get());
        },
        [this, run](AmplitudeAnalysis analysis) { finishAmplitudeRun(run, std::move(analysis)); });
}

void VelloraViewModel::finishAmplitudeRun(const std::shared_ptr<AmplitudeRun> &run,
                                          AmplitudeAnalysis analysis)
{
    AnnouncementBatch batch(*this);
    if (m_amplitudeRun == run)
        m_amplitudeRun.reset();
    std::vector<std::function<void()>> completions = std::move(run->completions);

    QList<QUuid> currentIds;
    for (const MediaFile &file : std::as_const(m_media.m_mediaFiles))
        currentIds.append(file.id);
    // Only an invalidation cancels a run, so a cancelled run is always one of an earlier list.
    if (analysis.cancelled || run->generation != m_mediaGeneration || run->fileIds != currentIds) {
        qCDebug(Log::app, "Dropped the amplitude analysis of an earlier media list");
        for (std::function<void()> &completion : completions)
            ensureAmplitudeData(std::move(completion));
        return;
    }

    const auto stored = static_cast<long>(analysis.envelopes.size());
    setAudioAmplitudeData(std::move(analysis.envelopes));
    qCInfo(Log::app, "Audio amplitude analysis complete (%ld files)", stored);
    recalcEditedDurationSoon();
    for (std::function<void()> &completion : completions)
        completion();
}

void VelloraViewModel::computeSilenceRegionsFromStoredData()
{
    AnnouncementBatch batch(*this);
    if (m_media.m_audioAmplitudeData.isEmpty())
        return;
    const QList<SilenceRegion> found = findSilenceRegions(
        m_media.m_audioAmplitudeData, m_cuts.m_silenceThreshold, m_cuts.m_minimumSilenceDuration);
    setSilenceRegions(protectWords(found));
    calculateEditedDuration();
    qCDebug(Log::app, "Recomputed %ld silence regions (threshold: %fdB, min: %fs, word-protected)",
            static_cast<long>(m_cuts.m_silenceRegions.size()),
            static_cast<double>(m_cuts.m_silenceThreshold), m_cuts.m_minimumSilenceDuration);
}

QList<SilenceRegion> VelloraViewModel::protectWords(const QList<SilenceRegion> &silences) const
{
    return vellora::protectWords(silences, m_media.m_mediaFiles, m_transcripts.m_transcriptions,
                                 m_cuts.m_minimumSilenceDuration);
}

void VelloraViewModel::detectSilence()
{
    qCDebug(Log::app, "Detect silence called");
    analyzeAudioAmplitude();
}

} // namespace vellora
