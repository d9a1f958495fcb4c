#pragma once

// The words of the timeline in tables sorted by time and by id: which word lies under a
// timeline time, and where a word starts on the timeline, each by a binary search instead of a
// walk over every word. Answers exactly as the walks over the media list and the word lists do,
// ties and all. Built from plain values; usable on any thread, one thread at a time.

#include "model/records.h"

#include <QHash>
#include <QList>
#include <QUuid>

#include <optional>
#include <utility>
#include <vector>

namespace vellora {

class WordTimeIndex
{
public:
    WordTimeIndex(const QList<MediaFile> &mediaFiles,
                  const QHash<QUuid, QList<WordTimestamp>> &transcriptions);

    // The word containing `timelineSeconds` (start included, end excluded) in the file whose
    // range holds the time, the first in stored order; else the word whose midpoint is
    // nearest, the first in timeline order among equally near ones; none without words.
    std::optional<QUuid> wordAt(double timelineSeconds) const;
    // The word's start on the timeline; none for a word of no file in the media list.
    std::optional<double> startOf(const QUuid &wordId) const;

    // How far the edges of a cut over (from, to) may move without reaching into a word it keeps
    // or giving back a word it removes (one whose midpoint lies strictly inside). Each bound is
    // the edge itself where it may not move that way, and infinite where no word limits it.
    struct EdgeLimits
    {
        // The start stays within [startEarliest, startLatest]: not before the end of a kept
        // word before it (nor at all outwards when a kept word spans it), not after the start
        // of a word after it.
        double startEarliest = 0;
        double startLatest = 0;
        // The end stays within [endEarliest, endLatest], the same way round.
        double endEarliest = 0;
        double endLatest = 0;
        // The lowest and the highest midpoint of the words the cut removes (the first and the
        // last word it removes); none when it removes none.
        std::optional<std::pair<double, double>> removedMidpoints;
    };
    EdgeLimits edgeLimits(double from, double to) const;

private:
    struct TimedWord
    {
        double start = 0;
        double end = 0;
        // Position in the file's stored list: the first one wins among containing words.
        qsizetype stored = 0;
        QUuid id;
    };
    // One entry of the media list that has words: its range on the timeline and its words
    // sorted by start, with the running maximum of their ends.
    struct FileWords
    {
        double offset = 0;
        double duration = 0;
        std::vector<TimedWord> byStart;
        std::vector<double> maxEnds;
    };
    struct Midpoint
    {
        double midpoint = 0;
        double start = 0;
        double end = 0;
        // Position in timeline order (files in media order, words in stored order).
        qsizetype order = 0;
        QUuid id;
    };

    std::optional<QUuid> containingWord(double x) const;
    std::optional<QUuid> nearestWord(double x) const;

    std::vector<FileWords> m_files;
    // Every word's midpoint that is a number, sorted by (midpoint, order).
    std::vector<Midpoint> m_midpoints;
    // Along m_midpoints: the latest end of the words up to each one, and the earliest start of
    // the words from each one on.
    std::vector<double> m_endsUpTo;
    std::vector<double> m_startsFrom;
    // Every word's midpoint in timeline order, for times that are not finite.
    std::vector<Midpoint> m_inOrder;
    QHash<QUuid, double> m_starts;
};

} // namespace vellora
