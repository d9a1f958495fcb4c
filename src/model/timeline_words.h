#pragma once

// Every word of the timeline in timeline order (files in media-list order, each file's words
// sorted by start) with its place on the timeline, and each word's position in that order by id:
// what a word-cut commit reads for its batch and the transcript pane lays out. Part of the
// timeline's word snapshot (word_timeline.h). Built from plain values; usable on any thread, one
// thread at a time.

#include "model/records.h"

#include <QHash>
#include <QList>
#include <QUuid>

#include <optional>

namespace vellora {

// One word on the concatenated timeline. `word` points into the word lists the tables hold.
struct TimelineWord
{
    double absStart = 0;
    double absEnd = 0;
    QUuid fileId;
    // The file's entry in the media list, which may name one file twice.
    qsizetype fileIndex = 0;
    double fileOffset = 0;
    const WordTimestamp *word = nullptr;
};

class TimelineWords
{
public:
    TimelineWords(const QList<MediaFile> &mediaFiles,
                  const QHash<QUuid, QList<WordTimestamp>> &transcriptions);

    const QList<TimelineWord> &list() const { return m_list; }
    // The word's position in list(); of an id that occurs twice, the later one.
    std::optional<qsizetype> positionOf(const QUuid &wordId) const;

private:
    // A copy that shares the lists' data and keeps every `TimelineWord::word` valid.
    QHash<QUuid, QList<WordTimestamp>> m_transcriptions;
    QList<TimelineWord> m_list;
    QHash<QUuid, qsizetype> m_positions;
};

} // namespace vellora
