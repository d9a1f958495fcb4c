#pragma once

// The state of a transcription run: whether one runs, the server road's stage and progress
// card, its error card, and the upload settings. Main thread.

#include "model/records.h"
#include "model/state_part.h"

#include <QString>
#include <QUuid>

#include <optional>

namespace vellora {

class TranscriptionState : public StatePart
{
    Q_OBJECT

public:
    using StatePart::StatePart;

    bool isTranscribing() const { return m_isTranscribing; }
    bool showTranscriptionModal() const { return m_showTranscriptionModal; }
    bool transcriptionConfirmed() const { return m_transcriptionConfirmed; }
    // The project the transcription card belongs to: the one it was opened in, or whose job's
    // progress it shows.
    std::optional<QUuid> transcriptionProjectId() const { return m_transcriptionProjectId; }
    TranscriptionStage transcriptionStage() const { return m_transcriptionStage; }
    bool showTranscriptionErrorModal() const { return m_showTranscriptionErrorModal; }
    const QString &transcriptionErrorMessage() const { return m_transcriptionErrorMessage; }
    bool transcriptionErrorIsAuthError() const { return m_transcriptionErrorIsAuthError; }
    // The project of the server job whose failure the error card shows; none when the error is
    // of the open project's run.
    std::optional<QUuid> transcriptionErrorProjectId() const
    {
        return m_transcriptionErrorProjectId;
    }
    const std::optional<QString> &currentTranscriptionId() const
    {
        return m_currentTranscriptionId;
    }
    bool lowBandwidthMode() const { return m_lowBandwidthMode; }
    std::optional<qint64> lastUploadSizeBytes() const { return m_lastUploadSizeBytes; }

private:
    friend class TranscriptionService;

    bool m_isTranscribing = false;
    bool m_showTranscriptionModal = false;
    bool m_transcriptionConfirmed = false;
    std::optional<QUuid> m_transcriptionProjectId;
    TranscriptionStage m_transcriptionStage = TranscriptionStage::Idle;
    bool m_showTranscriptionErrorModal = false;
    QString m_transcriptionErrorMessage;
    bool m_transcriptionErrorIsAuthError = false;
    std::optional<QUuid> m_transcriptionErrorProjectId;
    std::optional<QString> m_currentTranscriptionId;
    bool m_lowBandwidthMode = false;
    std::optional<qint64> m_lastUploadSizeBytes;
};

} // namespace vellora
