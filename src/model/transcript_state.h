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

    // Each moves when its field really changed: a view compares the number it last drew with
    // instead of comparing the words themselves.
    quint64 wordsRevision() const { return m_wordsRevision; }
    quint64 gapsRevision() const { return m_gapsRevision; }
    quint64 selectionRevision() const { return m_selectionRevision; }

private:
    friend class EditDocument;

    QHash<QUuid, QList<WordTimestamp>> m_transcriptions;
    QHash<QUuid, QList<GapRegion>> m_gapRegions;
    QSet<QUuid> m_selectedWords;
    QSet<QUuid> m_selectedGaps;
    quint64 m_wordsRevision = 0;
    quint64 m_gapsRevision = 0;
    quint64 m_selectionRevision = 0;
};

} // namespace vellora
