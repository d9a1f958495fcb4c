#pragma once

// Where every word lies on the timeline, for one revision of the media list and the words: the
// words in timeline order with their places and positions by id, the lookups by time, every word's
// span sorted by start, and the media list's offsets it was built from. The edit session publishes
// one per revision and every view reads it, so that none derives positions of its own and all agree
// on a word's place. Immutable once built; shared between threads through
// std::shared_ptr<const WordTimeline>. Built from plain values on any thread.

#include "model/records.h"
#include "model/timeline_words.h"
#include "model/word_time_index.h"

#include <QHash>
#include <QList>
#include <QUuid>

#include <vector>

namespace vellora {

// One word's span on the timeline.
struct WordSpan
{
    double start = 0;
    double end = 0;
    QUuid id;
};

class WordTimeline
{
public:
    WordTimeline(quint64 revision,
                 const QList<MediaFile> &mediaFiles,
                 const QHash<QUuid, QList<WordTimestamp>> &transcriptions);

    // Moves with every change of the media list's order or lengths, or of the words; equal
    // revisions place every word alike.
    quint64 revision() const { return m_revision; }

    // One entry of the media list the snapshot was built from, where it starts on the timeline.
    struct FilePlace
    {
        QUuid id;
        double offset = 0;
        double duration = 0;
    };
    const std::vector<FilePlace> &files() const { return m_files; }

    // The words in timeline order (files in media-list order, each file's words by start).
    const TimelineWords &words() const { return m_words; }
    // Which word lies under a time, and where a word starts.
    const WordTimeIndex &index() const { return m_index; }
    // Every word's span sorted by start; equal starts keep their timeline order.
    const std::vector<WordSpan> &spansByStart() const { return m_spansByStart; }
    // Every word's start, sorted.
    const std::vector<double> &sortedStarts() const { return m_sortedStarts; }

    // Whether the snapshot places the words of these lists: the files in the same order with the
    // same lengths, and the very word lists it holds (a copy shares their data until their owner
    // changes them, so an unchanged list is recognised without a walk).
    bool isBuiltFrom(const QList<MediaFile> &mediaFiles,
                     const QHash<QUuid, QList<WordTimestamp>> &transcriptions) const;

private:
    quint64 m_revision = 0;
    QHash<QUuid, QList<WordTimestamp>> m_transcriptions;
    std::vector<FilePlace> m_files;
    TimelineWords m_words;
    WordTimeIndex m_index;
    std::vector<WordSpan> m_spansByStart;
    std::vector<double> m_sortedStarts;
};

} // namespace vellora
