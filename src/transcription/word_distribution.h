#pragma once

// Turns the words recognised on the combined audio into one word list per media file, in
// seconds from the start of that file, and builds a file mapping from media durations. Pure
// functions of their inputs; any thread.

#include "model/records.h"
#include "transcription/transcription_records.h"

#include <QList>
#include <QUuid>

#include <utility>

namespace vellora {

struct DistributedWords
{
    // One list per mapping entry, in mapping order; a file id may appear twice, and whoever
    // stores the lists in order keeps the later one.
    QList<std::pair<QUuid, QList<WordTimestamp>>> perEntry;
    // Words with both times present and start before end.
    qsizetype keptCount = 0;
    // Kept words whose middle lies in no entry. The recogniser timed them wrongly; they are
    // dropped.
    qsizetype outsideCount = 0;
};

// Keeps the words whose times are present with start < end, restores a "%" the recogniser
// dropped after a number (when the first segment containing the word's start has the word
// followed by "%"), gives every word a new id, and places each word in the entry whose span
// [start, end) holds the word's middle, cut to that span; words outside every entry are
// dropped.
DistributedWords distributeWords(const QList<WhisperXWord> &words,
                                 const QList<WhisperXSegment> &segments,
                                 const QList<FileMappingEntry> &fileMapping);

// Entries end to end from each file's `duration`, in list order; no file is left out.
QList<FileMappingEntry> fileMappingFromDurations(const QList<MediaFile> &mediaFiles);

} // namespace vellora
