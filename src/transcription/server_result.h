#pragma once

// The result request of the precise transcription road: how one answer of the maker's API server
// is classified, and how the saved file mapping is read back. Pure functions over plain inputs,
// safe on any thread.

#include "transcription/transcription_records.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QUuid>

#include <optional>

namespace vellora {

class Settings;

namespace settings_key {
// The project whose audio the saved file mapping describes (canonical upper-case UUID); absent
// when the audio belonged to no project.
inline constexpr char kLastFileMappingProjectId[] = "lastFileMappingProjectId";
// Followed by a project's canonical upper-case UUID: the server result kept for that project.
inline constexpr char kKeptServerResultPrefix[] = "keptServerTranscription_";
// The server jobs whose audio went up and whose result has not come yet: a JSON object keyed by
// the project's canonical upper-case UUID.
inline constexpr char kServerTranscriptionJobs[] = "serverTranscriptionJobs";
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
// The same rules over the stored bytes.
std::optional<QList<FileMappingEntry>> readFileMappingData(const QByteArray &data);

// A ready result of a project that was not open when it arrived. It is kept in the settings, so
// it outlasts a restart, until that project is open again.
struct KeptServerResult
{
    // The "transcription" object as the server sent it.
    QJsonObject transcription;
    std::optional<QString> transcriptionId;
    // The mapping saved with that project's upload, when there was one.
    std::optional<QList<FileMappingEntry>> fileMapping;
};

void keepServerResult(Settings &settings, const QUuid &projectId, const KeptServerResult &result);
bool hasKeptServerResult(const Settings &settings, const QUuid &projectId);
// Reads the result kept for `projectId` and forgets it; none when nothing readable was kept.
std::optional<KeptServerResult> takeKeptServerResult(Settings &settings, const QUuid &projectId);
void forgetKeptServerResult(Settings &settings, const QUuid &projectId);

// A server job whose audio was uploaded and whose result has not come yet. It is stored in the
// settings, so it outlasts a restart, until its result is applied or kept.
struct StoredServerJob
{
    QUuid projectId;
    // The project's name when its audio went up, for the messages about it.
    QString projectName;
    // The mapping of that upload.
    std::optional<QList<FileMappingEntry>> fileMapping;
};

void storeServerJob(Settings &settings, const StoredServerJob &job);
// The stored jobs, in the order of their project ids; unreadable entries are skipped.
QList<StoredServerJob> storedServerJobs(const Settings &settings);
std::optional<StoredServerJob> storedServerJob(const Settings &settings, const QUuid &projectId);
void forgetServerJob(Settings &settings, const QUuid &projectId);

} // namespace vellora
