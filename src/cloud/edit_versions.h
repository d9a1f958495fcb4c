#pragma once

// The pure parts of the assistant's edit versions and results: reading the history and result
// answers of the maker's service, the new-version rule, turning AI cuts into cut regions over the
// flat word list, and the silences the apply step adds. Plain inputs in, values out; any thread.

#include "model/records.h"

#include <QByteArray>
#include <QHash>
#include <QJsonArray>
#include <QList>
#include <QString>

#include <optional>

namespace vellora {

inline constexpr char kDefaultTimeCutReason[] = "AI removed content";
inline constexpr char kDefaultFillerReason[] = "AI detected filler";

// One word of all media files laid end to end, in timeline seconds.
struct FlatWord
{
    QUuid id;
    QString word;
    double startTime = 0;
    double endTime = 0;
};

// The words of every media file in media-list order, each file's words moved by the summed
// durations of the files before it. Files without words still move the later ones.
QList<FlatWord> flatWordList(const QList<MediaFile> &mediaFiles,
                             const QHash<QUuid, QList<WordTimestamp>> &transcriptions);

// The versions of a history answer, de-duplicated by id (first wins) and sorted by version
// number, highest first (stable). None when the answer is not an object with "success" true and
// "edits" an array of objects.
std::optional<QList<AIEditVersion>> parseEditHistory(const QByteArray &body);

// Whether a refresh from `before` to `after` announces a new version: a non-empty list before,
// and a first completed version in `after` that is neither the old first entry nor of the
// active processing run.
bool announcesNewVersion(const QList<AIEditVersion> &before,
                         const QList<AIEditVersion> &after,
                         const std::optional<QString> &activeProcessingId);

// The "cuts" of a result answer when it is an array of objects.
std::optional<QJsonArray> cutsArray(const QJsonValue &cuts);

struct ParsedCuts
{
    QList<RepetitionRegion> regions;
    // Index cuts whose integral indices fall outside the word list.
    qsizetype outOfBounds = 0;
    // Cuts of neither form, and cuts that end before they start.
    qsizetype malformed = 0;
};

// Converts each cut, in order: the time form ("start_time" else "startTime", "end_time" else
// "endTime") first, else the word-index form ("startIndex", "endIndex") over `words`. A cut
// whose end lies before its start is dropped: applied, it would export material twice.
ParsedCuts parseCutRegions(const QJsonArray &cuts,
                           const QList<FlatWord> &words,
                           const QString &indexCutDefaultReason = kDefaultTimeCutReason);

// The silences the apply step adds between words: "Initial silence" before a first word later
// than 2 s, "Silence/pause" for gaps over 1 s, "Ending silence" after a last word ending more
// than 2 s before `totalDuration`. None without words.
QList<RepetitionRegion> silenceRegionsAroundWords(const QList<FlatWord> &words,
                                                  double totalDuration);

// The outcome of looking up a project's latest completed run in a history answer.
struct LatestCompletedLookup
{
    enum class Outcome { InvalidAnswer, NoneCompleted, Found };
    Outcome outcome = Outcome::InvalidAnswer;
    QString processingId;
};

// The first entry of `projectIdText`'s project (compared lower-cased) whose status, lower-cased,
// is "completed"; that entry must carry a text "processing_id".
LatestCompletedLookup findLatestCompletedEdit(const QByteArray &body, const QString &projectIdText);

// The body of the transcript publish request, or none when no word is to be sent.
struct PublishPayload
{
    QByteArray body;
    qsizetype wordCount = 0;
};
std::optional<PublishPayload>
buildPublishPayload(const QString &transcriptionId,
                    const QList<MediaFile> &mediaFiles,
                    const QHash<QUuid, QList<WordTimestamp>> &transcriptions,
                    const std::optional<QUuid> &projectId);

} // namespace vellora
