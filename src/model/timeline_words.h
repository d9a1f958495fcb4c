#pragma once

// Every word of the timeline in timeline order (files in media-list order, each file's words
// sorted by start) with its place on the timeline, and each word's position in that order by id:
// what a word-cut commit reads for its batch. Building them walks every word, so the state object
// keeps one set and rebuilds it only when the media list or the words changed. Built from plain
// values; usable on any thread, one thread at a time.

#include "model/records.h"

#include <QHash>
#include <QList>
#include <QUuid>

#include <memory>
#include <optional>

namespace vellora {

// One word on the concatenated timeline. `word` points into the word lists the tables hold.
struct TimelineWord
{
    double absStart = 0;
    double absEnd = 0;
    QUuid fileId;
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
    // Whether these are the very lists the tables were built from. The tables hold copies that
    // share the lists' data until their owner changes them, so unchanged lists are recognised
    // without a walk; the copies also keep every `TimelineWord::word` valid.
    bool isBuiltFrom(const QList<MediaFile> &mediaFiles,
                     const QHash<QUuid, QList<WordTimestamp>> &transcriptions) const;

private:
    QList<MediaFile> m_mediaFiles;
    QHash<QUuid, QList<WordTimestamp>> m_transcriptions;
    QList<TimelineWord> m_list;
    QHash<QUuid, qsizetype> m_positions;
};

// The tables `held` holds when they were built from these lists; else new ones, now held. The
// caller keeps its copy alive while it works, whatever it changes meanwhile.
std::shared_ptr<const TimelineWords>
timelineWordsFor(std::shared_ptr<const TimelineWords> &held,
                 const QList<MediaFile> &mediaFiles,
                 const QHash<QUuid, QList<WordTimestamp>> &transcriptions);

} // namespace vellora
