#pragma once

// The upload of the precise transcription road: the joined audio goes to the maker's API server
// as one multipart form body, streamed from a temporary body file, with the account's API key.
// The server transcribes in the background; the words are fetched later by polling. Lives on the
// main thread with the QNetworkAccessManager it uses; a new one is made per upload and need not
// outlive the call, since the request carries what its answer needs.

#include "platform/result.h"
#include "transcription/transcription_records.h"

#include <QIODevice>
#include <QPointer>
#include <QString>
#include <QUuid>

#include <functional>
#include <optional>

class QNetworkAccessManager;
class QNetworkReply;

namespace vellora {

class AccountKeyStore;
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

// Writes the whole multipart body to `body`: the "client_id" part, the "project_id" part when
// there is a project id, the "audio" part copied from the audio file in 1 MiB chunks, and the
// closing delimiter. Returns the number of audio bytes copied, or the file error.
Result<qint64> writeMultipartBody(QIODevice &body, const UploadBodyParts &parts);

// Whether `reply` failed in the exchange itself (network, protocol, time-out, cancellation)
// rather than answering with an HTTP status.
bool isTransportError(const QNetworkReply &reply, int httpStatus);

// "linux_app_" followed by this machine's host name.
QString uploadClientId();

class ServerAPITranscriber
{
public:
    // Called exactly once: with a placeholder result on success, or with the failure whose
    // message is the text the user reads.
    using Completion = std::function<void(Result<WhisperXResult>)>;

    // Reads the service addresses from `settings` now; the key is read per upload.
    ServerAPITranscriber(QNetworkAccessManager &network,
                         AccountKeyStore &keys,
                         const Settings &settings);

    // The API server's base address followed by "/api".
    const QString &apiBaseURL() const { return m_apiBaseURL; }

    // Uploads the audio file. A missing key or a body that cannot be written calls `completion`
    // before this returns, and the result is null; otherwise the answer calls it later on the
    // main thread, and the result is the request, which the caller may abort() to cancel (the
    // completion then receives the cancellation as a transport error). The body file is gone
    // before the completion runs.
    QPointer<QNetworkReply> transcribeAudio(const QString &audioPath,
                                            std::optional<QUuid> projectId,
                                            Completion completion);

private:
    QNetworkAccessManager &m_network;
    AccountKeyStore &m_keys;
    QString m_apiBaseURL;
    QString m_websiteAddress;
};

} // namespace vellora
