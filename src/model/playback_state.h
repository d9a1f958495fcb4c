#pragma once

// Where playback stands and how the preview follows it. The preview publishes the playhead many
// times a second, so only the views that show it listen here; assigning an equal value
// announces nothing. Main thread.

#include "model/state_part.h"

#include <QUuid>

#include <optional>

namespace vellora {

class PlaybackState : public StatePart
{
    Q_OBJECT

public:
    using StatePart::StatePart;

    // Timeline seconds.
    double playheadPosition() const { return m_playheadPosition; }
    bool isScrubbing() const { return m_isScrubbing; }
    bool isAutoSkipEnabled() const { return m_isAutoSkipEnabled; }
    bool autoScrollEnabled() const { return m_autoScrollEnabled; }
    std::optional<QUuid> currentWordId() const { return m_currentWordId; }
    double previewLatencyCompensation() const { return m_previewLatencyCompensation; }
    double highlightLeadSeconds() const { return m_highlightLeadSeconds; }

signals:
    // The two settings above change also announce here, so a view that shows only a setting
    // does not hear every playhead tick.
    void settingsChanged();

private:
    friend class Transport;

    double m_playheadPosition = 0;
    bool m_isScrubbing = false;
    bool m_isAutoSkipEnabled = true;
    bool m_autoScrollEnabled = true;
    std::optional<QUuid> m_currentWordId;
    double m_previewLatencyCompensation = 0;
    double m_highlightLeadSeconds = 0;
};

} // namespace vellora
