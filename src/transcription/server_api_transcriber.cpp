#include "transcription/server_api_transcriber.h"

#include "cloud/account_key_store.h"
#include "cloud/service_addresses.h"
#include "platform/log.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QStringDecoder>
#include <QSysInfo>

#include <memory>

namespace vellora {

namespace {

constexpr qint64 kChunkBytes = 1'048'576;
// Set on a request that this program cancelled, to tell a cancellation from a time-out: Qt ends
// both with OperationCanceledError.
constexpr char kCancelledProperty[] = "vellora_cancelled";

QString canonicalUuid(const QUuid &id)
{
    return id.toString(QUuid::WithoutBraces).toUpper();
}

// A file name inside a quoted header value: quotes and line breaks would end the value or the
// header, so they are escaped the way browsers escape them in form uploads.
QByteArray quotedFileName(const QString &name)
{
    QByteArray bytes = name.toUtf8();
    bytes.replace('"', "%22").replace('\r', "%0D").replace('\n', "%0A");
    return bytes;
}

std::optional<QString> strictUtf8(const QByteArray &bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

Failure uploadFailure(const QString &message)
{
    return TranscriptionError::modalExecutionError(message).toFailure();
}

// Turns the server's answer into the transcription id or the failure the user reads.
Result<QString>
interpretAnswer(int status, bool hasBody, const QByteArray &body, const QString &websiteAddress)
{
    if (status == 401 || status == 403) {
        // The body may echo what the request carried; only its length goes to the log.
        qCCritical(Log::transcription, "Auth rejected by server (%d), body of %lld bytes", status,
                   static_cast<long long>(body.size()));
        return uploadFailure(QStringLiteral("Authentication required: the Vellora server rejected "
                                            "your API key (HTTP %1). Re-login in Preferences, or "
                                            "check your account at %2 for billing/quota issues.")
                                 .arg(status)
                                 .arg(websiteAddress));
    }
    if (!hasBody) {
        qCCritical(Log::transcription, "No data received from server");
        return uploadFailure(QStringLiteral("Failed to upload audio to server"));
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        qCCritical(Log::transcription, "Failed to parse JSON response of %lld bytes%s",
                   static_cast<long long>(body.size()),
                   strictUtf8(body) ? "" : " (Unable to decode response)");
        return uploadFailure(QStringLiteral("Couldn't read the server's response — likely a "
                                            "network or CDN hiccup. Check your connection and "
                                            "try again."));
    }
    const QJsonObject answer = document.object();
    const QJsonValue success = answer.value(QLatin1String("success"));
    if (!success.isBool()) {
        qCCritical(Log::transcription, "Missing 'success' field in response");
        return uploadFailure(QStringLiteral("Unexpected server response."));
    }
    if (success.toBool()) {
        const QJsonValue id = answer.value(QLatin1String("transcription_id"));
        if (!id.isString()) {
            qCCritical(Log::transcription, "Missing 'transcription_id' field in response");
            return uploadFailure(QStringLiteral("Failed to upload audio to server"));
        }
        qCInfo(Log::transcription, "Upload successful. Transcription ID: %s",
               qUtf8Printable(id.toString()));
        return id.toString();
    }
    const QJsonValue error = answer.value(QLatin1String("error"));
    const QString message =
        error.isString() ? error.toString() : QStringLiteral("Upload failed on server");
    qCCritical(Log::transcription, "Server returned success=false: %s", qUtf8Printable(message));
    return uploadFailure(message);
}

// A 204 or 304 answer carries no body by definition; any other answer has one, maybe empty.
bool answerHasBody(int status)
{
    return status != 204 && status != 304;
}

// A request body that Qt cannot rewind. Qt rewinds a body only to send its request once more
// (after a dropped connection, or to follow a redirect or an authentication challenge), so
// refusing turns that second attempt into a failure of the request.
class SendOnceBody : public QIODevice
{
public:
    // `content` may be none: an empty body.
    explicit SendOnceBody(std::unique_ptr<QIODevice> content) : m_content(std::move(content))
    {
        open(QIODevice::ReadOnly);
    }
    ~SendOnceBody() override { close(); }

    bool isSequential() const override { return false; }
    qint64 size() const override { return m_content ? m_content->size() : 0; }
    bool reset() override { return false; }
    bool seek(qint64 position) override { return position == pos() && QIODevice::seek(position); }
    void close() override
    {
        if (m_content)
            m_content->close();
        QIODevice::close();
    }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        return m_content ? m_content->read(data, maxSize) : 0;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    std::unique_ptr<QIODevice> m_content;
};

} // namespace

QNetworkReply *sendToApiServer(QNetworkAccessManager &network,
                               QNetworkRequest request,
                               const QByteArray &verb,
                               std::unique_ptr<QIODevice> body)
{
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    auto once = std::make_unique<SendOnceBody>(std::move(body));
    request.setHeader(QNetworkRequest::ContentLengthHeader, once->size());
    QNetworkReply *reply = network.sendCustomRequest(request, verb, once.get());
    once.release()->setParent(reply);
    return reply;
}

void cancelApiRequest(QNetworkReply &reply)
{
    reply.setProperty(kCancelledProperty, true);
    reply.abort();
}

std::optional<TransportFailure> transportFailure(const QNetworkReply &reply, int httpStatus)
{
    // An HTTP error status still brings its answer (Qt reports it in the 200 and 400 ranges);
    // network, proxy and protocol failures, a time-out and a cancellation have no usable answer.
    const QNetworkReply::NetworkError error = reply.error();
    const int code = int(error);
    if (error == QNetworkReply::NoError ||
        (httpStatus != 0 && code >= 200 && !(code >= 300 && code < 400)))
        return std::nullopt;
    const bool cancelled = reply.property(kCancelledProperty).toBool();
    // Qt ends a request whose transfer time-out ran out as if it had been cancelled.
    if (error == QNetworkReply::TimeoutError ||
        (error == QNetworkReply::OperationCanceledError && !cancelled))
        return TransportFailure{QLatin1String(kServerTimeoutText), true};
    // ContentReSendError: Qt wanted to send the request again after the connection dropped.
    if (error == QNetworkReply::RemoteHostClosedError || error == QNetworkReply::ContentReSendError)
        return TransportFailure{QLatin1String(kServerClosedText), false};
    return TransportFailure{reply.errorString(), false};
}

namespace {

WhisperXResult placeholderResult()
{
    WhisperXResult result;
    result.filename = QStringLiteral("uploaded");
    result.language = QStringLiteral("en");
    return result;
}

} // namespace

QString uploadClientId()
{
    return QStringLiteral("linux_app_") + QSysInfo::machineHostName();
}

Result<qint64> writeMultipartBody(QIODevice &body, const UploadBodyParts &parts)
{
    const QByteArray delimiter = "--" + parts.boundary.toUtf8() + "\r\n";
    QByteArray head;
    head += delimiter;
    head += "Content-Disposition: form-data; name=\"client_id\"\r\n\r\n";
    head += parts.clientId.toUtf8() + "\r\n";
    if (parts.projectId) {
        head += delimiter;
        head += "Content-Disposition: form-data; name=\"project_id\"\r\n\r\n";
        head += canonicalUuid(*parts.projectId).toUtf8() + "\r\n";
    }
    head += delimiter;
    head += "Content-Disposition: form-data; name=\"audio\"; filename=\"" +
            quotedFileName(QFileInfo(parts.audioPath).fileName()) + "\"\r\n";
    head += "Content-Type: audio/mp4\r\n\r\n";
    if (body.write(head) != head.size())
        return fail(body.errorString());

    QFile audio(parts.audioPath);
    if (!audio.open(QIODevice::ReadOnly))
        return fail(audio.errorString());
    qint64 copied = 0;
    for (;;) {
        const QByteArray chunk = audio.read(kChunkBytes);
        if (chunk.isEmpty()) {
            if (audio.error() != QFileDevice::NoError)
                return fail(audio.errorString());
            break;
        }
        if (body.write(chunk) != chunk.size())
            return fail(body.errorString());
        copied += chunk.size();
    }
    qCInfo(Log::transcription, "Uploading %lldMB file", copied / kChunkBytes);

    const QByteArray tail = "\r\n--" + parts.boundary.toUtf8() + "--\r\n";
    if (body.write(tail) != tail.size())
        return fail(body.errorString());
    return copied;
}

ServerAPITranscriber::ServerAPITranscriber(QNetworkAccessManager &network,
                                           AccountKeyStore &keys,
                                           const Settings &settings,
                                           std::chrono::milliseconds timeout)
    : m_network(network), m_keys(keys),
      m_apiBaseURL(apiServerBaseUrl(settings) + QStringLiteral("/api")),
      m_websiteAddress(dashboardBaseUrl(settings)), m_timeout(timeout)
{}

QPointer<QNetworkReply> ServerAPITranscriber::transcribeAudio(const QString &audioPath,
                                                              std::optional<QUuid> projectId,
                                                              Completion completion)
{
    qCInfo(Log::transcription, "transcribeAudio called");
    const std::optional<QString> key = m_keys.apiKey();
    if (!key) {
        qCCritical(Log::transcription,
                   "No API key configured. Please set up your Vellora API key in preferences.");
        completion(uploadFailure(
            QStringLiteral("No Vellora API key found. Please re-auth in Preferences.")));
        return nullptr;
    }
    qCDebug(Log::transcription, "Uploading to %s/upload, audio file: %s, exists: %d",
            qUtf8Printable(m_apiBaseURL), qUtf8Printable(audioPath),
            int(QFileInfo::exists(audioPath)));

    const QString boundary = canonicalUuid(QUuid::createUuid());
    QNetworkRequest request(QUrl(m_apiBaseURL + QStringLiteral("/upload")));
    request.setTransferTimeout(int(m_timeout.count()));
    QByteArray keyBytes = key->toUtf8();
    // A stored empty key is still sent; Qt drops a header whose value is a null array.
    if (keyBytes.isNull())
        keyBytes = QByteArray("");
    request.setRawHeader("Authorization", "Bearer " + keyBytes);
    request.setRawHeader("X-Vellora-API-Key", keyBytes);
    request.setRawHeader("X-API-Key", keyBytes);
    request.setRawHeader("Content-Type", "multipart/form-data; boundary=" + boundary.toUtf8());

    const QString bodyPath =
        QDir(QDir::tempPath())
            .filePath(QStringLiteral("vellora_upload_") + canonicalUuid(QUuid::createUuid()) +
                      QStringLiteral(".multipart"));
    auto prepareFailed = [&](const QString &message) {
        qCCritical(Log::transcription, "Failed to prepare upload body: %s",
                   qUtf8Printable(message));
        QFile::remove(bodyPath);
        completion(fail(message));
        return nullptr;
    };
    {
        // A fresh name, never an existing file or link, readable by the user alone.
        QFile body(bodyPath);
        if (!body.open(QIODevice::WriteOnly | QIODevice::NewOnly,
                       QFileDevice::ReadOwner | QFileDevice::WriteOwner))
            return prepareFailed(body.errorString());
        if (!projectId)
            qCCritical(Log::transcription, "No project ID provided - projectId parameter is nil");
        const Result<qint64> written =
            writeMultipartBody(body, {boundary, uploadClientId(), projectId, audioPath});
        if (!written)
            return prepareFailed(written.error());
        if (!body.flush())
            return prepareFailed(body.errorString());
    }

    auto bodyFile = std::make_unique<QFile>(bodyPath);
    if (!bodyFile->open(QIODevice::ReadOnly))
        return prepareFailed(bodyFile->errorString());
    qCDebug(Log::transcription, "Upload started, body size: %lld bytes", bodyFile->size());
    QElapsedTimer started;
    started.start();

    QNetworkReply *reply = sendToApiServer(m_network, request, "POST", std::move(bodyFile));
    QObject::connect(
        reply, &QNetworkReply::finished, reply,
        [reply, bodyPath, started, website = m_websiteAddress,
         completion = std::move(completion)]() {
            reply->deleteLater();
            qCDebug(Log::transcription, "Upload finished in %.2fs",
                    double(started.elapsed()) / 1000.0);
            const QVariant statusAttribute =
                reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
            const int status = statusAttribute.isValid() ? statusAttribute.toInt() : 0;
            Result<QString> outcome = QString();
            if (const std::optional<TransportFailure> failure = transportFailure(*reply, status)) {
                qCCritical(Log::transcription, "Upload error: %s (domain: %s, code: %d)",
                           qUtf8Printable(failure->text), "QNetworkReply::NetworkError",
                           int(reply->error()));
                outcome = fail(failure->text);
            } else {
                qCDebug(Log::transcription, "HTTP status code: %d", status);
                outcome = interpretAnswer(status, answerHasBody(status), reply->readAll(), website);
            }
            // The body file is closed with the reply's children; remove it before the caller
            // hears the outcome.
            if (auto *body = reply->findChild<QIODevice *>(QString(), Qt::FindDirectChildrenOnly))
                body->close();
            QFile::remove(bodyPath);
            if (outcome)
                completion(placeholderResult());
            else
                completion(fail(outcome.error()));
        });
    return reply;
}

} // namespace vellora
