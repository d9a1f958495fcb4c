#pragma once

// The cut regions and silences, the settings that shape the effective cuts, the version of the
// effective-cut cache and the cut undo flags. Main thread.

#include "model/records.h"
#include "model/state_part.h"

#include <QHash>
#include <QList>
#include <QUuid>

namespace vellora {

class CutState : public StatePart
{
    Q_OBJECT

public:
    using StatePart::StatePart;

    // The assistant's and the user's cut regions, timeline seconds.
    const QList<RepetitionRegion> &aiEditRegions() const { return m_aiEditRegions; }
    const QList<SilenceRegion> &silenceRegions() const { return m_silenceRegions; }
    // The words the user restored (see RestoredSpan), in the order they were restored.
    const QList<RestoredSpan> &restoredSpans() const { return m_restoredSpans; }
    bool isDetectingSilence() const { return m_isDetectingSilence; }

    float silenceThreshold() const { return m_silenceThreshold; }
    double minimumSilenceDuration() const { return m_minimumSilenceDuration; }
    double removeBlipsDuration() const { return m_removeBlipsDuration; }
    double minKeepDuration() const { return m_minKeepDuration; }
    qint64 cutBufferFramesBefore() const { return m_cutBufferFramesBefore; }
    qint64 cutBufferFramesAfter() const { return m_cutBufferFramesAfter; }
    bool snapCutsToAudioDips() const { return m_snapCutsToAudioDips; }

    bool canUndoCuts() const { return m_canUndoCuts; }
    bool canRedoCuts() const { return m_canRedoCuts; }

    // Moves whenever an input of the effective cuts changes; views compare it to know whether
    // the cuts they drew are still the cuts.
    quint64 cutRegionCacheVersion() const { return m_cutRegionCacheVersion; }

private:
    friend class EditDocument;
    friend class EditTables;
    friend class LoudnessAnalysis;

    QList<RepetitionRegion> m_aiEditRegions;
    QList<SilenceRegion> m_silenceRegions;
    QList<RestoredSpan> m_restoredSpans;
    bool m_isDetectingSilence = false;
    float m_silenceThreshold = -40;
    double m_minimumSilenceDuration = 0.5;
    double m_removeBlipsDuration = 0;
    double m_minKeepDuration = 0;
    qint64 m_cutBufferFramesBefore = 0;
    qint64 m_cutBufferFramesAfter = 0;
    bool m_snapCutsToAudioDips = true;
    bool m_canUndoCuts = false;
    bool m_canRedoCuts = false;
    quint64 m_cutRegionCacheVersion = 0;
};

} // namespace vellora
