#pragma once

// What follows from the edit document and the media list: the effective cuts, the word snapshot
// every view places words by, and the edited length. Read by views, exports and the document's
// own operations. Main thread; the word snapshot is built in the pool.

#include "model/effective_cuts.h"
#include "model/records.h"
#include "platform/task_scope.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QTimer>
#include <QUuid>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace vellora {

class Announcements;
class CutState;
class MediaState;
class TranscriptState;
class WordTimeIndex;
class WordTimeline;

// The effective cuts of one revision of their inputs (cutRegionCacheVersion()): the removed
// ranges and, by cut id, the inputs each came from. Immutable once published; readers share it.
struct PublishedCuts
{
    quint64 revision = 0;
    QList<RepetitionRegion> regions;
    QHash<QUuid, EffectiveCutInfo> infos;
};

class EditTables : public QObject
{
    Q_OBJECT

public:
    struct Dependencies
    {
        // Read; the tables write only the edited length and the cut cache's version.
        MediaState &media;
        const TranscriptState &transcripts;
        CutState &cuts;
        Announcements &announcements;
        // How long the edited length waits for further changes before it is worked out again.
        std::chrono::milliseconds editedDurationDebounce{200};
    };

    explicit EditTables(const Dependencies &uses, QObject *parent = nullptr);
    ~EditTables() override;

    // ---- Effective cuts ----

    // How the edits still waiting to be applied (word cuts gathered into a batch) are brought
    // into the document at once. Set by the owner of the document, which outlives the tables'
    // readers.
    void setBringInWaitingEdits(std::function<void()> bringIn);

    // The effective cuts of the edit as the user made it, with or without the cut buffer (the
    // buffered ones are what the timeline's edges show): the edits still waiting are brought in
    // first, so an export, the report or the preview never reads past a word cut made a moment
    // ago. Computed on the first read after an input changed and published as one value for that
    // revision.
    std::shared_ptr<const PublishedCuts> effectiveCuts(bool applyBuffer) const;
    // The removed ranges everything downstream reads: effectiveCuts(applyBuffer)->regions.
    QList<RepetitionRegion> getEffectiveCutRegions(bool applyBuffer) const;
    // The effective cuts of what the document holds now, leaving the waiting edits waiting.
    // Only for the views that draw the waiting word cuts themselves (the transcript pane) or
    // show the document as applied (the timeline), whose repaints must not end a batch early,
    // and for the document's own operations, which bring the waiting edits in as their step
    // opens. Reading changes nothing.
    std::shared_ptr<const PublishedCuts> appliedEffectiveCuts(bool applyBuffer) const;
    QList<RepetitionRegion> getAppliedEffectiveCutRegions(bool applyBuffer) const;
    // Moves the cache version; the next read recomputes. Announces nothing by itself.
    void invalidateCutRegionCache();
    // The nominal frame rate of the first video file (from its facts), or 30.
    double projectFrameRate() const;
    // Whether the edited media lose the word (or the span of timeline seconds): the buffered
    // effective cuts the document holds take more than half of it (isSpanRemoved()). What the
    // transcript pane strikes, the report leaves out and a word edit changes.
    bool isWordRemoved(const QUuid &wordId, const QUuid &fileId, double fileOffset) const;
    bool isTimelineSpanRemoved(double timelineStart, double timelineEnd) const;

    // ---- Edited length ----

    void calculateEditedDuration();
    void recalcEditedDurationSoon();
    // Works the edited length out now when a change waits for recalcEditedDurationSoon()'s run,
    // for a reader that states it.
    void settleEditedDuration();
    // Operations that empty the whole project set it to 0 along with the total.
    void setEditedDuration(double value);

    // ---- Where the words lie on the timeline ----

    // The word snapshot of the media list and the words as they are now: one per revision,
    // shared by every reader (the playhead's lookups, word-cut commits, the transcript pane, the
    // timeline, the preview), so that all place a word alike. Normally built in the pool once
    // the lists settle after a change; a read before it has landed builds it here, once for
    // all readers, rather than wait.
    std::shared_ptr<const WordTimeline> wordTimeline() const;
    // Whether the published snapshot is built from the current media list and words.
    bool wordTimelineIsCurrent() const;

private:
    // The inputs of the effective cuts as they are now.
    EffectiveCutInputs effectiveCutInputs(bool applyBuffer) const;
    // The word lookups the effective cuts' snapping reads: those of the current snapshot, none
    // while snapping is off.
    std::shared_ptr<const WordTimeIndex> wordsForSnapping() const;
    double removedDuration() const;
    void prepareWordTimeline();

    std::function<void()> m_bringInWaitingEdits;

    MediaState &m_media;
    const TranscriptState &m_transcripts;
    CutState &m_cuts;
    Announcements &m_announcements;

    // The published value of each flag; a read for a newer revision replaces it.
    mutable std::shared_ptr<const PublishedCuts> m_publishedCuts[2];
    mutable std::weak_ptr<const WordTimeIndex> m_publishedCutsWords[2];

    QTimer m_editedDurationTimer;

    // The published word snapshot, the latest revision given out, and the lists a build in the
    // pool reads. Once the media list and the words have stayed unchanged for a moment after a
    // change (an open, a transcription landing in steps), the snapshot is built in the pool and
    // published when it lands if the lists are still the ones it was built from; a read before
    // then builds it (see wordTimeline()).
    mutable std::shared_ptr<const WordTimeline> m_wordTimeline;
    mutable quint64 m_wordTimelineRevision = 0;
    QTimer m_wordTimelineTimer;
    std::optional<std::pair<QList<MediaFile>, QHash<QUuid, QList<WordTimestamp>>>>
        m_preparingWordTimeline;

    // The owner of the snapshot builds. Declared last so that it goes first.
    TaskScope m_tasks;
};

} // namespace vellora
