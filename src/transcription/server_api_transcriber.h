#pragma once

// The upload of the precise transcription road: the joined audio goes to the maker's API server
// as one multipart form body, streamed from a temporary body file, with the account's API key.
// The server transcribes in the background; the words are fetched later by polling. Lives on the
// main thread with the QNetworkAccessManager it uses; a new one is made per upload and need not
// outlive the call, since the request carries what its answer needs.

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

// ---- One exchange with the maker's API server ----
//
// Every request to that server carries the account's key, so each one leaves exactly once and
// only for the address it names:
// - Qt's HTTP layer sends a request again by itself when the server drops the connection before
//   answering. The body handed to it here cannot be rewound, which turns that second attempt into
//   a failure of this request: a dropped upload must not start a second job on the server. A GET
//   carries an empty body of the same kind for the same reason.
// - Redirects are not followed: a 3xx answer is the answer, and the key headers never reach
//   another host.

// What the user reads when the server did not answer within the time-out.
inline constexpr char kServerTimeoutText[] =
    "The server did not answer in time. Check your connection and try again.";
// What the user reads when the server closed the connection without answering.
inline constexpr char kServerClosedText[] =
    "The server closed the connection before answering. Check your connection and try again.";

// The time-out of a request to the API server: how long the exchange may go without any data
// moving either way.
inline constexpr std::chrono::milliseconds kApiRequestTimeout{60'000};

// Sends `request` with `verb` ("GET", "POST") and `body` (none: empty) as described above. The
// reply owns the body.
QNetworkReply *sendToApiServer(QNetworkAccessManager &network,
                               QNetworkRequest request,
                               const QByteArray &verb,
                               std::unique_ptr<QIODevice> body = nullptr);

// Cancels a request on the user's behalf; its failure then reads as a cancellation, not as a
// time-out.
void cancelApiRequest(QNetworkReply &reply);

// How an exchange failed in itself (network, protocol, time-out, cancellation) rather than by an
// answer with an HTTP status.
struct TransportFailure
{
    // The text the user reads.
    QString text;
    // The time-out ran out: the server did not answer in time.
    bool timedOut = false;
};
std::optional<TransportFailure> transportFailure(const QNetworkReply &reply, int httpStatus);

// "linux_app_" followed by this machine's host name.
QString uploadClientId();

class ServerAPITranscriber
{
public:
    // Called exactly once: with a placeholder result on success, or with the failure whose
    // message is the text the user reads.
    using Completion = std::function<void(Result<WhisperXResult>)>;

    // Reads the service addresses from `settings` now; the key is read per upload. `timeout`
    // is shortened by tests.
    ServerAPITranscriber(QNetworkAccessManager &network,
                         AccountKeyStore &keys,
                         const Settings &settings,
                         std::chrono::milliseconds timeout = kApiRequestTimeout);

    // The API server's base address followed by "/api".
    const QString &apiBaseURL() const { return m_apiBaseURL; }

    // Uploads the audio file. A missing key or a body that cannot be written calls `completion`
    // before this returns, and the result is null; otherwise the answer calls it later on the
    // main thread, and the result is the request, which the caller may cancel with
    // cancelApiRequest() (the completion then receives the cancellation as a transport error).
    // The body file is gone before the completion runs.
    QPointer<QNetworkReply> transcribeAudio(const QString &audioPath,
                                            std::optional<QUuid> projectId,
                                            Completion completion);

private:
    QNetworkAccessManager &m_network;
    AccountKeyStore &m_keys;
    QString m_apiBaseURL;
    QString m_websiteAddress;
    std::chrono::milliseconds m_timeout;
};

} // namespace vellora
