#pragma once

// The upload of the precise transcription road: the joined audio goes to the maker's API server
// as one multipart form body, streamed straight from the audio file, with the account's API key.
// The server transcribes in the background; the words are fetched later by polling. Lives on the
// main thread with the QNetworkAccessManager it uses; a new one is made per upload and need not
// outlive the call, since the request carries what its answer needs.

#include "cloud/cloud_client.h"
#include "platform/result.h"
#include "transcription/transcription_records.h"

#include <QIODevice>
#include <QNetworkRequest>
#include <QPointer>
#include <QString>
#include <QUuid>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QNetworkAccessManager;
class QNetworkReply;

namespace vellora {

class Settings;

// What goes into the upload body besides its framing.
struct UploadBodyParts
{
    // Made fresh for every upload.
    QString boundary;
    QString clientId;
    std::optional<QUuid> projectId;
    QString audioPath;
};

// The multipart body as a device that reads the "client_id" part, the "project_id" part when
// there is a project id, the "audio" part straight from the audio file, and the closing
// delimiter, so the audio is never copied whole. Fails with the file error when the audio file
// cannot be opened.
Result<std::unique_ptr<QIODevice>> openMultipartBody(const UploadBodyParts &parts);
// Writes the whole body of openMultipartBody() to `body`. Returns the number of audio bytes,
// or the file error.
Result<qint64> writeMultipartBody(QIODevice &body, const UploadBodyParts &parts);

// "linux_app_" followed by this machine's host name.
QString uploadClientId();

class ServerAPITranscriber
{
public:
    // Called exactly once: with a placeholder result on success, or with the failure whose
    // message is the text the user reads.
    using Completion = std::function<void(Result<WhisperXResult>)>;

    // Reads the service addresses from `settings` now. `timeout` is shortened by tests.
    ServerAPITranscriber(QNetworkAccessManager &network,
                         const Settings &settings,
                         std::chrono::milliseconds timeout = kApiRequestTimeout);

    // The API server's base address followed by "/api".
    const QString &apiBaseURL() const { return m_apiBaseURL; }

    // Uploads the audio file with `key`, the account's key as the caller read it from the
    // account key store (without waiting). A missing key or a body that cannot be written calls
    // `completion` before this returns, and the result is null; otherwise the answer calls it later
    // on the main thread, and the result is the request, which the caller may cancel with
    // cancelApiRequest() (the completion then receives the cancellation as a transport error).
    // The audio file is read while the request is under way; the caller keeps it until the
    // completion has run.
    QPointer<QNetworkReply> transcribeAudio(const QString &audioPath,
                                            std::optional<QUuid> projectId,
                                            const std::optional<QString> &key,
                                            Completion completion);

private:
    CloudClient m_client;
    QString m_apiBaseURL;
    QString m_websiteAddress;
    std::chrono::milliseconds m_timeout;
};

} // namespace vellora
