#pragma once

// The result request of the precise transcription road: how one answer of the maker's API server
// is classified, how the saved file mapping is read back, and the records of the server jobs and
// their kept results. The classification and the records are pure functions, safe on any thread;
// readSavedFileMapping() reads the settings, on the main thread only (the settings object is
// not shared between threads).

#include "cloud/cloud_client.h"
#include "transcription/transcription_records.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QUrl>
#include <QUuid>

#include <optional>

namespace vellora {

class Settings;

namespace settings_key {
// The project whose audio the saved file mapping describes (canonical upper-case UUID); absent
// when the audio belonged to no project.
inline constexpr char kLastFileMappingProjectId[] = "lastFileMappingProjectId";
// Earlier versions kept these; ServerJobs moves them into records and files of their own. Followed
// by a project's UUID: the server result kept for that project.
inline constexpr char kKeptServerResultPrefix[] = "keptServerTranscription_";
// All server jobs in one JSON object keyed by the project's UUID.
inline constexpr char kServerTranscriptionJobs[] = "serverTranscriptionJobs";
// The group of the server jobs' records, one per job, keyed by the project's canonical
// upper-case UUID (a key of another form names the same project).
inline constexpr char kServerJobsGroup[] = "serverJobs";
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
    // With Ready: the "transcription" object, and "transcription_id" when it is a usable id
    // (serverIdentifier).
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

// What the result road tells of an answer that is not a ready result: the failure a fetch
// shows and the one that ends a poll (none: the fetch ends quietly, the poll goes on). Logs the
// answer's kind as `road` ("Poll" or "Fetch").
struct ResultAnswerTexts
{
    std::optional<QString> fetchText;
    std::optional<QString> pollText;
};
ResultAnswerTexts resultAnswerTexts(const ResultAnswer &answer, const char *road);

// Shown when a request finds no key to send.
inline constexpr char kNoApiKeyText[] = "No Vellora API key found. Please re-auth in Preferences.";

// A ready result of a project that was not open when it arrived, kept in a file of its own until
// that project is open again.
struct KeptServerResult
{
    // The "transcription" object as the server sent it.
    QJsonObject transcription;
    std::optional<QString> transcriptionId;
    // The mapping saved with that project's upload, when there was one.
    std::optional<QList<FileMappingEntry>> fileMapping;
    // When it arrived; an earlier version kept no date.
    std::optional<QDateTime> keptAt;
};

// A server job whose audio was uploaded, stored until its result is applied to its project.
struct StoredServerJob
{
    QUuid projectId;
    // The project's name when its audio went up, for the messages about it.
    QString projectName;
    // The mapping of that upload.
    std::optional<QList<FileMappingEntry>> fileMapping;
    // The project's file when its audio went up, when it had one.
    std::optional<QUrl> projectPath;
    // The e-mail address of the account that uploaded it, when it was known.
    std::optional<QString> account;
    // When its result arrived and was kept for the project; none while it is polled.
    std::optional<QDateTime> keptAt;
    // Moved from what an earlier version stored, which kept no project path: without one, the
    // project is looked for by its id.
    bool fromEarlierVersion = false;
};

// A stored job's record and back; none when `data` is not a record.
QByteArray encodeStoredServerJob(const StoredServerJob &job);
std::optional<StoredServerJob> decodeStoredServerJob(const QUuid &projectId,
                                                     const QByteArray &data);
// A kept result's file and back; none when `data` holds no "transcription" object.
QByteArray encodeKeptServerResult(const KeptServerResult &result);
std::optional<KeptServerResult> decodeKeptServerResult(const QByteArray &data);

// A kept result read back for its project: its words already read from the server's form.
struct TakenServerResult
{
    WhisperXResult transcription;
    std::optional<QString> transcriptionId;
    std::optional<QList<FileMappingEntry>> fileMapping;
    // None for a result an earlier version kept, which stored no date.
    std::optional<QDateTime> keptAt;
};
// The largest kept result file read: the server's answer it came from is never longer than
// kMaxAnswerBytes, and the file adds only its date and the mapping.
inline constexpr qint64 kMaxKeptResultBytes = qint64(65) * 1024 * 1024;
// Reads the kept result at `path`; fails when it is missing, longer than kMaxKeptResultBytes,
// or holds no result whose words can be read. Any thread.
Result<TakenServerResult> readKeptServerResult(const QString &path);

// A poll's answer as the result road reads it: classified, and when it is ready, its words read
// from the server's form, or why they cannot be read. Any thread: an answer of tens of MB takes
// seconds to parse.
struct PolledAnswer
{
    // The exchange as the client read it (its body goes once it is parsed).
    std::optional<QString> transportError;
    bool timedOut = false;
    int status = -1;
    ResultAnswer answer;
    // With a ready answer: its words, or why they cannot be read.
    std::optional<WhisperXResult> words;
    QString unreadable;
};
PolledAnswer readPolledAnswer(CloudAnswer read);
// What the user reads when a ready answer's words cannot be read, `reason` saying why.
QString unreadableResultText(const QString &reason);

} // namespace vellora
