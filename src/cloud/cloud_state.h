#pragma once

// The assistant's edit versions of the open project and the published transcript. Main thread.

#include "model/records.h"
#include "model/state_part.h"

#include <QList>
#include <QString>

#include <optional>

namespace vellora {

class CloudState : public StatePart
{
    Q_OBJECT

public:
    using StatePart::StatePart;

    // The processing id of the assistant's edit whose cuts are applied.
    const std::optional<QString> &aiEditProcessingId() const { return m_aiEditProcessingId; }
    const QList<AIEditVersion> &editVersions() const { return m_editVersions; }
    const std::optional<QString> &activeVersionProcessingId() const
    {
        return m_activeVersionProcessingId;
    }
    bool newVersionAvailable() const { return m_newVersionAvailable; }
    const std::optional<QString> &publishedTranscriptionId() const
    {
        return m_publishedTranscriptionId;
    }

private:
    friend class CloudService;

    std::optional<QString> m_aiEditProcessingId;
    QList<AIEditVersion> m_editVersions;
    std::optional<QString> m_activeVersionProcessingId;
    bool m_newVersionAvailable = false;
    std::optional<QString> m_publishedTranscriptionId;
};

} // namespace vellora
