#include "transcription/server_result.h"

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
        const QJsonValue id = object.value(QLatin1String("transcription_id"));
        if (id.isString())
            answer.transcriptionId = id.toString();
        return answer;
    }
    const QJsonValue error = object.value(QLatin1String("error"));
    if (error.isString() && !error.toString().isEmpty()) {
        answer.kind = ResultAnswerKind::ServerError;
        answer.text = error.toString();
        return answer;
    }
    answer.kind = ResultAnswerKind::NotReady;
    return answer;
}

std::optional<QList<FileMappingEntry>> readSavedFileMapping(const Settings &settings)
{
    const std::optional<QByteArray> data =
        settings.dataValue(QLatin1String(settings_key::kLastFileMappingData));
    if (!data)
        return std::nullopt;
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(*data, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isArray())
        return std::nullopt;
    const QJsonArray array = document.array();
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

} // namespace vellora
