/*
 * Turns the API server's answers about a transcription into typed records, and moves the job and
 * result records to and from compact JSON. classifyResultAnswer sorts one HTTP exchange into a
 * ResultAnswerKind. readPolledAnswer wraps that for a poll and also reads a ready answer's words,
 * and resultAnswerTexts turns any other kind into the texts a fetch or a poll shows. The file
 * mapping is read leniently by readFileMappingArray, both from settings and inside stored records,
 * and is written through encodeFileMapping so both stores share one form. Kept results are written
 * by encodeKeptServerResult and read back from disk by readKeptServerResult, which bounds the
 * file's size before parsing it.
 */
#include "transcription/server_result.h"

#include "cloud/cloud_client.h"
#include "platform/log.h"
#include "platform/settings.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QUuid>

namespace vellora {

// The tests run in the order of ResultAnswerKind and the first match decides. So a transport error
// wins over any status, and a 401 or 403 is AuthRejected even when its body is valid JSON. For
// example, status 200 with {"success":false} gives NotReady, {"success":"yes"} gives
// MissingSuccess, and {"success":true} without a "transcription" object gives
// SuccessWithoutTranscription.
ResultAnswer classifyResultAnswer(const std::optional<QString> &transportError,
                                  int status,
                                  bool hasBody,
                                  const QByteArray &body)
{
    ResultAnswer answer;
    if (transportError) {
        answer.kind = ResultAnswerKind::TransportError;
        answer.text = *transportError;
        return answer;
    }
    if (status == 401 || status == 403) {
        answer.kind = ResultAnswerKind::AuthRejected;
        return answer;
    }
    if (!hasBody) {
        answer.kind = ResultAnswerKind::NoBody;
        return answer;
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
    // A body that parses to an array or a scalar lands here, as does one that does not parse at
    // all.
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        answer.kind = ResultAnswerKind::NotJsonObject;
        return answer;
    }
    const QJsonObject object = document.object();
    const QJsonValue success = object.value(QLatin1String("success"));
    if (!success.isBool()) {
        answer.kind = ResultAnswerKind::MissingSuccess;
        return answer;
    }
    if (success.toBool()) {
        const QJsonValue transcription = object.value(QLatin1String("transcription"));
        if (!transcription.isObject()) {
            answer.kind = ResultAnswerKind::SuccessWithoutTranscription;
            return answer;
        }
        answer.kind = ResultAnswerKind::Ready;
        answer.transcription = transcription.toObject();
        // An id the upload would refuse is refused here too: none is better than one that
        // would go into the project file as the transcript's.
        const QJsonValue id = object.value(QLatin1String("transcription_id"));
        answer.transcriptionId = serverIdentifier(id);
        // The id's text is not logged, only its length in code points as counted by toUcs4. An
        // absent id logs nothing, while a present one of another JSON type gets the second
        // message.
        if (!answer.transcriptionId && id.isString())
            qCCritical(Log::transcription,
                       "Unusable 'transcription_id' in response (%lld characters)",
                       static_cast<long long>(id.toString().toUcs4().size()));
        else if (!answer.transcriptionId && !id.isUndefined())
            qCCritical(Log::transcription, "Unusable 'transcription_id' in response (not text)");
        return answer;
    }
    const QJsonValue error = object.value(QLatin1String("error"));
    // An empty "error" string counts as no error, so {"success":false,"error":""} falls through to
    // NotReady and a poll goes on.
    if (error.isString() && !error.toString().isEmpty()) {
        answer.kind = ResultAnswerKind::ServerError;
        answer.text = limitedServerText(error.toString());
        return answer;
    }
    answer.kind = ResultAnswerKind::NotReady;
    return answer;
}

namespace {

// Works in two passes. The first refuses the whole array if any element is not an object. The
// second keeps only entries with a string "fileID" that parses to a non-null UUID and numeric
// times, skipping the rest without a word. So [{"fileID":"x","startTime":0,"endTime":1}] gives an
// empty list rather than none.
std::optional<QList<FileMappingEntry>> readFileMappingArray(const QJsonArray &array)
{
    for (const QJsonValue &value : array) {
        if (!value.isObject())
            return std::nullopt;
    }
    QList<FileMappingEntry> mapping;
    for (const QJsonValue &value : array) {
        const QJsonObject object = value.toObject();
        const QJsonValue fileId = object.value(QLatin1String("fileID"));
        const QJsonValue start = object.value(QLatin1String("startTime"));
        const QJsonValue end = object.value(QLatin1String("endTime"));
        if (!fileId.isString() || !start.isDouble() || !end.isDouble())
            continue;
        const QUuid id = QUuid::fromString(fileId.toString());
        if (id.isNull())
            continue;
        mapping.append({id, start.toDouble(), end.toDouble()});
    }
    return mapping;
}

} // namespace

// A malformed document and one whose top level is not an array both give none, which is told apart
// from an empty list.
std::optional<QList<FileMappingEntry>> readFileMappingData(const QByteArray &data)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(data, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isArray())
        return std::nullopt;
    return readFileMappingArray(document.array());
}

std::optional<QList<FileMappingEntry>> readSavedFileMapping(const Settings &settings)
{
    // When the settings hold no data under that key, none comes back without any parsing.
    const std::optional<QByteArray> data =
        settings.dataValue(QLatin1String(settings_key::kLastFileMappingData));
    if (!data)
        return std::nullopt;
    return readFileMappingData(*data);
}

// Ready falls through to the final return, giving neither text. Kinds whose pollText is none
// (NoBody, NotJsonObject, SuccessWithoutTranscription, NotReady) let a poll keep asking. The other
// kinds end the poll with the same text the fetch shows.
ResultAnswerTexts resultAnswerTexts(const ResultAnswer &answer, const char *road)
{
    switch (answer.kind) {
    case ResultAnswerKind::TransportError:
        qCCritical(Log::transcription, "%s error: %s", road, qUtf8Printable(answer.text));
        return {answer.text, answer.text};
    case ResultAnswerKind::AuthRejected: {
        const QString text =
            QStringLiteral("Authentication required. Please re-auth in Preferences.");
        return {text, text};
    }
    case ResultAnswerKind::NoBody:
        qCCritical(Log::transcription, "No data received");
        return {QStringLiteral("No data received from the server."), std::nullopt};
    case ResultAnswerKind::NotJsonObject:
        qCCritical(Log::transcription, "Failed to parse JSON");
        return {QStringLiteral("Couldn't read the server's response — likely a network or "
                               "CDN hiccup. Check your connection and try again."),
                std::nullopt};
    case ResultAnswerKind::MissingSuccess: {
        qCCritical(Log::transcription, "Missing 'success' field in response");
        const QString text = QStringLiteral("Unexpected server response. Please try again.");
        return {text, text};
    }
    case ResultAnswerKind::SuccessWithoutTranscription:
        qCDebug(Log::transcription, "Transcription data not available yet");
        return {QStringLiteral("Transcription data was not available. Please try again."),
                std::nullopt};
    case ResultAnswerKind::ServerError:
        qCCritical(Log::transcription, "Server error: %s", qUtf8Printable(answer.text));
        return {answer.text, answer.text};
    case ResultAnswerKind::NotReady:
        qCDebug(Log::transcription, "Transcription not ready yet (success=false)");
        return {};
    case ResultAnswerKind::Ready:
        break;
    }
    return {};
}

namespace {

// The mapping is encoded to bytes and parsed back, so the records hold entries in exactly the form
// encodeFileMapping writes for settings: upper-case UUIDs without braces, with numeric times.
QJsonArray fileMappingArray(const QList<FileMappingEntry> &mapping)
{
    return QJsonDocument::fromJson(encodeFileMapping(mapping)).array();
}

// An absent or non-array "file_mapping" gives none. Through readFileMappingArray, an array with
// any non-object element gives none too.
std::optional<QList<FileMappingEntry>> fileMappingOf(const QJsonObject &object)
{
    const QJsonValue mapping = object.value(QLatin1String("file_mapping"));
    if (!mapping.isArray())
        return std::nullopt;
    return readFileMappingArray(mapping.toArray());
}

// Accepts only ISO strings with milliseconds, the form the encoders below write in UTC. Any other
// value, or a date that does not parse, gives none.
std::optional<QDateTime> dateOf(const QJsonObject &object, const char *name)
{
    const QJsonValue value = object.value(QLatin1String(name));
    if (!value.isString())
        return std::nullopt;
    QDateTime date = QDateTime::fromString(value.toString(), Qt::ISODateWithMs);
    if (!date.isValid())
        return std::nullopt;
    return date;
}

} // namespace

// Only fields that have a value are written, and "earlier_version" only when it is true.
// decodeStoredServerJob's toBool then reads its absence as false.
QByteArray encodeStoredServerJob(const StoredServerJob &job)
{
    QJsonObject object{{QLatin1String("project_name"), job.projectName}};
    if (job.fileMapping)
        object.insert(QLatin1String("file_mapping"), fileMappingArray(*job.fileMapping));
    if (job.projectPath)
        object.insert(QLatin1String("project_path"), job.projectPath->toString());
    if (job.account)
        object.insert(QLatin1String("account"), *job.account);
    if (job.keptAt)
        object.insert(QLatin1String("kept_at"), job.keptAt->toUTC().toString(Qt::ISODateWithMs));
    if (job.fromEarlierVersion)
        object.insert(QLatin1String("earlier_version"), true);
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// projectId comes from the caller, not from the data. A null id, or data that is not a JSON
// object, gives none. A missing "project_name" reads as an empty string.
std::optional<StoredServerJob> decodeStoredServerJob(const QUuid &projectId, const QByteArray &data)
{
    const QJsonDocument document = QJsonDocument::fromJson(data);
    if (projectId.isNull() || !document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();
    StoredServerJob job{
        projectId, object.value(QLatin1String("project_name")).toString(), {}, {}, {}, {}};
    job.fileMapping = fileMappingOf(object);
    const QJsonValue path = object.value(QLatin1String("project_path"));
    // A "project_path" that is not a local file URL is dropped, leaving projectPath none.
    if (path.isString() && QUrl(path.toString()).isLocalFile())
        job.projectPath = QUrl(path.toString());
    const QJsonValue account = object.value(QLatin1String("account"));
    if (account.isString())
        job.account = account.toString();
    job.keptAt = dateOf(object, "kept_at");
    job.fromEarlierVersion = object.value(QLatin1String("earlier_version")).toBool();
    return job;
}

QByteArray encodeKeptServerResult(const KeptServerResult &result)
{
    QJsonObject object{{QLatin1String("transcription"), result.transcription}};
    if (result.keptAt)
        object.insert(QLatin1String("kept_at"), result.keptAt->toUTC().toString(Qt::ISODateWithMs));
    if (result.transcriptionId)
        object.insert(QLatin1String("transcription_id"), *result.transcriptionId);
    if (result.fileMapping)
        object.insert(QLatin1String("file_mapping"), fileMappingArray(*result.fileMapping));
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// Bytes that do not parse give an empty object here, so they end in the same none as a record
// without "transcription".
std::optional<KeptServerResult> decodeKeptServerResult(const QByteArray &data)
{
    const QJsonObject object = QJsonDocument::fromJson(data).object();
    const QJsonValue transcription = object.value(QLatin1String("transcription"));
    if (!transcription.isObject())
        return std::nullopt;
    KeptServerResult result;
    result.transcription = transcription.toObject();
    const QJsonValue id = object.value(QLatin1String("transcription_id"));
    // Any string id is taken back as it stands, without passing serverIdentifier again.
    if (id.isString())
        result.transcriptionId = id.toString();
    result.fileMapping = fileMappingOf(object);
    // A result kept by an earlier version carries no date, which is not made up here.
    result.keptAt = dateOf(object, "kept_at");
    return result;
}

// The file is read in its own block so that it is closed before the words are parsed. With
// kMaxKeptResultBytes at 65 MiB, a file of exactly 68157440 bytes is read, while one of 68157441
// fails before any byte is read.
Result<TakenServerResult> readKeptServerResult(const QString &path)
{
    static_assert(kMaxKeptResultBytes > kMaxAnswerBytes);
    std::optional<KeptServerResult> kept;
    {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return fail(file.errorString());
        // A file longer than any answer is not a result the server sent; its bytes are not read
        // (a stray file of gigabytes would take many times that in memory once parsed).
        if (file.size() > kMaxKeptResultBytes)
            return fail(QStringLiteral("%1 bytes, more than a result can be").arg(file.size()));
        // It may have grown since its size was asked.
        const QByteArray bytes = file.read(kMaxKeptResultBytes + 1);
        // Reading one byte past the limit is how growth after the size check shows: getting the
        // limit plus one bytes means the file is too long.
        if (bytes.size() > kMaxKeptResultBytes)
            return fail(QStringLiteral("more bytes than a result can be"));
        if (file.error() != QFileDevice::NoError)
            return fail(file.errorString());
        kept = decodeKeptServerResult(bytes);
    }
    if (!kept)
        return fail(QStringLiteral("no transcription in it"));
    // A kept "transcription" object must still pass the full word reader. On failure, the message
    // names the first bad field as whisperXResultFromJson reports it.
    Result<WhisperXResult> words = whisperXResultFromJson(QJsonValue(kept->transcription));
    if (!words)
        return fail(words.error());
    return TakenServerResult{std::move(*words), std::move(kept->transcriptionId),
                             std::move(kept->fileMapping), kept->keptAt};
}

// The CloudAnswer is taken by value, so clearing its body below frees this call's copy before the
// slower word parse.
PolledAnswer readPolledAnswer(CloudAnswer read)
{
    PolledAnswer polled;
    polled.transportError = read.transportError;
    polled.timedOut = read.timedOut;
    polled.status = read.status;
    // A timed-out transport failure returns without being classified, so polled.answer keeps its
    // default kind NotReady and an empty text.
    if (read.transportError && read.timedOut)
        return polled;
    polled.answer = classifyResultAnswer(read.transportError, read.status,
                                         answerHasBody(read.status), read.body);
    // The body's bytes are not needed once its object is built.
    read.body = QByteArray();
    // Only a Ready answer's transcription is read into words. For any other kind, words stays none
    // and unreadable stays empty.
    if (polled.answer.kind != ResultAnswerKind::Ready)
        return polled;
    Result<WhisperXResult> words = whisperXResultFromJson(QJsonValue(polled.answer.transcription));
    if (words)
        polled.words = std::move(*words);
    else
        polled.unreadable = words.error();
    return polled;
}

// The reason passes through limitedServerText before it goes into the message.
QString unreadableResultText(const QString &reason)
{
    return QStringLiteral("The transcription arrived, but its words could not be read (%1). Try "
                          "Again asks the server for it again.")
        .arg(limitedServerText(reason));
}

} // namespace vellora
