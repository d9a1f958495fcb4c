#pragma once

// The media of the project and the durations derived from them. Main thread.

#include "model/records.h"
#include "model/state_part.h"

#include <QList>
#include <QString>

#include <optional>

namespace vellora {

// "m:ss" of a length in seconds; lengths that are not a number or out of range read "0:00".
QString durationText(double seconds);

class MediaState : public StatePart
{
    Q_OBJECT

public:
    using StatePart::StatePart;

    // In timeline order: creation date ascending, ties in import order.
    const QList<MediaFile> &mediaFiles() const { return m_mediaFiles; }
    const std::optional<QList<float>> &waveform() const { return m_waveform; }
    double totalDuration() const { return m_totalDuration; }
    double editedDuration() const { return m_editedDuration; }
    // "m:ss" of the two durations.
    QString editedDurationString() const;
    QString totalDurationString() const;
    // One 100-per-second loudness envelope per media file, once analysed.
    const QList<AmplitudeEnvelope> &audioAmplitudeData() const { return m_audioAmplitudeData; }

private:
    friend class EditTables;
    friend class LoudnessAnalysis;
    friend class MediaLibrary;

    QList<MediaFile> m_mediaFiles;
    std::optional<QList<float>> m_waveform;
    double m_totalDuration = 0;
    double m_editedDuration = 0;
    QList<AmplitudeEnvelope> m_audioAmplitudeData;
};

} // namespace vellora
