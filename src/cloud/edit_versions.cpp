/*
 * Pure functions over the maker's service answers and the project's words. The readers
 * (parseObject, arrayOfObjects, historyEdits, integral) return none for any shape they don't
 * expect, and callers turn that none into an empty result, an outcome or a skipped entry.
 * flatWordList and buildPublishPayload lay words out with the same running offset, so a word's
 * timeline seconds agree between index cuts and the published transcript.
 */
#include "cloud/edit_versions.h"

#include "cloud/cloud_client.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

#include <algorithm>
#include <cmath>

namespace vellora {

namespace {

std::optional<QJsonObject> parseObject(const QByteArray &body)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    // Any parse error, or a valid document whose top level is an array or scalar, yields none.
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    return document.object();
}

std::optional<QJsonArray> arrayOfObjects(const QJsonValue &value)
{
    if (!value.isArray())
        return std::nullopt;
    const QJsonArray array = value.toArray();
    // One non-object element rejects the whole array, so later code can call toObject on every
    // element without checking.
    for (const QJsonValue &element : array) {
        if (!element.isObject())
            return std::nullopt;
    }
    return array;
}

// "edits" of a history answer whose "success" is the boolean true.
std::optional<QJsonArray> historyEdits(const QByteArray &body)
{
    const std::optional<QJsonObject> root = parseObject(body);
    // Requires a real boolean: "success": "true" as a string, or 1 as a number, yields none.
    if (!root || !root->value(QLatin1String("success")).isBool() ||
        !root->value(QLatin1String("success")).toBool())
        return std::nullopt;
    return arrayOfObjects(root->value(QLatin1String("edits")));
}

std::optional<qint64> integral(const QJsonValue &value)
{
    if (!value.isDouble())
        return std::nullopt;
    const double number = value.toDouble();
    // 2^63 is the first double beyond qint64.
    if (!std::isfinite(number) || std::floor(number) != number || number < -9.2e18 ||
        number > 9.2e18)
        return std::nullopt;
    return static_cast<qint64>(number);
}

std::optional<double> number(const QJsonObject &object, const char *key)
{
    const QJsonValue value = object.value(QLatin1String(key));
    if (!value.isDouble())
        return std::nullopt;
    return value.toDouble();
}

// A short text of the server's, or `fallback` where it is missing or unusable.
QString textOr(const QJsonObject &object, const char *key, const QString &fallback)
{
    return serverIdentifier(object.value(QLatin1String(key))).value_or(fallback);
}

} // namespace

QList<FlatWord> flatWordList(const QList<MediaFile> &mediaFiles,
                             const QHash<QUuid, QList<WordTimestamp>> &transcriptions)
{
    QList<FlatWord> words;
    double offset = 0;
    for (const MediaFile &file : mediaFiles) {
        const auto found = transcriptions.constFind(file.id);
        // A file missing from `transcriptions` adds no words but still moves the offset. Example:
        // file A of 10 s without words, then file B with a word at 1.0–1.5 s, yields that word at
        // 11.0–11.5.
        if (found != transcriptions.cend()) {
            for (const WordTimestamp &word : *found)
                words.append({word.id, word.word, offset + word.startTime, offset + word.endTime});
        }
        offset += file.duration;
    }
    return words;
}

std::optional<QList<AIEditVersion>> parseEditHistory(const QByteArray &body)
{
    const std::optional<QJsonArray> edits = historyEdits(body);
    if (!edits)
        return std::nullopt;
    QList<AIEditVersion> versions;
    QSet<QString> seen;
    for (const QJsonValue &element : *edits) {
        const QJsonObject entry = element.toObject();
        const std::optional<QString> processingId =
            serverIdentifier(entry.value(QLatin1String("processing_id")));
        if (!processingId)
            continue;
        // A missing or non-object "stats" gives an empty object, so the stats lookups below find
        // nothing and fall to their defaults.
        const QJsonObject stats = entry.value(QLatin1String("stats")).toObject();
        AIEditVersion version;
        version.processingId = *processingId;
        version.versionNumber = integral(entry.value(QLatin1String("version_number"))).value_or(0);
        // The entry's own "cuts_count" wins. "stats.cuts_count" is read only when that is absent
        // or not whole, and 0 is used when neither is.
        if (const std::optional<qint64> count = integral(entry.value(QLatin1String("cuts_count"))))
            version.cutsCount = *count;
        else
            version.cutsCount = integral(stats.value(QLatin1String("cuts_count"))).value_or(0);
        version.removalPercentage = number(stats, "removal_percentage");
        version.status = textOr(entry, "status", QStringLiteral("unknown"));
        version.mode = textOr(entry, "mode", QStringLiteral("full_edit"));
        version.promptVersion = textOr(entry, "prompt_version", QString());
        version.createdAt = textOr(entry, "created_at", QString());
        // Duplicates are checked after every field is read, by the built version's id(), so the
        // first entry with a given id keeps its fields.
        if (seen.contains(version.id()))
            continue;
        seen.insert(version.id());
        versions.append(version);
    }
    // Versions without a whole "version_number" carry 0 and sort last; the stable sort keeps the
    // answer's order among equal numbers.
    std::stable_sort(versions.begin(), versions.end(),
                     [](const AIEditVersion &a, const AIEditVersion &b) {
                         return a.versionNumber > b.versionNumber;
                     });
    return versions;
}

bool announcesNewVersion(const QList<AIEditVersion> &before,
                         const QList<AIEditVersion> &after,
                         const std::optional<QString> &activeProcessingId)
{
    // An empty previous list, as on a first load, never announces anything.
    if (before.isEmpty())
        return false;
    const auto newest = std::find_if(after.cbegin(), after.cend(), [](const AIEditVersion &v) {
        return v.status == QLatin1String("completed");
    });
    // Example: before starts with v3, and after's first completed entry is v4 whose processing id
    // is not the active one, so the result is true. If v4 were the active run, the result would be
    // false.
    if (newest == after.cend() || newest->id() == before.first().id())
        return false;
    return !activeProcessingId || *activeProcessingId != newest->processingId;
}

std::optional<QJsonArray> cutsArray(const QJsonValue &cuts)
{
    return arrayOfObjects(cuts);
}

ParsedCuts parseCutRegions(const QJsonArray &cuts,
                           const QList<FlatWord> &words,
                           const QString &indexCutDefaultReason)
{
    ParsedCuts parsed;
    for (const QJsonValue &element : cuts) {
        const QJsonObject cut = element.toObject();
        const QJsonValue reasonValue = cut.value(QLatin1String("reason"));
        const double confidence = number(cut, "confidence").value_or(1.0);

        // The time form needs both ends. A cut with a start but no end falls through to the index
        // form below and, lacking indices, counts as malformed.
        std::optional<double> start = number(cut, "start_time");
        if (!start)
            start = number(cut, "startTime");
        std::optional<double> end;
        if (start) {
            end = number(cut, "end_time");
            if (!end)
                end = number(cut, "endTime");
        }
        double from = 0;
        double to = 0;
        QString reason;
        if (start && end) {
            from = *start;
            to = *end;
            reason = reasonValue.isString() ? reasonValue.toString()
                                            : QString::fromLatin1(kDefaultTimeCutReason);
        } else {
            const std::optional<qint64> first = integral(cut.value(QLatin1String("startIndex")));
            const std::optional<qint64> last = integral(cut.value(QLatin1String("endIndex")));
            if (!first || !last) {
                ++parsed.malformed;
                continue;
            }
            const qint64 count = words.size();
            // Indices are checked before indexing. Example: with 5 words, startIndex 1 and
            // endIndex 3 give words[1].startTime to words[3].endTime, while endIndex 5 counts as
            // out of bounds.
            if (*first < 0 || *first >= count || *last < 0 || *last >= count) {
                ++parsed.outOfBounds;
                continue;
            }
            from = words[*first].startTime;
            to = words[*last].endTime;
            reason = reasonValue.isString() ? reasonValue.toString() : indexCutDefaultReason;
        }
        // Equal ends pass, so a zero-length region is kept.
        if (to < from) {
            ++parsed.malformed;
            continue;
        }
        parsed.regions.append({QUuid::createUuid(), from, to, reason, confidence});
    }
    return parsed;
}

QList<RepetitionRegion> silenceRegionsAroundWords(const QList<FlatWord> &words,
                                                  double totalDuration)
{
    QList<RepetitionRegion> silences;
    if (words.isEmpty())
        return silences;
    // Example: words at 3.0–3.5 and 5.0–6.0 with a total of 10 give "Initial silence" 0–3 (3 > 2),
    // "Silence/pause" 3.5–5.0 (gap 1.5 > 1) and "Ending silence" 6–10 (6 < 8). Every threshold is
    // strict.
    if (words.first().startTime > 2.0)
        silences.append({QUuid::createUuid(), 0, words.first().startTime,
                         QStringLiteral("Initial silence"), 1.0});
    for (qsizetype i = 0; i + 1 < words.size(); ++i) {
        if (words[i + 1].startTime - words[i].endTime > 1.0)
            silences.append({QUuid::createUuid(), words[i].endTime, words[i + 1].startTime,
                             QStringLiteral("Silence/pause"), 1.0});
    }
    if (words.last().endTime < totalDuration - 2.0)
        silences.append({QUuid::createUuid(), words.last().endTime, totalDuration,
                         QStringLiteral("Ending silence"), 1.0});
    return silences;
}

LatestCompletedLookup findLatestCompletedEdit(const QByteArray &body, const QString &projectIdText)
{
    using Outcome = LatestCompletedLookup::Outcome;
    const std::optional<QJsonArray> edits = historyEdits(body);
    if (!edits)
        return {Outcome::InvalidAnswer, {}};
    // The project id is lowered once, and each entry's project and status are lowered too, so
    // differences in letter case never prevent a match.
    const QString project = projectIdText.toLower();
    // Entries are scanned in the answer's order. The first completed entry of this project decides
    // the outcome, even when its id is unusable.
    for (const QJsonValue &element : *edits) {
        const QJsonObject entry = element.toObject();
        const QJsonValue entryProject = entry.value(QLatin1String("project_uuid"));
        if (!entryProject.isString() || entryProject.toString().toLower() != project)
            continue;
        const QJsonValue status = entry.value(QLatin1String("status"));
        if (!status.isString() || status.toString().toLower() != QLatin1String("completed"))
            continue;
        // Only the first completed entry counts, with or without an id.
        const std::optional<QString> id =
            serverIdentifier(entry.value(QLatin1String("processing_id")));
        if (!id)
            return {Outcome::NoneCompleted, {}};
        return {Outcome::Found, *id};
    }
    return {Outcome::NoneCompleted, {}};
}

std::optional<PublishPayload>
buildPublishPayload(const QString &transcriptionId,
                    const QList<MediaFile> &mediaFiles,
                    const QHash<QUuid, QList<WordTimestamp>> &transcriptions,
                    const std::optional<QUuid> &projectId)
{
    QJsonArray words;
    double offset = 0;
    for (const MediaFile &file : mediaFiles) {
        // value() gives an empty list for a file without a transcript, so such a file adds no
        // words but still moves the offset, as in flatWordList.
        for (const WordTimestamp &word : transcriptions.value(file.id)) {
            words.append(QJsonObject{{QStringLiteral("word"), word.word},
                                     {QStringLiteral("start"), offset + word.startTime},
                                     {QStringLiteral("end"), offset + word.endTime}});
        }
        offset += file.duration;
    }
    // With no words at all nothing is published, whatever the media list holds.
    if (words.isEmpty())
        return std::nullopt;
    QJsonObject body{
        {QStringLiteral("transcription_id"), transcriptionId},
        {QStringLiteral("filename"),
         mediaFiles.isEmpty() ? QStringLiteral("local-transcript") : mediaFiles.first().name},
        {QStringLiteral("duration"), offset},
        {QStringLiteral("language"), QStringLiteral("en")},
        {QStringLiteral("words"), words},
    };
    // The project uuid is sent upper-cased and without braces; without a project, the key is left
    // out.
    if (projectId)
        body.insert(QStringLiteral("project_uuid"),
                    projectId->toString(QUuid::WithoutBraces).toUpper());
    return PublishPayload{QJsonDocument(body).toJson(QJsonDocument::Compact), words.size()};
}

} // namespace vellora
