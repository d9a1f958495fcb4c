#pragma once

// The result request of the precise transcription road: how one answer of the maker's API server
// is classified, and how the saved file mapping is read back. Pure functions over plain inputs,
// safe on any thread.

#include "transcription/transcription_records.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <optional>

namespace vellora {

class Settings;

namespace settings_key {
// The project whose audio the saved file mapping describes (canonical upper-case UUID); absent
// when the audio belonged to no project.
inline constexpr char kLastFileMappingProjectId[] = "lastFileMappingProjectId";
} // namespace settings_key

// The kinds of answer, in the order in which they are tested.
enum class ResultAnswerKind {
    TransportError,
    AuthRejected,
    NoBody,
    NotJsonObject,
    MissingSuccess,
    Ready,
    SuccessWithoutTranscription,
    ServerError,
    NotReady,
};

struct ResultAnswer
{
    ResultAnswerKind kind = ResultAnswerKind::NotReady;
    // The transport error's description, or the server's error text.
    QString text;
    // With Ready: the "transcription" object, and "transcription_id" when it is a string.
    QJsonObject transcription;
    std::optional<QString> transcriptionId;
};

// `transportError` holds the description of a failed exchange; otherwise `status` is the HTTP
// status and `hasBody` tells an answer without a body (204, 304) from an empty one.
ResultAnswer classifyResultAnswer(const std::optional<QString> &transportError,
                                  int status,
                                  bool hasBody,
                                  const QByteArray &body);

// The saved mapping: none when nothing is stored or the value is not a JSON array of objects;
// otherwise the objects with a UUID "fileID" and numeric "startTime" and "endTime", in order
// (possibly none).
std::optional<QList<FileMappingEntry>> readSavedFileMapping(const Settings &settings);

} // namespace vellora
