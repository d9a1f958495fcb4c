#pragma once

// The words and gaps of each media file and the user's selection of them. Main thread.

#include "model/records.h"
#include "model/state_part.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QUuid>

namespace vellora {

class TranscriptState : public StatePart
{
    Q_OBJECT

public:
    using StatePart::StatePart;

    // Words of each media file by file id, times relative to the file.
    const QHash<QUuid, QList<WordTimestamp>> &transcriptions() const { return m_transcriptions; }
    const QHash<QUuid, QList<GapRegion>> &gapRegions() const { return m_gapRegions; }
    const QSet<QUuid> &selectedWords() const { return m_selectedWords; }
    const QSet<QUuid> &selectedGaps() const { return m_selectedGaps; }

private:
    friend class VelloraViewModel;

    QHash<QUuid, QList<WordTimestamp>> m_transcriptions;
    QHash<QUuid, QList<GapRegion>> m_gapRegions;
    QSet<QUuid> m_selectedWords;
    QSet<QUuid> m_selectedGaps;
};

} // namespace vellora
