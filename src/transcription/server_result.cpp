#include "transcription/server_result.h"

#include "cloud/cloud_client.h"
#include "platform/settings.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QUuid>

namespace vellora {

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
        answer.transcriptionId =
            serverIdentifier(object.value(QLatin1String("transcription_id"))).value_or(QString());
        return answer;
    }
    const QJsonValue error = object.value(QLatin1String("error"));
    if (error.isString() && !error.toString().isEmpty()) {
        answer.kind = ResultAnswerKind::ServerError;
        answer.text = limitedServerText(error.toString());
        return answer;
    }
    answer.kind = ResultAnswerKind::NotReady;
    return answer;
}

namespace {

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

QString keptResultKey(const QUuid &projectId)
{
    return QLatin1String(settings_key::kKeptServerResultPrefix) +
           projectId.toString(QUuid::WithoutBraces).toUpper();
}

} // namespace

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
    const std::optional<QByteArray> data =
        settings.dataValue(QLatin1String(settings_key::kLastFileMappingData));
    if (!data)
        return std::nullopt;
    return readFileMappingData(*data);
}

void keepServerResult(Settings &settings, const QUuid &projectId, const KeptServerResult &result)
{
    QJsonObject object{{QLatin1String("transcription"), result.transcription}};
    if (result.transcriptionId)
        object.insert(QLatin1String("transcription_id"), *result.transcriptionId);
    if (result.fileMapping) {
        object.insert(QLatin1String("file_mapping"),
                      QJsonDocument::fromJson(encodeFileMapping(*result.fileMapping)).array());
    }
    settings.setData(keptResultKey(projectId),
                     QJsonDocument(object).toJson(QJsonDocument::Compact));
    settings.sync();
}

bool hasKeptServerResult(const Settings &settings, const QUuid &projectId)
{
    return settings.contains(keptResultKey(projectId));
}

std::optional<KeptServerResult> takeKeptServerResult(Settings &settings, const QUuid &projectId)
{
    const std::optional<QByteArray> data = settings.dataValue(keptResultKey(projectId));
    forgetKeptServerResult(settings, projectId);
    if (!data)
        return std::nullopt;
    const QJsonDocument document = QJsonDocument::fromJson(*data);
    const QJsonValue transcription = document.object().value(QLatin1String("transcription"));
    if (!transcription.isObject())
        return std::nullopt;
    KeptServerResult result;
    result.transcription = transcription.toObject();
    const QJsonValue id = document.object().value(QLatin1String("transcription_id"));
    if (id.isString())
        result.transcriptionId = id.toString();
    const QJsonValue mapping = document.object().value(QLatin1String("file_mapping"));
    if (mapping.isArray())
        result.fileMapping = readFileMappingArray(mapping.toArray());
    return result;
}

namespace {

QJsonObject storedJobs(const Settings &settings)
{
    const std::optional<QByteArray> data =
        settings.dataValue(QLatin1String(settings_key::kServerTranscriptionJobs));
    return data ? QJsonDocument::fromJson(*data).object() : QJsonObject();
}

void writeStoredJobs(Settings &settings, const QJsonObject &jobs)
{
    if (jobs.isEmpty())
        settings.remove(QLatin1String(settings_key::kServerTranscriptionJobs));
    else
        settings.setData(QLatin1String(settings_key::kServerTranscriptionJobs),
                         QJsonDocument(jobs).toJson(QJsonDocument::Compact));
    settings.sync();
}

QString canonicalProjectKey(const QUuid &projectId)
{
    return projectId.toString(QUuid::WithoutBraces).toUpper();
}

} // namespace

void storeServerJob(Settings &settings, const StoredServerJob &job)
{
    QJsonObject object{{QLatin1String("project_name"), job.projectName}};
    if (job.fileMapping) {
        object.insert(QLatin1String("file_mapping"),
                      QJsonDocument::fromJson(encodeFileMapping(*job.fileMapping)).array());
    }
    QJsonObject jobs = storedJobs(settings);
    jobs.insert(canonicalProjectKey(job.projectId), object);
    writeStoredJobs(settings, jobs);
}

QList<StoredServerJob> storedServerJobs(const Settings &settings)
{
    QList<StoredServerJob> jobs;
    const QJsonObject all = storedJobs(settings);
    for (auto it = all.begin(); it != all.end(); ++it) {
        const QUuid id = QUuid::fromString(it.key());
        if (id.isNull() || !it.value().isObject())
            continue;
        const QJsonObject object = it.value().toObject();
        StoredServerJob job{id, object.value(QLatin1String("project_name")).toString(), {}};
        const QJsonValue mapping = object.value(QLatin1String("file_mapping"));
        if (mapping.isArray())
            job.fileMapping = readFileMappingArray(mapping.toArray());
        jobs.append(job);
    }
    return jobs;
}

std::optional<StoredServerJob> storedServerJob(const Settings &settings, const QUuid &projectId)
{
    for (const StoredServerJob &job : storedServerJobs(settings)) {
        if (job.projectId == projectId)
            return job;
    }
    return std::nullopt;
}

void forgetServerJob(Settings &settings, const QUuid &projectId)
{
    QJsonObject jobs = storedJobs(settings);
    if (!jobs.contains(canonicalProjectKey(projectId)))
        return;
    jobs.remove(canonicalProjectKey(projectId));
    writeStoredJobs(settings, jobs);
}

void forgetKeptServerResult(Settings &settings, const QUuid &projectId)
{
    if (!settings.contains(keptResultKey(projectId)))
        return;
    settings.remove(keptResultKey(projectId));
    settings.sync();
}

} // namespace vellora
